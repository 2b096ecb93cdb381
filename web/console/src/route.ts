// Navigation inside the one page: #/tunnels/<id>/<tab> opens a tunnel's details.
import { Observable } from './observable';

export const TABS = ['summary', 'status', 'activity', 'configuration', 'security', 'extension'] as const;
export type Tab = (typeof TABS)[number];

export interface Route {
  tunnel: string | null;
  tab: Tab;
}

export function parseHash(hash: string): Route {
  const parts = hash.replace(/^#\/?/, '').split('/');
  if (parts[0] !== 'tunnels' || !parts[1]) return { tunnel: null, tab: 'summary' };
  let tunnel: string;
  try {
    tunnel = decodeURIComponent(parts[1]);
  } catch {
    return { tunnel: null, tab: 'summary' };
  }
  const tab = (TABS as readonly string[]).includes(parts[2] ?? '') ? (parts[2] as Tab) : 'summary';
  return { tunnel, tab };
}

export function hrefOf(tunnel: string | null, tab: Tab = 'summary'): string {
  if (tunnel === null) return '#/';
  return '#/tunnels/' + encodeURIComponent(tunnel) + (tab === 'summary' ? '' : '/' + tab);
}

export const route = new Observable<Route>(parseHash(location.hash));

window.addEventListener('hashchange', () => {
  const next = parseHash(location.hash);
  const cur = route.get();
  if (next.tunnel !== cur.tunnel || next.tab !== cur.tab) route.set(next);
});

export function navigate(tunnel: string | null, tab: Tab = 'summary'): void {
  const href = hrefOf(tunnel, tab);
  if (location.hash !== href) location.hash = href;
  else route.set(parseHash(href));
}
