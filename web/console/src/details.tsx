// The open tunnel: its views fetched on opening, its statistics every 10 s while open, and the
// charts over the last 60 samples.
import type { ComponentChildren } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import { api, errorText } from './api';
import { LineChart } from './charts';
import { ExtensionView } from './extension';
import { formatBytes, formatNanos, formatRate, formatTime, reasonText } from './format';
import { useValue } from './observable';
import { navigate, type Tab } from './route';
import { clearError, showError, tunnels } from './state';
import type { Tunnel } from './tunnels';
import type { TunnelConfigView, TunnelStats } from './types';

export const STATS_POLL_MS = 10_000;
export const CHART_SAMPLES = 60;

const TAB_TITLES: Record<Tab, string> = {
  summary: 'Summary',
  status: 'Status',
  activity: 'Activity',
  configuration: 'Configuration',
  security: 'Security',
  extension: 'Extension',
};

interface Sample {
  at: number;
  stats: TunnelStats;
}

interface Loaded<T> {
  value?: T;
  error?: string;
}

// Fetches once per tunnel; the answer of a tunnel closed meanwhile is dropped.
function useFetched<T>(id: string, fetcher: (id: string) => Promise<T>, key: string): Loaded<T> {
  const [state, setState] = useState<Loaded<T>>({});
  useEffect(() => {
    let current = true;
    setState({});
    fetcher(id).then(
      (value) => {
        if (!current) return;
        setState({ value });
        clearError(key + ':' + id);
      },
      (err) => {
        if (!current) return;
        const message = errorText(err);
        setState({ error: message });
        showError(key + ':' + id, 'Could not load the ' + key + ' of the tunnel: ' + message);
      },
    );
    return () => {
      current = false;
    };
  }, [id]);
  return state;
}

function useStatsHistory(id: string): Sample[] {
  const [samples, setSamples] = useState<Sample[]>([]);
  useEffect(() => {
    let current = true;
    let timer = 0;
    setSamples([]);
    const poll = async () => {
      try {
        const stats = await api.tunnelStats(id);
        if (!current) return;
        setSamples((list) => [...list, { at: Date.now(), stats }].slice(-CHART_SAMPLES));
        clearError('stats:' + id);
      } catch (err) {
        if (current) showError('stats:' + id, 'Could not load the statistics of the tunnel: ' + errorText(err));
      }
      if (current) timer = window.setTimeout(() => void poll(), STATS_POLL_MS);
    };
    void poll();
    return () => {
      current = false;
      clearTimeout(timer);
    };
  }, [id]);
  return samples;
}

function Fields({ rows }: { rows: [string, ComponentChildren][] }) {
  return (
    <dl class="fields">
      {rows.map(([k, v]) => (
        <div class="field" key={k}>
          <dt>{k}</dt>
          <dd>{v === '' || v === undefined || v === null ? '–' : v}</dd>
        </div>
      ))}
    </dl>
  );
}

function list(values: string[] | undefined | null): string {
  return values && values.length > 0 ? values.join(', ') : '';
}

function Summary({ t }: { t: Tunnel }) {
  const m = t.view?.metadata ?? {};
  const c = t.view?.tunnel_config ?? {};
  return (
    <Fields
      rows={[
        ['Name', t.name],
        ['Identifier', <code>{t.id}</code>],
        ['State', <span class={'state state-' + t.state}>{t.state}</span>],
        ['Reason', t.reason ? reasonText(t.state, t.reason) : ''],
        ['Type', t.type],
        ['Direction', m.direction_type ?? t.direction],
        ['Service', m.service_type ?? ''],
        ['Visibility', m.visibility_type ?? ''],
        ['Endpoint', t.endpoint],
        ['External URLs', list(m.external_urls)],
        ['Domains', list(m.endpoint_domains)],
        ['Custom domains', list(m.granted_custom_domains)],
        ['Listen address', typeof c.listen_address === 'string' ? c.listen_address : ''],
        ['Tags', list(c.tags)],
        ['Principal', m.principal_email || m.principal || ''],
        ['Extension', t.hasExtension ? 'yes' : 'no'],
      ]}
    />
  );
}

function StatusTab({ t, latest }: { t: Tunnel; latest: TunnelStats | undefined }) {
  const s = latest ?? {};
  return (
    <Fields
      rows={[
        ['State', <span class={'state state-' + t.state}>{t.state}</span>],
        ['Reason', t.reason ? reasonText(t.state, t.reason) : ''],
        ['Next retry', formatTime(t.nextRetryAt)],
        ['Established', (s.established ?? t.established) ? 'yes' : 'no'],
        ['Connected since', formatTime(s.start_time)],
        ['Connected for', formatNanos(s.duration ?? t.duration)],
        ['Bytes received', formatBytes(s.bytes_read ?? t.bytesRead)],
        ['Bytes sent', formatBytes(s.bytes_written ?? t.bytesWritten)],
        ['Ping', formatNanos(s.ping ?? t.ping)],
        ['Last ping', formatTime(s.last_ping_time)],
        ['Updated', formatTime(s.update_time)],
      ]}
    />
  );
}

// Throughput between consecutive samples; null where the counters went back (a reconnect).
function rates(samples: Sample[], key: 'bytes_read' | 'bytes_written'): (number | null)[] {
  return samples.map((s, i) => {
    if (i === 0) return null;
    const prev = samples[i - 1];
    const dt = (s.at - prev.at) / 1000;
    const d = (s.stats[key] ?? 0) - (prev.stats[key] ?? 0);
    return dt > 0 && d >= 0 ? d / dt : null;
  });
}

function Activity({ samples }: { samples: Sample[] }) {
  return (
    <div class="charts">
      <LineChart
        title="Throughput"
        capacity={CHART_SAMPLES}
        format={formatRate}
        series={[
          { label: 'in', color: 'var(--brinmor-palette-info-main)', values: rates(samples, 'bytes_read') },
          { label: 'out', color: 'var(--brinmor-palette-primary-main)', values: rates(samples, 'bytes_written') },
        ]}
      />
      <LineChart
        title="Ping"
        capacity={CHART_SAMPLES}
        format={(v) => formatNanos(v)}
        series={[
          {
            label: 'ping',
            color: 'var(--brinmor-palette-success-main)',
            values: samples.map((s) => (s.stats.established && (s.stats.ping ?? 0) > 0 ? (s.stats.ping as number) : null)),
          },
        ]}
      />
    </div>
  );
}

// Leaves out what holds nothing (null, "", {} and [], also nested), which the configuration
// views carry for every unset setting.
export function pruned(value: unknown): unknown {
  if (Array.isArray(value)) {
    const items = value.map(pruned).filter((v) => v !== undefined);
    return items.length > 0 ? items : undefined;
  }
  if (value !== null && typeof value === 'object') {
    const out: Record<string, unknown> = {};
    for (const [k, v] of Object.entries(value)) {
      const p = pruned(v);
      if (p !== undefined) out[k] = p;
    }
    return Object.keys(out).length > 0 ? out : undefined;
  }
  return value === null || value === '' ? undefined : value;
}

function Json({ value }: { value: unknown }) {
  const shown = pruned(value);
  if (shown === undefined) return <p class="muted">Nothing set.</p>;
  return <pre class="json">{JSON.stringify(shown, null, 2)}</pre>;
}

function Configuration({ config }: { config: Loaded<TunnelConfigView> }) {
  if (config.error) return <p class="muted">The configuration could not be loaded: {config.error}</p>;
  if (!config.value) return <p class="muted">Loading…</p>;
  const c = config.value;
  const { config: settings, ...rest } = c;
  return (
    <div>
      <h3>Tunnel</h3>
      <Json value={rest} />
      <h3>Server type settings</h3>
      {settings && Object.keys(settings).length > 0 ? <Json value={settings} /> : <p class="muted">None.</p>}
    </div>
  );
}

const SECURITY_TITLES: Record<string, string> = {
  network_acl: 'Network access list',
  tls_client: 'TLS client',
  tls_server: 'TLS server',
};

function Security({ security }: { security: Loaded<Record<string, unknown>> }) {
  if (security.error) return <p class="muted">The security settings could not be loaded: {security.error}</p>;
  if (!security.value) return <p class="muted">Loading…</p>;
  const keys = Object.keys(security.value);
  if (keys.length === 0) return <p class="muted">No network access list and no TLS settings.</p>;
  return (
    <div>
      {keys.map((k) => (
        <section key={k}>
          <h3>{SECURITY_TITLES[k] ?? k}</h3>
          <Json value={security.value?.[k]} />
        </section>
      ))}
    </div>
  );
}

function Missing({ id }: { id: string }) {
  const loaded = useValue(tunnels.loaded);
  return (
    <section class="details" data-testid="tunnel-details">
      <header class="details-head">
        <h2>{loaded ? 'No such tunnel' : 'Loading…'}</h2>
        <button class="btn ghost close" onClick={() => navigate(null)} aria-label="Close details">✕</button>
      </header>
      {loaded && <p class="muted">The agent has no tunnel with the identifier <code>{id}</code>.</p>}
    </section>
  );
}

function Open({ id, tab }: { id: string; tab: Tab }) {
  const row = tunnels.row(id);
  // The row exists: Details renders this only then.
  const t = useValue(row!);
  const config = useFetched(id, api.tunnelConfig, 'configuration');
  const security = useFetched(id, api.tunnelSecurity, 'security settings');
  const samples = useStatsHistory(id);
  const tabs: Tab[] = ['summary', 'status', 'activity', 'configuration', 'security'];
  if (t.hasExtension) tabs.push('extension');
  const shown = tabs.includes(tab) ? tab : 'summary';
  const latest = samples.length > 0 ? samples[samples.length - 1].stats : undefined;

  const onKey = (e: KeyboardEvent) => {
    if (e.key !== 'ArrowRight' && e.key !== 'ArrowLeft') return;
    const i = tabs.indexOf(shown);
    const next = tabs[(i + (e.key === 'ArrowRight' ? 1 : tabs.length - 1)) % tabs.length];
    navigate(id, next);
    e.preventDefault();
  };

  return (
    <section class="details" data-testid="tunnel-details" data-tunnel-id={id} aria-label={'Tunnel ' + t.name}>
      <header class="details-head">
        <h2 title={t.id}>{t.name}</h2>
        <span class={'state state-' + t.state}>{t.state}</span>
        <button class="btn ghost close" onClick={() => navigate(null)} aria-label="Close details">✕</button>
      </header>
      <div class="tabs" role="tablist" aria-label="Tunnel details" onKeyDown={onKey}>
        {tabs.map((k) => (
          <button
            key={k}
            role="tab"
            id={'tab-' + k}
            aria-selected={k === shown}
            aria-controls="tab-panel"
            tabIndex={k === shown ? 0 : -1}
            class={k === shown ? 'tab active' : 'tab'}
            onClick={() => navigate(id, k)}
          >
            {TAB_TITLES[k]}
          </button>
        ))}
      </div>
      <div class="tab-panel" role="tabpanel" id="tab-panel" aria-labelledby={'tab-' + shown} data-testid="tab-panel">
        {shown === 'summary' && <Summary t={t} />}
        {shown === 'status' && <StatusTab t={t} latest={latest} />}
        {shown === 'activity' && <Activity samples={samples} />}
        {shown === 'configuration' && <Configuration config={config} />}
        {shown === 'security' && <Security security={security} />}
        {shown === 'extension' && <ExtensionView id={id} />}
      </div>
    </section>
  );
}

export function Details({ id, tab }: { id: string; tab: Tab }) {
  // Renders again when tunnels come or go, so that a tunnel listed late is found.
  useValue(tunnels.ids);
  if (!tunnels.row(id)) return <Missing id={id} />;
  return <Open key={id} id={id} tab={tab} />;
}
