// Platform decisions taken from the webview's user agent and platform strings.
// On Linux (WebKitGTK) the Windows and macOS tests are false: no Windows window controls are
// drawn and the macOS permission steps are skipped.
function platformText(): string {
  if (typeof navigator === 'undefined') return '';
  return `${navigator.platform ?? ''} ${navigator.userAgent ?? ''}`;
}

export const isWindows = (text = platformText()) => /windows/i.test(text);
export const isMacos = (text = platformText()) => /mac|iphone|ipad|ipod/i.test(text);
export const isLinux = (text = platformText()) => /linux|x11/i.test(text) && !isWindows(text) && !isMacos(text);

/** The hotkey a new user gets on Linux: the one the first start writes into the new settings file. */
export const LINUX_DEFAULT_HOTKEY = 'Right Ctrl';

/**
 * Whether a native title bar stands above the page: on Linux (X11) the desktop window keeps a
 * header bar with the window buttons, so the page draws no title-bar area of its own.
 */
export const hasNativeTitleBar = (text = platformText()) => isLinux(text);
