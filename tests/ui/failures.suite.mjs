// Failures show the program's text (under the field it is about, or as a
// toast); buttons follow the state when a command ends; switches flip back
// when refused; toasts time out.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { BOB, click, snapshot, start, withPage } from './harness.mjs';

// Registers this group of tests; pages.test.mjs runs the groups side by side.
export function register() {
  describe('failures', { concurrency: 1 }, () => {
    let env;
    before(async () => {
      env = await start();
    });
    after(async () => {
      await env.stop();
    });

    const card = (name) => `#device-list .device-card:has(.device-name:text-is("${name}"))`;
    const nav = (view) => `.nav-item[data-view="${view}"]`;

    // A control, the command that fails, and what must stay as it was.
    // `field`: the text is about a field and shows under it instead.
    const failures = [
      { name: 'Send clipboard to all', cmd: 'send_clip', text: 'No devices online.', act: (p) => click(p, '#clip-all'), button: '#clip-all' },
      { name: 'Connect', over: { options: { sync_key: '' } }, cmd: 'set_key', text: 'Use at least 8 letters or digits.',
        act: async (p) => {
          await p.fill('#connect-key', 'abc');
          await click(p, '#connect');
        }, button: '#connect', field: '#connect-key-error', check: async (p) => assert.equal(await p.isVisible('#connect-card'), true) },
      { name: 'Add', cmd: 'add_address', text: 'Enter an IPv4 address like 192.168.1.20.',
        act: async (p) => {
          await p.fill('#add-address', 'printer.lan');
          await click(p, '#add');
        }, button: '#add', field: '#add-address-error', check: async (p) => assert.equal(await p.inputValue('#add-address'), 'printer.lan') },
      { name: 'Send files on a card', cmd: 'send_files', text: 'a.txt: file not found',
        plan: { pick: { value: ['/home/ada/a.txt'] } },
        act: (p) => click(p, `${card('Bob')} >> text=Send files`), button: `${card('Bob')} >> text=Send files` },
      { name: 'Choose files', cmd: 'pick', text: 'The picker could not be opened.',
        act: async (p) => {
          await click(p, nav('send'));
          await click(p, '#choose-files');
        }, button: '#choose-files', check: async (p) => assert.equal(await p.isVisible('#staged'), false) },
      { name: 'Allow through firewall', over: { platform: 'windows' }, cmd: 'fix_firewall', text: 'The firewall rule was not added.',
        act: async (p) => {
          await click(p, nav('settings'));
          await click(p, '#fix-firewall');
        }, button: '#fix-firewall' },
      { name: 'Change folder', cmd: 'choose_download_folder', text: 'settings.json: No space left on device',
        act: async (p) => {
          await click(p, nav('settings'));
          await click(p, '#change-folder');
        }, button: '#change-folder',
        check: async (p) => assert.equal(await p.inputValue('#download-folder'), '/home/ada/Downloads') },
      { name: 'Show on a history row', cmd: 'reveal', text: 'The file manager did not answer.',
        act: async (p) => {
          await click(p, nav('activity'));
          await click(p, '#history-list button:text-is("Show")');
        }, button: '#history-list button:text-is("Show")' },
      { name: 'Name change', cmd: 'change', text: 'The name cannot be empty.',
        act: async (p) => {
          await click(p, nav('settings'));
          await p.fill('#device-name', '   ');
          await p.press('#device-name', 'Tab');
        }, field: '#device-name-error' },
    ];

    test('a failing command shows the program\'s text as an error and gives its button back', async (t) => {
      for (const c of failures) {
        await t.test(c.name, async () => {
          const plan = { ...(c.plan || {}), [c.cmd]: { error: c.text } };
          await withPage(env, { first: snapshot(c.over), plan, paused: true }, async (ui) => {
            const { page } = ui;
            await c.act(page);
            await ui.settle();
            if (c.field) {
              assert.equal((await ui.toastState()).shown, false, 'a toast besides the message under the field');
              assert.deepEqual([await page.isVisible(c.field), await page.textContent(c.field)], [true, c.text]);
            } else {
              assert.deepEqual(await ui.toastState(), { shown: true, text: c.text, error: true });
            }
            if (c.button) assert.equal(await page.isEnabled(c.button), true, 'button enabled again');
            if (c.check) await c.check(page);
          });
        });
      }
    });

    test('a plain message hides after 3 s, an error after 7 s, and a new one restarts the timer', async () => {
      const plan = { send_clip: [{ value: 2 }, { error: 'No devices online.' }, { value: 1 }] };
      await withPage(env, { plan, paused: true }, async (ui) => {
        const { page } = ui;
        await click(page, '#clip-all');
        await page.clock.runFor(2999);
        assert.equal((await ui.toastState()).shown, true);
        await page.clock.runFor(2);
        assert.equal((await ui.toastState()).shown, false);

        await click(page, '#clip-all');
        await page.clock.runFor(6999);
        assert.deepEqual(await ui.toastState(), { shown: true, text: 'No devices online.', error: true });
        await page.clock.runFor(2);
        assert.equal((await ui.toastState()).shown, false);

        // An error, then 5 s later a plain message: it shows for its own 3 s.
        await ui.answer('send_clip', [{ error: 'No devices online.' }, { value: 1 }]);
        await click(page, '#clip-all');
        await page.clock.runFor(5000);
        await click(page, '#clip-all');
        assert.deepEqual(await ui.toastState(), { shown: true, text: 'Clipboard sent to 1 device', error: false });
        await page.clock.runFor(2999);
        assert.equal((await ui.toastState()).shown, true);
        await page.clock.runFor(2);
        assert.equal((await ui.toastState()).shown, false);
      });
    });

    test('a button is busy while its command runs and then follows the state', async (t) => {
      // Busy: still enabled (so it keeps the focus), marked for assistive
      // technology, and a click on it does nothing.
      const busy = (page) => page.evaluate(() => {
        const b = document.getElementById('clip-all');
        return { disabled: b.disabled, busy: b.getAttribute('aria-busy'), unusable: b.getAttribute('aria-disabled') };
      });
      await t.test('the last device went offline meanwhile', async () => {
        await withPage(env, { plan: { send_clip: { hold: true } } }, async (ui) => {
          const { page } = ui;
          await click(page, '#clip-all');
          assert.deepEqual(await busy(page), { disabled: false, busy: 'true', unusable: 'true' });
          await click(page, '#clip-all');
          assert.deepEqual(await ui.pending(), ['send_clip'], 'a second click while the first runs');
          await ui.emit('peers', [{ id: BOB, name: 'Bob', platform: 'windows', ip: '10.0.0.3', online: false }]);
          assert.deepEqual(await busy(page), { disabled: false, busy: 'true', unusable: 'true' }, 'still running');
          await ui.release('send_clip', { error: 'No devices online.' });
          await ui.settle();
          assert.deepEqual(await busy(page), { disabled: true, busy: null, unusable: null }, 'no device online');
        });
      });
      await t.test('devices still online', async () => {
        await withPage(env, { plan: { send_clip: { hold: true } } }, async (ui) => {
          const { page } = ui;
          await click(page, '#clip-all');
          assert.deepEqual(await busy(page), { disabled: false, busy: 'true', unusable: 'true' });
          await ui.release('send_clip', { value: 2 });
          await ui.settle();
          assert.deepEqual(await busy(page), { disabled: false, busy: null, unusable: null });
        });
      });
    });

    test('a refused switch flips back and shows the text', async (t) => {
      for (const [option, label, was] of [
        ['autostart', 'Start Brisvane when I sign in', true],
        ['paused', 'Pause clipboard sync (until restart)', false],
      ]) {
        await t.test(option, async () => {
          const plan = { change: { error: 'The autostart entry could not be written.' } };
          await withPage(env, { plan, paused: true }, async (ui) => {
            const { page } = ui;
            await click(page, nav('settings'));
            const toggle = page.getByRole('switch', { name: label, exact: true });
            await toggle.evaluate((n) => n.click());
            await ui.settle();
            assert.equal(await toggle.isChecked(), was);
            assert.equal(await toggle.isEnabled(), true);
            assert.deepEqual(await ui.toastState(),
              { shown: true, text: 'The autostart entry could not be written.', error: true });
          });
        });
      }
    });

    test('a refused usage switch goes back to the stored choice', async () => {
      await withPage(env, { first: snapshot({ analytics_consent: false }), plan: { set_analytics: { error: 'Unknown source.' } }, paused: true }, async (ui) => {
        const { page } = ui;
        await click(page, nav('settings'));
        await click(page, '#usage-switch');
        await ui.settle();
        assert.equal(await page.isChecked('#usage-switch'), false);
        assert.deepEqual(await ui.toastState(), { shown: true, text: 'Unknown source.', error: true });
      });
    });

    test('a failing copy of the held clip shows the text and draws the banner from a fresh snapshot', async (t) => {
      for (const [name, heldAfter, shown] of [['still held', 'Ada', true], ['gone meanwhile', null, false]]) {
        await t.test(name, async () => {
          const plan = {
            snapshot: [{ value: snapshot({ held_from: 'Ada' }) }, { value: snapshot({ held_from: heldAfter }) }],
            copy_held: { error: 'The clipboard is busy.' },
          };
          await withPage(env, { plan, paused: true }, async (ui) => {
            const { page } = ui;
            await click(page, '#copy-held');
            await ui.settle();
            assert.deepEqual(await ui.toastState(), { shown: true, text: 'The clipboard is busy.', error: true });
            assert.equal((await ui.calls()).filter((c) => c.cmd === 'snapshot').length, 2);
            assert.equal(await page.isVisible('#banner'), shown);
            assert.equal(await page.isEnabled('#copy-held'), true);
          });
        });
      }
    });

    test('Show and Hide switch the sync key between hidden and plain characters', async () => {
      await withPage(env, {}, async (ui) => {
        const { page } = ui;
        await click(page, nav('settings'));
        assert.deepEqual([await page.getAttribute('#sync-key', 'type'), await page.textContent('#show-key'),
          await page.getAttribute('#show-key', 'aria-pressed')], ['password', 'Show', 'false']);
        await click(page, '#show-key');
        assert.deepEqual([await page.getAttribute('#sync-key', 'type'), await page.textContent('#show-key'),
          await page.getAttribute('#show-key', 'aria-pressed')], ['text', 'Hide', 'true']);
        await click(page, '#show-key');
        assert.equal(await page.getAttribute('#sync-key', 'type'), 'password');
        assert.deepEqual(await ui.actions(), []);
      });
    });
  });
}
