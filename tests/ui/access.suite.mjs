// The page as a new user meets it, by keyboard and with assistive technology:
// contrast of every text and control edge over what is really behind it,
// where the keyboard focus goes, the shown key, refused fields, the toast,
// and the names and roles a screen reader gets.
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { BOB, ZED, click, snapshot, start, withPage } from './harness.mjs';

const SHOTS = process.env.BRISVANE_UI_SHOTS || path.join(os.tmpdir(), 'brisvane-ui-shots');
const SIZES = [{ width: 940, height: 660 }, { width: 720, height: 520 }];
const SCHEMES = ['light', 'dark'];
const nav = (view) => `.nav-item[data-view="${view}"]`;
const fresh = (over = {}) => snapshot({ onboarded: false, analytics_consent: null, ...over });

// Runs in the page: one row per visible text and per visible control edge,
// with the contrast ratio against the colour really painted behind it
// (backgrounds of the ancestors composed, opacity taken into account).
// Disabled controls are left out, as the contrast rules leave them out.
// With `probe` "focus", only the rows of the focused control (and what is
// inside it) and a row for its focus ring; with "hover", only those of the
// control under the mouse.
// Each row says the state it was measured in: "pressed" (a pressed toggle or
// a chosen answer), "on" (a switch that is on), "busy" (its command runs),
// "focus" (the focused control and its ring), "hover" (under the mouse),
// else "plain".
function contrastRows(probe = false) {
  const parse = (c) => {
    const m = c.match(/rgba?\(([^)]+)\)/);
    if (!m) return null;
    const [r, g, b, a = 1] = m[1].split(/[,\s/]+/).filter(Boolean).map(Number);
    return { r, g, b, a };
  };
  const over = (top, below) => ({
    r: top.r * top.a + below.r * (1 - top.a),
    g: top.g * top.a + below.g * (1 - top.a),
    b: top.b * top.a + below.b * (1 - top.a),
    a: 1,
  });
  const lum = ({ r, g, b }) => {
    const f = (v) => {
      const s = v / 255;
      return s <= 0.04045 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
    };
    return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b);
  };
  const ratio = (a, b) => {
    const [x, y] = [lum(a), lum(b)].sort((p, q) => q - p);
    return (x + 0.05) / (y + 0.05);
  };
  const page = parse(getComputedStyle(document.documentElement).backgroundColor);
  const canvas = page && page.a > 0 ? over(page, { r: 255, g: 255, b: 255, a: 1 }) : { r: 255, g: 255, b: 255, a: 1 };
  // The colour painted behind `node` (its own background left out unless
  // `own`): the ancestors' backgrounds composed over the page.
  const behind = (node, own) => {
    const layers = [];
    for (let n = own ? node : node.parentElement; n; n = n.parentElement) {
      const bg = parse(getComputedStyle(n).backgroundColor);
      if (bg && bg.a > 0) layers.push(bg);
      if (bg && bg.a >= 1) break;
    }
    return layers.reverse().reduce((acc, layer) => over(layer, acc), canvas);
  };
  const opacity = (node) => {
    let o = 1;
    for (let n = node; n; n = n.parentElement) o *= Number(getComputedStyle(n).opacity);
    return o;
  };
  const shown = (n) => n.getClientRects().length > 0 && getComputedStyle(n).visibility !== 'hidden' &&
    !n.closest('[hidden]') && opacity(n) > 0;
  const disabled = (n) => n.closest('button:disabled, input:disabled') !== null;
  const label = (n) => `${n.tagName.toLowerCase()}${n.id ? `#${n.id}` : n.className ? `.${String(n.className).split(' ')[0]}` : ''} ` +
    `"${(n.value || n.placeholder || n.textContent || '').trim().replace(/\s+/g, ' ').slice(0, 28)}"`;
  const control = (n) => n.closest('button, input, .dropzone');
  const stateOf = (n) => {
    const c = control(n) || n;
    if (c.closest('[aria-busy="true"]')) return 'busy';
    if (c === document.activeElement && c.matches(':focus-visible')) return 'focus';
    if (c.matches(':hover')) return 'hover';
    if (c.matches('[aria-pressed="true"], [aria-checked="true"]')) return 'pressed';
    if (c.matches('input:checked')) return 'on';
    return 'plain';
  };
  const hovered = () => {
    const under = [...document.querySelectorAll(':hover')].pop();
    return under ? control(under) : null;
  };
  const root = probe === 'focus' ? document.activeElement : probe === 'hover' ? hovered() : null;
  const inScope = (n) => !probe || (root !== null && root.contains(n));
  const rows = [];

  // Texts: every element with text of its own, and every field's value or
  // placeholder.
  for (const n of document.querySelectorAll('body *')) {
    if (!inScope(n) || !shown(n) || disabled(n) || n.closest('.onboarding[hidden]')) continue;
    const ownText = [...n.childNodes].some((c) => c.nodeType === Node.TEXT_NODE && c.textContent.trim() !== '');
    const isField = n.matches('input[type="text"], input[type="password"], input:not([type])');
    if (!ownText && !isField) continue;
    const style = getComputedStyle(n);
    let fg = parse(style.color);
    let what = 'text';
    if (isField && n.value === '') {
      if (!n.placeholder) continue;
      fg = parse(getComputedStyle(n, '::placeholder').color);
      what = 'placeholder';
    }
    const bg = behind(n, true);
    const o = opacity(n);
    const painted = over({ ...fg, a: fg.a * o }, bg);
    const size = parseFloat(style.fontSize);
    const large = size >= 24 || (size >= 18.66 && Number(style.fontWeight) >= 700);
    rows.push({ what, state: stateOf(n), node: label(n), ratio: ratio(painted, bg), min: large ? 3 : 4.5 });
  }

  // Edges of controls: the border against what is around the control, or the
  // control's own fill when that is what sets it apart.
  const controls = document.querySelectorAll(
    '.field, .switch, .btn:not(.ghost), .answer, .toast-close, .dropzone');
  for (const n of controls) {
    if (!inScope(n) || !shown(n) || disabled(n)) continue;
    const style = getComputedStyle(n);
    const around = behind(n, false);
    const o = opacity(n);
    let best = 1;
    const fill = parse(style.backgroundColor);
    if (fill && fill.a > 0) best = Math.max(best, ratio(over({ ...fill, a: fill.a * o }, around), around));
    if (parseFloat(style.borderTopWidth) >= 1 && style.borderTopStyle !== 'none') {
      const edge = parse(style.borderTopColor);
      if (edge && edge.a > 0) best = Math.max(best, ratio(over({ ...edge, a: edge.a * o }, around), around));
    }
    // A control drawn only by its text or icon (the close button) has its
    // own colour as the edge.
    if (n.matches('.toast-close')) best = ratio(over(parse(style.color), around), around);
    rows.push({ what: 'edge', state: stateOf(n), node: label(n), ratio: best, min: 3 });
  }

  // The focus ring of the focused control against what is around it (a
  // heading's mark is a bar under its words); a control that shows no ring
  // gets a ratio of 1.
  if (probe === 'focus' && root !== null && root !== document.body) {
    const style = getComputedStyle(root);
    const outline = style.outlineStyle !== 'none' && parseFloat(style.outlineWidth) >= 1;
    const bar = !outline && style.textDecorationLine.includes('underline') && parseFloat(style.textDecorationThickness) >= 2;
    const ring = outline ? parse(style.outlineColor) : bar ? parse(style.textDecorationColor) : null;
    const around = behind(root, false);
    const value = ring && ring.a > 0 ? ratio(over({ ...ring, a: ring.a * opacity(root) }, around), around) : 1;
    rows.push({ what: 'ring', state: 'focus', node: label(root), ratio: value, min: 3 });
  }
  return rows;
}

const busy = snapshot({
  held_from: 'Zephyr laptop',
  remote_ui: true,
  long_key: false,
  relay_status: 'connecting',
  staged: ['/home/ada/Pictures/beach.jpg', '/home/ada/Music'],
  peers: [
    { id: BOB, name: 'Bob', platform: 'windows', ip: '192.168.178.23', online: true },
    { id: ZED, name: 'Zephyr laptop', platform: 'macos', ip: '192.168.178.41', online: false },
  ],
});

// Every screen a new user meets, drawn the way the user gets to it.
const SCREENS = [
  { name: 'devices', first: busy, go: (p) => click(p, nav('devices')) },
  { name: 'send', first: busy, go: (p) => click(p, nav('send')) },
  { name: 'activity', first: busy, go: (p) => click(p, nav('activity')) },
  { name: 'settings', first: busy, go: (p) => click(p, nav('settings')) },
  { name: 'settings-error', first: busy, plan: { change: { error: 'Could not save the settings.' } }, go: async (p) => {
    await click(p, nav('settings'));
    await click(p, 'input[data-option="paused"]');
  } },
  { name: 'setup-error', first: snapshot({ options: { sync_key: '' }, peers: [] }), plan: { set_key: { error: 'Use at least 8 letters or digits.' } },
    go: (p) => click(p, '#connect') },
  { name: 'looking', first: snapshot({ peers: [], history: [] }), plan: { open_downloads: { value: null } }, go: async (p) => {
    await click(p, nav('activity'));
    await click(p, '#open-downloads');
  } },
  { name: 'consent', first: fresh(), go: async () => undefined },
  { name: 'network', first: fresh(), plan: { set_analytics: { value: null } }, go: async (p) => {
    await click(p, '#consent-accept');
    await p.waitForFunction(() => !document.querySelector('#onboarding .step[data-step="use_case"]').hidden);
    for (let i = 0; i < 2; i++) await click(p, '#onboarding .step:not([hidden]) [data-continue]');
    await click(p, '#onboarding .answer[data-answer="unsure"]');
  } },
];

// Screens with controls in their other states: a pressed toggle, chosen
// answers, and commands that are still running.
const STATE_SCREENS = [
  { name: 'devices', first: busy, go: (p) => click(p, nav('devices')) },
  { name: 'send', first: busy, go: (p) => click(p, nav('send')) },
  { name: 'activity', first: busy, go: (p) => click(p, nav('activity')) },
  { name: 'key shown', first: busy, go: async (p) => {
    await click(p, nav('settings'));
    await click(p, '#show-key');
  } },
  { name: 'consent', first: fresh(), go: async () => undefined },
  { name: 'answers', first: fresh(), plan: { set_analytics: { value: null } }, go: async (p) => {
    await click(p, '#consent-accept');
    await p.waitForFunction(() => !document.querySelector('#onboarding .step[data-step="use_case"]').hidden);
    await click(p, '#onboarding .answer[data-answer="files"]');
  } },
  { name: 'network', first: fresh(), plan: { set_analytics: { value: null } }, go: async (p) => {
    await click(p, '#consent-accept');
    await p.waitForFunction(() => !document.querySelector('#onboarding .step[data-step="use_case"]').hidden);
    for (let i = 0; i < 2; i++) await click(p, '#onboarding .step:not([hidden]) [data-continue]');
    await click(p, '#onboarding .answer[data-answer="unsure"]');
  } },
  { name: 'busy devices', first: busy,
    plan: { send_clip: { hold: true }, add_address: { hold: true }, copy_held: { hold: true } }, go: async (p) => {
      await click(p, nav('devices'));
      await click(p, '#device-list button[aria-label="Send clipboard to Bob"]');
      await click(p, '#copy-held');
      await p.fill('#add-address', '10.77.0.9');
      await click(p, '#add');
    } },
  { name: 'busy send', first: busy, plan: { send_files: { hold: true } }, go: async (p) => {
    await click(p, nav('send'));
    await click(p, '#send-to-list button');
  } },
  { name: 'busy settings', first: busy, plan: { change: { hold: true }, set_key: { hold: true } }, go: async (p) => {
    await click(p, nav('settings'));
    await click(p, 'input[data-option="paused"]');
    await click(p, '#save-key');
  } },
];

// Registers this group of tests; pages.test.mjs runs the groups side by side.
export function register() {
  describe('access', { concurrency: 1 }, () => {
    let env;
    before(async () => {
      env = await start();
      await fs.mkdir(SHOTS, { recursive: true });
    });
    after(async () => {
      await env.stop();
    });

    test('every text and every control edge has the contrast it needs, both themes, both sizes', async () => {
      const table = [];
      for (const size of SIZES) {
        for (const scheme of SCHEMES) {
          for (const screen of SCREENS) {
            await withPage(env, { first: screen.first, plan: screen.plan, viewport: size, colorScheme: scheme, waitUntil: 'load' },
              async (ui) => {
                const { page } = ui;
                await page.evaluate(() => document.fonts.ready);
                await ui.emit('progress', { label: 'Sending beach.jpg to Bob', done: 3, total: 10, finished: false });
                await screen.go(page);
                await ui.settle();
                for (const row of await page.evaluate(contrastRows)) {
                  table.push({ size: `${size.width}x${size.height}`, scheme, screen: screen.name, ...row });
                }
              });
          }
        }
      }
      const lines = table.map((r) => `${r.size}\t${r.scheme}\t${r.screen}\t${r.what}\t${r.ratio.toFixed(2)}\t${r.min}\t${r.node}`);
      await fs.writeFile(path.join(SHOTS, 'contrast.tsv'), `size\tscheme\tscreen\twhat\tratio\tneeds\telement\n${lines.join('\n')}\n`);
      // The rows must cover what matters, or the check proves nothing.
      for (const must of ['text', 'placeholder', 'edge']) {
        assert.ok(table.some((r) => r.what === must), `no ${must} rows`);
      }
      for (const node of ['button.nav-item "Devices"', 'input#sync-key', 'input.switch', 'div#toast-text', 'p#connect-key-error']) {
        for (const scheme of SCHEMES) {
          assert.ok(table.some((r) => r.scheme === scheme && r.node.startsWith(node.replace('div#toast-text', 'p#toast-text'))),
            `${node} measured in ${scheme}`);
        }
      }
      const failing = table.filter((r) => r.ratio < r.min).map((r) =>
        `${r.size} ${r.scheme} ${r.screen}: ${r.what} ${r.node} ${r.ratio.toFixed(2)} < ${r.min}`);
      assert.deepEqual([...new Set(failing)], []);
    });

    test('pressed, hovered, focused and busy controls keep their contrast, both themes, both sizes', async () => {
      const table = [];
      for (const size of SIZES) {
        for (const scheme of SCHEMES) {
          for (const screen of STATE_SCREENS) {
            await withPage(env, { first: screen.first, plan: screen.plan, viewport: size, colorScheme: scheme, waitUntil: 'load' },
              async (ui) => {
                const { page } = ui;
                const add = (rows) => {
                  for (const row of rows) table.push({ size: `${size.width}x${size.height}`, scheme, screen: screen.name, ...row });
                };
                await page.evaluate(() => document.fonts.ready);
                await ui.emit('progress', { label: 'Sending beach.jpg to Bob', done: 3, total: 10, finished: false });
                await screen.go(page);
                await ui.settle();
                // Pressed, on and busy controls as they stand.
                add(await page.evaluate(contrastRows));
                await page.evaluate(`window.contrastRows = ${contrastRows}`);
                // Every control the keyboard reaches, with its focus ring,
                // from the top of the window (a click there, where there is
                // no control, starts the keyboard from that point).
                await page.mouse.click(1, 1);
                const reached = [];
                for (let i = 0; i < 80; i++) {
                  await page.keyboard.press('Tab');
                  const at = await page.evaluate(() => {
                    const a = document.activeElement;
                    if (a === document.body || a.hasAttribute('data-reached')) return null;
                    a.setAttribute('data-reached', String(document.querySelectorAll('[data-reached]').length));
                    return { id: a.getAttribute('data-reached'), rows: window.contrastRows('focus') };
                  });
                  if (at === null) break;
                  reached.push(at.id);
                  add(at.rows);
                }
                assert.ok(reached.length >= 2, `${screen.name}: the keyboard reached ${reached.length} controls`);
                // The same controls under the mouse, without the focus.
                await page.evaluate(() => document.activeElement.blur());
                // Each step measures the control under the mouse and brings
                // the next one into view.
                const step = (next) => page.evaluate((n) => {
                  const rows = window.contrastRows('hover');
                  if (n === null) return { rows };
                  const node = document.querySelector(`[data-reached="${n}"]`);
                  node.scrollIntoView({ block: 'center' });
                  const r = node.getBoundingClientRect();
                  return { rows, x: r.left + r.width / 2, y: r.top + r.height / 2 };
                }, next);
                let point = await step(reached[0]);
                for (let i = 0; i < reached.length; i++) {
                  await page.mouse.move(point.x, point.y);
                  point = await step(i + 1 < reached.length ? reached[i + 1] : null);
                  add(point.rows);
                }
              });
          }
        }
      }
      const lines = table.map((r) =>
        `${r.size}\t${r.scheme}\t${r.screen}\t${r.state}\t${r.what}\t${r.ratio.toFixed(2)}\t${r.min}\t${r.node}`);
      await fs.writeFile(path.join(SHOTS, 'contrast-states.tsv'),
        `size\tscheme\tscreen\tstate\twhat\tratio\tneeds\telement\n${lines.join('\n')}\n`);
      const failing = table.filter((r) => r.ratio < r.min).map((r) =>
        `${r.scheme} ${r.screen}: ${r.state} ${r.what} ${r.node} ${r.ratio.toFixed(2)} < ${r.min}`);
      assert.deepEqual([...new Set(failing)], []);
      // Each state measured in each theme, on the controls that have it, or
      // the check proves nothing.
      const must = [
        ['pressed', 'button#show-key "Hide"'], ['pressed', 'button.answer'], ['on', 'input.switch'],
        ['busy', 'button#add'], ['busy', 'button.btn "Send clipboard"'], ['busy', 'input.switch'], ['busy', 'button#save-key'],
        ['busy', 'button#copy-held'], ['busy', 'button.btn "Bob"'],
        ['hover', 'button#clip-all'], ['hover', 'button.btn "Send files"'], ['hover', 'button#show-key "Hide"'],
        ['hover', 'button.nav-item'], ['hover', 'button#clear-history'], ['hover', 'button.answer'],
        ['focus', 'button#copy-held'], ['focus', 'input#device-name'], ['focus', 'button.link "Privacy policy"'],
        ['focus', 'input.switch'], ['focus', 'button.answer'], ['focus', 'button.nav-item'], ['focus', 'button.btn "Bob"'],
      ];
      for (const scheme of SCHEMES) {
        for (const [state, node] of must) {
          assert.ok(table.some((r) => r.scheme === scheme && r.state === state && r.node.startsWith(node)),
            `${node} measured ${state} in ${scheme}`);
        }
      }
    });

    test('when the first-run cover closes, focus is on a visible element inside the view', async () => {
      // By keyboard: Enter on each control, arrow keys in the radio group.
      for (const [name, over, expected] of [
        ['with a key', {}, 'devices-title'],
        ['without a key', { options: { sync_key: '' }, peers: [] }, 'connect-key'],
      ]) {
        await withPage(env, { first: fresh(over), plan: { set_analytics: { value: null } } }, async (ui) => {
          const { page } = ui;
          await page.focus('#consent-accept');
          await page.keyboard.press('Enter');
          await page.waitForFunction(() => !document.querySelector('#onboarding .step[data-step="use_case"]').hidden);
          for (const step of ['use_case', 'devices']) {
            await page.focus(`#onboarding .step[data-step="${step}"] [data-continue]`);
            await page.keyboard.press('Enter');
          }
          await page.focus('#onboarding .answer[data-answer="same_network"]');
          await page.keyboard.press('Space');
          await page.focus('#onboarding .step[data-step="network"] [data-continue]');
          await page.keyboard.press('Enter');
          await page.waitForFunction(() => document.getElementById('onboarding').hidden);
          const focus = await page.evaluate(() => {
            const a = document.activeElement;
            return {
              id: a.id,
              visible: a.getClientRects().length > 0 && !a.closest('[hidden]'),
              inView: a.closest('.view:not([hidden])') !== null,
            };
          });
          assert.deepEqual(focus, { id: expected, visible: true, inView: true }, name);
          // Tab goes on from there to a control of the window.
          await page.keyboard.press('Tab');
          assert.equal(await page.evaluate(() => document.activeElement.closest('.shell') !== null &&
            document.activeElement.getClientRects().length > 0), true, `${name}: Tab reaches a control`);
        });
      }
    });

    test('a view change or a hidden control never leaves focus on something hidden', async () => {
      await withPage(env, { first: snapshot({ options: { sync_key: '' }, peers: [] }),
        plan: { set_key: { value: null }, snapshot: [{ value: snapshot({ options: { sync_key: '' }, peers: [] }) }, { value: snapshot({ peers: [] }) }] } },
      async (ui) => {
        const { page } = ui;
        // Connect by keyboard: the card and its button go away.
        await page.fill('#connect-key', 'abcd efgh jklm');
        await page.focus('#connect-key');
        await page.keyboard.press('Enter');
        await page.waitForFunction(() => document.getElementById('connect-card').hidden);
        await ui.settle();
        assert.equal(await page.evaluate(() => document.activeElement.id), 'devices-title');
        // Files handed over from outside switch to Send while focus is in Devices.
        await page.focus('#add-address');
        await ui.emit('drag-drop', { paths: ['/home/ada/a.txt'] });
        await ui.settle();
        assert.equal(await page.evaluate(() => document.activeElement.id), 'send-title');
      });
    });

    test('when the page hands the focus to a view\'s heading, the heading shows a mark with the contrast of a focus ring', async (t) => {
      const noKey = snapshot({ options: { sync_key: '' }, peers: [] });
      const staged = snapshot({ staged: ['/home/ada/a.txt'] });
      // By keyboard: the focus on the control, Enter, and the control goes.
      const cases = [
        { name: 'Connect', first: noKey, plan: { set_key: { value: null }, snapshot: [{ value: noKey }, { value: snapshot({ peers: [] }) }] },
          act: async (ui) => {
            await ui.page.fill('#connect-key', 'abcd efgh jklm');
            await ui.page.focus('#connect');
            await ui.page.keyboard.press('Enter');
            await ui.page.waitForFunction(() => document.getElementById('connect-card').hidden);
          }, heading: 'devices-title' },
        { name: 'Forget', plan: { forget: { value: null } }, act: async (ui) => {
          await ui.page.focus('button[aria-label="Forget Bob"]');
          await ui.page.keyboard.press('Enter');
          await ui.page.waitForFunction(() => window.__bv.calls.some((c) => c.cmd === 'forget'));
          await ui.emit('peers', snapshot().peers.filter((p) => p.id !== BOB));
        }, heading: 'devices-title' },
        { name: 'Clear selection', first: staged, view: 'send', act: async (ui) => {
          await ui.page.focus('#clear-staged');
          await ui.page.keyboard.press('Enter');
        }, heading: 'send-title' },
        { name: 'a finished send', first: staged, view: 'send', plan: { send_files: { value: 1 } }, act: async (ui) => {
          await ui.page.focus('#send-to-list button[title="Bob"]');
          await ui.page.keyboard.press('Enter');
        }, heading: 'send-title' },
        { name: 'Clear on Activity', view: 'activity', plan: { clear_history: { value: null } }, act: async (ui) => {
          await ui.page.focus('#clear-history');
          await ui.page.keyboard.press('Enter');
        }, heading: 'activity-title' },
      ];
      for (const size of SIZES) {
        for (const scheme of SCHEMES) {
          for (const c of cases) {
            await t.test(`${c.name}, ${size.width}x${size.height} ${scheme}`, async () => {
              await withPage(env, { first: c.first || snapshot(), plan: c.plan, viewport: size, colorScheme: scheme }, async (ui) => {
                const { page } = ui;
                if (c.view) await click(page, nav(c.view));
                await c.act(ui);
                await ui.settle();
                assert.equal(await page.evaluate(() => document.activeElement.id), c.heading);
                const ring = (await page.evaluate(contrastRows, 'focus')).find((r) => r.what === 'ring');
                assert.ok(ring.ratio >= ring.min, `the heading's mark: ${ring.ratio.toFixed(2)} < ${ring.min}`);
              });
            });
          }
        }
      }
    });

    test('an error about a field shows once, under the field, for assistive technology too, and goes with the field\'s message', async (t) => {
      // Every message a person sees: the toast, and each message under a
      // field (with whether it sits in a region that is announced).
      const messages = (page) => page.evaluate(() => {
        const seen = [];
        if (!document.getElementById('toast').hidden) seen.push(['toast', document.getElementById('toast-text').textContent]);
        for (const n of document.querySelectorAll('.field-error')) {
          if (n.getClientRects().length === 0 || n.textContent === '') continue;
          seen.push([n.id, n.textContent, n.closest('[role="alert"], [aria-live="assertive"], [aria-live="polite"]') !== null]);
        }
        return seen;
      });
      const short = 'Use at least 8 letters or digits.';
      const nobody = 'No Brisvane with your sync key answered at 10.77.0.9.';
      const empty = 'The name cannot be empty.';
      // Each step: what the user does, then every message in sight.
      const cases = [
        { name: 'an empty key on Connect, then a new key', first: snapshot({ options: { sync_key: '' }, peers: [] }),
          plan: { set_key: { error: short }, new_key: { value: 'AAAA-BBBB-CCCC-DDDD-EEEE-FFFF-GGGG' } }, steps: [
            [async (p) => {
              await p.focus('#connect-key');
              await p.keyboard.press('Enter');
            }, [['connect-key-error', short, true]]],
            [async (p) => {
              await p.keyboard.press('Tab');
              await p.keyboard.press('Enter');
              await p.waitForFunction(() => document.getElementById('connect-key').value !== '');
            }, []],
          ] },
        { name: 'an address nobody answers', plan: { add_address: { error: nobody } }, steps: [
          [async (p) => {
            await p.fill('#add-address', '10.77.0.9');
            await p.focus('#add-address');
            await p.keyboard.press('Enter');
          }, [['add-address-error', nobody, true]]],
        ] },
        { name: 'a refused key in Settings', plan: { set_key: { error: short } }, steps: [
          [async (p) => {
            await click(p, nav('settings'));
            await p.fill('#sync-key', 'abc');
            await p.focus('#sync-key');
            await p.keyboard.press('Enter');
          }, [['sync-key-error', short, true]]],
        ] },
        { name: 'an empty name, then back in the field and out', plan: { change: { error: empty } }, steps: [
          [async (p) => {
            await click(p, nav('settings'));
            await p.focus('#device-name');
            await p.fill('#device-name', '');
            await p.keyboard.press('Tab');
          }, [['device-name-error', empty, true]]],
          // The saved name is back; the message stays while the user is elsewhere.
          [async (p) => {
            assert.equal(await p.inputValue('#device-name'), 'Studio desk');
            await p.keyboard.press('Tab');
          }, [['device-name-error', empty, true]]],
          [(p) => p.focus('#device-name'), [['device-name-error', empty, true]]],
          [(p) => p.keyboard.press('Tab'), []],
        ] },
        // The answer comes after the user went on to another view: the
        // message is out of sight, so the toast says it, until the user is
        // back where it shows.
        { name: 'an address nobody answers, the answer in another view', plan: { add_address: { hold: true } }, steps: [
          [async (p) => {
            await p.fill('#add-address', '10.77.0.9');
            await p.focus('#add-address');
            await p.keyboard.press('Enter');
            await p.waitForFunction(() => window.__bv.pending().includes('add_address'));
            await click(p, nav('settings'));
            await p.evaluate((m) => window.__bv.release('add_address', { error: m }), nobody);
          }, [['toast', nobody]]],
          [(p) => click(p, nav('devices')), [['add-address-error', nobody, true]]],
        ] },
      ];
      for (const c of cases) {
        await t.test(c.name, async () => {
          // The page clock stands still: no toast times out meanwhile.
          await withPage(env, { first: c.first || snapshot(), plan: c.plan, paused: true }, async (ui) => {
            for (const [i, [act, expected]] of c.steps.entries()) {
              await act(ui.page);
              await ui.settle();
              assert.deepEqual(await messages(ui.page), expected, `after step ${i + 1}`);
            }
          });
        });
      }
    });

    test('the shown key is never cut off, at either size', async () => {
      const long = 'K7QM-4RTX-PZ2W-9HJD-3NBV-C8LF-6YGE';
      for (const size of SIZES) {
        await withPage(env, { first: snapshot({ options: { sync_key: long } }), viewport: size, waitUntil: 'load' }, async (ui) => {
          const { page } = ui;
          await page.evaluate(() => document.fonts.ready);
          await click(page, nav('settings'));
          const before = await page.evaluate(() => document.getElementById('sync-key').getBoundingClientRect().width);
          await click(page, '#show-key');
          await ui.settle();
          const field = await page.evaluate(() => {
            const f = document.getElementById('sync-key');
            return { type: f.type, value: f.value, scroll: f.scrollWidth, client: f.clientWidth, width: f.getBoundingClientRect().width };
          });
          assert.equal(field.type, 'text');
          assert.equal(field.value, long);
          assert.ok(field.scroll <= field.client, `${size.width}x${size.height}: ${field.scroll} > ${field.client}`);
          // "Show" and "Hide" take the same room: the field does not jump.
          assert.equal(field.width, before);
          await page.screenshot({ path: path.join(SHOTS, `key-shown-${size.width}x${size.height}.png`) });
        });
      }
    });

    test('Enter in the key field saves, and a shown key is hidden again once Settings is left', async () => {
      await withPage(env, { plan: { set_key: { value: null } } }, async (ui) => {
        const { page } = ui;
        await click(page, nav('settings'));
        await click(page, '#show-key');
        await page.fill('#sync-key', 'WXYZ-2345-ABCD');
        await ui.forget();
        await page.focus('#sync-key');
        await page.keyboard.press('Enter');
        await ui.settle();
        assert.deepEqual((await ui.actions()).map((c) => [c.cmd, c.args]), [['set_key', { key: 'WXYZ-2345-ABCD' }]]);
        assert.deepEqual(await ui.toastState(), { shown: true, text: 'Sync key saved', error: false });
        await click(page, nav('devices'));
        await click(page, nav('settings'));
        assert.deepEqual(await page.evaluate(() => [document.getElementById('sync-key').type,
          document.getElementById('show-key').textContent, document.getElementById('show-key').getAttribute('aria-pressed')]),
        ['password', 'Show', 'false']);
      });
    });

    test('a refused name puts the saved name back', async () => {
      await withPage(env, { plan: { change: { error: 'The name cannot be empty.' } } }, async (ui) => {
        const { page } = ui;
        await click(page, nav('settings'));
        await page.fill('#device-name', '');
        await page.locator('#device-name').dispatchEvent('change');
        await ui.settle();
        assert.deepEqual(await page.evaluate(() => [document.getElementById('device-name-error').textContent,
          document.getElementById('device-name-error').getClientRects().length > 0]), ['The name cannot be empty.', true]);
        assert.equal(await page.inputValue('#device-name'), 'Studio desk');
      });
    });

    test('a refused key, address or name shows its message under the field, tied to it, and no browser bubble', async () => {
      const cases = [
        { name: 'empty key', over: { options: { sync_key: '' }, peers: [] }, command: 'set_key', error: 'Use at least 8 letters or digits.',
          field: '#connect-key', act: (p) => click(p, '#connect'), args: { key: '' } },
        { name: 'bad address', over: {}, command: 'add_address', error: 'Enter an IPv4 address like 192.168.1.20.',
          field: '#add-address', act: async (p) => {
            await p.fill('#add-address', '300.1.1.1');
            await click(p, '#add');
          }, args: { address: '300.1.1.1' } },
        { name: 'empty name', over: {}, command: 'change', error: 'The name cannot be empty.', field: '#device-name', act: async (p) => {
          await click(p, nav('settings'));
          await p.fill('#device-name', '');
          await p.press('#device-name', 'Tab');
        }, args: { option: { name: 'device_name', value: '' } } },
      ];
      for (const c of cases) {
        await withPage(env, { first: snapshot(c.over), plan: { [c.command]: { error: c.error } } }, async (ui) => {
          const { page } = ui;
          await ui.forget();
          await c.act(page);
          await ui.settle();
          // The form did not stop at the browser's own check: the program was asked.
          assert.deepEqual((await ui.actions()).map((x) => [x.cmd, x.args]), [[c.command, c.args]], c.name);
          const tied = await page.evaluate((sel) => {
            const f = document.querySelector(sel);
            const box = (f.getAttribute('aria-describedby') || '').split(' ').map((id) => document.getElementById(id))
              .find((n) => n && n.textContent !== '');
            return { invalid: f.getAttribute('aria-invalid'), text: box ? box.textContent : null,
              shown: box ? box.getClientRects().length > 0 : false, valid: f.validity.valid || f.form.noValidate };
          }, c.field);
          assert.deepEqual(tied, { invalid: 'true', text: c.error, shown: true, valid: true }, c.name);
          // Typing again takes the message away.
          await page.locator(c.field).pressSequentially('1');
          assert.equal(await page.evaluate((sel) => document.querySelector(sel).getAttribute('aria-invalid'), c.field), null, c.name);
        });
      }
    });

    test('a new key takes the message about the old one away', async () => {
      const plan = { set_key: { error: 'Use at least 8 letters or digits.' }, new_key: { value: 'AAAA-BBBB-CCCC-DDDD-EEEE-FFFF-GGGG' } };
      await withPage(env, { first: snapshot({ options: { sync_key: '' }, peers: [] }), plan }, async (ui) => {
        const { page } = ui;
        await page.focus('#connect-key');
        await page.keyboard.press('Enter');
        await page.waitForFunction(() => document.getElementById('connect-key').getAttribute('aria-invalid') === 'true');
        await page.keyboard.press('Tab');
        await page.keyboard.press('Enter');
        await page.waitForFunction(() => document.getElementById('connect-key').value !== '');
        assert.deepEqual(await page.evaluate(() => {
          const f = document.getElementById('connect-key');
          const box = document.getElementById('connect-key-error');
          return { value: f.value, invalid: f.getAttribute('aria-invalid'), message: box.getClientRects().length > 0 };
        }), { value: 'AAAA-BBBB-CCCC-DDDD-EEEE-FFFF-GGGG', invalid: null, message: false });
      });
    });

    test('while an address is checked, the line under the field says so, and Enter does not ask twice', async (t) => {
      for (const [name, answer, after] of [
        ['nobody answers', { error: 'No Brisvane with your sync key answered at 10.77.0.9.' },
          { invalid: 'true', error: 'No Brisvane with your sync key answered at 10.77.0.9.', value: ' 10.77.0.9' }],
        ['a device answers', { value: null }, { invalid: null, error: '', value: '' }],
      ]) {
        await t.test(name, async () => {
          await withPage(env, { plan: { add_address: { hold: true } } }, async (ui) => {
            const { page } = ui;
            const status = () => page.evaluate(() => {
              const f = document.getElementById('add-address');
              const line = [...f.getAttribute('aria-describedby').split(' ')].map((id) => document.getElementById(id))
                .find((n) => n && n.getClientRects().length > 0 && !n.classList.contains('field-error'));
              const error = document.getElementById('add-address-error');
              return {
                checking: line ? line.textContent : null,
                announced: line ? line.closest('[role="status"]') !== null : null,
                invalid: f.getAttribute('aria-invalid'),
                error: error.getClientRects().length > 0 ? error.textContent : '',
                value: f.value,
              };
            });
            await page.fill('#add-address', ' 10.77.0.9');
            await page.focus('#add-address');
            await page.keyboard.press('Enter');
            await page.waitForFunction(() => window.__bv.pending().includes('add_address'));
            assert.deepEqual(await status(),
              { checking: 'Checking 10.77.0.9…', announced: true, invalid: null, error: '', value: ' 10.77.0.9' });
            await page.keyboard.press('Enter');
            await ui.settle();
            assert.equal((await ui.calls()).filter((c) => c.cmd === 'add_address').length, 1, 'asked twice');
            await ui.release('add_address', answer);
            await ui.settle();
            assert.deepEqual(await status(), { checking: null, announced: null, ...after });
          });
        });
      }
    });

    test('the focus ring of "Privacy policy" stays clear of the line above, at either size', async () => {
      for (const size of SIZES) {
        await withPage(env, { first: fresh(), viewport: size, waitUntil: 'load' }, async (ui) => {
          const { page } = ui;
          await page.evaluate(() => document.fonts.ready);
          // The first Tab on the consent step.
          await page.keyboard.press('Tab');
          const ring = await page.evaluate(() => {
            const link = document.activeElement;
            const style = getComputedStyle(link);
            const box = link.getBoundingClientRect();
            const top = box.top - parseFloat(style.outlineOffset) - parseFloat(style.outlineWidth);
            // The lowest text above the link's line: the hint's own earlier
            // lines, or the block above the hint.
            const hint = link.parentElement;
            const range = document.createRange();
            range.setStart(hint, 0);
            range.setEndBefore(link);
            const above = [...range.getClientRects()].filter((r) => r.bottom <= box.top + 1 && r.width > 0);
            const before = hint.previousElementSibling.getBoundingClientRect();
            const lowest = above.length > 0 ? Math.max(...above.map((r) => r.bottom)) : before.bottom;
            return { name: link.textContent, ring: style.outlineStyle, top, lowest, lines: above.length };
          });
          assert.equal(ring.name, 'Privacy policy');
          assert.notEqual(ring.ring, 'none');
          assert.ok(ring.top >= ring.lowest, `${size.width}x${size.height}: the ring's top ${ring.top} is above ${ring.lowest}`);
        });
      }
    });

    test('an error can be dismissed and does not sit over the control it is about', async () => {
      for (const size of SIZES) {
        await withPage(env, { viewport: size, plan: { change: { error: 'Could not save the settings.' } } }, async (ui) => {
          const { page } = ui;
          await click(page, nav('settings'));
          // The lowest switch of the Clipboard card sits where the toast shows.
          await page.evaluate(() => {
            const s = document.querySelector('input[data-option="paused"]');
            const main = document.getElementById('main');
            main.scrollTop += s.getBoundingClientRect().bottom - (window.innerHeight - 40);
          });
          await click(page, 'input[data-option="paused"]');
          await ui.settle();
          const [toast, control] = await page.evaluate(() => ['toast', 'paused'].map((id) => {
            const n = id === 'paused' ? document.querySelector('input[data-option="paused"]').closest('.switch-row') : document.getElementById(id);
            const r = n.getBoundingClientRect();
            return { top: r.top, bottom: r.bottom, left: r.left, right: r.right };
          }));
          const overlaps = control.right > toast.left && control.left < toast.right && control.bottom > toast.top && control.top < toast.bottom;
          assert.equal(overlaps, false, `${size.width}x${size.height}: toast ${JSON.stringify(toast)} over ${JSON.stringify(control)}`);
          assert.deepEqual(await ui.toastState(), { shown: true, text: 'Could not save the settings.', error: true });
          assert.equal(await page.getByRole('button', { name: 'Dismiss' }).isVisible(), true);
          await page.getByRole('button', { name: 'Dismiss' }).click();
          assert.equal((await ui.toastState()).shown, false);
          // A plain message goes with a click on it, too.
          await page.fill('#device-name', 'Desk');
          await ui.answer('change', { value: null });
          await page.locator('#device-name').dispatchEvent('change');
          await ui.settle();
          assert.deepEqual(await ui.toastState(), { shown: true, text: 'Name saved', error: false });
          await page.click('#toast');
          assert.equal((await ui.toastState()).shown, false);
        });
      }
    });

    test('opening the file manager or the browser says so when it cannot', async () => {
      const cases = [
        { name: 'Open Downloads', command: 'open_downloads', error: 'No file manager is set up on this computer.', act: async (p) => {
          await click(p, nav('activity'));
          await click(p, '#open-downloads');
        } },
        { name: 'Show', command: 'reveal', error: 'No file manager is set up on this computer.', act: async (p) => {
          await click(p, nav('activity'));
          await click(p, '#history-list button:text-is("Show")');
        } },
        { name: 'Privacy', command: 'open_page', error: 'No web browser is set up on this computer.', act: async (p) => {
          await click(p, nav('settings'));
          await click(p, '#privacy');
        } },
        { name: 'Privacy policy', command: 'open_page', error: 'No web browser is set up on this computer.', first: fresh(),
          act: (p) => click(p, '#onboarding [data-privacy]') },
      ];
      for (const c of cases) {
        await withPage(env, { first: c.first || snapshot(), plan: { [c.command]: { error: c.error } } }, async (ui) => {
          await c.act(ui.page);
          await ui.settle();
          assert.deepEqual(await ui.toastState(), { shown: true, text: c.error, error: true }, c.name);
        });
      }
    });

    test('names and roles for assistive technology', async () => {
      await withPage(env, { first: busy }, async (ui) => {
        const { page } = ui;
        // Staged files open the Send view first.
        await click(page, nav('devices'));
        for (const name of ['Send files to Bob', 'Send clipboard to Bob', 'Forget Bob', 'Send files to Zephyr laptop']) {
          assert.equal(await page.getByRole('button', { name, exact: true }).count(), 1, name);
        }
        assert.equal(await page.getByRole('navigation', { name: 'Views' }).count(), 1);
        assert.equal(await page.getByRole('status').filter({ hasText: 'Clipboard from Zephyr laptop is waiting.' }).count(), 1);
        await click(page, nav('activity'));
        assert.equal(await page.isDisabled('#clear-history'), false);
        await ui.answer('clear_history', { value: null });
        await click(page, '#clear-history');
        await ui.settle();
        assert.equal(await page.isDisabled('#clear-history'), true, 'Clear with nothing to clear');
        await ui.emit('history', { ts: Date.now(), kind: 'sent', text: 'Clipboard to Bob' });
        assert.equal(await page.isDisabled('#clear-history'), false, 'Clear once there is something');
      });
      // No key yet: nothing to send to all.
      await withPage(env, { first: snapshot({ options: { sync_key: '' }, peers: [] }) }, async (ui) => {
        assert.equal(await ui.page.isVisible('#clip-all'), false);
      });
    });

    test('the one-choice question is a radio group driven by the arrow keys', async () => {
      await withPage(env, { first: fresh(), plan: { set_analytics: { value: null } } }, async (ui) => {
        const { page } = ui;
        await click(page, '#consent-accept');
        await ui.settle();
        for (let i = 0; i < 2; i++) await click(page, '#onboarding .step:not([hidden]) [data-continue]');
        const group = page.getByRole('radiogroup', { name: 'Where are your devices?' });
        assert.equal(await group.getByRole('radio').count(), 3);
        const state = () => page.evaluate(() => ({
          checked: [...document.querySelectorAll('#onboarding [role="radio"][aria-checked="true"]')].map((n) => n.dataset.answer),
          focus: document.activeElement.dataset.answer,
          stops: [...document.querySelectorAll('#onboarding [role="radio"]')].filter((n) => n.tabIndex === 0).length,
        }));
        await page.focus('#onboarding [data-answer="same_network"]');
        await page.keyboard.press('Space');
        assert.deepEqual(await state(), { checked: ['same_network'], focus: 'same_network', stops: 1 });
        await page.keyboard.press('ArrowDown');
        assert.deepEqual(await state(), { checked: ['different_networks'], focus: 'different_networks', stops: 1 });
        await page.keyboard.press('ArrowUp');
        await page.keyboard.press('ArrowUp');
        assert.deepEqual(await state(), { checked: ['unsure'], focus: 'unsure', stops: 1 });
        await ui.forget();
        await click(page, '#onboarding .step[data-step="network"] [data-continue]');
        assert.deepEqual((await ui.reports()).find(([cmd]) => cmd === 'track_answer'), ['track_answer', { question: 'network', answer: ['unsure'] }]);
      });
    });
  });
}
