// What every browser test of the console shares: a browser (chromium.mjs) with a page that
// records what the console wrote to its console and what it threw, and the settings that the
// end-to-end test which started the agent passes in.

import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { launch } from './chromium.mjs';

// The agent's console, "http://127.0.0.1:<port>", and the admin's credentials when one exists.
export const consoleURL = required('BRINMOR_CONSOLE_URL');
export const admin = process.env.BRINMOR_CONSOLE_USER
  ? { username: process.env.BRINMOR_CONSOLE_USER, password: process.env.BRINMOR_CONSOLE_PASSWORD ?? '' }
  : null;
// Where screenshots go; kept after the run as the test's artefacts.
export const artefacts = process.env.BRINMOR_ARTEFACTS ?? '';

export function required(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set: the end-to-end test that starts the agent sets it`);
  return value;
}

// Messages the browser itself logs for requests that failed on purpose (a dropped stream, an
// asset a test made missing); everything else the console logs as an error is a fault.
const networkNoise = [/^Failed to load resource/, /net::ERR_/];

// A browser with one page on the console. `problems` gathers the console's errors and uncaught
// exceptions; close() ends the browser.
export async function openConsole({ credentials = admin } = {}) {
  const browser = await launch();
  const context = await browser.newContext({
    baseURL: consoleURL,
    viewport: { width: 1280, height: 800 },
    ...(credentials ? { httpCredentials: credentials } : {}),
  });
  const page = await context.newPage();
  const problems = [];
  page.on('console', (m) => {
    if (m.type() === 'error' && !networkNoise.some((re) => re.test(m.text()))) problems.push(`console: ${m.text()}`);
  });
  page.on('pageerror', (e) => problems.push(`uncaught: ${e.message}`));
  return { browser, context, page, problems, close: () => browser.close() };
}

export async function screenshot(page, name) {
  if (!artefacts) return;
  mkdirSync(artefacts, { recursive: true });
  await page.screenshot({ path: join(artefacts, `${name}.png`), fullPage: true });
}

// fetch against the console, with the admin's Basic credentials unless told otherwise.
export async function api(path, { method = 'GET', body, credentials = admin } = {}) {
  const headers = {};
  if (credentials) {
    headers.Authorization = 'Basic ' + Buffer.from(`${credentials.username}:${credentials.password}`).toString('base64');
  }
  if (body !== undefined) headers['Content-Type'] = 'application/json';
  const res = await fetch(consoleURL + path, {
    method, headers, body: body === undefined ? undefined : JSON.stringify(body), redirect: 'manual',
    signal: AbortSignal.timeout(10_000),
  });
  const text = await res.text();
  let json;
  try {
    json = JSON.parse(text);
  } catch {
    json = undefined;
  }
  return { status: res.status, headers: res.headers, text, json };
}

// The id of the tunnel of that name, from the API's list.
export async function tunnelId(name) {
  const list = await api('/api/tunnels');
  const t = (list.json ?? []).find((x) => x?.tunnel_config?.name === name);
  if (!t) throw new Error(`no tunnel ${name} in ${list.text}`);
  return t.metadata.id;
}

// A TCP relay to the console on another loopback address with the console's port (the console
// accepts any loopback Host with its own port), whose connections a test can cut at once: the
// network dropping under an open page. Its URL is "http://127.0.0.2:<port>".
export async function cuttableRelay() {
  const { createServer, connect } = await import('node:net');
  const target = new URL(consoleURL);
  const open = new Set();
  const server = createServer((client) => {
    const upstream = connect(Number(target.port), target.hostname);
    open.add(client).add(upstream);
    const forget = () => {
      open.delete(client);
      open.delete(upstream);
      client.destroy();
      upstream.destroy();
    };
    client.on('error', forget).on('close', forget);
    upstream.on('error', forget).on('close', forget);
    client.pipe(upstream);
    upstream.pipe(client);
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(Number(target.port), '127.0.0.2', resolve);
  });
  return {
    url: `http://127.0.0.2:${target.port}`,
    cut: () => {
      for (const s of open) s.resetAndDestroy();
      open.clear();
    },
    close: () => new Promise((resolve) => {
      for (const s of open) s.destroy();
      server.close(resolve);
    }),
  };
}
