// Texts from the program and the network show as text, never as markup; the
// harness's own guard against policy violations works.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { BOB, open, snapshot, start, withPage } from './harness.mjs';

// Registers this group of tests; pages.test.mjs runs the groups side by side.
export function register() {
  describe('safety', { concurrency: 1 }, () => {
    let env;
    before(async () => {
      env = await start();
    });
    after(async () => {
      await env.stop();
    });

    const EVIL = '<img src=x onerror="window.pwned=1"><b>bold</b>';

    test('markup in names, paths, history, the held sender and the relay status shows as text', async () => {
      const first = snapshot({
        remote_ui: true,
        relay_status: EVIL,
        held_from: EVIL,
        staged: [`/home/ada/${EVIL}`],
        peers: [{ id: BOB, name: EVIL, platform: EVIL, ip: EVIL, online: true }],
        history: [{ ts: Date.parse('2026-03-14T10:00:00Z'), kind: 'sent x" onclick="window.pwned=1', text: EVIL, path: EVIL }],
        options: { device_name: EVIL, download_folder: EVIL },
      });
      await withPage(env, { first }, async (ui) => {
        const { page } = ui;
        await ui.emit('progress', { label: EVIL, done: 1, total: 2, finished: false });
        await ui.emit('drag-drop', { paths: [`/tmp/${EVIL}`] });
        await ui.emit('history', { ts: Date.parse('2026-03-14T10:30:00Z'), kind: 'received', text: EVIL });
        await ui.settle();
        const seen = await page.evaluate(() => ({
          images: document.querySelectorAll('img:not(.brand-tile img)').length,
          bold: document.querySelectorAll('b').length,
          pwned: window.pwned,
          device: document.querySelector('.device-name').textContent,
          meta: document.querySelector('.device-meta').textContent,
          forget: document.querySelector('.device-card button[data-track="peer_forget"]').getAttribute('aria-label'),
          sendTo: document.querySelector('#send-to-list button').textContent,
          banner: document.getElementById('banner-text').textContent,
          relay: document.getElementById('remote-status').textContent,
          progress: document.getElementById('progress-label').textContent,
          staged: [...document.querySelectorAll('.staged-path')].map((n) => n.textContent),
          history: [...document.querySelectorAll('.history-text')].map((n) => n.textContent),
          rowClasses: [...document.querySelectorAll('.history-row')].map((n) => n.className),
          name: document.getElementById('device-name').value,
        }));
        assert.deepEqual(seen, {
          images: 0,
          bold: 0,
          pwned: undefined,
          device: EVIL,
          meta: `${EVIL} · Online · ${EVIL}`,
          forget: `Forget ${EVIL}`,
          sendTo: EVIL,
          banner: `Clipboard from ${EVIL} is waiting.`,
          relay: EVIL,
          progress: EVIL,
          staged: [`/home/ada/${EVIL}`, `/tmp/${EVIL}`],
          history: [EVIL, EVIL],
          rowClasses: ['history-row received', 'history-row'],
          name: EVIL,
        });
      });
    });

    test('the page never builds markup from strings', async () => {
      const { readFile } = await import('node:fs/promises');
      const { UI_DIR } = await import('./harness.mjs');
      const source = await readFile(`${UI_DIR}/app.js`, 'utf8');
      for (const sink of ['innerHTML', 'outerHTML', 'insertAdjacentHTML', 'document.write', 'createContextualFragment', 'eval(', 'new Function']) {
        assert.equal(source.includes(sink), false, sink);
      }
    });

    test('the harness fails a page that breaks the content security policy', async () => {
      const ui = await open(env, {});
      await ui.page.evaluate(() => {
        const script = document.createElement('script');
        script.textContent = 'window.__inline = true;';
        document.body.append(script);
      });
      await ui.settle();
      await assert.rejects(ui.close(), /policy violations/);
    });
  });
}
