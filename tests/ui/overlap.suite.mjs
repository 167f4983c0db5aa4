// The control that has the keyboard focus is never left under the progress
// panel or a toast: not when the focus moves to it, and not when the panel
// or a toast appears over it or the window shrinks while it has the focus.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { BOB, ZED, click, snapshot, start, withPage } from './harness.mjs';

const SMALL = { width: 720, height: 520 };
const LARGE = { width: 940, height: 660 };
const nav = (view) => `.nav-item[data-view="${view}"]`;
const progress = { label: 'Receiving Project footage 2024-06 final cut.mov from Laptop', done: 1, total: 9, finished: false };

// Runs in the page: where the focused control is drawn, against the main
// area, the progress panel and the toast (the focus ring, 4 px around the
// control, included). `hit`: what a click at the control's centre reaches is
// the control itself.
function sight() {
  const a = document.activeElement;
  const r = a.getBoundingClientRect();
  const ring = { top: r.top - 4, bottom: r.bottom + 4, left: r.left - 4, right: r.right + 4 };
  const main = document.getElementById('main').getBoundingClientRect();
  const over = (id) => {
    const n = document.getElementById(id);
    if (n.hidden) return false;
    const b = n.getBoundingClientRect();
    return ring.right > b.left && ring.left < b.right && ring.bottom > b.top && ring.top < b.bottom;
  };
  const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
  return {
    name: a.getAttribute('aria-label') || a.id || a.textContent.trim() || a.closest('label')?.textContent.trim(),
    underPanel: over('progress'),
    underToast: over('toast'),
    inMain: ring.top >= main.top && ring.bottom <= main.bottom,
    hit: hit !== null && (hit === a || a.contains(hit) || hit.control === a),
  };
}

// Marks the lowest control of the view that is whole in sight, so a test can
// give it the focus without the page scrolling.
function markLowestInSight() {
  const main = document.getElementById('main').getBoundingClientRect();
  const controls = [...document.querySelectorAll('.view:not([hidden]) :is(button, input)')]
    .filter((n) => n.getClientRects().length > 0 && !n.disabled)
    .filter((n) => {
      const r = n.getBoundingClientRect();
      return r.top >= main.top && r.bottom + 4 <= main.bottom;
    });
  const lowest = controls.reduce((a, b) => (b.getBoundingClientRect().bottom > a.getBoundingClientRect().bottom ? b : a));
  lowest.setAttribute('data-lowest', '');
  return lowest.getAttribute('aria-label') || lowest.id || lowest.textContent.trim() || lowest.closest('label')?.textContent.trim();
}

const clear = (name) => ({ name, underPanel: false, underToast: false, inMain: true, hit: true });

// Registers this group of tests; pages.test.mjs runs the groups side by side.
export function register() {
  describe('overlap', { concurrency: 1 }, () => {
    let env;
    before(async () => {
      env = await start();
    });
    after(async () => {
      await env.stop();
    });

    // Gives the focus to `selector` (or the lowest control in sight) the way
    // a user's Tab would leave it: drawn whole, clear of everything.
    async function focusInSight(page, selector) {
      if (!selector) await page.evaluate(markLowestInSight);
      await page.focus(selector || '[data-lowest]');
      const now = await page.evaluate(sight);
      assert.deepEqual(now, clear(now.name), 'the control is in sight before');
      return now.name;
    }

    test('the focused control stays clear of the progress panel when the panel appears or the window shrinks', async (t) => {
      const staged = snapshot({
        staged: ['/home/ada/Videos/Project footage 2024-06 final cut.mov'],
        peers: [{ id: BOB, name: 'Laptop', platform: 'linux', ip: '10.77.0.2', online: true }],
      });
      const two = snapshot({
        staged: ['/home/ada/a.txt', '/home/ada/b.txt'],
        peers: [
          { id: BOB, name: 'Laptop', platform: 'linux', ip: '10.77.0.2', online: true },
          { id: ZED, name: 'Zephyr laptop', platform: 'macos', ip: '10.77.0.3', online: true },
        ],
      });
      // `act`: what brings the panel or the smaller window; the focus is put
      // on the control first.
      const cases = [
        { name: '"Send to" button that starts a send', first: staged, view: 'send', size: SMALL,
          control: '#send-to-list button[title="Laptop"]', plan: { send_files: { hold: true } },
          act: async (ui) => {
            await ui.page.keyboard.press('Enter');
            await ui.page.waitForFunction(() => window.__bv.pending().includes('send_files'));
            await ui.emit('progress', { ...progress, label: 'Sending Project footage 2024-06 final cut.mov to Laptop' });
          } },
        { name: 'lowest control in sight in Devices, a receive starts', first: snapshot(), view: 'devices', size: SMALL,
          act: (ui) => ui.emit('progress', progress) },
        { name: 'lowest control in sight in Settings, a receive starts', first: snapshot(), view: 'settings', size: SMALL,
          act: (ui) => ui.emit('progress', progress) },
        { name: '"Send to" button during a send, the window shrinks', first: two, view: 'send', size: LARGE, panel: true,
          control: '#send-to-list button[title="Laptop"]', act: (ui) => shrink(ui, SMALL) },
        { name: 'lowest control in sight in Settings during a receive, the window shrinks', first: snapshot(), view: 'settings',
          size: LARGE, panel: true, act: (ui) => shrink(ui, SMALL) },
      ];

      async function shrink(ui, size) {
        const { page } = ui;
        const resized = page.evaluate(() => new Promise((resolve) => window.addEventListener('resize', resolve, { once: true })));
        await page.setViewportSize(size);
        env.size = size;
        await resized;
      }

      for (const scheme of ['light', 'dark']) {
        for (const c of cases) {
          await t.test(`${c.name}, ${scheme}`, async () => {
            await withPage(env, { first: c.first, plan: c.plan, viewport: c.size, colorScheme: scheme, waitUntil: 'load' }, async (ui) => {
              const { page } = ui;
              await page.evaluate(() => document.fonts.ready);
              if (c.panel) await ui.emit('progress', progress);
              await click(page, nav(c.view));
              await ui.settle();
              const name = await focusInSight(page, c.control);
              await c.act(ui);
              await ui.settle();
              assert.deepEqual(await page.evaluate(sight), clear(name));
            });
          });
        }
      }
    });

    test('the focused control stays clear of an error toast, when the toast shows and when the focus moves while it shows', async (t) => {
      const tabTo = async (page, selector) => {
        for (let i = 0; i < 20 && !(await page.evaluate((s) => document.activeElement.matches(s), selector)); i++) {
          await page.keyboard.press('Tab');
        }
        assert.equal(await page.evaluate((s) => document.activeElement.matches(s), selector), true, `Tab reached ${selector}`);
      };
      const paused = 'input[data-option="paused"]';
      const cases = [
        { name: '"Privacy" with no browser set up', size: SMALL, plan: { open_page: { error: 'No web browser is set up on this computer to open the privacy policy.' } },
          act: async (page) => {
            await page.focus('#privacy');
            await page.keyboard.press('Enter');
          }, shows: 'No web browser is set up on this computer to open the privacy policy.' },
        { name: '"Privacy" with no browser set up, during a receive', size: SMALL, panel: true,
          plan: { open_page: { error: 'No web browser is set up on this computer to open the privacy policy.' } },
          act: async (page) => {
            await page.focus('#privacy');
            await page.keyboard.press('Enter');
          }, shows: 'No web browser is set up on this computer to open the privacy policy.' },
        { name: '"Pause" switch after an empty name', size: LARGE, plan: { change: { error: 'The name cannot be empty.' } },
          act: async (page) => {
            await page.focus('#device-name');
            await page.fill('#device-name', '');
            await page.keyboard.press('Tab');
            await tabTo(page, paused);
          } },
        // The toast shows while the focus is above it; Tab then goes on to
        // the switch under it.
        { name: '"Pause" switch after a refused switch above it', size: LARGE, plan: { change: { error: 'Could not save the settings.' } },
          act: async (page) => {
            await page.focus('input[data-option="sync_images"]');
            await page.keyboard.press('Space');
            await page.waitForFunction(() => !document.getElementById('toast').hidden);
            await page.keyboard.press('Tab');
          }, shows: 'Could not save the settings.' },
      ];
      for (const scheme of ['light', 'dark']) {
        for (const c of cases) {
          await t.test(`${c.name}, ${c.size.width}x${c.size.height} ${scheme}`, async () => {
            // The page clock stands still, so the toast is still up when it
            // is measured, however slow the machine.
            await withPage(env, { plan: c.plan, viewport: c.size, colorScheme: scheme, waitUntil: 'load', paused: true }, async (ui) => {
              const { page } = ui;
              await page.evaluate(() => document.fonts.ready);
              if (c.panel) await ui.emit('progress', progress);
              await click(page, nav('settings'));
              await ui.settle();
              await c.act(page);
              await ui.settle();
              if (c.shows) assert.deepEqual(await ui.toastState(), { shown: true, text: c.shows, error: true });
              const now = await page.evaluate(sight);
              assert.deepEqual(now, clear(now.name));
            });
          });
        }
      }
    });
  });
}
