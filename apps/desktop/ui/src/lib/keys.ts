import { isMacos } from './platform';

/** How the home page shows one key of the hotkey text. */
export function homeKeyName(name: string, mac = isMacHome()): string {
  if (name === 'Space') return 'Espaço';
  if (mac) {
    if (name === 'Win' || name === 'Left Win' || name === 'Right Win') return name.replace('Win', 'Cmd');
    if (name === 'Alt' || name === 'Left Alt' || name === 'Right Alt') return name.replace('Alt', 'Option');
  }
  return name;
}

// The home page's test is case-sensitive ("Mac", "iPhone", "iPad", "iPod").
function isMacHome(): boolean {
  if (typeof navigator === 'undefined') return false;
  return /Mac|iPhone|iPad|iPod/.test(`${navigator.platform ?? ''} ${navigator.userAgent ?? ''}`);
}

export { isMacos };
