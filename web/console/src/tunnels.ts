// The tunnel list: one observable per tunnel, so that a change reaches only that tunnel's row,
// and one for the order of ids, which changes only when tunnels come or go. Events are queued
// and applied once per animation frame: a burst of thousands of events costs one render.
import { Observable } from './observable';
import type { SearchResponse, StateEvent, StatsEvent, TunnelStateResult } from './types';

export interface Tunnel {
  id: string;
  name: string;
  type: string;
  endpoint: string;
  direction: string;
  address: string;
  state: string;
  reason: string;
  nextRetryAt: string;
  hasExtension: boolean;
  bytesRead: number;
  bytesWritten: number;
  ping: number;
  duration: number;
  established: boolean;
  // A start or stop of it is under way.
  busy: boolean;
  view: SearchResponse | null;
}

// What the row shows of a listed tunnel: where it can be reached.
function addressOf(r: SearchResponse): string {
  const m = r.metadata ?? {};
  if (m.external_urls && m.external_urls.length > 0) return m.external_urls[0];
  if (m.endpoint_domains && m.endpoint_domains.length > 0) return m.endpoint_domains[0];
  const c = r.tunnel_config ?? {};
  if (typeof c.listen_address === 'string' && c.listen_address !== '') return c.listen_address;
  if (typeof c.hostname === 'string' && c.hostname !== '') return c.hostname;
  return '';
}

function fromView(r: SearchResponse, previous: Tunnel | undefined): Tunnel {
  const c = r.tunnel_config ?? {};
  const s = r.stats ?? {};
  return {
    id: r.metadata?.id ?? '',
    name: c.name || r.metadata?.id || '',
    type: c.type ?? '',
    endpoint: c.endpoint ?? '',
    direction: r.metadata?.direction_type ?? (typeof c.listen_address === 'string' ? 'forward' : ''),
    address: addressOf(r),
    state: r.state,
    reason: r.reason ?? '',
    // The list does not carry the retry time; the last event's stays while the state holds.
    nextRetryAt: previous && previous.state === r.state ? previous.nextRetryAt : '',
    hasExtension: Boolean(r.has_extension),
    bytesRead: s.bytes_read ?? 0,
    bytesWritten: s.bytes_written ?? 0,
    ping: s.ping ?? 0,
    duration: s.duration ?? 0,
    established: Boolean(s.established),
    busy: previous?.busy ?? false,
    view: r,
  };
}

const SHOWN: (keyof Tunnel)[] = [
  'name', 'type', 'endpoint', 'direction', 'address', 'state', 'reason', 'nextRetryAt', 'hasExtension',
  'bytesRead', 'bytesWritten', 'ping', 'duration', 'established', 'busy',
];

function sameShown(a: Tunnel, b: Tunnel): boolean {
  for (const k of SHOWN) if (a[k] !== b[k]) return false;
  return true;
}

type Pending = { state?: StateEvent; stats?: StatsEvent };

export class TunnelStore {
  readonly ids = new Observable<string[]>([]);
  // True once the first list has arrived.
  readonly loaded = new Observable<boolean>(false);
  private readonly rows = new Map<string, Observable<Tunnel>>();
  private pending = new Map<string, Pending>();
  // Events are numbered; the number of each tunnel's last state and statistics event.
  private epoch = 0;
  private readonly stateAt = new Map<string, number>();
  private readonly statsAt = new Map<string, number>();
  private frame = 0;
  private readonly onUnknown: () => void;

  // onUnknown: an event named a tunnel the list does not have yet.
  constructor(onUnknown: () => void) {
    this.onUnknown = onUnknown;
  }

  row(id: string): Observable<Tunnel> | undefined {
    return this.rows.get(id);
  }

  get(id: string): Tunnel | undefined {
    return this.rows.get(id)?.get();
  }

  // A mark to take before asking for the list: events newer than it win over the list's values.
  mark(): number {
    return this.epoch;
  }

  // A fresh list from the API, asked for at `since` (from mark): rows whose shown values are
  // unchanged keep their object (and so do not render), the order changes only when the ids do.
  replaceAll(list: SearchResponse[], since: number = this.epoch): void {
    const next: string[] = [];
    const seen = new Set<string>();
    for (const r of list) {
      const id = r.metadata?.id;
      if (!id || seen.has(id)) continue;
      seen.add(id);
      next.push(id);
      const row = this.rows.get(id);
      const tunnel = fromView(r, row?.get());
      const current = row?.get();
      if (current && (this.stateAt.get(id) ?? -1) >= since) {
        tunnel.state = current.state;
        tunnel.reason = current.reason;
        tunnel.nextRetryAt = current.nextRetryAt;
      }
      if (current && (this.statsAt.get(id) ?? -1) >= since) {
        tunnel.bytesRead = current.bytesRead;
        tunnel.bytesWritten = current.bytesWritten;
        tunnel.ping = current.ping;
        tunnel.duration = current.duration;
        tunnel.established = current.established;
      }
      if (!row) {
        this.rows.set(id, new Observable(tunnel));
      } else if (!sameShown(row.get(), tunnel)) {
        row.set(tunnel);
      } else {
        // Same display; keep the newer view for the details without a render.
        row.get().view = r;
      }
    }
    for (const id of [...this.rows.keys()]) if (!seen.has(id)) this.rows.delete(id);
    const current = this.ids.get();
    if (current.length !== next.length || current.some((id, i) => id !== next[i])) this.ids.set(next);
    this.loaded.set(true);
  }

  setBusy(id: string, busy: boolean): void {
    const row = this.rows.get(id);
    if (row && row.get().busy !== busy) row.set({ ...row.get(), busy });
  }

  // The answer of a start or stop asked for at `since` (from mark): the state at that moment,
  // unless an event has told a newer one meanwhile.
  applyResult(id: string, result: TunnelStateResult, since: number): void {
    if ((this.stateAt.get(id) ?? -1) >= since) return;
    this.queueState({
      tunnel_id: id,
      state: result.state,
      reason: result.reason,
      next_retry_at: result.next_retry_at,
    });
    this.flush();
  }

  // A state change from the event stream.
  eventState(e: StateEvent): void {
    this.stateAt.set(e.tunnel_id, this.epoch++);
    this.queueState(e);
  }

  private queueState(e: StateEvent): void {
    const p = this.pending.get(e.tunnel_id) ?? {};
    p.state = e;
    this.pending.set(e.tunnel_id, p);
    this.schedule();
  }

  queueStats(e: StatsEvent): void {
    this.statsAt.set(e.tunnel_id, this.epoch++);
    const p = this.pending.get(e.tunnel_id) ?? {};
    p.stats = e;
    this.pending.set(e.tunnel_id, p);
    this.schedule();
  }

  private schedule(): void {
    if (this.frame !== 0) return;
    this.frame = requestAnimationFrame(() => {
      this.frame = 0;
      this.flush();
    });
  }

  // Applies every queued event; each touched row is set once.
  flush(): void {
    if (this.frame !== 0) {
      cancelAnimationFrame(this.frame);
      this.frame = 0;
    }
    const pending = this.pending;
    if (pending.size === 0) return;
    this.pending = new Map();
    let unknown = false;
    for (const [id, p] of pending) {
      const row = this.rows.get(id);
      if (!row) {
        unknown = true;
        continue;
      }
      const t: Tunnel = { ...row.get() };
      if (p.state) {
        t.state = p.state.state;
        t.reason = p.state.reason ?? '';
        t.nextRetryAt = p.state.next_retry_at ?? '';
      }
      if (p.stats) {
        t.bytesRead = p.stats.bytes_read;
        t.bytesWritten = p.stats.bytes_written;
        t.ping = p.stats.ping;
        t.duration = p.stats.duration;
        t.established = p.stats.established;
      }
      if (!sameShown(row.get(), t)) row.set(t);
    }
    if (unknown) this.onUnknown();
  }
}
