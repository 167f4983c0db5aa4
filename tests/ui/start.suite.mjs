// The page at start: what the first snapshot draws, what each snapshot field
// decides, the first read's errors, focus reads, and events that arrive
// before the first snapshot.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { ADA, BOB, ZED, click, snapshot, start, withPage } from './harness.mjs';

// Registers this group of tests; pages.test.mjs runs the groups side by side.
export function register() {
  describe('start', { concurrency: 1 }, () => {
    let env;
    before(async () => {
      env = await start();
    });
    after(async () => {
      await env.stop();
    });

    function cards(page) {
      return page.$$eval('#device-list .device-card', (nodes) => nodes.map((card) => ({
        name: card.querySelector('.device-name').textContent,
        tooltip: card.querySelector('.device-name').title,
        line: card.querySelector('.device-meta').textContent,
        lit: card.querySelector('.dot').classList.contains('on'),
        dimmed: card.classList.contains('offline'),
        buttons: [...card.querySelectorAll('button')].map((b) => `${b.getAttribute('aria-label') || b.textContent}${b.disabled ? ' (disabled)' : ''}`),
      })));
    }

    test('the first snapshot draws the devices, the history and the settings', async () => {
      await withPage(env, {}, async (ui) => {
        const { page } = ui;
        assert.equal(await page.title(), 'Brisvane');
        assert.deepEqual(await ui.calls(), [
          { cmd: 'snapshot', args: {} },
          { cmd: 'track_screen', args: { screen: 'devices' } },
        ]);

        // Online first, then by name; the offline card is dimmed and its sends are off.
        assert.deepEqual(await cards(page), [
          { name: 'Bob', tooltip: 'Bob', line: 'Windows · Online · 10.0.0.3', lit: true, dimmed: false,
            buttons: ['Send clipboard to Bob', 'Send files to Bob', 'Forget Bob'] },
          { name: 'Zephyr laptop', tooltip: 'Zephyr laptop', line: 'Mac · Online · 10.0.0.7', lit: true, dimmed: false,
            buttons: ['Send clipboard to Zephyr laptop', 'Send files to Zephyr laptop', 'Forget Zephyr laptop'] },
          { name: 'ada phone', tooltip: 'ada phone', line: 'Android · Offline', lit: false, dimmed: true,
            buttons: ['Send clipboard to ada phone (disabled)', 'Send files to ada phone (disabled)', 'Forget ada phone'] },
        ]);
        assert.equal(await page.isEnabled('#clip-all'), true);
        assert.equal(await page.isVisible('#view-devices'), true);
        assert.equal(await page.getAttribute('.nav-item[data-view="devices"]', 'aria-current'), 'page');
        for (const hidden of ['#connect-card', '#devices-empty', '#banner', '#progress', '#toast',
          '#view-send', '#view-activity', '#view-settings']) {
          assert.equal(await page.isVisible(hidden), false, hidden);
        }
        assert.equal(await page.isVisible('#add-form'), true);

        // History: newest first, kind as class, "Show" only with a path, local times.
        await click(page, '.nav-item[data-view="activity"]');
        const rows = await page.$$eval('#history-list li', (nodes) => nodes.map((li) => ({
          cls: li.className,
          text: li.querySelector('.history-text').textContent,
          show: !!li.querySelector('button'),
          time: li.querySelector('.history-time').textContent,
          // The comma after the weekday differs between ICU versions.
          tooltip: li.querySelector('.history-time').title.replace('day, ', 'day '),
        })));
        assert.deepEqual(rows, [
          { cls: 'history-row received', text: 'report.pdf from Bob', show: true, time: '10:05',
            tooltip: 'Saturday 14 March 2026 at 10:05:00' },
          // 23:30 UTC on the 13th is already the 14th in Berlin: today, so a time.
          { cls: 'history-row error', text: 'Sending photo.jpg to Bob failed: connection refused', show: false,
            time: '00:30', tooltip: 'Saturday 14 March 2026 at 00:30:00' },
          { cls: 'history-row sent', text: 'Clipboard to 2 devices', show: false, time: '2 Mar',
            tooltip: 'Monday 2 March 2026 at 16:00:00' },
        ]);
        assert.equal(await page.isVisible('#history-empty'), false);
        const errorColour = await page.$eval('.history-row.error .history-text', (n) => getComputedStyle(n).color);
        const plainColour = await page.$eval('.history-row.sent .history-text', (n) => getComputedStyle(n).color);
        assert.notEqual(errorColour, plainColour);

        // Settings: fields, switches, version; no firewall row on Linux; no Remote card.
        await click(page, '.nav-item[data-view="settings"]');
        assert.equal(await page.inputValue('#device-name'), 'Studio desk');
        assert.equal(await page.inputValue('#sync-key'), 'K7QM-4RTX-PZ2W-9HJD-3NBV-C8LF-6YGE');
        assert.equal(await page.getAttribute('#sync-key', 'type'), 'password');
        assert.equal(await page.inputValue('#download-folder'), '/home/ada/Downloads');
        const switches = await page.$$eval('input.switch[data-option]', (nodes) =>
          Object.fromEntries(nodes.map((n) => [n.dataset.option, n.checked])));
        assert.deepEqual(switches, {
          auto_send_clipboard: true, auto_receive_clipboard: false, sync_images: true, paused: false,
          autostart: true, explorer_menu: false, use_remote: true,
        });
        assert.equal(await page.isChecked('#usage-switch'), true);
        assert.equal(await page.isVisible('#file-menu-row'), true);
        assert.equal(await page.isVisible('#firewall-row'), false);
        assert.equal(await page.isVisible('#remote-card'), false);
        assert.equal((await page.textContent('.about')).replace(/\s+/g, ' ').trim(), 'Brisvane 1.0.0 · Privacy');
      });
    });

    test('snapshot fields decide what shows', async (t) => {
      const cases = [
        { name: 'firewall row on windows', over: { platform: 'windows' }, visible: { '#firewall-row': true } },
        { name: 'no file-manager switch when not offered', over: { file_menu: false }, visible: { '#file-menu-row': false } },
        { name: 'held clip', over: { held_from: 'Ada' }, visible: { '#banner': true },
          texts: { '#banner-text': 'Clipboard from Ada is waiting.' } },
        { name: 'usage consent off', over: { analytics_consent: false }, checked: { '#usage-switch': false } },
        { name: 'usage consent not chosen', over: { analytics_consent: null }, checked: { '#usage-switch': false } },
        { name: 'remote with a short key, connecting', over: { remote_ui: true, long_key: false, relay_status: 'connecting' },
          visible: { '#remote-card': true, '#long-key': true },
          texts: { '#remote-key-text': 'Remote needs a longer sync key than this one.', '#remote-status': 'Connecting…' } },
        { name: 'remote with a long key, connected', over: { remote_ui: true, long_key: true, relay_status: 'connected' },
          visible: { '#remote-card': true, '#long-key': false },
          texts: { '#remote-key-text': 'This sync key is long enough for Brisvane Remote.', '#remote-status': 'Connected.' } },
        { name: 'other relay status word for word', over: { remote_ui: true, relay_status: 'relay refused the session (403)' },
          texts: { '#remote-status': 'relay refused the session (403)' } },
        { name: 'unknown platform word unchanged', over: { peers: [{ id: BOB, name: 'Bob', platform: 'haiku', ip: '10.0.0.3', online: true }] },
          texts: { '.device-meta': 'haiku · Online · 10.0.0.3' } },
      ];
      for (const c of cases) {
        await t.test(c.name, async () => {
          await withPage(env, { first: snapshot(c.over) }, async ({ page }) => {
            await click(page, '.nav-item[data-view="settings"]');
            const check = async (sel) => {
              // Device cards live outside the settings view.
              if (sel === '.device-meta') await click(page, '.nav-item[data-view="devices"]');
            };
            for (const [sel, want] of Object.entries(c.visible || {})) {
              assert.equal(await page.isVisible(sel), want, sel);
            }
            for (const [sel, want] of Object.entries(c.checked || {})) {
              assert.equal(await page.isChecked(sel), want, sel);
            }
            for (const [sel, want] of Object.entries(c.texts || {})) {
              await check(sel);
              assert.equal(await page.textContent(sel), want, sel);
            }
          });
        });
      }
    });

    test('the key and the device list decide the set-up card, the add form and the empty notice', async (t) => {
      const cases = [
        { name: 'no key, no devices', key: '', peers: [], connect: true, add: false, empty: false, all: false },
        { name: 'no key, devices', key: '', peers: [{ id: BOB, name: 'Bob', platform: 'linux', ip: '', online: true }],
          connect: true, add: false, empty: false, all: true },
        { name: 'key, no devices', key: 'ABCD-EFGH', peers: [], connect: false, add: true, empty: true, all: false },
        { name: 'key, only offline devices', key: 'ABCD-EFGH',
          peers: [{ id: ADA, name: 'ada phone', platform: 'android', ip: '', online: false }],
          connect: false, add: true, empty: false, all: false },
      ];
      for (const c of cases) {
        await t.test(c.name, async () => {
          const first = snapshot({ options: { sync_key: c.key }, peers: c.peers });
          await withPage(env, { first }, async ({ page }) => {
            assert.equal(await page.isVisible('#connect-card'), c.connect, 'set-up card');
            assert.equal(await page.isVisible('#add-form'), c.add, 'add form');
            assert.equal(await page.isVisible('#devices-empty'), c.empty, 'empty notice');
            assert.equal(await page.isEnabled('#clip-all'), c.all, 'send to all');
            if (c.connect) {
              const field = page.locator('#connect-key');
              assert.equal(await field.getAttribute('placeholder'), 'XXXX-XXXX-XXXX');
              assert.equal(await field.getAttribute('autocomplete'), 'off');
              assert.equal(await field.getAttribute('spellcheck'), 'false');
              assert.equal(await field.evaluate((n) => n.required), true);
            }
          });
        });
      }
    });

    test('the device sort follows the user\'s locale, not code points', async () => {
      const peers = ['Zed', 'émile', 'bob'].map((name, i) => ({ id: `${i}`, name, platform: 'linux', ip: '', online: true }));
      await withPage(env, { first: snapshot({ peers }) }, async ({ page }) => {
        assert.deepEqual(await page.$$eval('.device-name', (n) => n.map((x) => x.textContent)), ['bob', 'émile', 'Zed']);
      });
    });

    test('a failing first snapshot shows its text as an error toast', async () => {
      await withPage(env, { plan: { snapshot: { error: 'Settings could not be read.' } } }, async (ui) => {
        assert.deepEqual(await ui.toastState(), { shown: true, text: 'Settings could not be read.', error: true });
      });
    });

    test('focus reads the snapshot again; its error shows nothing', async () => {
      const second = snapshot({ options: { download_folder: '/srv/incoming' } });
      const plan = { snapshot: [{ value: snapshot() }, { value: second }, { error: 'Busy.' }] };
      await withPage(env, { plan }, async (ui) => {
        const { page } = ui;
        await page.evaluate(() => window.dispatchEvent(new Event('focus')));
        assert.equal(await page.inputValue('#download-folder'), '/srv/incoming');
        await page.evaluate(() => window.dispatchEvent(new Event('focus')));
        assert.equal((await ui.calls()).filter((c) => c.cmd === 'snapshot').length, 3);
        assert.equal((await ui.toastState()).shown, false);
      });
    });

    test('a snapshot read does not overwrite the field being typed in', async (t) => {
      for (const field of ['#device-name', '#sync-key']) {
        await t.test(field, async () => {
          const second = snapshot({ options: { device_name: 'From program', sync_key: 'NEWK-EYFR-OMPR-OGRA' } });
          await withPage(env, { plan: { snapshot: [{ value: snapshot() }, { value: second }] } }, async ({ page }) => {
            await click(page, '.nav-item[data-view="settings"]');
            await page.fill(field, 'typed by hand');
            await page.evaluate(() => window.dispatchEvent(new Event('focus')));
            assert.equal(await page.inputValue(field), 'typed by hand');
            const other = field === '#device-name' ? '#sync-key' : '#device-name';
            const want = other === '#device-name' ? 'From program' : 'NEWK-EYFR-OMPR-OGRA';
            assert.equal(await page.inputValue(other), want);
          });
        });
      }
    });

    test('events before the first snapshot are ignored', async () => {
      await withPage(env, { plan: { snapshot: [{ hold: true }, { value: snapshot() }] } }, async (ui) => {
        const { page } = ui;
        await ui.emit('peers', [{ id: ZED, name: 'Early', platform: 'linux', ip: '', online: true }]);
        await ui.emit('history', { ts: 1, kind: 'sent', text: 'early entry' });
        await ui.emit('progress', { label: 'Sending early', done: 1, total: 2, finished: false });
        await ui.emit('held', 'Early');
        await ui.emit('relay', 'connected');
        await ui.emit('staged', null);
        await ui.release('snapshot', { value: snapshot() });
        await ui.settle();
        assert.deepEqual(await page.$$eval('.device-name', (n) => n.map((x) => x.textContent)),
          ['Bob', 'Zephyr laptop', 'ada phone']);
        assert.equal(await page.isVisible('#progress'), false);
        assert.equal(await page.isVisible('#banner'), false);
        assert.equal(await page.locator('#history-list li').count(), 3);
        assert.equal((await ui.calls()).filter((c) => c.cmd === 'snapshot').length, 1);
        assert.equal(await page.isVisible('#view-devices'), true);
      });
    });

    test('staged paths in the first snapshot open the Send view', async () => {
      await withPage(env, { first: snapshot({ staged: ['/home/ada/a.txt', '/home/ada/photos'] }) }, async (ui) => {
        const { page } = ui;
        assert.equal(await page.isVisible('#view-send'), true);
        assert.equal(await page.isVisible('#view-devices'), false);
        assert.equal(await page.getAttribute('.nav-item[data-view="send"]', 'aria-current'), 'page');
        assert.deepEqual(await page.$$eval('.staged-path', (n) => n.map((x) => x.textContent)),
          ['/home/ada/a.txt', '/home/ada/photos']);
        assert.deepEqual((await ui.calls()).filter((c) => c.cmd === 'track_screen').map((c) => c.args),
          [{ screen: 'send' }]);
      });
    });
  });
}
