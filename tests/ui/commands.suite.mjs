// Each control of the Devices and Send views and of the banner calls its
// command with the right arguments and shows the right message.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { BOB, ZED, click, start } from './harness.mjs';
import { checkControl } from './controls.mjs';

// Registers this group of tests; pages.test.mjs runs the groups side by side.
export function register() {
  describe('commands', { concurrency: 1 }, () => {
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
        act: (p) => click(p, '#clip-all'), calls: [['send_clip', { peer: null }]], toast: 'Clipboard sent to 2 devices' },
      { name: 'Send clipboard to all, one device', plan: { send_clip: { value: 1 } },
        act: (p) => click(p, '#clip-all'), calls: [['send_clip', { peer: null }]], toast: 'Clipboard sent to 1 device' },
      { name: 'Send clipboard on a card', plan: { send_clip: { value: 1 } },
        act: (p) => click(p, `${card('Zephyr laptop')} >> text=Send clipboard`),
        calls: [['send_clip', { peer: ZED }]], toast: 'Clipboard sent to Zephyr laptop' },
      { name: 'Send files on a card', plan: { pick: { value: ['/home/ada/a.txt', '/home/ada/b.txt'] }, send_files: { value: 2 } },
        act: (p) => click(p, `${card('Bob')} >> text=Send files`),
        calls: [['pick', { folder: false }], ['send_files', { peer: BOB, paths: ['/home/ada/a.txt', '/home/ada/b.txt'] }]],
        toast: 'Sent 2 files to Bob' },
      { name: 'Send files on a card, one file', plan: { pick: { value: ['/home/ada/a.txt'] }, send_files: { value: 1 } },
        act: (p) => click(p, `${card('Bob')} >> text=Send files`),
        calls: [['pick', { folder: false }], ['send_files', { peer: BOB, paths: ['/home/ada/a.txt'] }]],
        toast: 'Sent 1 file to Bob' },
      { name: 'Send files with an empty pick sends nothing', plan: { pick: { value: [] } },
        act: (p) => click(p, `${card('Bob')} >> text=Send files`), calls: [['pick', { folder: false }]], toast: null },
      { name: 'Forget', act: (p) => click(p, 'button[aria-label="Forget Bob"]'), calls: [['forget', { id: BOB }]], toast: null },
      { name: 'Create a new key fills the field and saves nothing', over: { options: { sync_key: '' } },
        plan: { new_key: { value: 'AAAA-BBBB-CCCC-DDDD-EEEE-FFFF-GGGG' } },
        act: (p) => click(p, '#new-key'), calls: [['new_key', {}]], toast: null,
        check: async (p) => assert.equal(await p.inputValue('#connect-key'), 'AAAA-BBBB-CCCC-DDDD-EEEE-FFFF-GGGG') },
      { name: 'Connect saves the key and reads the snapshot again', over: { options: { sync_key: '' } },
        act: async (p) => {
          await p.fill('#connect-key', 'abcd efgh jklm');
          await click(p, '#connect');
        },
        calls: [['set_key', { key: 'abcd efgh jklm' }]], toast: 'Sync key saved', rereads: true },
      { name: 'Add by address empties the field', act: async (p) => {
        await p.fill('#add-address', ' 192.168.1.20 ');
        await click(p, '#add');
      }, calls: [['add_address', { address: ' 192.168.1.20 ' }]], toast: 'Device added',
      check: async (p) => assert.equal(await p.inputValue('#add-address'), '') },
      { name: 'Choose files', plan: { pick: { value: ['/home/ada/a.txt'] } },
        act: async (p) => {
          await click(p, nav('send'));
          await click(p, '#choose-files');
        }, calls: [['pick', { folder: false }]], toast: null,
        check: async (p) => assert.deepEqual(await p.$$eval('.staged-path', (n) => n.map((x) => x.textContent)), ['/home/ada/a.txt']) },
      { name: 'Choose folder', plan: { pick: { value: ['/home/ada/photos'] } },
        act: async (p) => {
          await click(p, nav('send'));
          await click(p, '#choose-folder');
        }, calls: [['pick', { folder: true }]], toast: null,
        check: async (p) => assert.deepEqual(await p.$$eval('.staged-name', (n) => n.map((x) => x.textContent)), ['photos']) },
      { name: 'Clear selection', over: { staged: ['/home/ada/a.txt'] },
        act: (p) => click(p, '#clear-staged'), calls: [['clear_staged', {}]], toast: null,
        check: async (p) => assert.equal(await p.isVisible('#staged'), false) },
      { name: 'Copy it hides the banner', over: { held_from: 'Ada' }, act: (p) => click(p, '#copy-held'),
        calls: [['copy_held', {}]], toast: null, check: async (p) => assert.equal(await p.isVisible('#banner'), false) },
    ];

    test('each control calls its command with its arguments and shows its message', async (t) => {
      for (const c of controls) await t.test(c.name, () => checkControl(env, c));
    });
  });
}
