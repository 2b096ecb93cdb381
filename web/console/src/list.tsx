// The tunnel list. Rows are laid out on their own (and not at all while scrolled out of view),
// so a change in one row costs no layout of the others. Each row watches its own tunnel, and the list only the order of ids, so an
// event re-renders one row and the other rows do no work at all.
import { Component, createRef } from 'preact';
import { formatBytes, formatNanos, reasonText } from './format';
import { useValue } from './observable';
import { navigate, route } from './route';
import { errors, setTunnelState, tunnels } from './state';
import type { Tunnel } from './tunnels';

const STARTABLE = new Set(['stopped', 'registered']);
const STOPPABLE = new Set(['running', 'connecting']);

interface RowProps {
  id: string;
  selected: boolean;
}

// The counters change every few seconds for every tunnel: their cells are written directly, and
// only when their text changes, instead of diffing the whole row.
// The duration is not shown in the row.
const COUNTERS: (keyof Tunnel)[] = ['bytesRead', 'bytesWritten', 'ping', 'established', 'duration'];

function onlyCountersDiffer(a: Tunnel, b: Tunnel): boolean {
  for (const k of Object.keys(a) as (keyof Tunnel)[]) {
    if (k !== 'view' && !COUNTERS.includes(k) && a[k] !== b[k]) return false;
  }
  return true;
}

function setText(el: HTMLElement | null, text: string): void {
  if (el && el.textContent !== text) el.textContent = text;
}

class Row extends Component<RowProps> {
  private unsubscribe: (() => void) | null = null;
  private rendered: Tunnel | undefined;
  private readonly inCell = createRef<HTMLDivElement>();
  private readonly outCell = createRef<HTMLDivElement>();
  private readonly pingCell = createRef<HTMLDivElement>();

  componentDidMount(): void {
    this.paintCounters();
    const row = tunnels.row(this.props.id);
    if (!row) return;
    this.unsubscribe = row.subscribe(() => this.changed());
    // A change between the first render and the subscription.
    if (row.get() !== this.rendered) this.forceUpdate();
  }

  componentDidUpdate(): void {
    this.paintCounters();
  }

  componentWillUnmount(): void {
    this.unsubscribe?.();
  }

  private changed(): void {
    const next = tunnels.get(this.props.id);
    if (next && this.rendered && onlyCountersDiffer(this.rendered, next)) {
      this.rendered = next;
      this.paintCounters();
      return;
    }
    this.forceUpdate();
  }

  private paintCounters(): void {
    const t = this.rendered;
    if (!t) return;
    setText(this.inCell.current, formatBytes(t.bytesRead));
    setText(this.outCell.current, formatBytes(t.bytesWritten));
    setText(this.pingCell.current, t.established ? formatNanos(t.ping) : '–');
  }

  shouldComponentUpdate(next: RowProps): boolean {
    return next.id !== this.props.id || next.selected !== this.props.selected;
  }

  render({ id, selected }: RowProps) {
    const t: Tunnel | undefined = tunnels.get(id);
    this.rendered = t;
    if (!t) return null;
    return (
      <div role="row" data-testid="tunnel-row" data-tunnel-id={id} class={selected ? 'trow selected' : 'trow'}>
        <div role="cell" class="col-name">
          <button class="link" data-testid="tunnel-name" onClick={() => navigate(id)} title={id}>
            {t.name}
          </button>
        </div>
        <div role="cell" class="col-type">{t.type}</div>
        <div role="cell" class="col-address" title={t.address}>{t.address}</div>
        <div role="cell" class="col-state">
          <span class={'state state-' + t.state} data-testid="tunnel-state">{t.state}</span>
          {t.reason !== '' && (
            <span class="reason" data-testid="tunnel-reason" title={t.reason}>{reasonText(t.state, t.reason)}</span>
          )}
        </div>
        {/* Filled by paintCounters, never by the diff. */}
        <div role="cell" class="col-num" ref={this.inCell} />
        <div role="cell" class="col-num" ref={this.outCell} />
        <div role="cell" class="col-num" ref={this.pingCell} />
        <div role="cell" class="col-actions">
          {STARTABLE.has(t.state) && (
            <button class="btn small" data-testid="tunnel-start" disabled={t.busy}
              onClick={() => void setTunnelState(id, 'running')} aria-label={'Start ' + t.name}>
              Start
            </button>
          )}
          {STOPPABLE.has(t.state) && (
            <button class="btn small ghost" data-testid="tunnel-stop" disabled={t.busy}
              onClick={() => void setTunnelState(id, 'stopped')} aria-label={'Stop ' + t.name}>
              Stop
            </button>
          )}
        </div>
      </div>
    );
  }
}

export function TunnelList() {
  const ids = useValue(tunnels.ids);
  const loaded = useValue(tunnels.loaded);
  const selected = useValue(route).tunnel;
  const failed = useValue(errors).some((e) => e.key === 'tunnels');
  return (
    <section class="list-panel" aria-label="Tunnels">
      <div class="panel-head">
        <h2>Tunnels</h2>
        <span class="muted">{loaded ? ids.length + (ids.length === 1 ? ' tunnel' : ' tunnels') : failed ? 'Not loaded' : 'Loading…'}</span>
      </div>
      <div class="table-wrap">
        <div class="tunnels" role="table" aria-label="Tunnels" data-testid="tunnel-list">
          <div role="rowgroup" class="thead">
            <div role="row" class="trow head">
              <div role="columnheader" class="col-name">Name</div>
              <div role="columnheader" class="col-type">Type</div>
              <div role="columnheader" class="col-address">Address</div>
              <div role="columnheader" class="col-state">State</div>
              <div role="columnheader" class="col-num">In</div>
              <div role="columnheader" class="col-num">Out</div>
              <div role="columnheader" class="col-num">Ping</div>
              <div role="columnheader" class="col-actions"><span class="sr-only">Actions</span></div>
            </div>
          </div>
          <div role="rowgroup" class="tbody">
            {ids.map((id) => (
              <Row key={id} id={id} selected={id === selected} />
            ))}
          </div>
        </div>
        {loaded && ids.length === 0 && <p class="empty muted">This agent runs no tunnels.</p>}
      </div>
    </section>
  );
}
