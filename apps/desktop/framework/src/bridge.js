// Injected by the shell at document start into the built-in pages (main frame only).
// Defines window.__VOXTERA__: invoke(cmd, args) and listen(event, handler); see BRIDGE.md.
(function () {
  "use strict";
  if (window.__VOXTERA__) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.voxtera;
  if (!channel) return;
  var listeners = new Map(); // event -> Map(id -> handler)

  // The arguments as plain JSON data, or the reason they cannot travel. WebKit would drop a
  // function silently and the call would never be answered, so it is refused here instead.
  function plainArguments(cmd, args) {
    var problem = null;
    var text;
    try {
      text = JSON.stringify(args === undefined ? {} : args, function (key, value) {
        var kind = typeof value;
        if (problem === null && (kind === "function" || kind === "symbol" || kind === "bigint")) {
          var what = kind === "function" ? "uma função" : kind === "symbol" ? "um símbolo" : "um BigInt";
          problem = key === "" ? "são " + what : "\"" + key + "\" é " + what;
        }
        return kind === "bigint" ? undefined : value;
      });
    } catch (e) {
      problem = problem || "contêm uma referência circular ou um valor que não pode ser convertido";
    }
    if (problem !== null || text === undefined) {
      throw "Os argumentos de " + cmd + " não podem ser enviados ao aplicativo: " + (problem || "não são dados JSON") + ".";
    }
    return JSON.parse(text);
  }

  function invoke(cmd, args) {
    var name = String(cmd);
    var message;
    try {
      message = { kind: "invoke", cmd: name, args: plainArguments(name, args) };
    } catch (reason) {
      return Promise.reject(reason);
    }
    var sent;
    try {
      sent = channel.postMessage(message);
    } catch (e) {
      return Promise.reject(String(e && e.message ? e.message : e));
    }
    return Promise.resolve(sent).then(function (text) {
      var answer;
      try {
        answer = JSON.parse(text);
      } catch (e) {
        throw "Resposta malformada do aplicativo.";
      }
      if (answer && answer.ok === true) return answer.value === undefined ? null : answer.value;
      throw answer && typeof answer.error === "string" ? answer.error : "O comando falhou.";
    });
  }

  function listen(event, handler) {
    var name = String(event);
    return invoke("framework:event.listen", { event: name }).then(function (id) {
      var forEvent = listeners.get(name);
      if (!forEvent) {
        forEvent = new Map();
        listeners.set(name, forEvent);
      }
      forEvent.set(id, handler);
      return function unlisten() {
        var current = listeners.get(name);
        if (!current || !current.delete(id)) return;
        if (current.size === 0) listeners.delete(name);
        invoke("framework:event.unlisten", { event: name, id: id }).catch(function () {});
      };
    });
  }

  function dispatch(name, payloadJson) {
    var forEvent = listeners.get(name);
    if (!forEvent) return;
    var payload = null;
    try {
      payload = JSON.parse(payloadJson);
    } catch (e) {
      return;
    }
    Array.from(forEvent.values()).forEach(function (h) {
      try {
        h({ event: name, payload: payload });
      } catch (e) {
        console.error("[voxtera] event handler failed", e);
      }
    });
  }

  // Whether an open dialog holds text in one of its fields: the shell keeps such a page while its
  // window is hidden rather than let it go with what the user typed.
  var notTyped = { button: 1, checkbox: 1, color: 1, file: 1, hidden: 1, image: 1, radio: 1, range: 1, reset: 1, submit: 1 };
  function holdsTypedInput() {
    var fields = document.querySelectorAll(
      '[role="dialog"] input, [role="dialog"] textarea, [role="alertdialog"] input, [role="alertdialog"] textarea, dialog[open] input, dialog[open] textarea'
    );
    for (var i = 0; i < fields.length; i++) {
      var field = fields[i];
      if (notTyped[String(field.type || "").toLowerCase()]) continue;
      if (String(field.value || "").trim() !== "") return true;
    }
    return false;
  }

  var label = __VOXTERA_LABEL_JSON__; // filled in by the shell per window
  Object.defineProperty(window, "__VOXTERA__", {
    value: Object.freeze({
      invoke: invoke,
      listen: listen,
      __dispatch: dispatch,
      __holdsTypedInput: holdsTypedInput,
      windowLabel: label,
    }),
    writable: false,
    configurable: false,
    enumerable: false,
  });
})();
