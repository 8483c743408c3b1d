// The page's current view kept in its address (the fragment), so that a page loaded again at
// the same address opens where the user left it.
export type View = 'home' | 'styles' | 'dictionary';

const VIEWS: readonly View[] = ['home', 'styles', 'dictionary'];

/** The view named by an address fragment ("#styles"); home for anything else. */
export function viewFromHash(hash: string): View {
  const name = hash.startsWith('#') ? hash.slice(1) : hash;
  return (VIEWS as readonly string[]).includes(name) ? (name as View) : 'home';
}

/** The fragment that names a view (home has none). */
export const hashForView = (view: View): string => (view === 'home' ? '' : `#${view}`);
