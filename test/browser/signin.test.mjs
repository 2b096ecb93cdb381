// Signing the agent in from the console's wizard: the device flow's user code and QR image
// against the test's issuer, the phase followed until it completes, and the agent's tunnel
// connecting once the identity exists.

import assert from 'node:assert/strict';
import { test } from 'node:test';
import { openConsole, required, screenshot, tunnelId } from './console.mjs';

const userCode = required('BRINMOR_DEVICE_USER_CODE');
const wait = { timeout: 30_000 };

test('the wizard signs the agent in with a device code and the tunnel connects', async () => {
  const c = await openConsole();
  try {
    const { page } = c;
    await page.goto('/ui/');
    const step = page.locator('[data-testid="wizard"] [data-testid="wizard-step"][data-step-id="identity"]');
    await step.waitFor(wait);
    await page.locator('[data-testid="device-flow-start"]').click();
    await page.locator('[data-testid="device-user-code"]', { hasText: userCode }).waitFor(wait);
    const qr = page.locator('img[data-testid="device-qr"]');
    await qr.waitFor(wait);
    await page.waitForFunction((img) => img.complete && img.naturalWidth > 0, await qr.elementHandle(), wait);
    const link = await page.locator('a[data-testid="device-verification-link"]').getAttribute('href');
    assert.match(link ?? '', /^http:\/\/127\.0\.0\.1:\d+\/activate/);
    await screenshot(page, 'device-sign-in');

    // Until then the tunnel waits for the identity: connecting, not stopped.
    const id = await tunnelId('app');
    const reason = page.locator(`[data-testid="tunnel-row"][data-tunnel-id="${id}"] [data-testid="tunnel-reason"]`);
    assert.doesNotMatch(await reason.innerText(), /^Stopped/);

    await page.locator('[data-testid="device-flow-phase"]', { hasText: /complete/i }).waitFor(wait);
    await page
      .locator(`[data-testid="tunnel-row"][data-tunnel-id="${id}"] [data-testid="tunnel-state"]`, { hasText: /^running$/ })
      .waitFor({ timeout: 60_000 });
    assert.deepEqual(c.problems, []);
  } finally {
    await c.close();
  }
});
