#!/usr/bin/env node
// The web console's budgets, measured on the built console (web/console/dist):
//   - its JavaScript and CSS together, compressed with gzip, at most 150 KiB (fonts apart);
//   - the tunnel list with 1,000 tunnels drawn in headless chromium within 2x the time of the same
//     list with 10, both measured in this run (median of --rounds loads each, interleaved).
// The console is served from a loopback stand-in for the agent's API, so only the page is timed.
// Exits 1 when a budget is missed. Usage: node bench/console_budget.mjs [--rounds N]

import { createServer } from 'node:http';
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { extname, join, relative } from 'node:path';
import { gzipSync } from 'node:zlib';
import { launch } from '../test/browser/chromium.mjs';

const dist = new URL('../web/console/dist/', import.meta.url).pathname;
const rounds = Number(process.argv[process.argv.indexOf('--rounds') + 1]) || 7;
const sizeBudgetKiB = 150;
const ratioBudget = 2;

function files(dir) {
  return readdirSync(dir).flatMap((n) => {
    const p = join(dir, n);
    return statSync(p).isDirectory() ? files(p) : [p];
  });
}

const types = {
  '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8', '.css': 'text/css; charset=utf-8',
  '.woff2': 'font/woff2', '.woff': 'font/woff', '.svg': 'image/svg+xml', '.png': 'image/png', '.ico': 'image/x-icon',
};

// One list entry as the agent writes it, for a running tcp tunnel.
function tunnel(i) {
  const id = `00000000-0000-4000-8000-${String(i).padStart(12, '0')}`;
  return {
    tunnel_config: {
      name: `svc-${i}`, type: 'tcp', endpoint: 'https://tunnels.example.com/brinmor/tls', tags: null,
      config: { 'target-address': `127.0.0.1:${10000 + i}` },
      tls_server: { acme: {}, self_signed: { subject: {}, san: {} }, local: { file_wait: {} } }, tls_client: {},
      network_acl: { allow_by_default: false }, hostname: '', extra_names: null, subdomain: '', custom_domains: null,
      publish_public_ip: '', dns: {},
    },
    metadata: { id, aliases: [`svc-${i}`], hostname: `svc-${i}.alice.tunnels.example.com` },
    stats: {
      start_time: '2026-12-17T10:00:00Z', update_time: '2026-12-17T10:00:05Z', duration: 5e9, bytes_read: 1024 * i,
      bytes_written: 2048 * i, ping: 1.5e6, last_ping_time: '2026-12-17T10:00:05Z', established: true,
    },
    has_extension: false,
    state: 'running',
  };
}

// The stand-in answers the list with `count.value` tunnels.
function serve(count) {
  const lists = new Map();
  const list = (n) => {
    if (!lists.has(n)) lists.set(n, JSON.stringify(Array.from({ length: n }, (_, i) => tunnel(i))));
    return lists.get(n);
  };
  return createServer((req, res) => {
    const path = new URL(req.url, 'http://x').pathname;
    if (path === '/api/tunnels') {
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(list(count.value));
    } else if (path === '/api/events') {
      res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache' });
      res.write('id: 1\nevent: ping\ndata: {"interval_ms":15000}\n\n');
    } else if (path === '/api/wizard/steps') {
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end('[]');
    } else if (path.startsWith('/ui/')) {
      let name = path.slice(4) || 'index.html';
      if (name.endsWith('/')) name += 'index.html';
      try {
        const body = readFileSync(join(dist, name));
        res.writeHead(200, { 'Content-Type': types[extname(name)] ?? 'application/octet-stream' });
        res.end(body);
      } catch {
        res.writeHead(404).end('404 page not found\n');
      }
    } else {
      res.writeHead(404, { 'Content-Type': 'text/plain' }).end('404 page not found\n');
    }
  });
}

function median(xs) {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
}

// Milliseconds from the start of the navigation until every row is in the page.
async function timeList(browser, base, n, problems) {
  const page = await browser.newPage();
  page.on('pageerror', (e) => problems.push(e.message));
  await page.goto(`${base}/ui/`);
  await page.waitForFunction((want) => document.querySelectorAll('[data-testid="tunnel-row"]').length === want, n,
    { polling: 'raf', timeout: 60_000 });
  const ms = await page.evaluate(() => performance.now());
  await page.close();
  return ms;
}

const code = files(dist).filter((f) => ['.js', '.css'].includes(extname(f)));
const sizes = code.map((f) => ({ name: relative(dist, f), gz: gzipSync(readFileSync(f), { level: 9 }).length }));
const totalKiB = sizes.reduce((a, s) => a + s.gz, 0) / 1024;

const count = { value: 10 };
const server = serve(count);
await new Promise((r) => server.listen(0, '127.0.0.1', r));
const base = `http://127.0.0.1:${server.address().port}`;
const browser = await launch();
const problems = [];
const times = { 10: [], 1000: [] };
try {
  for (let r = 0; r < rounds + 1; r++) {
    for (const n of [10, 1000]) {
      count.value = n;
      const ms = await timeList(browser, base, n, problems);
      if (r > 0) times[n].push(ms); // the first round warms the browser's caches
    }
  }
} finally {
  await browser.close();
  server.close();
}

const small = median(times[10]);
const large = median(times[1000]);
const ratio = large / small;
for (const s of sizes) console.log(`  ${s.name}: ${(s.gz / 1024).toFixed(1)} KiB gzip`);
console.log(`JavaScript and CSS: ${totalKiB.toFixed(1)} KiB gzip (budget ${sizeBudgetKiB})`);
console.log(`tunnel list, median of ${rounds}: 10 tunnels ${small.toFixed(0)} ms, 1000 tunnels ${large.toFixed(0)} ms, ` +
  `ratio ${ratio.toFixed(2)} (budget ${ratioBudget})`);
if (problems.length) console.log(`page errors: ${problems.join('; ')}`);
const ok = totalKiB <= sizeBudgetKiB && ratio <= ratioBudget && problems.length === 0;
console.log(ok ? 'within budget' : 'OVER BUDGET');
process.exit(ok ? 0 : 1);
