// Each control calls its command with the right arguments and shows the right
// message; failures show the program's text; buttons follow the state when a
// command ends; switches flip back when refused; toasts time out.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { BOB, ZED, snapshot, start, withPage } from './harness.mjs';

let env;
before(async () => {
  env = await start();
});
after(async () => {
  await env.stop();
});

const card = (name) => `#device-list .device-card:has(.device-name:text-is("${name}"))`;
const nav = (view) => `.nav-item[data-view="${view}"]`;

// name, snapshot changes, answers, what the user does, the commands expected
// (without snapshot reads and screen reports), the toast, and a final check.
const controls = [
  { name: 'Send clipboard to all, two devices', plan: { send_clip: { value: 2 } },
    act: (p) => p.click('#clip-all'), calls: [['send_clip', { peer: null }]], toast: 'Clipboard sent to 2 devices' },
  { name: 'Send clipboard to all, one device', plan: { send_clip: { value: 1 } },
    act: (p) => p.click('#clip-all'), calls: [['send_clip', { peer: null }]], toast: 'Clipboard sent to 1 device' },
  { name: 'Send clipboard on a card', plan: { send_clip: { value: 1 } },
    act: (p) => p.click(`${card('Zephyr laptop')} >> text=Send clipboard`),
    calls: [['send_clip', { peer: ZED }]], toast: 'Clipboard sent to Zephyr laptop' },
  { name: 'Send files on a card', plan: { pick: { value: ['/home/ada/a.txt', '/home/ada/b.txt'] }, send_files: { value: 2 } },
    act: (p) => p.click(`${card('Bob')} >> text=Send files`),
    calls: [['pick', { folder: false }], ['send_files', { peer: BOB, paths: ['/home/ada/a.txt', '/home/ada/b.txt'] }]],
    toast: 'Sent 2 files to Bob' },
  { name: 'Send files on a card, one file', plan: { pick: { value: ['/home/ada/a.txt'] }, send_files: { value: 1 } },
    act: (p) => p.click(`${card('Bob')} >> text=Send files`),
    calls: [['pick', { folder: false }], ['send_files', { peer: BOB, paths: ['/home/ada/a.txt'] }]],
    toast: 'Sent 1 file to Bob' },
  { name: 'Send files with an empty pick sends nothing', plan: { pick: { value: [] } },
    act: (p) => p.click(`${card('Bob')} >> text=Send files`), calls: [['pick', { folder: false }]], toast: null },
  { name: 'Forget', act: (p) => p.click('button[aria-label="Forget Bob"]'), calls: [['forget', { id: BOB }]], toast: null },
  { name: 'Create a new key fills the field and saves nothing', over: { options: { sync_key: '' } },
    plan: { new_key: { value: 'AAAA-BBBB-CCCC-DDDD-EEEE-FFFF-GGGG' } },
    act: (p) => p.click('#new-key'), calls: [['new_key', {}]], toast: null,
    check: async (p) => assert.equal(await p.inputValue('#connect-key'), 'AAAA-BBBB-CCCC-DDDD-EEEE-FFFF-GGGG') },
  { name: 'Connect saves the key and reads the snapshot again', over: { options: { sync_key: '' } },
    act: async (p) => {
      await p.fill('#connect-key', 'abcd efgh jklm');
      await p.click('#connect');
    },
    calls: [['set_key', { key: 'abcd efgh jklm' }]], toast: 'Sync key saved', rereads: true },
  { name: 'Add by address empties the field', act: async (p) => {
    await p.fill('#add-address', ' 192.168.1.20 ');
    await p.click('#add');
  }, calls: [['add_address', { address: ' 192.168.1.20 ' }]], toast: 'Device added',
  check: async (p) => assert.equal(await p.inputValue('#add-address'), '') },
  { name: 'Choose files', plan: { pick: { value: ['/home/ada/a.txt'] } },
    act: async (p) => {
      await p.click(nav('send'));
      await p.click('#choose-files');
    }, calls: [['pick', { folder: false }]], toast: null,
    check: async (p) => assert.deepEqual(await p.$$eval('.staged-path', (n) => n.map((x) => x.textContent)), ['/home/ada/a.txt']) },
  { name: 'Choose folder', plan: { pick: { value: ['/home/ada/photos'] } },
    act: async (p) => {
      await p.click(nav('send'));
      await p.click('#choose-folder');
    }, calls: [['pick', { folder: true }]], toast: null,
    check: async (p) => assert.deepEqual(await p.$$eval('.staged-name', (n) => n.map((x) => x.textContent)), ['photos']) },
  { name: 'Clear selection', over: { staged: ['/home/ada/a.txt'] },
    act: (p) => p.click('#clear-staged'), calls: [['clear_staged', {}]], toast: null,
    check: async (p) => assert.equal(await p.isVisible('#staged'), false) },
  { name: 'Open Downloads', act: async (p) => {
    await p.click(nav('activity'));
    await p.click('#open-downloads');
  }, calls: [['open_downloads', {}]], toast: null },
  { name: 'Clear history', act: async (p) => {
    await p.click(nav('activity'));
    await p.click('#clear-history');
  }, calls: [['clear_history', {}]], toast: null,
  check: async (p) => {
    assert.equal(await p.locator('#history-list li').count(), 0);
    assert.equal(await p.isVisible('#history-empty'), true);
    assert.equal(await p.textContent('#history-empty .empty-title'), 'Nothing yet');
  } },
  { name: 'Show on a history row', act: async (p) => {
    await p.click(nav('activity'));
    await p.click('#history-list button:text-is("Show")');
  }, calls: [['reveal', { path: '/home/ada/Downloads/report.pdf' }]], toast: null },
  { name: 'Name change', act: async (p) => {
    await p.click(nav('settings'));
    await p.fill('#device-name', 'Kitchen');
    await p.press('#device-name', 'Tab');
  }, calls: [['change', { option: { name: 'device_name', value: 'Kitchen' } }]], toast: 'Name saved' },
  { name: 'Save key', act: async (p) => {
    await p.click(nav('settings'));
    await p.fill('#sync-key', 'WXYZ-2345-6789');
    await p.click('#save-key');
  }, calls: [['set_key', { key: 'WXYZ-2345-6789' }]], toast: 'Sync key saved', rereads: true },
  { name: 'Change the download folder', plan: { choose_download_folder: { value: '/srv/in' } },
    act: async (p) => {
      await p.click(nav('settings'));
      await p.click('#change-folder');
    }, calls: [['choose_download_folder', {}]], toast: null,
    check: async (p) => assert.equal(await p.inputValue('#download-folder'), '/srv/in') },
  { name: 'Cancelled folder picker changes nothing', plan: { choose_download_folder: { value: null } },
    act: async (p) => {
      await p.click(nav('settings'));
      await p.click('#change-folder');
    }, calls: [['choose_download_folder', {}]], toast: null,
    check: async (p) => assert.equal(await p.inputValue('#download-folder'), '/home/ada/Downloads') },
  { name: 'Allow through firewall', over: { platform: 'windows' }, act: async (p) => {
    await p.click(nav('settings'));
    await p.click('#fix-firewall');
  }, calls: [['fix_firewall', {}]], toast: 'Firewall rule requested' },
  { name: 'Privacy', act: async (p) => {
    await p.click(nav('settings'));
    await p.click('#privacy');
  }, calls: [['open_page', { page: 'privacy' }]], toast: null },
  { name: 'Usage switch after onboarding', act: async (p) => {
    await p.click(nav('settings'));
    await p.click('#usage-switch');
  }, calls: [['set_analytics', { on: true, source: 'settings' }]], toast: null,
  check: async (p) => assert.equal(await p.isChecked('#usage-switch'), true) },
  { name: 'Usage switch before onboarding is finished', over: { onboarded: false, analytics_consent: true },
    act: async (p) => {
      await p.click(nav('settings'));
      await p.click('#usage-switch');
    }, calls: [['set_analytics', { on: false, source: 'onboarding' }]], toast: null },
  { name: 'Copy it hides the banner', over: { held_from: 'Ada' }, act: (p) => p.click('#copy-held'),
    calls: [['copy_held', {}]], toast: null, check: async (p) => assert.equal(await p.isVisible('#banner'), false) },
  { name: 'Long key with no key saves at once', over: { remote_ui: true, long_key: false, options: { sync_key: '' } },
    plan: { new_long_key: { value: 'LONG-LONG-LONG-LONG-LONG-LONG-LONG' } },
    act: async (p) => {
      await p.click(nav('settings'));
      await p.click('#long-key');
    },
    calls: [['new_long_key', {}], ['set_key', { key: 'LONG-LONG-LONG-LONG-LONG-LONG-LONG' }]], toast: 'Sync key saved', rereads: true },
  { name: 'Long key with a key set, cancelled', over: { remote_ui: true, long_key: false },
    act: async (p) => {
      await p.click(nav('settings'));
      await p.click('#long-key');
      assert.equal(await p.textContent('#confirm-title'), 'Replace the sync key?');
      assert.equal(await p.textContent('#confirm-long-key .card-text'),
        'Your other devices stop syncing with this computer until you enter the new key on each of them.');
      await p.click('#confirm-cancel');
    }, calls: [], toast: null, check: async (p) => assert.equal(await p.isVisible('#confirm-long-key'), false) },
  { name: 'Long key with a key set, replaced', over: { remote_ui: true, long_key: false },
    plan: { new_long_key: { value: 'LONG-LONG-LONG-LONG-LONG-LONG-LONG' } },
    act: async (p) => {
      await p.click(nav('settings'));
      await p.click('#long-key');
      await p.click('#confirm-replace');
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
for (const [label, option, value] of switches) {
  controls.push({ name: `Switch "${label}"`, over: { remote_ui: true },
    act: async (p) => {
      await p.click(nav('settings'));
      await p.getByRole('switch', { name: label, exact: true }).click();
    }, calls: [['change', { option: { name: option, value } }]], toast: null,
    check: async (p) => assert.equal(await p.getByRole('switch', { name: label, exact: true }).isChecked(), value) });
}

test('each control calls its command with its arguments and shows its message', async (t) => {
  for (const c of controls) {
    await t.test(c.name, async () => {
      await withPage(env, { first: snapshot(c.over), plan: c.plan }, async (ui) => {
        const { page } = ui;
        await ui.forget();
        await c.act(page);
        await ui.settle();
        assert.deepEqual((await ui.actions()).map((x) => [x.cmd, x.args]), c.calls);
        const toast = await ui.toastState();
        if (c.toast === null) assert.equal(toast.shown, false, `unexpected toast "${toast.text}"`);
        else assert.deepEqual(toast, { shown: true, text: c.toast, error: false });
        const reads = (await ui.calls()).filter((x) => x.cmd === 'snapshot').length;
        assert.equal(reads, c.rereads ? 1 : 0, 'snapshot reads after the command');
        if (c.check) await c.check(page);
      });
    });
  }
});

// A control, the command that fails, and what must stay as it was.
const failures = [
  { name: 'Send clipboard to all', cmd: 'send_clip', text: 'No devices online.', act: (p) => p.click('#clip-all'), button: '#clip-all' },
  { name: 'Connect', over: { options: { sync_key: '' } }, cmd: 'set_key', text: 'Use at least 8 letters or digits.',
    act: async (p) => {
      await p.fill('#connect-key', 'abc');
      await p.click('#connect');
    }, button: '#connect', check: async (p) => assert.equal(await p.isVisible('#connect-card'), true) },
  { name: 'Add', cmd: 'add_address', text: 'Enter an IPv4 address like 192.168.1.20.',
    act: async (p) => {
      await p.fill('#add-address', 'printer.lan');
      await p.click('#add');
    }, button: '#add', check: async (p) => assert.equal(await p.inputValue('#add-address'), 'printer.lan') },
  { name: 'Send files on a card', cmd: 'send_files', text: 'a.txt: file not found',
    plan: { pick: { value: ['/home/ada/a.txt'] } },
    act: (p) => p.click(`${card('Bob')} >> text=Send files`), button: `${card('Bob')} >> text=Send files` },
  { name: 'Choose files', cmd: 'pick', text: 'The picker could not be opened.',
    act: async (p) => {
      await p.click(nav('send'));
      await p.click('#choose-files');
    }, button: '#choose-files', check: async (p) => assert.equal(await p.isVisible('#staged'), false) },
  { name: 'Allow through firewall', over: { platform: 'windows' }, cmd: 'fix_firewall', text: 'The firewall rule was not added.',
    act: async (p) => {
      await p.click(nav('settings'));
      await p.click('#fix-firewall');
    }, button: '#fix-firewall' },
  { name: 'Change folder', cmd: 'choose_download_folder', text: 'settings.json: No space left on device',
    act: async (p) => {
      await p.click(nav('settings'));
      await p.click('#change-folder');
    }, button: '#change-folder',
    check: async (p) => assert.equal(await p.inputValue('#download-folder'), '/home/ada/Downloads') },
  { name: 'Show on a history row', cmd: 'reveal', text: 'The file manager did not answer.',
    act: async (p) => {
      await p.click(nav('activity'));
      await p.click('#history-list button:text-is("Show")');
    }, button: '#history-list button:text-is("Show")' },
  { name: 'Name change', cmd: 'change', text: 'The name cannot be empty.',
    act: async (p) => {
      await p.click(nav('settings'));
      await p.fill('#device-name', '   ');
      await p.press('#device-name', 'Tab');
    } },
];

test('a failing command shows the program\'s text as an error and gives its button back', async (t) => {
  for (const c of failures) {
    await t.test(c.name, async () => {
      const plan = { ...(c.plan || {}), [c.cmd]: { error: c.text } };
      await withPage(env, { first: snapshot(c.over), plan }, async (ui) => {
        const { page } = ui;
        await c.act(page);
        await ui.settle();
        assert.deepEqual(await ui.toastState(), { shown: true, text: c.text, error: true });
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
    await page.click('#clip-all');
    await page.clock.runFor(2999);
    assert.equal((await ui.toastState()).shown, true);
    await page.clock.runFor(2);
    assert.equal((await ui.toastState()).shown, false);

    await page.click('#clip-all');
    await page.clock.runFor(6999);
    assert.deepEqual(await ui.toastState(), { shown: true, text: 'No devices online.', error: true });
    await page.clock.runFor(2);
    assert.equal((await ui.toastState()).shown, false);

    // An error, then 5 s later a plain message: it shows for its own 3 s.
    await ui.answer('send_clip', [{ error: 'No devices online.' }, { value: 1 }]);
    await page.click('#clip-all');
    await page.clock.runFor(5000);
    await page.click('#clip-all');
    assert.deepEqual(await ui.toastState(), { shown: true, text: 'Clipboard sent to 1 device', error: false });
    await page.clock.runFor(2999);
    assert.equal((await ui.toastState()).shown, true);
    await page.clock.runFor(2);
    assert.equal((await ui.toastState()).shown, false);
  });
});

test('a button is disabled while its command runs and then follows the state', async (t) => {
  await t.test('the last device went offline meanwhile', async () => {
    await withPage(env, { plan: { send_clip: { hold: true } } }, async (ui) => {
      const { page } = ui;
      await page.click('#clip-all');
      assert.equal(await page.isEnabled('#clip-all'), false);
      await ui.emit('peers', [{ id: BOB, name: 'Bob', platform: 'windows', ip: '10.0.0.3', online: false }]);
      assert.equal(await page.isEnabled('#clip-all'), false, 'still running');
      await ui.release('send_clip', { error: 'No devices online.' });
      await ui.settle();
      assert.equal(await page.isEnabled('#clip-all'), false, 'no device online');
    });
  });
  await t.test('devices still online', async () => {
    await withPage(env, { plan: { send_clip: { hold: true } } }, async (ui) => {
      const { page } = ui;
      await page.click('#clip-all');
      assert.equal(await page.isEnabled('#clip-all'), false);
      await ui.release('send_clip', { value: 2 });
      await ui.settle();
      assert.equal(await page.isEnabled('#clip-all'), true);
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
      await withPage(env, { plan }, async (ui) => {
        const { page } = ui;
        await page.click(nav('settings'));
        const toggle = page.getByRole('switch', { name: label, exact: true });
        await toggle.click();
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
  await withPage(env, { plan: { set_analytics: { error: 'Unknown source.' } } }, async (ui) => {
    const { page } = ui;
    await page.click(nav('settings'));
    await page.click('#usage-switch');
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
      await withPage(env, { plan }, async (ui) => {
        const { page } = ui;
        await page.click('#copy-held');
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
    await page.click(nav('settings'));
    assert.deepEqual([await page.getAttribute('#sync-key', 'type'), await page.textContent('#show-key'),
      await page.getAttribute('#show-key', 'aria-pressed')], ['password', 'Show', 'false']);
    await page.click('#show-key');
    assert.deepEqual([await page.getAttribute('#sync-key', 'type'), await page.textContent('#show-key'),
      await page.getAttribute('#show-key', 'aria-pressed')], ['text', 'Hide', 'true']);
    await page.click('#show-key');
    assert.equal(await page.getAttribute('#sync-key', 'type'), 'password');
    assert.deepEqual(await ui.actions(), []);
  });
});
