// Platform decisions taken from the webview's user agent and platform strings.
// On Linux (WebKitGTK) both tests are false: no Windows-only controls or texts are shown
// and the macOS permission steps are skipped.
function platformText(): string {
  if (typeof navigator === 'undefined') return '';
  return `${navigator.platform ?? ''} ${navigator.userAgent ?? ''}`;
}

export const isWindows = (text = platformText()) => /windows/i.test(text);
export const isMacos = (text = platformText()) => /mac|iphone|ipad|ipod/i.test(text);
