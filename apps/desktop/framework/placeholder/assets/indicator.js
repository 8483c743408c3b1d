// Placeholder indicator page until the real pages are built.
document.getElementById("app").textContent = "";
