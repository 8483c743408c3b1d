// Reports that an untouched built-in script ran, with the page's path and computed style.
window.__VOXTERA__.invoke("probe_ran", {
  path: location.pathname,
  label: window.__VOXTERA__.windowLabel,
  margin: getComputedStyle(document.body || document.documentElement).marginTop,
});
