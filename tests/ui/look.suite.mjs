// The page at the usual and the smallest window size, light and dark: the
// font loads, nothing spills out of the main area, no text is cut inside a
// button and no two buttons overlap. Screenshots of every view go to
// BRISVANE_UI_SHOTS (default: a folder under the system's temporary folder)
// for a person to look at.
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { ADA, BOB, ZED, click, snapshot, start, withPage } from './harness.mjs';

const SHOTS = process.env.BRISVANE_UI_SHOTS || path.join(os.tmpdir(), 'brisvane-ui-shots');

// Registers this group of tests; pages.test.mjs runs the groups side by side.
export function register() {
  describe('look', { concurrency: 1 }, () => {
    let env;
    before(async () => {
      env = await start();
      await fs.mkdir(SHOTS, { recursive: true });
    });
    after(async () => {
      await env.stop();
    });

    const at = (iso) => Date.parse(iso);
    const busy = snapshot({
      held_from: 'Zephyr laptop',
      staged: ['/home/ada/Pictures/holiday-2025/beach-sunset-panorama.jpg', '/home/ada/Documents/tax return 2025.pdf', '/home/ada/Music'],
      peers: [
        { id: BOB, name: 'Bob', platform: 'windows', ip: '192.168.178.23', online: true },
        { id: ZED, name: 'Zephyr laptop', platform: 'macos', ip: '192.168.178.41', online: true },
        { id: ADA, name: 'ada phone', platform: 'android', ip: '', online: false },
        { id: 'c0ffee00-0000-4000-8000-000000000001', name: 'Living-room media PC with a rather long name', platform: 'linux', ip: '100.101.102.103', online: false },
      ],
      history: [
        { ts: at('2026-03-14T10:58:00Z'), kind: 'clip', text: 'Clipboard from Zephyr laptop is waiting' },
        { ts: at('2026-03-14T10:40:00Z'), kind: 'received', text: 'quarterly-report-final-v3.pdf from Bob', path: '/home/ada/Downloads/quarterly-report-final-v3.pdf' },
        { ts: at('2026-03-14T09:12:00Z'), kind: 'sent', text: 'Clipboard to 2 devices' },
        { ts: at('2026-03-13T17:03:00Z'), kind: 'error', text: 'Sending beach-sunset-panorama.jpg to ada phone failed: connection timed out' },
        { ts: at('2026-03-10T08:30:00Z'), kind: 'sent', text: 'holiday-2025 (148 files) to Zephyr laptop', path: '/home/ada/Pictures/holiday-2025' },
        { ts: at('2026-03-02T15:00:00Z'), kind: 'received', text: 'Clipboard from Bob' },
      ],
    });

    const SIZES = [{ width: 940, height: 660 }, { width: 720, height: 520 }];
    const SCHEMES = ['light', 'dark'];
    const VIEWS = ['devices', 'send', 'activity', 'settings'];

    // Problems a person would see: content past the main area's edges, text cut
    // inside a button or a label, buttons on top of each other.
    function layoutProblems() {
      const main = document.getElementById('main');
      const box = main.getBoundingClientRect();
      const problems = [];
      if (main.scrollWidth > main.clientWidth) problems.push(`main scrolls sideways (${main.scrollWidth} > ${main.clientWidth})`);
      const view = [...document.querySelectorAll('.view')].find((v) => !v.hidden);
      const shown = (n) => n.getClientRects().length > 0 && getComputedStyle(n).visibility !== 'hidden';
      const name = (n) => `${n.tagName.toLowerCase()}${n.id ? `#${n.id}` : ''} "${(n.textContent || n.value || '').trim().slice(0, 30)}"`;
      const nodes = [...view.querySelectorAll('*'), ...document.querySelectorAll('#banner *, #progress *')].filter(shown);
      for (const n of nodes) {
        const r = n.getBoundingClientRect();
        if (r.right > box.right + 0.5 || r.left < box.left - 0.5) problems.push(`${name(n)} outside the main area`);
      }
      // Texts that end in an ellipsis by design are left out.
      const cut = nodes.filter((n) => n.matches('button, label, h1, h2, .empty-title, .field-label'))
        .filter((n) => getComputedStyle(n).textOverflow !== 'ellipsis')
        .filter((n) => n.scrollWidth > n.clientWidth + 1 || n.scrollHeight > n.clientHeight + 1);
      for (const n of cut) problems.push(`${name(n)} is cut`);
      const buttons = nodes.filter((n) => n.matches('button, input, .switch'));
      for (let i = 0; i < buttons.length; i++) {
        for (let j = i + 1; j < buttons.length; j++) {
          const a = buttons[i].getBoundingClientRect();
          const b = buttons[j].getBoundingClientRect();
          const w = Math.min(a.right, b.right) - Math.max(a.left, b.left);
          const h = Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top);
          if (w > 1 && h > 1) problems.push(`${name(buttons[i])} overlaps ${name(buttons[j])}`);
        }
      }
      return problems;
    }

    for (const size of SIZES) {
      for (const scheme of SCHEMES) {
        test(`${size.width}×${size.height} ${scheme}`, async () => {
          await withPage(env, { first: busy, viewport: size, colorScheme: scheme, waitUntil: 'load', plan: { send_clip: { value: 2 } } },
            async (ui) => {
              const { page } = ui;
              await page.evaluate(() => document.fonts.ready);
              assert.equal(await page.evaluate(() => document.fonts.check('700 16px Manrope')), true, 'Manrope loaded');
              assert.equal(await page.evaluate(() => getComputedStyle(document.body).fontFamily.startsWith('Manrope')), true);
              await ui.emit('progress', { label: 'Sending beach-sunset-panorama.jpg to Bob', done: 6_300_000, total: 10_000_000, finished: false });
              await click(page, '.nav-item[data-view="devices"]');
              await click(page, '#clip-all');
              for (const view of VIEWS) {
                await click(page, `.nav-item[data-view="${view}"]`);
                await ui.settle();
                assert.deepEqual(await page.evaluate(layoutProblems), [], `${view} view`);
                await page.screenshot({ path: path.join(SHOTS, `${view}-${size.width}x${size.height}-${scheme}.png`) });
              }
              // Views scrolled to their end, where the progress panel sits.
              for (const view of ['devices', 'settings']) {
                await click(page, `.nav-item[data-view="${view}"]`);
                await page.evaluate(() => { document.getElementById('main').scrollTop = 1e6; });
                await ui.settle();
                await page.screenshot({ path: path.join(SHOTS, `${view}-end-${size.width}x${size.height}-${scheme}.png`) });
              }
              // The toast stays clear of the progress panel.
              const [toast, panel] = await page.evaluate(() => ['toast', 'progress'].map((id) => {
                const r = document.getElementById(id).getBoundingClientRect();
                return { top: r.top, bottom: r.bottom };
              }));
              assert.ok(toast.bottom <= panel.top, `toast ${JSON.stringify(toast)} over the panel ${JSON.stringify(panel)}`);
            });
        });
      }
    }

    test('a size in the activity list never breaks between its number and its unit', async () => {
      // The history's own texts, their names longer step by step, so that
      // at each size some line ends right where the size is.
      const texts = [];
      for (let i = 0; i < 32; i++) {
        texts.push(`Sent Quarterly report${' v'.repeat(i)}.pdf (293.0 KB) to Laptop`);
        texts.push(`Received Holiday video 2025 (full length, uncut)${' v'.repeat(i)}.mp4 (300.0 MB) from Laptop`);
      }
      const history = texts.map((text, i) => ({ ts: at('2026-03-14T10:00:00Z') - i * 60000, kind: i % 2 ? 'received' : 'sent', text,
        path: '/home/ada/Downloads/file' }));
      for (const size of SIZES) {
        await withPage(env, { first: snapshot({ history }), viewport: size, waitUntil: 'load' }, async (ui) => {
          const { page } = ui;
          await page.evaluate(() => document.fonts.ready);
          await click(page, '.nav-item[data-view="activity"]');
          await ui.settle();
          const found = await page.evaluate(() => {
            // The lines a piece of a row's text is drawn on.
            const lines = (row, piece) => {
              const walker = document.createTreeWalker(row, NodeFilter.SHOW_TEXT);
              const nodes = [];
              let whole = '';
              for (let n = walker.nextNode(); n; n = walker.nextNode()) {
                nodes.push({ node: n, from: whole.length });
                whole += n.data;
              }
              const start = whole.indexOf(piece);
              const end = start + piece.length;
              const at = (offset) => {
                const hit = nodes.findLast((x) => x.from <= offset);
                return [hit.node, offset - hit.from];
              };
              const range = document.createRange();
              range.setStart(...at(start));
              range.setEnd(...at(end - 1));
              range.setEnd(range.endContainer, range.endOffset + 1);
              return new Set([...range.getClientRects()].filter((r) => r.width > 0).map((r) => Math.round(r.top))).size;
            };
            const rows = [...document.querySelectorAll('.history-text')];
            return {
              rows: rows.length,
              wrapped: rows.filter((r) => r.getClientRects().length > 0 && r.getBoundingClientRect().height > 30).length,
              broken: rows.map((r) => r.textContent).filter((t, i) => lines(rows[i], t.match(/\(\d+\.\d (KB|MB)\)/)[0]) !== 1),
            };
          });
          assert.equal(found.rows, texts.length);
          assert.ok(found.wrapped > 10, `${size.width}x${size.height}: only ${found.wrapped} rows take two lines`);
          assert.deepEqual(found.broken, [], `${size.width}x${size.height}`);
          // The texts themselves are the history's, unchanged.
          assert.deepEqual(await page.$$eval('.history-text', (n) => n.map((x) => x.textContent)), texts);
        });
      }
    });

    test('while the progress panel shows, every control can be brought clear of it, by keyboard and by scrolling', async () => {
      const first = snapshot({
        staged: ['/home/ada/a.txt', '/home/ada/b.txt'],
        peers: [
          { id: BOB, name: 'Bob', platform: 'windows', ip: '192.168.178.23', online: true },
          { id: ZED, name: 'Zephyr laptop', platform: 'macos', ip: '192.168.178.41', online: true },
        ],
      });
      for (const size of SIZES) {
        for (const view of VIEWS) {
          await withPage(env, { first, viewport: size, waitUntil: 'load' }, async (ui) => {
            const { page } = ui;
            await page.evaluate(() => document.fonts.ready);
            await ui.emit('progress', { label: 'Receiving Project footage 2024-06 final cut.mov from Laptop', done: 1, total: 9,
              finished: false });
            await click(page, `.nav-item[data-view="${view}"]`);
            await ui.settle();
            const under = () => page.evaluate(() => {
              const a = document.activeElement;
              const r = a.getBoundingClientRect();
              const panel = document.getElementById('progress').getBoundingClientRect();
              return { name: a.getAttribute('aria-label') || a.id || a.textContent, under: r.bottom > panel.top };
            });
            // By keyboard: every control Tab reaches in the view is shown
            // above the panel.
            await page.focus(`#${view}-title`);
            const hidden = [];
            for (let i = 0; i < 40; i++) {
              await page.keyboard.press('Tab');
              if (!(await page.evaluate(() => document.activeElement.closest('.view:not([hidden])') !== null))) break;
              const at = await under();
              if (at.under) hidden.push(at.name);
            }
            assert.deepEqual(hidden, [], `${view} ${size.width}x${size.height}: under the panel after Tab`);
            // By scrolling: at the end of the view nothing is under the panel.
            const covered = await page.evaluate(() => {
              const main = document.getElementById('main');
              main.scrollTop = main.scrollHeight;
              const panel = document.getElementById('progress').getBoundingClientRect();
              return [...document.querySelectorAll('.view:not([hidden]) :is(button, input)')]
                .filter((n) => n.getClientRects().length > 0 && n.getBoundingClientRect().bottom > panel.top)
                .map((n) => n.getAttribute('aria-label') || n.id || n.textContent);
            });
            assert.deepEqual(covered, [], `${view} ${size.width}x${size.height}: under the panel at the end`);
          });
        }
      }
    });

    test('the first-time look: no key yet, and a key with no devices', async () => {
      for (const [name, over] of [['setup', { options: { sync_key: '' }, peers: [], history: [] }], ['looking', { peers: [], history: [] }]]) {
        for (const size of SIZES) {
          await withPage(env, { first: snapshot(over), viewport: size, waitUntil: 'load' }, async (ui) => {
            const { page } = ui;
            await ui.settle();
            assert.deepEqual(await page.evaluate(layoutProblems), [], name);
            await page.screenshot({ path: path.join(SHOTS, `${name}-${size.width}x${size.height}.png`) });
            if (name === 'looking') {
              await click(page, '.nav-item[data-view="activity"]');
              await ui.settle();
              await page.screenshot({ path: path.join(SHOTS, `activity-empty-${size.width}x${size.height}.png`) });
            }
          });
        }
      }
    });
  });
}
