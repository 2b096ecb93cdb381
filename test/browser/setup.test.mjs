// The first run in a browser: the root sends it to the setup page, a form whose passwords differ
// is refused and its token cannot be used again, the corrected form makes the admin and lands on
// the console, whose API then answers the admin and no one else.

import assert from 'node:assert/strict';
import { test } from 'node:test';
import { api, consoleURL, openConsole, screenshot } from './console.mjs';

const user = { username: 'root', password: 'first-run-pass' };

test('the setup page creates the admin and the console opens with its credentials', async () => {
  const c = await openConsole({ credentials: user });
  try {
    const { page } = c;
    await page.goto('/');
    assert.equal(new URL(page.url()).pathname, '/setup');
    await screenshot(page, 'setup-page');

    const token = await page.inputValue('input[name="csrf_token"]');
    await page.fill('#username', user.username);
    await page.fill('#password', user.password);
    await page.fill('#confirm', user.password + '-typo');
    const refused = page.waitForResponse((r) => r.url().endsWith('/setup') && r.request().method() === 'POST');
    await page.click('button[type="submit"]');
    assert.equal((await refused).status(), 400);
    await page.getByText('Passwords do not match.').waitFor();

    // The refused form's token was spent: sent again, even with a correct form, it is refused.
    const replay = await page.request.post('/setup', {
      form: { csrf_token: token, username: user.username, password: user.password, confirm: user.password },
      maxRedirects: 0,
    });
    assert.equal(replay.status(), 403);
    assert.equal((await api('/api/tunnels', { credentials: user })).status, 404, 'no admin may exist yet');

    // The refusal above set a new form's session, so the page starts again from a fresh form.
    await page.goto('/setup');
    await page.fill('#username', user.username);
    await page.fill('#password', user.password);
    await page.fill('#confirm', user.password);
    await Promise.all([page.waitForURL(`${consoleURL}/ui/**`), page.click('button[type="submit"]')]);
    await page.locator('[data-testid="tunnel-list"]').waitFor();
    assert.equal(await page.locator('[data-testid="tunnel-row"]').count(), 0);

    const listed = await api('/api/tunnels', { credentials: user });
    assert.equal(listed.status, 200);
    assert.deepEqual(listed.json, []);
    assert.equal((await api('/api/tunnels', { credentials: null })).status, 401);
    assert.equal((await api('/api/tunnels', { credentials: { ...user, password: 'wrong' } })).status, 401);
    assert.deepEqual(c.problems, []);
  } finally {
    await c.close();
  }
});
