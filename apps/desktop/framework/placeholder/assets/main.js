// Placeholder main page until the real pages are built: shows the window once loaded.
const app = document.getElementById("app");
app.textContent = "Voxtera";
if (window.__VOXTERA__) window.__VOXTERA__.invoke("framework:window.show").catch(() => {});
