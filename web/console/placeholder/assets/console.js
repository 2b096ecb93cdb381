// Stands in for the built console: lists the tunnels the management API reports.
const root = document.getElementById('root');

function show(text) {
  const p = document.createElement('p');
  p.textContent = text;
  root.appendChild(p);
}

show('Agent management console');
fetch('/api/tunnels', { signal: AbortSignal.timeout(10000) })
  .then((r) => (r.ok ? r.json() : Promise.reject(new Error(`HTTP ${r.status}`))))
  .then((tunnels) => show(`${Array.isArray(tunnels) ? tunnels.length : 0} tunnel(s)`))
  .catch((err) => show(`Could not load the tunnels: ${err.message}`));
