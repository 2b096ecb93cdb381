// The tunnel list on a running agent: rows in their live state, stop and start from the page,
// a change made elsewhere shown through the event stream (the list is polled only once a minute
// while the stream is open), the details' tabs, and a stream that drops and comes back.

import assert from 'node:assert/strict';
import { test } from 'node:test';
import { api, cuttableRelay, openConsole, screenshot, tunnelId } from './console.mjs';

const wait = { timeout: 30_000 };

function row(page, id) {
  return page.locator(`[data-testid="tunnel-row"][data-tunnel-id="${id}"]`);
}

async function stateIs(page, id, state) {
  await row(page, id).locator('[data-testid="tunnel-state"]', { hasText: new RegExp(`^${state}$`) }).waitFor(wait);
}

test('tunnels are listed, stopped and started from the page and follow the event stream', async () => {
  const id = await tunnelId('app');
  const c = await openConsole();
  try {
    const { page } = c;
    await page.goto('/ui/');
    await page.locator('[data-testid="live-status"][data-state="open"]').waitFor(wait);
    await stateIs(page, id, 'running');
    assert.equal(await page.locator('[data-testid="tunnel-row"]').count(), 2);
    assert.equal(await row(page, id).locator('[data-testid="tunnel-start"]').count(), 0, 'no start while running');
    await screenshot(page, 'tunnel-list');

    await row(page, id).locator('[data-testid="tunnel-stop"]').click();
    await stateIs(page, id, 'stopped');
    assert.equal((await api(`/api/tunnel/${id}/state`)).json?.state, 'stopped');
    assert.equal(await row(page, id).locator('[data-testid="tunnel-stop"]').count(), 0, 'no stop while stopped');
    await row(page, id).locator('[data-testid="tunnel-start"]').click();
    await stateIs(page, id, 'running');

    // Stopped by someone else: the page learns it from the stream, without a reload.
    const stopped = await api(`/api/tunnel/${id}/state`, { method: 'POST', body: { state: 'stopped' } });
    assert.ok(stopped.status < 300, stopped.text);
    await stateIs(page, id, 'stopped');
    await api(`/api/tunnel/${id}/state`, { method: 'POST', body: { state: 'running' } });
    await stateIs(page, id, 'running');

    await row(page, id).locator('[data-testid="tunnel-name"]').click();
    const details = page.locator('[data-testid="tunnel-details"]');
    await details.waitFor(wait);
    for (const name of ['Summary', 'Status', 'Activity', 'Configuration', 'Security']) {
      await details.getByRole('tab', { name }).click();
      await details.locator('[data-testid="tab-panel"]').waitFor(wait);
    }
    assert.equal(await details.getByRole('tab', { name: 'Extension' }).count(), 0, 'a tcp tunnel has no extension');
    await details.getByRole('tab', { name: 'Configuration' }).click();
    await details.locator('[data-testid="tab-panel"]', { hasText: 'app' }).waitFor(wait);
    await screenshot(page, 'tunnel-details');

    // The connection under the stream drops and the network comes back: the page says the live
    // updates stopped, opens the stream again by itself, and keeps following the tunnels.
    const relay = await cuttableRelay();
    try {
      await page.goto(`${relay.url}/ui/`);
      await page.locator('[data-testid="live-status"][data-state="open"]').waitFor(wait);
      await stateIs(page, id, 'running');
      relay.cut();
      await page.locator('[data-testid="live-status"][data-state="closed"]').waitFor(wait);
      await page.locator('[data-testid="live-status"][data-state="open"]').waitFor(wait);
      await api(`/api/tunnel/${id}/state`, { method: 'POST', body: { state: 'stopped' } });
      await stateIs(page, id, 'stopped');
    } finally {
      await relay.close();
    }
    assert.deepEqual(c.problems, []);
  } finally {
    await c.close();
  }
});
