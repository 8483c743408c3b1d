// A pill on a transparent page, made invisible and visible again on request.
const bridge = window.__VOXTERA__;
bridge.listen("test-pill", (e) => {
  document.getElementById("pill").style.opacity = e.payload.visible ? "1" : "0";
}).then(() => bridge.invoke("test_report", { what: "pill-listening" }));
