// The event stream from /api/events. A ping's interval arms a watchdog of twice that interval;
// when the watchdog fires, or the stream fails, it is closed and opened again after
// min(1 s × 2^n, 30 s), n counting the failures since it last opened.
import { API_BASE } from './api';
import { Observable } from './observable';
import type { PingEvent, StateEvent, StatsEvent } from './types';

export const BACKOFF_BASE_MS = 1000;
export const BACKOFF_MAX_MS = 30_000;
// Until the first ping tells the interval: the agent's own.
const DEFAULT_PING_MS = 15_000;

export function reconnectDelay(failures: number): number {
  return Math.min(BACKOFF_BASE_MS * 2 ** failures, BACKOFF_MAX_MS);
}

export interface LiveHandlers {
  tunnelState(e: StateEvent): void;
  tunnelStats(e: StatsEvent): void;
  // The stream opened again after having failed: what it missed meanwhile is to be read anew.
  reopened(): void;
}

function parse<T>(e: Event): T | null {
  try {
    return JSON.parse((e as MessageEvent<string>).data) as T;
  } catch {
    return null;
  }
}

export class LiveStream {
  readonly open = new Observable<boolean>(false);
  private source: EventSource | null = null;
  private failures = 0;
  private failedBefore = false;
  private watchdog = 0;
  private retry = 0;
  private readonly handlers: LiveHandlers;

  constructor(handlers: LiveHandlers) {
    this.handlers = handlers;
  }

  start(): void {
    this.connect();
  }

  private connect(): void {
    this.retry = 0;
    let source: EventSource;
    try {
      source = new EventSource(API_BASE + '/events');
    } catch {
      this.fail();
      return;
    }
    this.source = source;
    source.onopen = () => {
      if (this.source !== source) return;
      this.failures = 0;
      this.open.set(true);
      this.arm(2 * DEFAULT_PING_MS);
      if (this.failedBefore) {
        this.failedBefore = false;
        this.handlers.reopened();
      }
    };
    source.onerror = () => {
      if (this.source === source) this.fail();
    };
    source.addEventListener('ping', (e) => {
      const ping = parse<PingEvent>(e);
      const interval = ping && ping.interval_ms > 0 ? ping.interval_ms : DEFAULT_PING_MS;
      this.arm(2 * interval);
    });
    source.addEventListener('tunnel-state', (e) => {
      const event = parse<StateEvent>(e);
      if (event && event.tunnel_id) this.handlers.tunnelState(event);
    });
    source.addEventListener('tunnel-stats', (e) => {
      const event = parse<StatsEvent>(e);
      if (event && event.tunnel_id) this.handlers.tunnelStats(event);
    });
  }

  private arm(ms: number): void {
    clearTimeout(this.watchdog);
    this.watchdog = window.setTimeout(() => this.fail(), ms);
  }

  // The browser's own reconnecting is not used: it knows neither the watchdog nor the back-off.
  private fail(): void {
    clearTimeout(this.watchdog);
    this.watchdog = 0;
    if (this.source) {
      this.source.onopen = null;
      this.source.onerror = null;
      this.source.close();
      this.source = null;
    }
    this.open.set(false);
    this.failedBefore = true;
    const delay = reconnectDelay(this.failures);
    this.failures++;
    if (this.retry === 0) this.retry = window.setTimeout(() => this.connect(), delay);
  }
}
