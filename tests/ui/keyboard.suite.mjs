// The page by keyboard: a control the user activated keeps the focus while
// its command runs and after it, ignores activations while busy and says
// so; the focus comes back where the user goes next after a picker; a
// refusal too long for its toast scrolls by keyboard, and the focus comes
// back from the toast; the Tab order of a device card and of "Send to".
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { BOB, click, snapshot, start, withPage } from './harness.mjs';

const SIZES = [{ width: 940, height: 660 }, { width: 720, height: 520 }];
const SCHEMES = ['light', 'dark'];
const nav = (view) => `.nav-item[data-view="${view}"]`;

// What the page shows of a control's focus and busy state.
function controlState(selector) {
  const node = document.querySelector(selector);
  const active = document.activeElement;
  return {
    focused: node !== null && active === node,
    ring: node !== null && node.matches(':focus-visible') && getComputedStyle(node).outlineStyle !== 'none',
    disabled: node !== null && node.disabled,
    busy: node && node.getAttribute('aria-busy'),
    unusable: node && node.getAttribute('aria-disabled'),
    checked: node && node.type === 'checkbox' ? node.checked : null,
    active: active === document.body ? 'body' : `${active.tagName.toLowerCase()}#${active.id} ${active.getAttribute('aria-label') || active.textContent.trim()}`,
  };
}

// Each command button and switch, the key that activates it, the command it
// runs and how that command answers. `direct` commands are called without
// the busy state (their answer is at once). A switch toggles.
const CONTROLS = [
  { name: 'Send clipboard to all', control: '#clip-all', key: 'Enter', cmd: 'send_clip', answer: { value: 2 } },
  { name: 'Send clipboard on a card', control: 'button[aria-label="Send clipboard to Bob"]', key: 'Space', cmd: 'send_clip',
    answer: { value: 1 } },
  { name: 'Send files on a card, picker cancelled', control: 'button[aria-label="Send files to Bob"]', key: 'Enter', cmd: 'pick',
    answer: { value: [] } },
  { name: 'Forget', control: 'button[aria-label="Forget Bob"]', key: 'Enter', cmd: 'forget', answer: { value: null } },
  { name: 'Create a new key', over: { options: { sync_key: '' }, peers: [] }, control: '#new-key', key: 'Enter', cmd: 'new_key',
    answer: { value: 'AAAA-BBBB-CCCC-DDDD-EEEE-FFFF-GGGG' }, direct: true },
  { name: 'Connect, refused', over: { options: { sync_key: '' }, peers: [] }, fill: ['#connect-key', 'abc'], control: '#connect',
    key: 'Enter', cmd: 'set_key', answer: { error: 'Use at least 8 letters or digits.' } },
  { name: 'Add, nobody answered', fill: ['#add-address', '10.77.0.9'], control: '#add', key: 'Enter', cmd: 'add_address',
    answer: { error: 'No Brisvane with your sync key answered at 10.77.0.9.' } },
  { name: 'Copy it, refused', over: { held_from: 'Ada' }, control: '#copy-held', key: 'Space', cmd: 'copy_held',
    answer: { error: 'The clipboard is busy.' } },
  { name: 'Choose files, picker cancelled', view: 'send', control: '#choose-files', key: 'Space', cmd: 'pick', answer: { value: [] } },
  { name: 'Choose folder, picker cancelled', view: 'send', control: '#choose-folder', key: 'Enter', cmd: 'pick', answer: { value: [] } },
  { name: 'Send to a device, refused', over: { staged: ['/home/ada/a.txt'] }, view: 'send', control: '#send-to-list button[title="Bob"]',
    key: 'Enter', cmd: 'send_files', answer: { error: 'a.txt: file not found' } },
  { name: 'Show on a history row', view: 'activity', control: '#history-list button', key: 'Enter', cmd: 'reveal', answer: { value: null } },
  { name: 'Save key', view: 'settings', control: '#save-key', key: 'Space', cmd: 'set_key', answer: { value: null } },
  { name: 'Change', view: 'settings', control: '#change-folder', key: 'Enter', cmd: 'choose_download_folder', answer: { value: '/srv/in' } },
  { name: 'Allow through firewall', over: { platform: 'windows' }, view: 'settings', control: '#fix-firewall', key: 'Space',
    cmd: 'fix_firewall', answer: { value: null } },
  { name: 'Make a long key, refused', over: { remote_ui: true, long_key: false, options: { sync_key: '' } },
    plan: { new_long_key: { value: 'LONG-LONG-LONG-LONG-LONG-LONG-LONG' } }, view: 'settings', control: '#long-key', key: 'Enter',
    cmd: 'set_key', answer: { error: 'The key could not be saved.' } },
  { name: 'a Clipboard switch', view: 'settings', control: 'input[data-option="auto_receive_clipboard"]', key: 'Space', cmd: 'change',
    answer: { value: null } },
  { name: 'a System switch', view: 'settings', control: 'input[data-option="autostart"]', key: 'Space', cmd: 'change',
    answer: { value: null } },
  { name: 'the usage-data switch', view: 'settings', control: '#usage-switch', key: 'Space', cmd: 'set_analytics',
    answer: { value: null } },
];

// Registers this group of tests; pages.test.mjs runs the groups side by side.
export function register() {
  describe('keyboard', { concurrency: 1 }, () => {
    let env;
    before(async () => {
      env = await start();
    });
    after(async () => {
      await env.stop();
    });

    const count = async (ui, cmd) => (await ui.calls()).filter((c) => c.cmd === cmd).length;
    const waitPending = (page, cmd, n = 1) =>
      page.waitForFunction(([c, k]) => window.__bv.pending().filter((x) => x === c).length === k, [cmd, n]);

    test('Enter or Space keeps the focus on a command button or switch while its command runs and after it', async (t) => {
      for (const size of SIZES) {
        for (const scheme of SCHEMES) {
          for (const c of CONTROLS) {
            await t.test(`${c.name}, ${size.width}x${size.height} ${scheme}`, async () => {
              const plan = { ...(c.plan || {}), [c.cmd]: { hold: true } };
              await withPage(env, { first: snapshot(c.over), plan, viewport: size, colorScheme: scheme }, async (ui) => {
                const { page } = ui;
                if (c.view) await click(page, nav(c.view));
                if (c.fill) await page.fill(...c.fill);
                await page.focus(c.control);
                const before = await page.evaluate(controlState, c.control);
                await ui.forget();
                await page.keyboard.press(c.key);
                await waitPending(page, c.cmd);
                const running = await page.evaluate(controlState, c.control);
                assert.deepEqual({ ...running, active: undefined },
                  { focused: true, ring: true, disabled: false, busy: c.direct ? null : 'true', unusable: c.direct ? null : 'true',
                    checked: before.checked === null ? null : !before.checked, active: undefined },
                  `while the command runs (focus on ${running.active})`);
                if (!c.direct) {
                  // A busy control ignores the key: no second command, a
                  // switch keeps its new state.
                  await page.keyboard.press(c.key);
                  await ui.settle();
                  assert.equal(await count(ui, c.cmd), 1, 'a second command while the first runs');
                  assert.equal((await page.evaluate(controlState, c.control)).checked, running.checked);
                }
                await ui.release(c.cmd, c.answer);
                await ui.settle();
                const ended = await page.evaluate(controlState, c.control);
                assert.deepEqual({ ...ended, active: undefined, checked: undefined },
                  { focused: true, ring: true, disabled: false, busy: null, unusable: null, checked: undefined, active: undefined },
                  `after the command (focus on ${ended.active})`);
                // Once it has ended, the key runs it again; a switch goes back.
                const calls = await count(ui, c.cmd);
                await page.keyboard.press(c.key);
                await waitPending(page, c.cmd);
                assert.equal(await count(ui, c.cmd), calls + 1, 'the command again');
                if (before.checked !== null) {
                  assert.equal((await page.evaluate(controlState, c.control)).checked, before.checked, 'the switch back');
                }
              });
            });
          }
        }
      }
    });

    test('a control drawn again while its command runs keeps the focus and stays busy', async (t) => {
      const cases = [
        { name: 'device card', control: 'button[aria-label="Send clipboard to Bob"]', cmd: 'send_clip', answer: { value: 1 } },
        { name: 'Send to', over: { staged: ['/home/ada/a.txt'] }, view: 'send', control: '#send-to-list button[title="Bob"]',
          cmd: 'send_files', answer: { error: 'a.txt: file not found' } },
        { name: 'history row', view: 'activity', control: '#history-list button', cmd: 'reveal', answer: { value: null },
          redraw: (ui) => ui.emit('history', { ts: Date.parse('2026-03-14T10:59:00Z'), kind: 'sent', text: 'Clipboard to Bob' }) },
      ];
      const peers = snapshot().peers;
      for (const c of cases) {
        await t.test(c.name, async () => {
          await withPage(env, { first: snapshot(c.over), plan: { [c.cmd]: { hold: true } } }, async (ui) => {
            const { page } = ui;
            if (c.view) await click(page, nav(c.view));
            const old = await page.$(c.control);
            await page.focus(c.control);
            await page.keyboard.press('Enter');
            await waitPending(page, c.cmd);
            // The list is drawn again (the same devices, or a new history entry).
            await (c.redraw ? c.redraw(ui) : ui.emit('peers', peers));
            assert.equal(await old.evaluate((n) => n.isConnected), false, 'the list was drawn again');
            const running = await page.evaluate(controlState, c.control);
            assert.deepEqual([running.focused, running.busy, running.unusable], [true, 'true', 'true'], running.active);
            await page.keyboard.press('Enter');
            await ui.settle();
            assert.equal(await count(ui, c.cmd), 1, 'a second command while the first runs');
            await ui.release(c.cmd, c.answer);
            await ui.settle();
            const ended = await page.evaluate(controlState, c.control);
            assert.deepEqual([ended.focused, ended.ring, ended.busy], [true, true, null], ended.active);
          });
        });
      }
    });

    test('when the control the user acted on goes away or can no longer be used, the focus goes into the view', async (t) => {
      const offline = snapshot().peers.map((p) => ({ ...p, online: false }));
      const cases = [
        { name: 'Copy it', over: { held_from: 'Ada' }, control: '#copy-held', cmd: 'copy_held', answer: { value: null },
          expect: 'devices-title' },
        { name: 'Forget', control: 'button[aria-label="Forget Bob"]', cmd: 'forget', answer: { value: null },
          after: (ui) => ui.emit('peers', snapshot().peers.filter((p) => p.id !== BOB)), expect: 'devices-title' },
        { name: 'Send clipboard to all, the last device went offline', control: '#clip-all', cmd: 'send_clip',
          during: (ui) => ui.emit('peers', offline), answer: { error: 'No devices online.' }, expect: 'devices-title' },
        { name: 'Clear on Activity', view: 'activity', control: '#clear-history', cmd: 'clear_history', answer: { value: null },
          expect: 'activity-title' },
        { name: 'Clear selection', over: { staged: ['/home/ada/a.txt'] }, view: 'send', control: '#clear-staged', cmd: 'clear_staged',
          answer: { value: null }, expect: 'send-title' },
        { name: 'Send to, everything sent', over: { staged: ['/home/ada/a.txt'] }, view: 'send',
          control: '#send-to-list button[title="Bob"]', cmd: 'send_files', answer: { value: 1 }, expect: 'send-title' },
      ];
      for (const c of cases) {
        await t.test(c.name, async () => {
          await withPage(env, { first: snapshot(c.over), plan: { [c.cmd]: { hold: true } } }, async (ui) => {
            const { page } = ui;
            if (c.view) await click(page, nav(c.view));
            await page.focus(c.control);
            await page.keyboard.press('Enter');
            await waitPending(page, c.cmd);
            if (c.during) await c.during(ui);
            await ui.release(c.cmd, c.answer);
            if (c.after) await c.after(ui);
            await ui.settle();
            assert.equal(await page.evaluate((sel) => {
              const n = document.querySelector(sel);
              return n === null || n.getClientRects().length === 0 || n.disabled;
            }, c.control), true, 'the control is gone or off');
            assert.equal(await page.evaluate(() => document.activeElement.id), c.expect);
          });
        });
      }
    });

    test('after a picker the focus is on the first device to send to, or back on the button that opened it', async (t) => {
      // `refresh`: the window got the focus back while the picker was open,
      // so the page read the snapshot again and drew its lists anew.
      const cases = [
        { name: 'Choose files, picked', view: 'send', control: '#choose-files', cmd: 'pick', answer: { value: ['/home/ada/a.txt'] },
          focus: '#send-to-list button[title="Bob"]' },
        { name: 'Choose folder, picked', view: 'send', control: '#choose-folder', cmd: 'pick', answer: { value: ['/home/ada/Music'] },
          focus: '#send-to-list button[title="Bob"]', refresh: true },
        { name: 'Choose files, cancelled', view: 'send', control: '#choose-files', cmd: 'pick', answer: { value: [] },
          focus: '#choose-files', refresh: true },
        { name: 'Choose folder, cancelled', view: 'send', control: '#choose-folder', cmd: 'pick', answer: { value: [] },
          focus: '#choose-folder' },
        { name: 'Choose files, picked with no device online', over: { peers: [{ id: BOB, name: 'Bob', platform: 'windows', online: false }] },
          view: 'send', control: '#choose-files', cmd: 'pick', answer: { value: ['/home/ada/a.txt'] }, focus: '#choose-files' },
        { name: 'Send files on a card, cancelled', control: 'button[aria-label="Send files to Zephyr laptop"]', cmd: 'pick',
          answer: { value: [] }, focus: 'button[aria-label="Send files to Zephyr laptop"]', refresh: true },
        { name: 'Change, chosen', view: 'settings', control: '#change-folder', cmd: 'choose_download_folder', answer: { value: '/srv/in' },
          focus: '#change-folder', refresh: true },
        { name: 'Change, cancelled', view: 'settings', control: '#change-folder', cmd: 'choose_download_folder', answer: { value: null },
          focus: '#change-folder', refresh: true },
      ];
      for (const c of cases) {
        await t.test(c.name, async () => {
          await withPage(env, { first: snapshot(c.over), plan: { [c.cmd]: { hold: true } } }, async (ui) => {
            const { page } = ui;
            if (c.view) await click(page, nav(c.view));
            await page.focus(c.control);
            await page.keyboard.press('Enter');
            await waitPending(page, c.cmd);
            if (c.refresh) {
              await page.evaluate(() => window.dispatchEvent(new Event('focus')));
              await ui.settle();
            }
            await ui.release(c.cmd, c.answer);
            await ui.settle();
            const now = await page.evaluate(controlState, c.focus);
            assert.deepEqual([now.focused, now.ring], [true, true], `focus on ${now.active}`);
          });
        });
      }
    });

    test('a refusal too long for its box is a stop of the keyboard that scrolls and stays while read; as the toast goes the keyboard is back on its control', async (t) => {
      const long = `"/home/ada/${'Client projects 001/'.repeat(120)}x.mov" now leads somewhere else than when it was picked; pick it again.`;
      const short = 'No web browser is set up on this computer to open the privacy policy.';
      const sendTo = '#send-to-list button[title="Bob"]';
      const outline = (sel) => {
        const s = getComputedStyle(document.querySelector(sel));
        return [s.outlineStyle, s.outlineWidth, s.outlineColor];
      };
      // `stop`: the toast's first stop on the way by Tab; `close`: Enter on
      // the close button, or `leave`: read for longer than an error shows
      // (it stays while the keyboard is in it), then left by Shift+Tab: it
      // closes 7 s later and the focus stays where the user took it.
      const cases = [
        { name: 'a long refusal of "Privacy", read for longer than it shows, then left', message: long, command: 'open_page',
          view: 'settings', control: '#privacy', stop: 'toast-text', close: 'leave' },
        { name: 'a long refusal of "Send to", closed by its button', over: { staged: ['/home/ada/a.txt'] }, message: long,
          command: 'send_files', view: 'send', control: sendTo, stop: 'toast-text', close: 'button' },
        { name: 'a short refusal of "Privacy", closed by its button', message: short, command: 'open_page', view: 'settings',
          control: '#privacy', stop: 'toast-close', close: 'button' },
      ];
      for (const c of cases) {
        await t.test(c.name, async () => {
          await withPage(env, { first: snapshot(c.over), plan: { [c.command]: { error: c.message } }, viewport: SIZES[1],
            waitUntil: 'load', paused: true }, async (ui) => {
            const { page } = ui;
            await page.evaluate(() => document.fonts.ready);
            await click(page, nav(c.view));
            await ui.settle();
            await page.focus(c.control);
            await page.keyboard.press('Enter');
            await ui.settle();
            assert.deepEqual(await ui.toastState(), { shown: true, text: c.message, error: true });
            const ring = await page.evaluate(outline, c.control);
            assert.equal(await page.evaluate(() => document.getElementById('toast-text').getAttribute('tabindex')),
              c.stop === 'toast-text' ? '0' : null);
            let stop = null;
            for (let i = 0; i < 10 && stop === null; i++) {
              await page.keyboard.press('Tab');
              await ui.settle();
              stop = await page.evaluate(() => (document.getElementById('toast').contains(document.activeElement) ? document.activeElement.id : null));
            }
            assert.equal(stop, c.stop);
            if (c.stop === 'toast-text') {
              // The page's focus ring, on the box: the text's fade would wipe a ring of its own.
              assert.deepEqual(await page.evaluate(outline, '#toast'), ring);
              // The text shows its end first; the keys take it back to its start.
              assert.ok(await page.evaluate(() => document.getElementById('toast-text').scrollTop) > 0);
              await page.keyboard.press('Home');
              await page.waitForFunction(() => document.getElementById('toast-text').scrollTop === 0, null, { polling: 20 });
              await ui.settle();
              assert.equal((await ui.toastState()).shown, true);
            }
            if (c.close === 'leave') {
              await page.clock.runFor(7100);
              await ui.settle();
              assert.equal((await ui.toastState()).shown, true, 'closed under the keyboard reading it');
              assert.equal(await page.evaluate(() => document.activeElement.id), 'toast-text');
              await page.keyboard.press('Shift+Tab');
              await ui.settle();
              const at = () => { const a = document.activeElement; return [a.id, a.textContent]; };
              const left = await page.evaluate(at);
              assert.equal((await ui.toastState()).shown, true);
              await page.clock.runFor(7100);
              await ui.settle();
              assert.equal((await ui.toastState()).shown, false);
              assert.deepEqual(await page.evaluate(at), left);
              return;
            } else {
              if (stop !== 'toast-close') await page.keyboard.press('Tab');
              assert.equal(await page.evaluate(() => document.activeElement.id), 'toast-close');
              await page.keyboard.press('Enter');
            }
            await ui.settle();
            assert.equal((await ui.toastState()).shown, false);
            const now = await page.evaluate(controlState, c.control);
            assert.deepEqual([now.focused, now.ring], [true, true], `focus on ${now.active}`);
          });
        });
      }
    });

    test('the close button keeps the keyboard when the window grows and the text no longer needs to scroll', async () => {
      const message = `${'The folder could not be read. '.repeat(33)}Pick it again.`;
      await withPage(env, { first: snapshot(), plan: { open_page: { error: message } }, viewport: SIZES[1], waitUntil: 'load',
        paused: true }, async (ui) => {
        const { page } = ui;
        await page.evaluate(() => document.fonts.ready);
        await click(page, nav('settings'));
        await ui.settle();
        await page.focus('#privacy');
        await page.keyboard.press('Enter');
        await ui.settle();
        const cut = () => document.getElementById('toast-text').getAttribute('tabindex');
        assert.equal(await page.evaluate(cut), '0');
        for (let i = 0; i < 10 && (await page.evaluate(() => document.activeElement.id)) !== 'toast-close'; i++) {
          await page.keyboard.press('Tab');
          await ui.settle();
        }
        assert.equal(await page.evaluate(() => document.activeElement.id), 'toast-close');
        await page.setViewportSize({ width: SIZES[1].width, height: 2000 });
        // The page hears of the new size with the next frame.
        await page.waitForFunction(() => !document.getElementById('toast-text').hasAttribute('tabindex'), null,
          { polling: 20, timeout: 20000 });
        await ui.settle();
        assert.equal(await page.evaluate(() => document.activeElement.id), 'toast-close');
        assert.equal((await ui.toastState()).shown, true);
      });
    });

    test('a success that replaces a refusal while the keyboard is on its close button gives the keyboard back and goes in its time', async () => {
      const short = 'No web browser is set up on this computer to open the privacy policy.';
      await withPage(env, { first: snapshot(), plan: { change: { hold: true }, open_page: { error: short } }, viewport: SIZES[1],
        waitUntil: 'load', paused: true }, async (ui) => {
        const { page } = ui;
        await click(page, nav('settings'));
        await ui.settle();
        // A new name is on its way to the program while the user asks for the privacy page.
        await page.fill('#device-name', 'Kitchen');
        await page.press('#device-name', 'Tab');
        await ui.settle();
        assert.deepEqual(await ui.pending(), ['change']);
        await page.focus('#privacy');
        await page.keyboard.press('Enter');
        await ui.settle();
        for (let i = 0; i < 10 && (await page.evaluate(() => document.activeElement.id)) !== 'toast-close'; i++) {
          await page.keyboard.press('Tab');
          await ui.settle();
        }
        assert.equal(await page.evaluate(() => document.activeElement.id), 'toast-close');
        // The name is saved: its toast has no close button.
        await ui.release('change', { value: null });
        await ui.settle();
        assert.deepEqual(await ui.toastState(), { shown: true, text: 'Name saved', error: false });
        assert.equal(await page.evaluate(() => document.activeElement.id), 'privacy');
        await page.clock.runFor(3100);
        await ui.settle();
        assert.equal((await ui.toastState()).shown, false);
        assert.equal(await page.evaluate(() => document.activeElement.id), 'privacy');
      });
    });

    test('a long refusal stays while the mouse is over it, its text scrolled with the wheel, and goes 7 s after the mouse leaves', async () => {
      const long = `"/home/ada/${'Client projects 001/'.repeat(120)}x.mov" now leads somewhere else than when it was picked; pick it again.`;
      await withPage(env, { first: snapshot(), plan: { open_page: { error: long } }, viewport: SIZES[1], waitUntil: 'load',
        paused: true }, async (ui) => {
        const { page } = ui;
        await click(page, nav('settings'));
        await ui.settle();
        await page.focus('#privacy');
        await page.keyboard.press('Enter');
        await ui.settle();
        assert.equal((await ui.toastState()).shown, true);
        const middle = await page.evaluate(() => {
          const r = document.getElementById('toast-text').getBoundingClientRect();
          return { x: r.left + r.width / 2, y: r.top + r.height / 2 };
        });
        await page.mouse.move(middle.x, middle.y);
        // The wheel's event reaches the page on its own time.
        const wheeled = page.evaluate(() => new Promise((resolve) => {
          document.getElementById('toast').addEventListener('wheel', () => resolve(), { once: true });
        }));
        await page.mouse.wheel(0, -200);
        await wheeled;
        await ui.settle();
        await page.clock.runFor(7100);
        await ui.settle();
        assert.equal((await ui.toastState()).shown, true, 'closed under the mouse reading it');
        await page.mouse.move(5, 5);
        await ui.settle();
        await page.clock.runFor(7100);
        await ui.settle();
        assert.equal((await ui.toastState()).shown, false);
        assert.equal(await page.evaluate(() => document.activeElement.id), 'privacy');
      });
    });

    test('in a device card the send buttons come before Forget, in Send to the devices before Clear selection', async () => {
      for (const size of SIZES) {
        await withPage(env, { first: snapshot({ staged: ['/home/ada/a.txt'] }), viewport: size }, async (ui) => {
          const { page } = ui;
          const walk = async (from, steps) => {
            await page.focus(from);
            const seen = [];
            for (let i = 0; i < steps; i++) {
              await page.keyboard.press('Tab');
              seen.push(await page.evaluate(() => document.activeElement.getAttribute('aria-label') || document.activeElement.textContent));
            }
            return seen;
          };
          await click(page, nav('devices'));
          assert.deepEqual(await walk('#clip-all', 6), ['Send clipboard to Bob', 'Send files to Bob', 'Forget Bob',
            'Send clipboard to Zephyr laptop', 'Send files to Zephyr laptop', 'Forget Zephyr laptop'], `${size.width}x${size.height}`);
          // The look stays: "Forget" at the right of the name, above the send buttons.
          const card = await page.evaluate(() => {
            const box = (sel) => document.querySelector(`#device-list .device-card ${sel}`).getBoundingClientRect();
            const [name, forget, send, c] = [box('.device-name'), box('[data-track="peer_forget"]'), box('[data-track="peer_send_clipboard"]'),
              document.querySelector('#device-list .device-card').getBoundingClientRect()];
            return { rightOfName: forget.left > name.right, aboveSend: forget.bottom < send.top, atRight: c.right - forget.right };
          });
          assert.deepEqual(card, { rightOfName: true, aboveSend: true, atRight: 17 }, `${size.width}x${size.height}`);

          await click(page, nav('send'));
          assert.deepEqual(await walk('#choose-folder', 3), ['Bob', 'Zephyr laptop', 'Clear selection'], `${size.width}x${size.height}`);
          // "Clear selection" on the heading's line at the right, the devices below.
          const sendTo = await page.evaluate(() => {
            const box = (sel) => document.querySelector(sel).getBoundingClientRect();
            const [title, clear, bob, c] = [box('#send-to-title'), box('#clear-staged'), box('#send-to-list button'), box('#send-to')];
            return { sameLine: clear.top < title.bottom && clear.bottom > title.top, aboveDevices: clear.bottom < bob.top,
              atRight: c.right - clear.right };
          });
          assert.deepEqual(sendTo, { sameLine: true, aboveDevices: true, atRight: 25 }, `${size.width}x${size.height}`);
        });
      }
    });
  });
}
