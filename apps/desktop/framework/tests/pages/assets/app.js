// Exercises the bridge: a command, an event subscription, an error, and the answers.
const bridge = window.__VOXTERA__;
bridge.invoke("test_hello", { n: 1, text: "olá" }).then((answer) => {
  bridge.invoke("test_report", { what: "hello_answer", value: answer });
});
bridge.invoke("test_fail", {}).catch((err) => {
  bridge.invoke("test_report", { what: "error", value: err, type: typeof err });
});
bridge.invoke("test_async", { delay: 20 }).then((v) => {
  bridge.invoke("test_report", { what: "async", value: v });
});
// Arguments that are not JSON data are refused with a text instead of a call that never ends.
bridge.listen("test-unserialisable", () => {
  const cyclic = { name: "loop" };
  cyclic.self = cyclic;
  const cases = {
    function: { callback() {} },
    nested: { list: [1, () => 2] },
    symbol: { s: Symbol("x") },
    bigint: { n: 10n },
    cyclic,
    plain: { when: new Date(0), skipped: undefined, list: [1, "dois", null] },
  };
  for (const [what, args] of Object.entries(cases)) {
    bridge.invoke("test_echo", args).then(
      (value) => bridge.invoke("test_report", { what: "args-" + what, ok: true, value }),
      (err) => bridge.invoke("test_report", { what: "args-" + what, ok: false, value: err, type: typeof err }),
    );
  }
});
bridge.listen("test-event", (e) => {
  bridge.invoke("test_report", { what: "event", value: e.payload });
}).then(() => bridge.invoke("test_report", { what: "listening", value: true }));
bridge.listen("test-escape", (e) => {
  window.open(e.payload, "_blank");
  location.href = e.payload;
});
bridge.listen("test-permission", () => {
  Promise.resolve(window.Notification ? Notification.requestPermission() : "unsupported")
    .then((p) => bridge.invoke("test_report", { what: "notification", value: p }));
  if (navigator.geolocation) {
    navigator.geolocation.getCurrentPosition(
      () => bridge.invoke("test_report", { what: "geolocation", value: "granted" }),
      (err) => bridge.invoke("test_report", { what: "geolocation", value: err.code }),
    );
  } else {
    bridge.invoke("test_report", { what: "geolocation", value: "unsupported" });
  }
});
document.addEventListener("mousedown", (e) => {
  if (e.button !== 0) return;
  bridge.invoke("framework:window.start_dragging")
    .then(() => bridge.invoke("test_report", { what: "drag", value: "started" }))
    .catch((err) => bridge.invoke("test_report", { what: "drag", value: err }));
});
// The page shows its window once it has painted, as the built-in pages do.
bridge.listen("test-show", () => {
  requestAnimationFrame(() => requestAnimationFrame(() => bridge.invoke("framework:window.show")));
});
// An open dialog with a field holding `payload` (none: the dialog goes).
bridge.listen("test-dialog", (e) => {
  document.getElementById("test-dialog")?.remove();
  if (e.payload === null) return;
  const dialog = document.createElement("div");
  dialog.id = "test-dialog";
  dialog.setAttribute("role", "dialog");
  const field = document.createElement("input");
  field.value = e.payload;
  const box = document.createElement("input");
  box.type = "checkbox";
  box.value = "on";
  dialog.append(field, box);
  document.body.append(dialog);
  bridge.invoke("test_report", { what: "dialog", value: e.payload });
});
