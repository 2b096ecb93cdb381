// A tunnel's extension in the console: the server type's custom element, given the tunnel's id,
// and the page of the extension in an inline frame when its element module cannot be loaded.

import assert from 'node:assert/strict';
import { test } from 'node:test';
import { openConsole, tunnelId } from './console.mjs';

const wait = { timeout: 30_000 };

async function openExtension(page, id) {
  await page.goto('/ui/');
  await page.locator(`[data-testid="tunnel-row"][data-tunnel-id="${id}"] [data-testid="tunnel-name"]`).click(wait);
  const details = page.locator('[data-testid="tunnel-details"]');
  await details.getByRole('tab', { name: 'Extension' }).click(wait);
  return details.locator('[data-testid="extension-view"]');
}

test('the extension tab shows the custom element, else the extension page in a frame', async () => {
  const id = await tunnelId('greeter');
  const c = await openConsole();
  try {
    const { page } = c;
    const view = await openExtension(page, id);
    const element = view.locator(`[tunnel-id="${id}"]`);
    await element.waitFor(wait);
    const tag = await element.evaluate((e) => e.localName);
    assert.match(tag, /-/, 'a custom element name');
    assert.ok(await element.evaluate((e) => customElements.get(e.localName) !== undefined), 'the element is defined');
    assert.equal(await view.locator('iframe').count(), 0);

    // Without the module the console falls back to the extension's own page (which may load the
    // module for itself: only the console's own import is refused).
    await c.context.route('**/extensions/*/ui/element.js', (route) =>
      route.request().frame() === page.mainFrame() ? route.fulfill({ status: 404, body: 'gone' }) : route.continue());
    const fallback = await openExtension(page, id);
    const frame = fallback.locator('iframe[data-testid="extension-frame"]');
    await frame.waitFor(wait);
    assert.equal(new URL(await frame.getAttribute('src'), page.url()).pathname.replace(/\/$/, ''), `/extensions/${id}/ui`);
    // The extension's page puts the same element up for the tunnel itself.
    await page.frameLocator('iframe[data-testid="extension-frame"]').locator(`[tunnel-id="${id}"]`).waitFor(wait);
    assert.deepEqual(c.problems, []);
  } finally {
    await c.close();
  }
});
