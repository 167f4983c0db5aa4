// The staged list: no duplicates in first-seen order, what a send removes,
// and what a failure or an empty pick keeps.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { BOB, click, snapshot, start, withPage } from './harness.mjs';

// Registers this group of tests; pages.test.mjs runs the groups side by side.
export function register() {
  describe('staged', { concurrency: 1 }, () => {
    let env;
    before(async () => {
      env = await start();
    });
    after(async () => {
      await env.stop();
    });

    const paths = (page) => page.$$eval('.staged-path', (n) => n.map((x) => x.textContent));
    const sendTo = (page, name) => click(page, `#send-to-list button:text-is("${name}")`);

    test('drops, picks and snapshots stage each path once, in first-seen order', async () => {
      const plan = {
        pick: [{ value: ['/d/a', '/d/d'] }, { value: [] }],
        snapshot: [{ value: snapshot({ staged: ['/d/c'] }) }, { value: snapshot({ staged: ['/d/e', '/d/a'] }) }],
      };
      await withPage(env, { plan }, async (ui) => {
        const { page } = ui;
        assert.deepEqual(await paths(page), ['/d/c']);
        await ui.emit('drag-drop', { paths: ['/d/a', '/d/b'] });
        await ui.emit('drag-drop', { paths: ['/d/b', '/d/c', '/d/b'] });
        await click(page, '#choose-files');
        await ui.settle();
        assert.deepEqual(await paths(page), ['/d/c', '/d/a', '/d/b', '/d/d']);
        // An empty pick leaves the list as it was.
        await click(page, '#choose-files');
        await ui.settle();
        assert.deepEqual(await paths(page), ['/d/c', '/d/a', '/d/b', '/d/d']);
        // A snapshot merges into the page's list, never replaces it.
        await page.evaluate(() => window.dispatchEvent(new Event('focus')));
        await ui.settle();
        assert.deepEqual(await paths(page), ['/d/c', '/d/a', '/d/b', '/d/d', '/d/e']);
      });
    });

    test('a successful send removes only the paths it sent and clears the program\'s list', async () => {
      await withPage(env, { first: snapshot({ staged: ['/d/a', '/d/b'] }), plan: { send_files: { hold: true } }, paused: true }, async (ui) => {
        const { page } = ui;
        await ui.forget();
        await sendTo(page, 'Bob');
        // Dropped while the send runs: not part of it.
        await ui.emit('drag-drop', { paths: ['/d/b', '/d/late'] });
        assert.deepEqual(await paths(page), ['/d/a', '/d/b', '/d/late']);
        await ui.release('send_files', { value: 2 });
        await ui.settle();
        assert.deepEqual(await paths(page), ['/d/late']);
        assert.deepEqual((await ui.actions()).map((c) => [c.cmd, c.args]), [
          ['send_files', { peer: BOB, paths: ['/d/a', '/d/b'] }],
          ['clear_staged', {}],
        ]);
        assert.deepEqual(await ui.toastState(), { shown: true, text: 'Sent 2 files to Bob', error: false });
      });
    });

    test('sending everything hides the list and the Send to card', async () => {
      await withPage(env, { first: snapshot({ staged: ['/d/a'] }), plan: { send_files: { value: 1 } }, paused: true }, async (ui) => {
        const { page } = ui;
        await sendTo(page, 'Zephyr laptop');
        await ui.settle();
        assert.equal(await page.isVisible('#staged'), false);
        assert.deepEqual(await ui.toastState(), { shown: true, text: 'Sent 1 file to Zephyr laptop', error: false });
      });
    });

    test('a failed send keeps every path staged and leaves the program\'s list alone', async () => {
      const plan = { send_files: { error: 'a: file not found' } };
      await withPage(env, { first: snapshot({ staged: ['/d/a', '/d/b'] }), plan, paused: true }, async (ui) => {
        const { page } = ui;
        await ui.forget();
        await sendTo(page, 'Bob');
        await ui.settle();
        assert.deepEqual(await paths(page), ['/d/a', '/d/b']);
        assert.deepEqual((await ui.actions()).map((c) => c.cmd), ['send_files']);
        assert.deepEqual(await ui.toastState(), { shown: true, text: 'a: file not found', error: true });
        assert.equal(await page.isEnabled('#send-to-list button:text-is("Bob")'), true);
      });
    });
  });
}
