// Small line charts drawn as SVG: no charting library is worth its size for two charts.

export interface Series {
  label: string;
  color: string;
  // null: no value at that sample.
  values: (number | null)[];
}

interface Props {
  title: string;
  series: Series[];
  format: (v: number) => string;
  // Samples the chart has room for; the newest is on the right.
  capacity: number;
}

const W = 600;
const H = 140;
const PAD = 4;

function path(values: (number | null)[], capacity: number, max: number): string {
  const step = (W - 2 * PAD) / Math.max(capacity - 1, 1);
  const offset = capacity - values.length;
  let d = '';
  let pen = false;
  values.forEach((v, i) => {
    if (v === null) {
      pen = false;
      return;
    }
    const x = PAD + (offset + i) * step;
    const y = H - PAD - (max > 0 ? (v / max) * (H - 2 * PAD) : 0);
    d += (pen ? 'L' : 'M') + x.toFixed(1) + ' ' + y.toFixed(1);
    pen = true;
  });
  return d;
}

export function LineChart({ title, series, format, capacity }: Props) {
  let max = 0;
  for (const s of series) for (const v of s.values) if (v !== null && v > max) max = v;
  const latest = series.map((s) => {
    for (let i = s.values.length - 1; i >= 0; i--) {
      const v = s.values[i];
      if (v !== null) return v;
    }
    return null;
  });
  const samples = series.reduce((n, s) => Math.max(n, s.values.length), 0);
  return (
    <figure class="chart">
      <figcaption>
        <span class="chart-title">{title}</span>
        {series.map((s, i) => (
          <span class="chart-legend" key={s.label}>
            <i style={{ background: s.color }} />
            {s.label}: {latest[i] === null ? '–' : format(latest[i] as number)}
          </span>
        ))}
        <span class="chart-max">peak {format(max)}</span>
      </figcaption>
      <svg viewBox={`0 0 ${W} ${H}`} preserveAspectRatio="none" role="img" aria-label={title}>
        <line class="chart-grid" x1={PAD} x2={W - PAD} y1={H / 2} y2={H / 2} />
        <line class="chart-grid" x1={PAD} x2={W - PAD} y1={H - PAD} y2={H - PAD} />
        {series.map((s) => (
          <path key={s.label} d={path(s.values, capacity, max)} stroke={s.color} fill="none" stroke-width="2"
            vector-effect="non-scaling-stroke" />
        ))}
      </svg>
      <div class="chart-foot">{samples < 2 ? 'Collecting samples…' : samples + ' samples, every 10 s'}</div>
    </figure>
  );
}
