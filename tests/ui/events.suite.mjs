// Program events and the window's drag-and-drop events update the page.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { BOB, ZED, click, snapshot, start, withPage } from './harness.mjs';

// Registers this group of tests; pages.test.mjs runs the groups side by side.
export function register() {
  describe('events', { concurrency: 1 }, () => {
    let env;
    before(async () => {
      env = await start();
    });
    after(async () => {
      await env.stop();
    });

    const names = (page, sel) => page.$$eval(sel, (n) => n.map((x) => x.textContent));

    test('peers replaces the device cards and the Send to buttons', async () => {
      await withPage(env, { first: snapshot({ staged: ['/home/ada/a.txt'] }) }, async (ui) => {
        const { page } = ui;
        await ui.emit('peers', [
          { id: BOB, name: 'Bob', platform: 'windows', ip: '10.0.0.3', online: false },
          { id: ZED, name: 'Zephyr laptop', platform: 'macos', ip: '10.0.0.7', online: true },
        ]);
        await click(page, '.nav-item[data-view="devices"]');
        assert.deepEqual(await names(page, '.device-name'), ['Zephyr laptop', 'Bob']);
        assert.deepEqual(await names(page, '.device-meta'), ['Mac · Online · 10.0.0.7', 'Windows · Offline · 10.0.0.3']);
        await click(page, '.nav-item[data-view="send"]');
        assert.deepEqual(await names(page, '#send-to-list button'), ['Zephyr laptop']);

        await ui.emit('peers', []);
        assert.deepEqual(await names(page, '#send-to-list button'), []);
        assert.equal(await page.textContent('#send-to-none'), 'No devices online right now.');
        assert.equal(await page.isVisible('#send-to-none'), true);
        await click(page, '.nav-item[data-view="devices"]');
        assert.equal(await page.isVisible('#devices-empty'), true);
        assert.equal(await page.isEnabled('#clip-all'), false);
      });
    });

    test('relay redraws the Remote status line', async () => {
      await withPage(env, { first: snapshot({ remote_ui: true, relay_status: 'connecting' }) }, async (ui) => {
        for (const [status, shown] of [['connected', 'Connected.'], ['connecting', 'Connecting…'], ['session expired', 'session expired']]) {
          await ui.emit('relay', status);
          assert.equal(await ui.page.textContent('#remote-status'), shown);
        }
      });
    });

    test('history puts the entry first and keeps at most 200', async () => {
      const history = Array.from({ length: 200 }, (_, i) => ({ ts: Date.parse('2026-03-01T10:00:00Z') - i * 60000, kind: 'sent', text: `old ${i}` }));
      await withPage(env, { first: snapshot({ history }) }, async (ui) => {
        const { page } = ui;
        await click(page, '.nav-item[data-view="activity"]');
        await ui.emit('history', { ts: Date.parse('2026-03-14T10:59:00Z'), kind: 'received', text: 'notes.txt from Bob', path: '/home/ada/Downloads/notes.txt' });
        const texts = await names(page, '#history-list .history-text');
        assert.equal(texts.length, 200);
        assert.equal(texts[0], 'notes.txt from Bob');
        assert.equal(texts[199], 'old 198');
        assert.equal(await page.locator('#history-list li').first().locator('button').textContent(), 'Show');
      });
    });

    test('history on an empty list removes the empty notice', async () => {
      await withPage(env, { first: snapshot({ history: [] }) }, async (ui) => {
        const { page } = ui;
        await click(page, '.nav-item[data-view="activity"]');
        assert.equal(await page.isVisible('#history-empty'), true);
        await ui.emit('history', { ts: Date.parse('2026-03-14T10:59:00Z'), kind: 'error', text: 'Clipboard from Bob not copied: busy' });
        assert.equal(await page.isVisible('#history-empty'), false);
        assert.equal(await page.getAttribute('#history-list li', 'class'), 'history-row error');
      });
    });

    const panel = (page) => page.evaluate(() => ({
      shown: !document.getElementById('progress').hidden,
      label: document.getElementById('progress-label').textContent,
      value: document.getElementById('progress-bar').value,
    }));

    test('progress shows, fills and hides the panel', async () => {
      await withPage(env, {}, async (ui) => {
        const steps = [
          [{ label: 'Sending video.mp4 to Bob', done: 250, total: 1000, finished: false }, { shown: true, label: 'Sending video.mp4 to Bob', value: 0.25 }],
          [{ label: 'Sending video.mp4 to Bob', done: 1000, total: 1000, finished: true }, { shown: false, label: 'Sending video.mp4 to Bob', value: 0.25 }],
          [{ label: 'Sending empty.txt to Bob', done: 0, total: 0, finished: false }, { shown: true, label: 'Sending empty.txt to Bob', value: 0 }],
          [{ label: 'Sending empty.txt to Bob', done: 0, total: 0, finished: true }, { shown: false, label: 'Sending empty.txt to Bob', value: 0 }],
          [{ label: 'Receiving a.bin', done: 1000, total: 1000, finished: false }, { shown: true, label: 'Receiving a.bin', value: 1 }],
          [{ label: 'Receiving a.bin', done: 1000, total: 1000, finished: true }, { shown: false, label: 'Receiving a.bin', value: 1 }],
        ];
        for (const [payload, want] of steps) {
          await ui.emit('progress', payload);
          assert.deepEqual(await panel(ui.page), want, JSON.stringify(payload));
        }
      });
    });

    test('two transfers at once: the panel shows the one that started first until it ends, and hides only when none runs', async (t) => {
      const S = 'Sending Project footage.mov to Laptop';
      const R = 'Receiving Small clip.mp4 from Laptop';
      const S2 = 'Sending notes.txt to Laptop';
      const T = 'Sending Project footage.mov to Studio PC';
      // The same label on two transfers: two folders each holding the file.
      const I = 'Sending IMG_0001.JPG to Laptop';
      // [label, done of 100, finished, id]; the panel after each event: the
      // label shown (null: hidden), its bar, and the line about the others.
      // Without an id (a program that sends none) a label is one transfer.
      const cases = [
        { name: 'a send, and a receive that ends first', events: [
          [S, 10], [R, 5], [S, 20], [R, 50], [S, 30], [R, 100, true], [S, 40], [S, 100, true]],
        shown: [[S, 0.1, ''], [S, 0.1, '1 more transfer'], [S, 0.2, '1 more transfer'], [S, 0.2, '1 more transfer'],
          [S, 0.3, '1 more transfer'], [S, 0.3, ''], [S, 0.4, ''], null] },
        { name: 'a receive that ends last', events: [
          [R, 1], [S, 60], [R, 2], [S, 100, true], [R, 3], [R, 100, true]],
        shown: [[R, 0.01, ''], [R, 0.01, '1 more transfer'], [R, 0.02, '1 more transfer'], [R, 0.02, ''], [R, 0.03, ''], null] },
        { name: 'the first ends, then the next file of the first send starts behind the other', events: [
          [S, 50], [T, 10], [S, 100, true], [S2, 0], [T, 20], [T, 100, true], [S2, 100, true]],
        shown: [[S, 0.5, ''], [S, 0.5, '1 more transfer'], [T, 0.1, ''], [T, 0.1, '1 more transfer'], [T, 0.2, '1 more transfer'],
          [S2, 0, ''], null] },
        { name: 'three at once, and an end of one the page never saw start', events: [
          [S, 5], [R, 5], [T, 5], ['Receiving other.bin from Laptop', 100, true], [R, 100, true], [S, 100, true], [T, 100, true]],
        shown: [[S, 0.05, ''], [S, 0.05, '1 more transfer'], [S, 0.05, '2 more transfers'], [S, 0.05, '2 more transfers'],
          [S, 0.05, '1 more transfer'], [T, 0.05, ''], null] },
        { name: 'the same label on two transfers, the second ends first', events: [
          [I, 10, false, 7], [I, 60, false, 8], [I, 20, false, 7], [I, 70, false, 8], [I, 100, true, 8], [I, 30, false, 7],
          [I, 100, true, 7]],
        shown: [[I, 0.1, ''], [I, 0.1, '1 more transfer'], [I, 0.2, '1 more transfer'], [I, 0.2, '1 more transfer'],
          [I, 0.2, ''], [I, 0.3, ''], null] },
        { name: 'the same label on two transfers, the first (id 0) ends first', events: [
          [I, 10, false, 0], [I, 60, false, 1], [I, 100, true, 0], [I, 70, false, 1], [I, 100, true, 1]],
        shown: [[I, 0.1, ''], [I, 0.1, '1 more transfer'], [I, 0.6, ''], [I, 0.7, ''], null] },
        { name: 'the same label without ids is one transfer', events: [
          [I, 10], [I, 60], [I, 11], [I, 100, true], [I, 12]],
        shown: [[I, 0.1, ''], [I, 0.6, ''], [I, 0.11, ''], null, [I, 0.12, '']] },
      ];
      for (const c of cases) {
        await t.test(c.name, async () => {
          await withPage(env, {}, async (ui) => {
            const { page } = ui;
            for (const [i, [label, done, finished = false, id]] of c.events.entries()) {
              await ui.emit('progress', { ...(id === undefined ? {} : { id }), label, done, total: 100, finished });
              const now = await page.evaluate(() => {
                const p = document.getElementById('progress');
                const more = document.getElementById('progress-more');
                return p.hidden ? null : [document.getElementById('progress-label').textContent,
                  document.getElementById('progress-bar').value, more && !more.hidden ? more.textContent : ''];
              });
              assert.deepEqual(now, c.shown[i], `after event ${i + 1}: ${label}${id === undefined ? '' : ` (${id})`} ${done}${finished ? ' finished' : ''}`);
            }
          });
        });
      }
    });

    test('held shows the banner with the sender', async () => {
      await withPage(env, {}, async (ui) => {
        const { page } = ui;
        assert.equal(await page.isVisible('#banner'), false);
        await ui.emit('held', 'Zephyr laptop');
        assert.equal(await page.isVisible('#banner'), true);
        assert.equal(await page.textContent('#banner-text'), 'Clipboard from Zephyr laptop is waiting.');
        await ui.emit('held', 'Bob');
        assert.equal(await page.textContent('#banner-text'), 'Clipboard from Bob is waiting.');
      });
    });

    test('staged reads the snapshot again, merges the paths and shows Send', async () => {
      const plan = { snapshot: [{ value: snapshot() }, { value: snapshot({ staged: ['/tmp/b.txt', '/tmp/a.txt'] }) }],
        pick: { value: ['/tmp/a.txt'] } };
      await withPage(env, { plan }, async (ui) => {
        const { page } = ui;
        await click(page, '.nav-item[data-view="send"]');
        await click(page, '#choose-files');
        await click(page, '.nav-item[data-view="settings"]');
        await ui.emit('staged', null);
        await ui.settle();
        assert.equal(await page.isVisible('#view-send'), true);
        assert.deepEqual(await names(page, '.staged-path'), ['/tmp/a.txt', '/tmp/b.txt']);
        assert.equal((await ui.calls()).filter((c) => c.cmd === 'snapshot').length, 2);
      });
    });

    test('drag enter and leave mark the drop zone; a drop stages its paths and shows Send', async () => {
      await withPage(env, {}, async (ui) => {
        const { page } = ui;
        const marked = () => page.$eval('#dropzone', (n) => n.classList.contains('is-target'));
        await ui.emit('drag-enter', null);
        assert.equal(await marked(), true);
        await ui.emit('drag-leave', null);
        assert.equal(await marked(), false);

        await ui.emit('drag-enter', null);
        await ui.emit('drag-drop', { paths: [] });
        assert.equal(await marked(), false);
        assert.equal(await page.isVisible('#view-devices'), true, 'a drop without paths changes nothing');

        await ui.emit('drag-drop', { paths: ['/home/ada/one.txt', '/home/ada/folder'] });
        assert.equal(await page.isVisible('#view-send'), true);
        assert.deepEqual(await names(page, '.staged-name'), ['one.txt', 'folder']);
        assert.deepEqual(await names(page, '#send-to-list button'), ['Bob', 'Zephyr laptop']);
      });
    });

    test('the page stops the browser\'s own handling of drags and drops', async () => {
      await withPage(env, {}, async ({ page }) => {
        const prevented = await page.evaluate(() => ['dragover', 'drop'].map((type) => {
          const e = new Event(type, { bubbles: true, cancelable: true });
          document.getElementById('main').dispatchEvent(e);
          return e.defaultPrevented;
        }));
        assert.deepEqual(prevented, [true, true]);
      });
    });
  });
}
