// The first-run cover (the usage-data consent and the three setup questions),
// the usage-data switch, and every usage report the page makes: what is
// reported with which arguments, when the cover shows, and that nothing is
// reported once the user has said no. Screenshots of each step at both window
// sizes, light and dark, go to BRISVANE_UI_SHOTS for a person to look at.
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { USAGE_REPORTS, click, snapshot, start, withPage } from './harness.mjs';

const SHOTS = process.env.BRISVANE_UI_SHOTS || path.join(os.tmpdir(), 'brisvane-ui-shots');

const fresh = (over = {}) => snapshot({ onboarded: false, analytics_consent: null, ...over });
const nav = (view) => `.nav-item[data-view="${view}"]`;
const answer = (id) => `#onboarding .answer[data-answer="${id}"]`;
const next = (step) => `#onboarding .step[data-step="${step}"] [data-continue]`;
const clickOf = (element, screen) => ['track_click', { element, screen }];
const screen = (name) => ['track_screen', { screen: name }];

// What the cover shows: null when hidden, else the visible step, whether
// the rest of the window is inert and which element has the focus.
function cover(page) {
  return page.evaluate(() => {
    const box = document.getElementById('onboarding');
    if (box.hidden) return { step: null, inert: document.querySelector('.shell').inert };
    const shown = [...box.querySelectorAll('.step')].filter((s) => !s.hidden).map((s) => s.dataset.step);
    return {
      step: shown.length === 1 ? shown[0] : shown,
      inert: document.querySelector('.shell').inert,
      focus: document.activeElement.id,
    };
  });
}

const pressed = (page, step) => page.$$eval(`#onboarding .step[data-step="${step}"] .answer:is([aria-pressed="true"], [aria-checked="true"])`,
  (nodes) => nodes.map((n) => n.dataset.answer));

// The calls from the first one with this command on.
async function callsFrom(ui, cmd) {
  const calls = (await ui.calls()).map((c) => [c.cmd, c.args]);
  const at = calls.findIndex(([c]) => c === cmd);
  assert.ok(at >= 0, `no ${cmd} call`);
  return calls.slice(at);
}

// Registers two groups of tests; pages.test.mjs runs the groups side by side.
export function register() {
  describe('first run', { concurrency: 1 }, () => {
    let env;
    before(async () => {
      env = await start();
    });
    after(async () => {
      await env.stop();
    });

    test('a first start asks for consent, then the three questions, and reports each answer and screen', async () => {
      await withPage(env, { first: fresh() }, async (ui) => {
        const { page } = ui;
        // The cover opens at start instead of the Devices view being reported.
        assert.deepEqual((await ui.calls()).map((c) => [c.cmd, c.args]),
          [['snapshot', {}], screen('onboarding_consent')]);
        assert.deepEqual(await cover(page), { step: 'consent', inert: true, focus: 'consent-title' });
        assert.equal(await page.getAttribute('#onboarding', 'role'), 'dialog');
        assert.equal(await page.getAttribute('#onboarding', 'aria-modal'), 'true');
        assert.equal(await page.getAttribute('#onboarding', 'aria-label'), 'Set up Brisvane');
        // A click where the navigation sits lands on the cover.
        assert.equal(await page.evaluate(() => {
          const r = document.querySelector('.nav-item[data-view="settings"]').getBoundingClientRect();
          return document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2).closest('#onboarding') !== null;
        }), true);

        const consent = await page.evaluate(() => {
          const s = document.querySelector('#onboarding .step[data-step="consent"]');
          return {
            title: s.querySelector('h2').textContent,
            bold: [...s.querySelectorAll('strong')].map((n) => n.textContent),
            texts: [...s.querySelectorAll('p')].map((n) => n.textContent.trim()),
            buttons: [...s.querySelectorAll('button')].map((n) => n.textContent),
            sideBySide: (() => {
              const [a, b] = [...s.querySelectorAll('.step-actions button')].map((n) => n.getBoundingClientRect());
              return Math.abs(a.top - b.top) < 1 && a.right <= b.left;
            })(),
          };
        });
        assert.equal(consent.title, 'Help improve Brisvane?');
        assert.deepEqual(consent.bold, ['Never your clipboard, your files, file names or your sync key.']);
        assert.ok(consent.texts.includes('Kept for up to 24 months.'));
        assert.ok(consent.texts.includes('Brisvane works the same either way. You can change this any time in Settings. Privacy policy'));
        const facts = consent.texts[0];
        for (const fact of ['setup', 'screens and buttons', 'features', 'transfers', 'roughly how large', 'error codes',
          'app version', 'OS version', 'device model', 'country', 'random id']) {
          assert.ok(facts.includes(fact), `the consent paragraph names ${fact}`);
        }
        assert.deepEqual(consent.buttons, ['Privacy policy', 'Decline', 'Accept']);
        assert.equal(consent.sideBySide, true);

        await ui.forget();
        await click(page, '#consent-accept');
        await ui.settle();
        assert.deepEqual(await ui.calls().then((c) => c.map((x) => [x.cmd, x.args])), [
          clickOf('consent_accept', 'onboarding_consent'),
          ['set_analytics', { on: true, source: 'onboarding' }],
          screen('onboarding_use'),
        ]);
        assert.deepEqual(await cover(page), { step: 'use_case', inert: true, focus: 'use-case-title' });
        assert.equal(await page.isChecked('#usage-switch'), true);

        const question = (step) => page.evaluate((s) => {
          const section = document.querySelector(`#onboarding .step[data-step="${s}"]`);
          return {
            title: section.querySelector('h2').textContent,
            hint: section.querySelector('.step-text')?.textContent ?? null,
            answers: [...section.querySelectorAll('.answer')].map((n) => [n.dataset.answer, n.textContent]),
            next: section.querySelector('[data-continue]').textContent,
            primary: section.querySelector('[data-continue]').classList.contains('primary'),
          };
        }, step);
        assert.deepEqual(await question('use_case'), {
          title: 'What will you use Brisvane for?', hint: 'Pick any that fit.',
          answers: [['copy_paste', 'Copy on one device, paste on another'], ['files', 'Move files and photos'],
            ['links', 'Send links to my computer'], ['work', 'Work']],
          next: 'Continue', primary: true,
        });

        // Several answers; a second click takes one back; the report keeps page order.
        await ui.forget();
        for (const id of ['links', 'work', 'copy_paste', 'work']) await click(page, answer(id));
        assert.deepEqual(await pressed(page, 'use_case'), ['copy_paste', 'links']);
        await click(page, next('use_case'));
        await ui.settle();
        assert.deepEqual(await ui.reports(), [
          clickOf('answer_links', 'onboarding_use'),
          clickOf('answer_work', 'onboarding_use'),
          clickOf('answer_copy_paste', 'onboarding_use'),
          clickOf('answer_work', 'onboarding_use'),
          clickOf('continue', 'onboarding_use'),
          ['track_answer', { question: 'use_case', answer: ['copy_paste', 'links'] }],
          screen('onboarding_devices'),
        ]);
        assert.deepEqual(await ui.actions(), []);
        assert.deepEqual(await cover(page), { step: 'devices', inert: true, focus: 'devices-step-title' });
        assert.deepEqual(await question('devices'), {
          title: 'Which devices do you want to connect?', hint: 'Pick any besides this one.',
          answers: [['windows', 'Windows PC'], ['mac', 'Mac'], ['linux', 'Linux computer'], ['android', 'Android phone or tablet']],
          next: 'Continue', primary: true,
        });

        await ui.forget();
        await click(page, answer('android'));
        await click(page, next('devices'));
        await ui.settle();
        assert.deepEqual(await ui.reports(), [
          clickOf('answer_android', 'onboarding_devices'),
          clickOf('continue', 'onboarding_devices'),
          ['track_answer', { question: 'devices', answer: ['android'] }],
          screen('onboarding_network'),
        ]);
        assert.deepEqual(await question('network'), {
          title: 'Where are your devices?', hint: null,
          answers: [['same_network', 'On the same Wi-Fi'], ['different_networks', 'Often on different networks'], ['unsure', 'Not sure']],
          next: 'Continue', primary: true,
        });

        // One answer only: pressing another releases the first.
        await ui.forget();
        await click(page, answer('same_network'));
        await click(page, answer('unsure'));
        assert.deepEqual(await pressed(page, 'network'), ['unsure']);
        await click(page, next('network'));
        await ui.settle();
        assert.deepEqual((await ui.calls()).map((c) => [c.cmd, c.args]), [
          clickOf('answer_same_network', 'onboarding_network'),
          clickOf('answer_unsure', 'onboarding_network'),
          clickOf('continue', 'onboarding_network'),
          ['track_answer', { question: 'network', answer: ['unsure'] }],
          ['finish_onboarding', {}],
          screen('devices'),
        ]);
        assert.deepEqual(await cover(page), { step: null, inert: false });
        assert.equal(await page.isVisible('#view-devices'), true);

        // Onboarding is finished: the switch now speaks for the settings.
        await click(page, nav('settings'));
        await click(page, '#usage-switch');
        await ui.settle();
        assert.deepEqual((await ui.actions()).at(-1), { cmd: 'set_analytics', args: { on: false, source: 'settings' } });
      });
    });

    test('declining sends no usage report afterwards, through the questions and the page', async () => {
      // The program's later snapshots hold what the page told it.
      const plan = { snapshot: [{ value: fresh() }, { value: snapshot({ analytics_consent: false }) }] };
      await withPage(env, { plan }, async (ui) => {
        const { page } = ui;
        await click(page, '#consent-decline');
        await ui.settle();
        assert.deepEqual(await cover(page), { step: 'use_case', inert: true, focus: 'use-case-title' });
        assert.equal(await page.isChecked('#usage-switch'), false);
        await click(page, answer('files'));
        await click(page, next('use_case'));
        await click(page, answer('mac'));
        await click(page, answer('linux'));
        await click(page, next('devices'));
        await click(page, answer('different_networks'));
        await click(page, next('network'));
        await ui.settle();
        assert.deepEqual(await cover(page), { step: null, inert: false });
        for (const view of ['send', 'activity', 'settings', 'devices']) await click(page, nav(view));
        await click(page, '#clip-all');
        await page.evaluate(() => window.dispatchEvent(new Event('focus')));
        await ui.settle();
        const from = await callsFrom(ui, 'set_analytics');
        assert.deepEqual(from[0], ['set_analytics', { on: false, source: 'onboarding' }]);
        assert.deepEqual(from.filter(([c]) => USAGE_REPORTS.has(c)), [], 'usage reports after declining');
        assert.deepEqual(from.filter(([c]) => c === 'finish_onboarding'), [['finish_onboarding', {}]]);
        assert.equal(await page.isVisible('#view-devices'), true);
      });
    });

    test('a snapshot says whether the cover shows', async (t) => {
      const cases = [
        { name: 'onboarded and opted in', over: { onboarded: true, analytics_consent: true },
          step: null, finish: false, reports: [screen('devices')] },
        { name: 'onboarded and opted out', over: { onboarded: true, analytics_consent: false },
          step: null, finish: false, reports: [] },
        // The page was reloaded after the consent step: onboarding finishes at once.
        { name: 'not onboarded, consent given', over: { onboarded: false, analytics_consent: true },
          step: null, finish: true, reports: [screen('devices')] },
        { name: 'not onboarded, consent refused', over: { onboarded: false, analytics_consent: false },
          step: null, finish: true, reports: [] },
        { name: 'not onboarded, nothing chosen', over: { onboarded: false, analytics_consent: null },
          step: 'consent', finish: false, reports: [screen('onboarding_consent')] },
        // The program reset the consent: asked again although onboarding is done.
        { name: 'onboarded, consent reset', over: { onboarded: true, analytics_consent: null },
          step: 'consent', finish: false, reports: [screen('onboarding_consent')] },
      ];
      for (const c of cases) {
        await t.test(c.name, async () => {
          await withPage(env, { first: snapshot(c.over) }, async (ui) => {
            const { page } = ui;
            await ui.settle();
            assert.equal((await cover(page)).step, c.step);
            assert.equal((await ui.actions()).some((x) => x.cmd === 'finish_onboarding'), c.finish);
            assert.deepEqual(await ui.reports(), c.reports);
            if (c.step === null) {
              assert.equal(await page.isVisible('#onboarding'), false);
              assert.equal(await page.isVisible('#view-devices'), true);
            }
          });
        });
      }
    });

    test('after a reset the consent step closes on a choice, without the questions', async (t) => {
      // Once declined, not even the closing of the cover is reported.
      for (const [name, button, on, reported] of [
        ['accepted', '#consent-accept', true, true],
        ['declined', '#consent-decline', false, false],
      ]) {
        await t.test(name, async () => {
          const plan = { snapshot: [{ value: snapshot() }, { value: snapshot({ analytics_consent: null }) }] };
          await withPage(env, { plan }, async (ui) => {
            const { page } = ui;
            await click(page, nav('activity'));
            assert.equal((await cover(page)).step, null);
            await ui.forget();
            await page.evaluate(() => window.dispatchEvent(new Event('focus')));
            await ui.settle();
            assert.deepEqual(await cover(page), { step: 'consent', inert: true, focus: 'consent-title' });
            assert.deepEqual(await ui.reports(), [screen('onboarding_consent')]);
            await ui.forget();
            await click(page, button);
            await ui.settle();
            assert.deepEqual(await cover(page), { step: null, inert: false });
            assert.deepEqual((await ui.calls()).map((c) => [c.cmd, c.args]), [
              clickOf(button === '#consent-accept' ? 'consent_accept' : 'consent_decline', 'onboarding_consent'),
              ['set_analytics', { on, source: 'onboarding' }],
              // The cover closes on the view that was open before it.
              ...(reported ? [screen('activity')] : []),
            ]);
            assert.equal(await page.isVisible('#view-activity'), true);
            assert.equal(await page.isChecked('#usage-switch'), on);
          });
        });
      }
    });

    test('a snapshot read never loses the user\'s place', async () => {
      const plan = { snapshot: [{ value: fresh() }, { value: fresh({ analytics_consent: true }) }] };
      await withPage(env, { plan }, async (ui) => {
        const { page } = ui;
        await click(page, '#consent-accept');
        await ui.settle();
        await click(page, answer('work'));
        await ui.forget();
        await page.evaluate(() => window.dispatchEvent(new Event('focus')));
        await ui.settle();
        assert.deepEqual(await cover(page), { step: 'use_case', inert: true, focus: 'use-case-title' });
        assert.deepEqual(await pressed(page, 'use_case'), ['work']);
        assert.deepEqual((await ui.calls()).map((c) => c.cmd), ['snapshot']);
      });
    });

    test('a failing consent choice shows its text and stays on the step', async () => {
      const plan = { set_analytics: [{ error: 'Usage settings could not be saved.' }, { value: null }] };
      await withPage(env, { first: fresh(), plan, paused: true }, async (ui) => {
        const { page } = ui;
        await ui.forget();
        await click(page, '#consent-accept');
        await ui.settle();
        assert.deepEqual(await ui.toastState(), { shown: true, text: 'Usage settings could not be saved.', error: true });
        assert.equal((await cover(page)).step, 'consent');
        assert.equal(await page.isChecked('#usage-switch'), false);
        assert.deepEqual((await ui.calls()).map((c) => c.cmd), ['track_click', 'set_analytics']);
        // The toast shows above the cover.
        assert.equal(await page.evaluate(() => {
          const r = document.getElementById('toast').getBoundingClientRect();
          return document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2).closest('#toast')?.id;
        }), 'toast');
        // Asking again works.
        await click(page, '#consent-decline');
        await ui.settle();
        assert.equal((await cover(page)).step, 'use_case');
        assert.equal(await page.isChecked('#usage-switch'), false);
      });
    });

    test('a question left with no answer reports none and moves on', async () => {
      await withPage(env, { first: fresh({ analytics_consent: null }) }, async (ui) => {
        const { page } = ui;
        await click(page, '#consent-accept');
        await ui.settle();
        await ui.forget();
        await click(page, answer('work'));
        await click(page, answer('work'));
        await click(page, next('use_case'));
        await click(page, next('devices'));
        await click(page, next('network'));
        await ui.settle();
        const calls = (await ui.calls()).map((c) => c.cmd);
        assert.equal(calls.includes('track_answer'), false);
        assert.deepEqual(calls.filter((c) => c === 'track_screen').length, 3);
        assert.equal(calls.includes('finish_onboarding'), true);
        assert.equal((await cover(page)).step, null);
      });
    });

  });

  // Click names, failing reports and the look, on a page of their own so the
  // two groups run side by side.
  describe('first run: clicks and looks', { concurrency: 1 }, () => {
    let env;
    before(async () => {
      env = await start();
    });
    after(async () => {
      await env.stop();
    });

    test('the "Privacy policy" link opens the page and is reported as "privacy"', async () => {
      await withPage(env, { first: fresh() }, async (ui) => {
        const { page } = ui;
        await ui.forget();
        await click(page, '#onboarding [data-privacy]');
        await ui.settle();
        assert.deepEqual((await ui.calls()).map((c) => [c.cmd, c.args]), [
          clickOf('privacy', 'onboarding_consent'),
          ['open_page', { page: 'privacy' }],
        ]);
        assert.equal((await cover(page)).step, 'consent');
      });
    });

    test('each click on a button or a switch is reported under its name and the visible screen', async (t) => {
      const cases = [
        { name: 'Send clipboard to all', act: (p) => click(p, '#clip-all'), want: [clickOf('clip_all', 'devices')] },
        { name: 'navigation', act: (p) => click(p, nav('settings')),
          want: [clickOf('nav_settings', 'devices'), screen('settings')] },
        { name: 'the current view again', act: (p) => click(p, nav('devices')), want: [clickOf('nav_devices', 'devices')] },
        { name: 'a switch, clicked on its text', act: async (p) => {
          await click(p, nav('settings'));
          await click(p, '.switch-row:has([data-option="auto_send_clipboard"]) .switch-text');
        }, want: [clickOf('nav_settings', 'devices'), screen('settings'), clickOf('toggle_auto_send_clipboard', 'settings')] },
        { name: 'device card buttons', act: async (p) => {
          for (const label of ['Send clipboard', 'Send files', 'Forget']) {
            await click(p, `.device-card:first-child button:text-is("${label}")`);
          }
        }, want: [clickOf('peer_send_clipboard', 'devices'), clickOf('peer_send_files', 'devices'), clickOf('peer_forget', 'devices')] },
        { name: 'a "Send to" button', over: { staged: ['/home/ada/a.txt'] }, act: (p) => click(p, '#send-to-list button:first-child'),
          want: [clickOf('send_staged', 'send')] },
        { name: 'ids with a dash', act: async (p) => {
          await click(p, nav('settings'));
          await click(p, '#show-key');
          await click(p, '#privacy');
        }, want: [clickOf('nav_settings', 'devices'), screen('settings'), clickOf('show_key', 'settings'), clickOf('privacy', 'settings')] },
        { name: 'not reported: Connect', over: { options: { sync_key: '' } }, act: async (p) => {
          await p.fill('#connect-key', 'ABCD-EFGH-IJKL');
          await click(p, '#connect');
        }, want: [], command: 'set_key' },
        { name: 'not reported: Add', act: async (p) => {
          await p.fill('#add-address', '10.0.0.9');
          await click(p, '#add');
        }, want: [], command: 'add_address' },
        { name: 'not reported: the usage switch', over: { analytics_consent: true }, act: async (p) => {
          await click(p, nav('settings'));
          await click(p, '#usage-switch');
        }, want: [clickOf('nav_settings', 'devices'), screen('settings')], command: 'set_analytics' },
        { name: 'not reported: a click beside the controls', act: (p) => click(p, '#devices-title'), want: [] },
      ];
      for (const c of cases) {
        await t.test(c.name, async () => {
          await withPage(env, { first: snapshot(c.over) }, async (ui) => {
            const { page } = ui;
            await ui.forget();
            await c.act(page);
            await ui.settle();
            assert.deepEqual(await ui.reports(), c.want);
            if (c.command) assert.ok((await ui.actions()).some((x) => x.cmd === c.command), `${c.command} was called`);
          });
        });
      }
    });

    test('failing usage reports show nothing and stop nothing', async () => {
      const plan = Object.fromEntries([...USAGE_REPORTS].map((c) => [c, { error: 'Not now.' }]));
      await withPage(env, { first: fresh(), plan }, async (ui) => {
        const { page } = ui;
        await click(page, '#consent-accept');
        await ui.settle();
        await click(page, answer('files'));
        await click(page, next('use_case'));
        await click(page, next('devices'));
        await click(page, next('network'));
        await ui.settle();
        await click(page, nav('activity'));
        await ui.settle();
        assert.equal((await cover(page)).step, null);
        assert.equal(await page.isVisible('#view-activity'), true);
        assert.equal((await ui.toastState()).shown, false);
        assert.ok((await ui.reports()).length >= 8);
      });
    });

    // Every step at both window sizes, light and dark: nothing spills out of
    // the window or is cut, no two controls overlap, the step fits without
    // scrolling; a screenshot of each for a person to look at.
    test('the steps look finished', async () => {
      await fs.mkdir(SHOTS, { recursive: true });
      function problems() {
        const found = [];
        const shown = (n) => n.getClientRects().length > 0;
        const name = (n) => `${n.tagName.toLowerCase()}${n.id ? `#${n.id}` : ''} "${(n.textContent || '').trim().slice(0, 30)}"`;
        const step = [...document.querySelectorAll('#onboarding .step')].find((s) => !s.hidden);
        const nodes = [...step.querySelectorAll('*')].filter(shown);
        const card = step.getBoundingClientRect();
        if (card.left < 0 || card.right > innerWidth) found.push('the step spills sideways');
        if (card.top < 0 || card.bottom > innerHeight) found.push(`the step does not fit the window (${card.top}..${card.bottom} of ${innerHeight})`);
        for (const n of nodes) {
          const r = n.getBoundingClientRect();
          if (r.right > card.right + 0.5 || r.left < card.left - 0.5) found.push(`${name(n)} outside its step`);
        }
        for (const n of nodes.filter((x) => x.matches('button, h2, p, strong'))) {
          if (n.scrollWidth > n.clientWidth + 1 || n.scrollHeight > n.clientHeight + 1) found.push(`${name(n)} is cut`);
        }
        const controls = nodes.filter((n) => n.matches('button'));
        for (let i = 0; i < controls.length; i++) {
          for (let j = i + 1; j < controls.length; j++) {
            const a = controls[i].getBoundingClientRect();
            const b = controls[j].getBoundingClientRect();
            const w = Math.min(a.right, b.right) - Math.max(a.left, b.left);
            const h = Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top);
            if (w > 1 && h > 1) found.push(`${name(controls[i])} overlaps ${name(controls[j])}`);
          }
        }
        return found;
      }
      for (const size of [{ width: 940, height: 660 }, { width: 720, height: 520 }]) {
        for (const scheme of ['light', 'dark']) {
          await withPage(env, { first: fresh(), viewport: size, colorScheme: scheme, waitUntil: 'load' }, async (ui) => {
            const { page } = ui;
            await page.evaluate(() => document.fonts.ready);
            const shot = async (step) => {
              await ui.settle();
              assert.deepEqual(await page.evaluate(problems), [], `${step} at ${size.width}×${size.height} ${scheme}`);
              await page.screenshot({ path: path.join(SHOTS, `firstrun-${step}-${size.width}x${size.height}-${scheme}.png`) });
            };
            await shot('consent');
            await click(page, '#consent-accept');
            await click(page, answer('copy_paste'));
            await click(page, answer('links'));
            await shot('use_case');
            await click(page, next('use_case'));
            await click(page, answer('android'));
            await shot('devices');
            await click(page, next('devices'));
            await click(page, answer('same_network'));
            await shot('network');
          });
        }
      }
    });
  });
}
