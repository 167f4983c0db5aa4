// Test harness for the web UI: serves ui/ from 127.0.0.1, drives Debian's
// chromium through playwright-core, and replaces the program's bridge
// (window.brisvane) with a fake that records every command and answers from a
// per-test plan. Every page error, console error and content-security-policy
// violation fails the test that caused it.
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import fs from 'node:fs/promises';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const UI_DIR = path.resolve(here, '../../ui');

let chromium;
try {
  ({ chromium } = await import('playwright-core'));
} catch {
  throw new Error('playwright-core is missing: run scripts/setup --tests (it runs npm ci in tests/ui)');
}

// Debian's chromium binary itself, without the launcher script's defaults.
const CHROMIUM = process.env.BRISVANE_CHROMIUM ||
  (existsSync('/usr/lib/chromium/chromium') ? '/usr/lib/chromium/chromium' : '/usr/bin/chromium');
// A same-origin page without the app, where tests wait between pages.
const BLANK = '/__blank';
// The program's one content security policy, read from where the program
// states it, so the page is tested under exactly that policy.
const CONTENT_SECURITY_POLICY = await (async () => {
  const header = await fs.readFile(path.resolve(here, '../../desktop/shell/app_scheme.hpp'), 'utf8');
  const declaration = header.match(/kContentSecurityPolicy\s*=([\s\S]*?"\s*);/);
  if (!declaration) throw new Error('the content security policy was not found in desktop/shell/app_scheme.hpp');
  const policy = [...declaration[1].matchAll(/"([^"]*)"/g)].map((m) => m[1]).join('');
  if (!policy.includes("default-src 'none'")) throw new Error(`unexpected content security policy: ${policy}`);
  return policy;
})();

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.woff2': 'font/woff2',
  '.txt': 'text/plain; charset=utf-8',
};

// Fixed "now" of every page: Saturday 14 March 2026, 12:00 in Berlin.
export const NOW = Date.parse('2026-03-14T11:00:00Z');

export const BOB = '3f0c2a8e-1d7b-4c55-9a61-2b8e4f7d9c01';
export const ZED = '7b41e9d2-5c3a-4f08-8e27-6d1a9b0c4e52';
export const ADA = 'a9d3f6b1-8e24-4c7a-b5f0-1e2d3c4b5a69';

// The commands that report usage; the page makes them on the side of what
// the user does.
export const USAGE_REPORTS = new Set(['track_screen', 'track_click', 'track_answer']);

export function snapshot(over = {}) {
  const base = {
    version: '1.0.0',
    // Onboarded and opted in: no first-run cover, and the page sends its usage
    // reports (it stops once the user said no).
    onboarded: true,
    analytics_consent: true,
    remote_ui: false,
    file_menu: true,
    platform: 'linux',
    options: {
      device_name: 'Studio desk',
      sync_key: 'K7QM-4RTX-PZ2W-9HJD-3NBV-C8LF-6YGE',
      auto_send_clipboard: true,
      auto_receive_clipboard: false,
      sync_images: true,
      download_folder: '/home/ada/Downloads',
      explorer_menu: false,
      autostart: true,
      paused: false,
      use_remote: true,
    },
    peers: [
      { id: ADA, name: 'ada phone', platform: 'android', ip: '', online: false },
      { id: ZED, name: 'Zephyr laptop', platform: 'macos', ip: '10.0.0.7', online: true },
      { id: BOB, name: 'Bob', platform: 'windows', ip: '10.0.0.3', online: true },
    ],
    history: [
      { ts: Date.parse('2026-03-14T09:05:00Z'), kind: 'received', text: 'report.pdf from Bob', path: '/home/ada/Downloads/report.pdf' },
      { ts: Date.parse('2026-03-13T23:30:00Z'), kind: 'error', text: 'Sending photo.jpg to Bob failed: connection refused' },
      { ts: Date.parse('2026-03-02T15:00:00Z'), kind: 'sent', text: 'Clipboard to 2 devices' },
    ],
    staged: [],
    held_from: null,
    long_key: true,
    relay_status: '',
  };
  const { options, ...rest } = over;
  return { ...base, ...rest, options: { ...base.options, ...(options || {}) } };
}

// Runs inside every page of the test browser before any of its scripts. The
// test's plan travels in sessionStorage, which survives the navigation that
// loads the page for the next test.
function fakeBridge() {
  const stored = sessionStorage.getItem('bv-plan');
  if (stored === null || !location.pathname.endsWith('/index.html')) return;
  const { first, plan } = JSON.parse(stored);
  const handlers = {};
  const calls = [];
  const pending = [];
  const violations = [];
  document.addEventListener('securitypolicyviolation', (e) => {
    violations.push(`${e.violatedDirective} blocked ${e.blockedURI || 'inline'}`);
  });
  const answers = plan || {};
  function answerFor(cmd) {
    let a = answers[cmd];
    if (Array.isArray(a)) a = a.length > 1 ? a.shift() : a[0];
    if (a === undefined) a = cmd === 'snapshot' ? { value: first } : { value: null };
    return a;
  }
  window.brisvane = {
    invoke(cmd, args) {
      calls.push({ cmd, args: args === undefined ? undefined : JSON.parse(JSON.stringify(args)) });
      const a = answerFor(cmd);
      if (a.hold) return new Promise((resolve, reject) => pending.push({ cmd, resolve, reject }));
      if ('error' in a) return Promise.reject(new Error(a.error));
      return Promise.resolve(structuredClone(a.value));
    },
    listen(name, fn) {
      (handlers[name] ||= []).push(fn);
    },
  };
  window.__bv = {
    calls,
    violations,
    emit(name, payload) {
      for (const fn of handlers[name] || []) fn(structuredClone(payload));
    },
    pending: () => pending.map((p) => p.cmd),
    release(cmd, answer) {
      const i = pending.findIndex((p) => p.cmd === cmd);
      if (i < 0) throw new Error(`no pending ${cmd}`);
      const [p] = pending.splice(i, 1);
      if ('error' in answer) p.reject(new Error(answer.error));
      else p.resolve(structuredClone(answer.value));
    },
    answer(cmd, a) {
      answers[cmd] = a;
    },
  };
}

function serve() {
  const server = http.createServer(async (req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    if (url.pathname === BLANK) {
      res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
      res.end('<!doctype html><title>blank</title><link rel="icon" href="data:,">');
      return;
    }
    const file = path.normalize(path.join(UI_DIR, decodeURIComponent(url.pathname)));
    if (!file.startsWith(UI_DIR + path.sep)) {
      res.writeHead(403).end();
      return;
    }
    try {
      const body = await fs.readFile(file);
      const headers = { 'content-type': TYPES[path.extname(file)] || 'application/octet-stream' };
      // The page runs under the program's own policy, sent as the program sends it.
      if (path.extname(file) === '.html') headers['content-security-policy'] = CONTENT_SECURITY_POLICY;
      res.writeHead(200, headers);
      res.end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => resolve(server));
  });
}

// One browser and one server for the whole run, started on first use; each
// group of tests gets its own context (its own page clock) and one page that
// it loads again for every test: a fresh renderer per test would cost far
// more than the test itself.
let shared = null;

async function launch() {
  const server = await serve();
  const browser = await chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--no-first-run',
      '--disable-quic',
    ],
  });
  return { server, browser, base: `http://127.0.0.1:${server.address().port}` };
}

// Closes the shared browser and server.
export async function shutdown() {
  if (shared === null) return;
  const { server, browser } = await shared;
  shared = null;
  await browser.close();
  await new Promise((resolve) => server.close(resolve));
}

export async function start() {
  shared ??= launch();
  const { browser, base } = await shared;
  const context = await browser.newContext({
    locale: 'en-GB',
    timezoneId: 'Europe/Berlin',
    viewport: { width: 940, height: 660 },
    reducedMotion: 'reduce',
  });
  await context.addInitScript(fakeBridge);
  const page = await context.newPage();
  page.setDefaultTimeout(10000);
  const sink = { problems: [] };
  page.on('pageerror', (e) => sink.problems.push(`page error: ${e.message}`));
  page.on('console', (m) => {
    if (m.type() === 'error' || /Content Security Policy/i.test(m.text())) sink.problems.push(`console: ${m.text()}`);
  });
  await page.clock.install({ time: NOW });
  // Any page of the same origin, so the plan can be put in sessionStorage.
  await page.goto(`${base}${BLANK}`);
  return {
    base,
    page,
    sink,
    paused: false,
    size: { width: 940, height: 660 },
    colorScheme: null,
    motion: false,
    async stop() {
      await context.close();
    },
  };
}

// Clicks a visible element the way a user's click reaches the page, without
// Playwright's waits for stable layout (they cost more than the test itself).
export async function click(page, selector) {
  await page.locator(selector).evaluate((node) => {
    if (node.getClientRects().length === 0) throw new Error('the element is not visible');
    node.click();
  });
}

// Loads the page with the fake bridge. `first` is the snapshot answer unless
// `plan.snapshot` says otherwise; `plan` maps a command to {value}, {error},
// {hold: true} or a list of those used in turn (the last one repeats).
// `paused` stops the page clock so a test moves it by hand. `motion` lets the
// page animate, as it does for a user who has not asked for reduced motion
// (the animations run on the browser's own time, whatever the page clock).
export async function open(env, { first = snapshot(), plan = {}, viewport, colorScheme = 'light', paused = false,
  motion = false, waitUntil = 'domcontentloaded' } = {}) {
  const { page } = env;
  env.sink.problems = [];
  const size = viewport || { width: 940, height: 660 };
  if (JSON.stringify(size) !== JSON.stringify(env.size)) {
    await page.setViewportSize(size);
    env.size = size;
  }
  if (colorScheme !== env.colorScheme) {
    await page.emulateMedia({ colorScheme });
    env.colorScheme = colorScheme;
  }
  if (motion !== env.motion) {
    await page.emulateMedia({ reducedMotion: motion ? 'no-preference' : 'reduce' });
    env.motion = motion;
  }
  if (env.paused) {
    await page.clock.resume();
    env.paused = false;
  }
  await page.evaluate((stored) => sessionStorage.setItem('bv-plan', stored), JSON.stringify({ first, plan }));
  await page.goto(`${env.base}/index.html`, { waitUntil });
  if (paused) {
    // The clock runs while the pause is on its way: on a busy machine more
    // than the lead may pass, and a pause in the past is refused. Then the
    // time is read again and the lead doubled.
    for (let lead = 1000; ; lead *= 2) {
      try {
        await page.clock.pauseAt((await page.evaluate(() => Date.now())) + lead);
        break;
      } catch (error) {
        if (lead >= 64000 || !/to the past/.test(error.message)) throw error;
      }
    }
    env.paused = true;
  }

  const ui = {
    page,
    // Commands the page called, in order.
    calls: () => page.evaluate(() => window.__bv.calls.slice()),
    // The same without the usage reports and snapshot reads.
    actions: async () => (await ui.calls()).filter((c) => !USAGE_REPORTS.has(c.cmd) && c.cmd !== 'snapshot'),
    // Only the usage reports, as [command, arguments].
    reports: async () => (await ui.calls()).filter((c) => USAGE_REPORTS.has(c.cmd)).map((c) => [c.cmd, c.args]),
    forget: () => page.evaluate(() => window.__bv.calls.splice(0)),
    emit: (name, payload) => page.evaluate(([n, p]) => window.__bv.emit(n, p), [name, payload]),
    release: (cmd, answer) => page.evaluate(([c, a]) => window.__bv.release(c, a), [cmd, answer]),
    answer: (cmd, a) => page.evaluate(([c, x]) => window.__bv.answer(c, x), [cmd, a]),
    pending: () => page.evaluate(() => window.__bv.pending()),
    // Two frames. On a paused clock frames are timers of that clock: it is
    // moved by two frames, which fires no timer longer than that.
    settle: () => (env.paused ? page.clock.runFor(34)
      : page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))))),
    async toastState() {
      return page.evaluate(() => {
        const t = document.getElementById('toast');
        return { shown: !t.hidden, text: t.textContent, error: t.classList.contains('error') };
      });
    },
    async close() {
      const violations = await page.evaluate(() => window.__bv.violations.slice()).catch(() => []);
      const problems = env.sink.problems;
      env.sink.problems = [];
      assert.deepEqual([...problems, ...violations], [], 'the page reported errors or policy violations');
    },
  };
  return ui;
}

// Loads the page, runs `body` with it, then fails on any page error or policy
// violation.
export async function withPage(env, options, body) {
  const ui = await open(env, options);
  try {
    await body(ui);
  } catch (error) {
    // What the page itself reported often explains the failure.
    await ui.close().catch((problems) => {
      error.message += `\n${problems.message}`;
    });
    throw error;
  }
  await ui.close();
}
