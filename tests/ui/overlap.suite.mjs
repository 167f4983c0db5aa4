// The control that has the keyboard focus is never left under the progress
// panel or a toast: not when the focus moves to it, and not when the panel
// or a toast appears over it or the window shrinks while it has the focus.
// A user who has scrolled away from the focused control is left where they
// are.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { ADA, BOB, ZED, click, snapshot, start, withPage } from './harness.mjs';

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

    // Twelve staged files and two devices: the "Send to" buttons sit below
    // the fold at 720x520.
    const many = snapshot({
      staged: Array.from({ length: 12 }, (_, i) => `/home/ada/Pictures/Holiday 2025/IMG_${4100 + i}.jpg`),
      peers: [
        { id: BOB, name: 'Laptop', platform: 'linux', ip: '10.77.0.2', online: true },
        { id: ZED, name: 'Zephyr laptop', platform: 'macos', ip: '10.77.0.3', online: true },
      ],
    });
    const sendTo = '#send-to-list button[title="Laptop"]';
    const sending = (file, done, finished = false) => ({ label: `Sending ${file} to Laptop`, done, total: 9, finished });

    // The refusal of a path that leads elsewhere since it was picked, and one
    // such refusal `length` characters long in all.
    const WORDS = ' now leads somewhere else than when it was picked; pick it again.';
    const named = (path) => `"${path}"${WORDS}`;
    const refusal = (length) => named(pathOf(length - WORDS.length - 2));
    // A path of exactly `length` characters (and bytes), folder by folder.
    const pathOf = (length) => {
      let path = '/home/ada';
      for (let i = 1; path.length < length; i++) path += `/Client projects ${String(i).padStart(3, '0')}`;
      return `${path.slice(0, length - 4)}.mov`;
    };

    test('a user who scrolled away from the focused control is left there by the panel, a toast, a redraw and a new window size', async (t) => {
      // Scrolls with the wheel to the main area's top (or, `down`, to its
      // end), away from the focused control; answers the scroll position.
      const wheelAway = async (ui, down) => {
        const { page } = ui;
        await page.mouse.move(460, 260);
        await page.mouse.wheel(0, down ? 20000 : -20000);
        await page.waitForFunction((end) => {
          const main = document.getElementById('main');
          return main.scrollTop === (end ? main.scrollHeight - main.clientHeight : 0);
        }, down);
        await ui.settle();
        const [seen, scroll] = await page.evaluate(() => {
          const r = document.activeElement.getBoundingClientRect();
          const main = document.getElementById('main');
          const m = main.getBoundingClientRect();
          return [r.top < m.bottom && r.bottom > m.top, main.scrollTop];
        });
        assert.equal(seen, false, 'the focused control is out of sight');
        return scroll;
      };
      const grow = async (ui) => {
        const size = { width: SMALL.width + 1, height: SMALL.height };
        const resized = ui.page.evaluate(() => new Promise((resolve) => window.addEventListener('resize', resolve, { once: true })));
        await ui.page.setViewportSize(size);
        env.size = size;
        await resized;
      };
      // `ready`: focus on the control (the page brings it into sight), and
      // whatever runs before the user scrolls away; `act`: what comes then.
      const send = {
        view: 'send', first: many, plan: { send_files: { hold: true } },
        ready: async (ui) => {
          await ui.page.focus(sendTo);
          await ui.page.keyboard.press('Enter');
          await ui.page.waitForFunction(() => window.__bv.pending().includes('send_files'));
        },
      };
      const settings = {
        view: 'settings', plan: { open_page: { hold: true } },
        ready: async (ui) => {
          await ui.page.focus('#privacy');
          await ui.page.keyboard.press('Enter');
          await ui.page.waitForFunction(() => window.__bv.pending().includes('open_page'));
        },
      };
      const top = { view: 'settings', down: true, ready: (ui) => ui.page.focus('#device-name') };
      // Between two files of a transfer the panel hides for a frame or more.
      // A send (or a receive) is under way in every case but the first two
      // and the refusals: the panel shows before the user scrolls away.
      const sendRuns = (ui) => ui.emit('progress', sending('IMG_4100.jpg', 3));
      const receiveRuns = (ui) => ui.emit('progress', progress);
      const cases = [
        { name: 'Send: the send\'s first file starts', ...send, act: sendRuns },
        { name: 'Send: the next file of the send starts', ...send, before: sendRuns,
          act: async (ui, still) => {
            await ui.emit('progress', sending('IMG_4100.jpg', 9, true));
            await ui.settle();
            await still('between the files');
            await ui.emit('progress', sending('IMG_4101.jpg', 0));
          } },
        { name: 'Send: the send is refused', ...send,
          act: (ui) => ui.release('send_files', { error: refusal(100) }), toast: refusal(100) },
        { name: 'Send: a device comes online and the buttons are drawn again', ...send, before: sendRuns,
          act: (ui) => ui.emit('peers', [...many.peers, { id: ADA, name: 'ada phone', platform: 'android', ip: '10.77.0.4', online: true }]) },
        { name: 'Send: the window grows by 1 px', ...send, before: sendRuns, act: grow },
        { name: 'Settings: a receive starts', ...settings, act: receiveRuns },
        { name: 'Settings: the next file of a receive starts', ...settings, before: receiveRuns,
          act: async (ui, still) => {
            await ui.emit('progress', { ...progress, done: 9, finished: true });
            await ui.settle();
            await still('between the files');
            await ui.emit('progress', { ...progress, label: 'Receiving Project footage 2024-07.mov from Laptop' });
          } },
        { name: 'Settings: no browser for the privacy page', ...settings,
          act: (ui) => ui.release('open_page', { error: 'No web browser is set up on this computer to open the privacy policy.' }),
          toast: 'No web browser is set up on this computer to open the privacy policy.' },
        { name: 'Settings: the window grows by 1 px', ...settings, before: receiveRuns, act: grow },
        // The focus at the top, the user at the end of the view, where the
        // panel's place is part of what they see.
        { name: 'Settings, read to the end: the next file of a receive starts', ...top, before: receiveRuns,
          act: async (ui, still) => {
            await ui.emit('progress', { ...progress, done: 9, finished: true });
            await ui.settle();
            await still('between the files');
            await ui.emit('progress', { ...progress, label: 'Receiving Project footage 2024-07.mov from Laptop' });
          } },
        { name: 'Settings, read to the end: the receive ends', ...top, before: receiveRuns,
          act: (ui) => ui.emit('progress', { ...progress, done: 9, finished: true }) },
      ];
      for (const c of cases) {
        await t.test(c.name, async () => {
          await withPage(env, { first: c.first, plan: c.plan, viewport: SMALL, waitUntil: 'load' }, async (ui) => {
            const { page } = ui;
            await page.evaluate(() => document.fonts.ready);
            await click(page, nav(c.view));
            await ui.settle();
            await c.ready(ui);
            if (c.before) await c.before(ui);
            await ui.settle();
            const focused = await page.evaluate(() => document.activeElement.id || document.activeElement.textContent);
            const scroll = await wheelAway(ui, c.down);
            const still = async (when) => assert.equal(await page.evaluate(() => document.getElementById('main').scrollTop), scroll, when);
            await c.act(ui, still);
            await ui.settle();
            if (c.toast) assert.deepEqual(await ui.toastState(), { shown: true, text: c.toast, error: true });
            assert.deepEqual(await page.evaluate(() => [document.getElementById('main').scrollTop,
              document.activeElement.id || document.activeElement.textContent]), [scroll, focused]);
          });
        });
      }
    });

    test('a refusal of any length lies clear of the focused control once it has risen into place, and closing it moves nothing', async (t) => {
      // Where the focused control, the toast and the panel are, and how far
      // the control's bottom is above the toast where the two share columns.
      const place = () => {
        const a = document.activeElement.getBoundingClientRect();
        const t = document.getElementById('toast');
        const b = t.getBoundingClientRect();
        const panel = document.getElementById('progress');
        const p = panel.hidden ? null : panel.getBoundingClientRect();
        return {
          scroll: document.getElementById('main').scrollTop,
          control: [a.top, a.bottom, a.left, a.right],
          panel: p && [p.top, p.bottom],
          toast: t.hidden ? null : { top: b.top, bottom: b.bottom, gap: a.right + 4 > b.left && a.left - 4 < b.right ? b.top - a.bottom : Infinity },
        };
      };
      const send = {
        where: '"Send to" during a receive', first: many, view: 'send', control: sendTo, panel: true, command: 'send_files',
      };
      const privacy = { where: '"Privacy"', view: 'settings', control: '#privacy', command: 'open_page' };
      const texts = [['100 characters', refusal(100)], ['300 characters', refusal(300)], ['600 characters', refusal(600)],
        ['a 4,096-byte path', named(pathOf(4096))]];
      assert.equal(Buffer.byteLength(pathOf(4096)), 4096);
      for (const where of [send, privacy]) {
        for (const [length, message] of texts) {
          await t.test(`${where.where}, ${length}`, async () => {
            await withPage(env, { first: where.first, plan: { [where.command]: { error: message } }, viewport: SMALL,
              waitUntil: 'load', paused: true, motion: true }, async (ui) => {
              const { page } = ui;
              await page.evaluate(() => document.fonts.ready);
              if (where.panel) await ui.emit('progress', progress);
              await click(page, nav(where.view));
              await ui.settle();
              await page.focus(where.control);
              await page.keyboard.press('Enter');
              await ui.settle();
              assert.deepEqual(await ui.toastState(), { shown: true, text: message, error: true });
              // Measured where the toast ends its rise, not on its way.
              await page.evaluate(() => Promise.all(document.getElementById('toast').getAnimations().map((a) => a.finished)));
              await ui.settle();
              const shown = await page.evaluate(place);
              const now = await page.evaluate(sight);
              assert.deepEqual(now, clear(now.name));
              assert.ok(shown.toast.gap >= 16, `the control ends ${shown.toast.gap} px above the toast`);
              assert.ok(shown.toast.top >= 0, `the toast starts ${-shown.toast.top} px above the window`);
              // However long, the message's end (what happened, what to do) is in sight in the box.
              assert.equal(await page.evaluate(() => {
                const text = document.getElementById('toast-text');
                const range = document.createRange();
                range.setStart(text.firstChild, text.firstChild.length - 1);
                range.setEnd(text.firstChild, text.firstChild.length);
                const end = range.getBoundingClientRect();
                const box = text.getBoundingClientRect();
                return end.top >= box.top && end.bottom <= box.bottom;
              }), true, 'the end of the message is in sight');
              // The error toast closes after 7 s.
              await page.clock.runFor(7100);
              await ui.settle();
              const closed = await page.evaluate(place);
              assert.equal(closed.toast, null, 'the toast closed');
              assert.deepEqual({ ...closed, toast: undefined }, { ...shown, toast: undefined });
            });
          });
        }
      }
    });

    test('moving up by keyboard leaves the focus ring whole at the top of the main area', async (t) => {
      const history = Array.from({ length: 30 }, (_, i) => ({ ts: Date.parse('2026-03-14T10:00:00Z') - i * 600000, kind: 'received',
        text: `photo-${i}.jpg from Bob`, path: `/home/ada/Downloads/photo-${i}.jpg` }));
      const cases = [
        { view: 'settings', last: '#privacy', size: LARGE },
        { view: 'settings', last: '#privacy', size: SMALL },
        { view: 'send', last: '#clear-staged', size: SMALL, first: many },
        { view: 'activity', last: '#history-list li:last-child button', size: SMALL, first: snapshot({ history }) },
      ];
      for (const c of cases) {
        await t.test(`${c.view} at ${c.size.width}x${c.size.height}`, async () => {
          await withPage(env, { first: c.first, viewport: c.size, waitUntil: 'load' }, async (ui) => {
            const { page } = ui;
            await page.evaluate(() => document.fonts.ready);
            await click(page, nav(c.view));
            await ui.settle();
            await page.focus(c.last);
            await ui.settle();
            // Shift+Tab through the whole view, up to its first control.
            for (let step = 1; step < 60; step++) {
              await page.keyboard.press('Shift+Tab');
              await ui.settle();
              const at = await page.evaluate(() => {
                const a = document.activeElement;
                const main = document.getElementById('main');
                if (!main.contains(a)) return null;
                const r = a.getBoundingClientRect();
                const m = main.getBoundingClientRect();
                return { name: a.getAttribute('aria-label') || a.id || a.textContent.trim() || a.closest('label')?.textContent.trim(),
                  top: r.top - 4 - m.top, bottom: m.bottom - (r.bottom + 4) };
              });
              if (at === null) return;
              assert.ok(at.top >= 0 && at.bottom >= 0, `Shift+Tab ${step} to ${at.name}: ring ${at.top} px from the top, ${at.bottom} px from the bottom`);
            }
            assert.fail('Shift+Tab did not leave the view');
          });
        });
      }
    });

    test('a press with the mouse on a control near the panel does not scroll the page under the pointer', async () => {
      await withPage(env, { viewport: SMALL, waitUntil: 'load' }, async (ui) => {
        const { page } = ui;
        await page.evaluate(() => document.fonts.ready);
        await ui.emit('progress', progress);
        await click(page, nav('settings'));
        await ui.settle();
        // The switch ends 8 px above the panel, closer than the page keeps
        // a control it scrolls to.
        const at = await page.evaluate(() => {
          const main = document.getElementById('main');
          const toggle = document.querySelector('input[data-option="sync_images"]');
          const panel = document.getElementById('progress').getBoundingClientRect();
          main.scrollTop += toggle.getBoundingClientRect().bottom - (panel.top - 8);
          const r = toggle.getBoundingClientRect();
          return { x: r.left + r.width / 2, y: r.top + r.height / 2, scroll: main.scrollTop };
        });
        await ui.settle();
        await page.mouse.click(at.x, at.y);
        await ui.settle();
        assert.deepEqual(await page.evaluate(() => [document.activeElement.dataset.option, document.getElementById('main').scrollTop]),
          ['sync_images', at.scroll]);
      });
    });
  });
}
