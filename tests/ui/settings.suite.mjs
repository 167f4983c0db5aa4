// Each control of the Activity and Settings views calls its command with the
// right arguments and shows the right message.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { click, snapshot, start, withPage } from './harness.mjs';
import { checkControl } from './controls.mjs';

// Registers this group of tests; pages.test.mjs runs the groups side by side.
export function register() {
  describe('settings', { concurrency: 1 }, () => {
    let env;
    before(async () => {
      env = await start();
    });
    after(async () => {
      await env.stop();
    });

    const nav = (view) => `.nav-item[data-view="${view}"]`;

    // name, snapshot changes, answers, what the user does, the commands expected
    // (without snapshot reads and screen reports), the toast, and a final check.
    const controls = [
      { name: 'Open Downloads', act: async (p) => {
        await click(p, nav('activity'));
        await click(p, '#open-downloads');
      }, calls: [['open_downloads', {}]], toast: null },
      { name: 'Clear history', act: async (p) => {
        await click(p, nav('activity'));
        await click(p, '#clear-history');
      }, calls: [['clear_history', {}]], toast: null,
      check: async (p) => {
        assert.equal(await p.locator('#history-list li').count(), 0);
        assert.equal(await p.isVisible('#history-empty'), true);
        assert.equal(await p.textContent('#history-empty .empty-title'), 'Nothing yet');
      } },
      { name: 'Show on a history row', act: async (p) => {
        await click(p, nav('activity'));
        await click(p, '#history-list button:text-is("Show")');
      }, calls: [['reveal', { path: '/home/ada/Downloads/report.pdf' }]], toast: null },
      { name: 'Name change', act: async (p) => {
        await click(p, nav('settings'));
        await p.fill('#device-name', 'Kitchen');
        await p.press('#device-name', 'Tab');
      }, calls: [['change', { option: { name: 'device_name', value: 'Kitchen' } }]], toast: 'Name saved' },
      { name: 'Save key', act: async (p) => {
        await click(p, nav('settings'));
        await p.fill('#sync-key', 'WXYZ-2345-6789');
        await click(p, '#save-key');
      }, calls: [['set_key', { key: 'WXYZ-2345-6789' }]], toast: 'Sync key saved', rereads: true },
      { name: 'Change the download folder', plan: { choose_download_folder: { value: '/srv/in' } },
        act: async (p) => {
          await click(p, nav('settings'));
          await click(p, '#change-folder');
        }, calls: [['choose_download_folder', {}]], toast: null,
        check: async (p) => assert.equal(await p.inputValue('#download-folder'), '/srv/in') },
      { name: 'Cancelled folder picker changes nothing', plan: { choose_download_folder: { value: null } },
        act: async (p) => {
          await click(p, nav('settings'));
          await click(p, '#change-folder');
        }, calls: [['choose_download_folder', {}]], toast: null,
        check: async (p) => assert.equal(await p.inputValue('#download-folder'), '/home/ada/Downloads') },
      { name: 'Allow through firewall', over: { platform: 'windows' }, act: async (p) => {
        await click(p, nav('settings'));
        await click(p, '#fix-firewall');
      }, calls: [['fix_firewall', {}]], toast: 'Firewall rule requested' },
      { name: 'Privacy', act: async (p) => {
        await click(p, nav('settings'));
        await click(p, '#privacy');
      }, calls: [['open_page', { page: 'privacy' }]], toast: null },
      { name: 'Usage switch after onboarding', over: { analytics_consent: false }, act: async (p) => {
        await click(p, nav('settings'));
        await click(p, '#usage-switch');
      }, calls: [['set_analytics', { on: true, source: 'settings' }]], toast: null,
      check: async (p) => assert.equal(await p.isChecked('#usage-switch'), true) },
      // The page finishes onboarding at once when the consent is chosen; while
      // the program has not answered that yet, the switch still says onboarding.
      { name: 'Usage switch before onboarding is finished', over: { onboarded: false, analytics_consent: true },
        plan: { finish_onboarding: { hold: true } },
        act: async (p) => {
          await click(p, nav('settings'));
          await click(p, '#usage-switch');
        }, calls: [['set_analytics', { on: false, source: 'onboarding' }]], toast: null },
      { name: 'Long key with no key saves at once', over: { remote_ui: true, long_key: false, options: { sync_key: '' } },
        plan: { new_long_key: { value: 'LONG-LONG-LONG-LONG-LONG-LONG-LONG' } },
        act: async (p) => {
          await click(p, nav('settings'));
          await click(p, '#long-key');
        },
        calls: [['new_long_key', {}], ['set_key', { key: 'LONG-LONG-LONG-LONG-LONG-LONG-LONG' }]], toast: 'Sync key saved', rereads: true },
      { name: 'Long key with a key set, cancelled', over: { remote_ui: true, long_key: false },
        act: async (p) => {
          await click(p, nav('settings'));
          await click(p, '#long-key');
          assert.equal(await p.textContent('#confirm-title'), 'Replace the sync key?');
          assert.equal(await p.textContent('#confirm-long-key .card-text'),
            'Your other devices stop syncing with this computer until you enter the new key on each of them.');
          await click(p, '#confirm-cancel');
        }, calls: [], toast: null, check: async (p) => assert.equal(await p.isVisible('#confirm-long-key'), false) },
      { name: 'Long key with a key set, replaced', over: { remote_ui: true, long_key: false },
        plan: { new_long_key: { value: 'LONG-LONG-LONG-LONG-LONG-LONG-LONG' } },
        act: async (p) => {
          await click(p, nav('settings'));
          await click(p, '#long-key');
          await click(p, '#confirm-replace');
        },
        calls: [['new_long_key', {}], ['set_key', { key: 'LONG-LONG-LONG-LONG-LONG-LONG-LONG' }]], toast: 'Sync key saved',
        rereads: true, check: async (p) => assert.equal(await p.isVisible('#confirm-long-key'), false) },
    ];

    const switches = [
      ['Send what I copy to my devices', 'auto_send_clipboard', false],
      ['Put received clipboards on this computer', 'auto_receive_clipboard', true],
      ['Include images', 'sync_images', false],
      ['Pause clipboard sync (until restart)', 'paused', true],
      ['Start Brisvane when I sign in', 'autostart', false],
      ['Show “Send with Brisvane” in the file manager', 'explorer_menu', true],
      ['Use Brisvane Remote on this computer', 'use_remote', false],
    ];
    test('each switch sends its option and its new state', async () => {
      await withPage(env, { first: snapshot({ remote_ui: true }) }, async (ui) => {
        const { page } = ui;
        await click(page, nav('settings'));
        await ui.forget();
        for (const [label, option, value] of switches) {
          const toggle = page.getByRole('switch', { name: label, exact: true });
          await toggle.evaluate((n) => n.click());
          await ui.settle();
          assert.equal(await toggle.isChecked(), value, label);
        }
        assert.deepEqual((await ui.actions()).map((x) => [x.cmd, x.args]),
          switches.map(([, name, value]) => ['change', { option: { name, value } }]));
        assert.equal((await ui.toastState()).shown, false);
      });
    });

    test('a refused sync key does not stay in the field once the user has left Settings and come back', async (t) => {
      const short = 'Use at least 8 letters or digits.';
      const inUse = snapshot().options.sync_key;
      const typed = async (page, key) => {
        await click(page, nav('settings'));
        await page.fill('#sync-key', key);
        await page.focus('#sync-key');
      };
      const cases = [
        { name: 'Enter, then Activity and back', act: async (page) => {
          await typed(page, 'abc');
          await page.keyboard.press('Enter');
          await page.waitForFunction(() => document.getElementById('sync-key').getAttribute('aria-invalid') === 'true');
          await click(page, nav('activity'));
        } },
        { name: '"Save key" with the key shown, then Devices and back', act: async (page) => {
          await typed(page, 'abc');
          await click(page, '#show-key');
          await click(page, '#save-key');
          await page.waitForFunction(() => document.getElementById('sync-key').getAttribute('aria-invalid') === 'true');
          await click(page, nav('devices'));
        } },
        { name: 'the refusal comes while the user is in Activity', plan: { set_key: { hold: true } }, act: async (page) => {
          await typed(page, 'abc');
          await page.keyboard.press('Enter');
          await page.waitForFunction(() => window.__bv.pending().includes('set_key'));
          await click(page, nav('activity'));
          await page.evaluate((m) => window.__bv.release('set_key', { error: m }), short);
          await page.waitForFunction(() => !document.getElementById('toast').hidden);
        } },
        { name: 'no key in use', over: { options: { sync_key: '' }, peers: [] }, key: '', act: async (page) => {
          await typed(page, '   ');
          await page.keyboard.press('Enter');
          await page.waitForFunction(() => document.getElementById('sync-key').getAttribute('aria-invalid') === 'true');
          await click(page, nav('activity'));
        } },
      ];
      for (const c of cases) {
        await t.test(c.name, async () => {
          await withPage(env, { first: snapshot(c.over), plan: c.plan || { set_key: { error: short } }, paused: true }, async (ui) => {
            const { page } = ui;
            await c.act(page);
            await ui.settle();
            await click(page, nav('settings'));
            await ui.settle();
            assert.deepEqual(await page.evaluate(() => {
              const f = document.getElementById('sync-key');
              const m = document.getElementById('sync-key-error');
              return { value: f.value, type: f.type, invalid: f.getAttribute('aria-invalid'), message: m.getClientRects().length > 0 ? m.textContent : null };
            }), { value: c.key ?? inUse, type: 'password', invalid: null, message: null });
            assert.equal((await ui.toastState()).shown, false, 'no toast');
          });
        });
      }
    });

    test('a saved sync key is the one Settings shows when the user comes back, though the snapshot read after the save failed', async (t) => {
      const fresh = 'WXYZ-2345-6789-ABCD';
      const long = 'LONG-LONG-LONG-LONG-LONG-LONG-LONG';
      const cases = [
        // Stored as the program stores it: without the spaces at its ends.
        { name: '"Save key" with spaces around the key', key: fresh, act: async (page) => {
          await page.fill('#sync-key', `  ${fresh}\t`);
          await click(page, '#save-key');
        } },
        { name: 'Enter in the field', key: fresh, act: async (page) => {
          await page.fill('#sync-key', fresh);
          await page.focus('#sync-key');
          await page.keyboard.press('Enter');
        } },
        { name: 'a new long key', over: { remote_ui: true, long_key: false }, key: long, act: async (page) => {
          await click(page, '#long-key');
          await click(page, '#confirm-replace');
        } },
      ];
      for (const c of cases) {
        await t.test(c.name, async () => {
          const plan = { snapshot: [{ value: snapshot(c.over) }, { error: 'Brisvane is not answering.' }], new_long_key: { value: long } };
          await withPage(env, { first: snapshot(c.over), plan }, async (ui) => {
            const { page } = ui;
            await click(page, nav('settings'));
            await c.act(page);
            await page.waitForFunction(() => window.__bv.calls.filter((x) => x.cmd === 'snapshot').length === 2);
            await ui.settle();
            assert.deepEqual(await ui.toastState(), { shown: true, text: 'Sync key saved', error: false });
            await click(page, nav('devices'));
            await click(page, nav('settings'));
            assert.deepEqual(await page.evaluate(() => {
              const f = document.getElementById('sync-key');
              return { value: f.value, type: f.type, invalid: f.getAttribute('aria-invalid') };
            }), { value: c.key, type: 'password', invalid: null });
          });
        });
      }
    });

    test('each control calls its command with its arguments and shows its message', async (t) => {
      for (const c of controls) await t.test(c.name, () => checkControl(env, c));
    });
  });
}
