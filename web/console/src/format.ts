// Display forms of the API's values.

const UNITS = ['B', 'KiB', 'MiB', 'GiB', 'TiB'];

export function formatBytes(n: number | undefined): string {
  if (n === undefined || !Number.isFinite(n)) return '–';
  let v = n;
  let u = 0;
  while (v >= 1024 && u < UNITS.length - 1) {
    v /= 1024;
    u++;
  }
  return (u === 0 ? String(Math.round(v)) : v.toFixed(v < 10 ? 1 : 0)) + ' ' + UNITS[u];
}

export function formatRate(bytesPerSecond: number): string {
  return formatBytes(bytesPerSecond) + '/s';
}

// Nanoseconds to a short text: "850 µs", "12.3 ms", "4 m 5 s".
export function formatNanos(ns: number | undefined): string {
  if (ns === undefined || !Number.isFinite(ns) || ns <= 0) return '–';
  if (ns < 1e6) return Math.round(ns / 1e3) + ' µs';
  if (ns < 1e9) return (ns / 1e6).toFixed(ns < 1e7 ? 1 : 0) + ' ms';
  return formatSeconds(ns / 1e9);
}

export function formatSeconds(total: number): string {
  const s = Math.floor(total);
  if (s < 60) return s + ' s';
  const m = Math.floor(s / 60);
  if (m < 60) return m + ' m ' + (s % 60) + ' s';
  const h = Math.floor(m / 60);
  if (h < 48) return h + ' h ' + (m % 60) + ' m';
  return Math.floor(h / 24) + ' d ' + (h % 24) + ' h';
}

// An RFC 3339 time in the browser's locale; the zero time and bad text read as absent.
export function formatTime(text: string | undefined): string {
  if (!text) return '–';
  const t = Date.parse(text);
  if (Number.isNaN(t) || t <= 0) return '–';
  return new Date(t).toLocaleString();
}

// A tunnel's reason as the console shows it: a stopped tunnel's as its stop reason, any other
// state's (a tunnel connecting while it waits for the identity) as it stands.
export function reasonText(state: string, reason: string): string {
  return state === 'stopped' ? stopReasonText(reason) : reason.replaceAll('_', ' ');
}

export function stopReasonText(reason: string): string {
  switch (reason) {
    case 'quota_exceeded':
      return 'Stopped: Quota exceeded';
    case 'capability_not_granted':
      return 'Stopped: Not permitted';
    default:
      return 'Stopped: ' + reason;
  }
}
