// Injected by the shell at document start into the built-in pages (main frame only).
// Defines window.__VOXTERA__: invoke(cmd, args) and listen(event, handler); see BRIDGE.md.
(function () {
  "use strict";
  if (window.__VOXTERA__) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.voxtera;
  if (!channel) return;
  var listeners = new Map(); // event -> Map(id -> handler)

  function invoke(cmd, args) {
    var message = { kind: "invoke", cmd: String(cmd), args: args === undefined ? {} : args };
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
        throw "malformed answer from the shell";
      }
      if (answer && answer.ok === true) return answer.value === undefined ? null : answer.value;
      throw answer && typeof answer.error === "string" ? answer.error : "command failed";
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

  var label = __VOXTERA_LABEL_JSON__; // filled in by the shell per window
  Object.defineProperty(window, "__VOXTERA__", {
    value: Object.freeze({
      invoke: invoke,
      listen: listen,
      __dispatch: dispatch,
      windowLabel: label,
    }),
    writable: false,
    configurable: false,
    enumerable: false,
  });
})();
