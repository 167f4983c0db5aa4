// The Brisvane window: draws the program's state and turns clicks, drops and
// program events into commands. It talks to the program only through the two
// functions the program puts on window.brisvane before this script runs:
// invoke(command, args) -> Promise of the JSON answer (rejected with an Error
// whose message is the text to show), and listen(event, handler).
// Every text that comes from the program or the network (device names, file
// names, paths, history) is set as plain text, never parsed as markup.
'use strict';

(() => {
  // Ask for the text face now, while the style sheets are the only other
  // thing loaded: the first layout then finds it ready instead of laying the
  // page out in the fallback face and again when the font arrives, and the
  // window's first frame never waits for a font the program has yet to serve.
  document.fonts.load('1em Manrope').catch(() => undefined);

  const bridge = window.brisvane;

  const VIEWS = ['devices', 'send', 'activity', 'settings'];
  const HISTORY_LIMIT = 200;
  const TOAST_MS = 3000;
  const ERROR_TOAST_MS = 7000;
  // The screen name each first-run step is reported under, and the question
  // that follows each question step (null: the last one).
  const STEP_SCREENS = {
    consent: 'onboarding_consent',
    use_case: 'onboarding_use',
    devices: 'onboarding_devices',
    network: 'onboarding_network',
  };
  const NEXT_QUESTION = { use_case: 'devices', devices: 'network', network: null };
  const PLATFORM_WORDS = {
    windows: 'Windows',
    macos: 'Mac',
    linux: 'Linux',
    android: 'Android',
    ios: 'iPhone',
  };

  // The last snapshot, patched in place by events and successful commands.
  // Null until the first snapshot answers: events before it are dropped,
  // because that snapshot already holds everything that happened earlier.
  let state = null;
  // Paths staged for sending: no duplicates, in the order first seen.
  let staged = [];
  let view = 'devices';
  // The first-run step covering the page, or null when nothing covers it.
  let step = null;
  // True while finish_onboarding runs, so it is not asked for twice.
  let finishing = false;
  let toastTimer = null;
  // How long the toast shown now stays once nothing holds it.
  let toastMs = TOAST_MS;
  // The field whose message the toast repeats, or null.
  let toastAbout = null;
  // Where the keyboard goes back to when the toast goes while it holds it:
  // the control the message is about, else the one that had the focus when
  // the message came.
  let toastNear = null;
  let toastFrom = null;
  // True from a turn of the wheel or a press in the toast until the pointer
  // leaves it.
  let mouseReadsToast = false;
  // True while a list drawn again gives the focus back to its control.
  let redrawing = false;
  // True while a mouse button or a finger is down: the focus that a press
  // gives its control is not a reason to scroll under the pointer.
  let pressing = false;
  // Whether the user could see the focused control when they last scrolled
  // or moved the focus; a new window size keeps it in sight only then.
  let focusSeen = true;
  // Transfers running now, in the order they started: their label and last
  // count, by the transfer's id (by its label from a program that sends no
  // id).
  const transfers = new Map();

  const $ = (id) => document.getElementById(id);
  // Locale-aware objects are made on first use: the first one loads the
  // locale's data (10-15 ms), which would otherwise delay the page's load and
  // so the window's showing.
  const madeOnce = (make) => {
    let made = null;
    return () => made || (made = make());
  };
  const collator = madeOnce(() => new Intl.Collator());

  // ---- small helpers -------------------------------------------------------

  function el(tag, className, text) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = text;
    return node;
  }

  function button(text, className) {
    const node = el('button', className, text);
    node.type = 'button';
    return node;
  }

  function counted(count, word) {
    return `${count} ${word}${count === 1 ? '' : 's'}`;
  }

  function platformWord(platform) {
    return Object.hasOwn(PLATFORM_WORDS, platform) ? PLATFORM_WORDS[platform] : String(platform ?? '');
  }

  function errorText(error) {
    return error instanceof Error ? error.message : String(error);
  }

  function text(value) {
    return typeof value === 'string' ? value : '';
  }

  // A call whose failure is of no interest to the user.
  function quiet(command, args) {
    return call(command, args).catch(() => undefined);
  }

  // Usage reports: their errors never show. Once the user has said no to
  // usage data the page stops sending them at all, even though the program
  // would drop them anyway.
  function track(command, args) {
    if (state !== null && state.analytics_consent === false) return;
    quiet(command, args);
  }

  // The name of what the user sees: the first-run step, else the view.
  function screenName() {
    return step !== null ? STEP_SCREENS[step] : view;
  }

  function call(command, args) {
    try {
      return Promise.resolve(bridge.invoke(command, args));
    } catch (error) {
      return Promise.reject(error);
    }
  }

  // ---- buttons that follow the state ---------------------------------------

  // A control is disabled when its rule says so; the rule reads the current
  // state, so a control ends a command in the state the program's answer
  // (and any event meanwhile) gave it.
  //
  // While its own command runs a control is busy instead: it stays enabled
  // whatever its rule says, so it keeps the keyboard focus (an engine drops
  // the focus of a control it disables), it tells assistive technology that
  // it is busy and cannot be used now, and every activation of it is
  // ignored until the command ends. Controls that are drawn again while
  // their command runs (device cards, "Send to" buttons, history rows) carry
  // a key, so the control drawn in their place is busy as well.
  const busy = new Set();
  const rules = new WeakMap();

  function busyMark(node) {
    return node.dataset.key || node;
  }

  function isBusy(node) {
    return busy.has(busyMark(node));
  }

  // The control on the page now: `node` itself, or, when it was drawn again
  // meanwhile, the one that took its place.
  function current(node) {
    if (node.isConnected || !node.dataset.key) return node;
    return document.querySelector(`[data-key="${CSS.escape(node.dataset.key)}"]`) || node;
  }

  function rule(node, disabledWhen) {
    rules.set(node, disabledWhen);
    settle(node);
  }

  function settle(node) {
    const disabledWhen = rules.get(node);
    // Read before the change: some engines move the focus off a control the
    // moment it is disabled, others only at their next rendering step.
    const focused = document.activeElement === node;
    node.disabled = !isBusy(node) && (disabledWhen ? disabledWhen() : false);
    if (isBusy(node)) {
      node.setAttribute('aria-disabled', 'true');
      node.setAttribute('aria-busy', 'true');
    } else {
      node.removeAttribute('aria-disabled');
      node.removeAttribute('aria-busy');
    }
    // A control that can no longer be used does not keep the keyboard.
    if (node.disabled && focused) rescueFocus();
  }

  // Caught on the way down, before anything else sees the click: a busy
  // control does nothing (a switch keeps its state, a submit button does not
  // submit), whether clicked, or pressed with Enter or Space.
  function ignoreWhileBusy(event) {
    const target = event.target instanceof Element ? event.target.closest('button, input') : null;
    if (target === null || !isBusy(target)) return;
    event.preventDefault();
    event.stopImmediatePropagation();
  }

  // Runs one command a user started. The given control is busy while the
  // command runs; success shows `success` (a text, or a function of the
  // answer) when given; failure shows the program's text as an error: under
  // `field` when the text is about a field, else as a toast.
  async function run(control, command, args, success, field = null) {
    const mark = control ? busyMark(control) : null;
    if (control) {
      busy.add(mark);
      settle(control);
    }
    try {
      const value = await call(command, args);
      if (success !== undefined) toast(typeof success === 'function' ? success(value) : success);
      return { ok: true, value };
    } catch (error) {
      const message = errorText(error);
      if (field) fieldError(field, message);
      // A field's message is shown once, under the field; the toast says it
      // only while the field is out of sight (the user went to another view
      // while the command ran), and goes when the field comes back.
      if (!field || !visible(field)) toast(message, true, control ? current(control) : null, field);
      return { ok: false, message };
    } finally {
      if (control) {
        busy.delete(mark);
        settle(current(control));
      }
    }
  }

  // `near` is the control the message is about, `about` the field whose
  // message it repeats (the toast goes when that message goes). Neither
  // `near` nor the focused control is left under the box, unless the user
  // had scrolled it out of sight.
  function toast(message, isError = false, near = null, about = null) {
    const box = $('toast');
    const active = document.activeElement;
    const nearSeen = near !== null && inSight(near);
    const activeSeen = inSight(active);
    $('toast-text').textContent = message;
    box.classList.toggle('error', isError);
    box.hidden = false;
    toastNear = near;
    if (!box.contains(active)) toastFrom = active;
    mouseReadsToast = false;
    // A message too long for the box shows its end, which says what
    // happened and what to do; the start (most often a long path) is
    // scrolled up.
    $('toast-text').scrollTop = $('toast-text').scrollHeight;
    markCut();
    // Only a refusal has a close button: a keyboard left on it by the one
    // before goes back, as when the toast goes.
    const sentBack = keyboardInToast() && !visible(document.activeElement);
    if (sentBack) leaveToast();
    toastAbout = about;
    clearTimeout(toastTimer);
    toastTimer = null;
    toastMs = isError ? ERROR_TOAST_MS : TOAST_MS;
    // While the keyboard or the mouse reads the toast it stays; its time
    // starts when they leave.
    if (!toastHeld()) toastTimer = setTimeout(hideToast, toastMs);
    fitRoom();
    if (near !== null && near !== active) keepInSight(near, nearSeen);
    // A control the keyboard was sent back to is kept clear of the new box.
    if (sentBack) keepInSight(document.activeElement);
    else keepInSight(active, activeSeen);
  }

  function hideToast() {
    const box = $('toast');
    const held = keyboardInToast();
    box.hidden = true;
    mouseReadsToast = false;
    toastAbout = null;
    clearTimeout(toastTimer);
    toastTimer = null;
    fitRoom();
    if (held) leaveToast();
  }

  // Whether the keyboard is in the toast. A press of the mouse there (on the
  // text's scroll bar, say) takes the focus too, from wherever it was; that
  // focus is not the keyboard's and is not given back.
  function keyboardInToast() {
    const active = document.activeElement;
    return $('toast').contains(active) && active.matches(':focus-visible');
  }

  // Whether someone reads the toast now: the keyboard is in it, or the
  // mouse scrolls its text (the wheel, or a press on its scroll bar) and
  // has not left it since. A pointer that only rests where the toast came
  // up does not hold it.
  function toastHeld() {
    return keyboardInToast() || mouseReadsToast;
  }

  // Starts the toast's time again, whole, once nothing holds it.
  function releaseToast() {
    const box = $('toast');
    if (box.hidden || toastTimer !== null || toastHeld()) return;
    toastTimer = setTimeout(hideToast, toastMs);
  }

  // The keyboard leaves the toast (it is going, or its text no longer
  // scrolls) for the control the message is about, else the one that had
  // the focus when it came, else the start of the view.
  function leaveToast() {
    const to = [toastNear, toastFrom].map((node) => node && current(node))
      .find((node) => node && node !== document.body && visible(node) && !node.disabled && !$('toast').contains(node));
    if (to === undefined) rescueFocus(true);
    else to.focus();
  }

  // Marks the edges where the toast's text goes on beyond its box. A text
  // cut short takes the keyboard, so that it can be scrolled without a
  // mouse: not every engine lets the keyboard into a box that scrolls.
  function markCut() {
    const t = $('toast-text');
    if (t.scrollHeight - 1 > t.clientHeight) {
      t.tabIndex = 0;
    } else if (t.hasAttribute('tabindex')) {
      const held = document.activeElement === t && keyboardInToast();
      t.removeAttribute('tabindex');
      if (held) leaveToast();
    }
    t.classList.toggle('cut-above', t.scrollTop > 0);
    t.classList.toggle('cut-below', t.scrollTop + t.clientHeight < t.scrollHeight - 1);
  }

  // Where the toast stands once it has risen into place: its entry
  // animation moves the box, not the place it takes.
  function toastPlace() {
    const box = $('toast');
    if (box.hidden) return null;
    const r = box.getBoundingClientRect();
    const transform = getComputedStyle(box).transform;
    const shift = new DOMMatrixReadOnly(transform === 'none' ? undefined : transform);
    return { top: r.top - shift.m42, left: r.left - shift.m41, right: r.right - shift.m41 };
  }

  // Air kept between a control and the edges of what the user sees: room for
  // the focus ring (about 4 px) and a little more.
  const AIR = 16;

  // Whether the user can see `node` in the main area now: some of it lies
  // between the area's top and its bottom (the panel's top while the panel
  // shows).
  function inSight(node) {
    if (!visible(node)) return false;
    const main = $('main').getBoundingClientRect();
    const panel = $('progress');
    const bottom = panel.hidden ? main.bottom : panel.getBoundingClientRect().top;
    const r = node.getBoundingClientRect();
    return r.bottom > main.top && r.top < bottom;
  }

  // The progress panel sticks to the bottom of the main area and a toast
  // floats at its bottom right, both over whatever scrolls under them, and
  // an engine scrolls a control into view only as far as the area's edge.
  // This is the one place that scrolls the main area for a control: it
  // brings `node` clear of the area's edges, the panel and the toast.
  //
  // Without `seen`, the focus has just moved to `node` (by the keyboard or
  // a command). With it, something else changed around the focused control
  // (the panel or a toast appeared, the window changed size): `seen` says
  // whether the user could see the control just before, and a control they
  // had scrolled away from stays where they left it; one they could see is
  // lifted clear of what now lies over its bottom.
  function keepInSight(node, seen = null) {
    const main = $('main');
    const panel = $('progress');
    if (seen === false || !visible(node) || !main.contains(node) || panel.contains(node)) return;
    const r = node.getBoundingClientRect();
    const area = main.getBoundingClientRect();
    let limit = area.bottom;
    if (!panel.hidden) limit = Math.min(limit, panel.getBoundingClientRect().top);
    const box = toastPlace();
    // With room for the focus ring at the sides.
    if (box !== null && r.right + 4 > box.left && r.left - 4 < box.right) limit = Math.min(limit, box.top);
    limit -= AIR;
    let by = r.bottom > limit ? r.bottom - limit : 0;
    // Upwards the same air as downwards; a control taller than the room
    // left shows its top.
    if (seen === null && r.top - by < area.top + AIR) by = r.top - (area.top + AIR);
    if (by !== 0) main.scrollTop += by > 0 ? Math.ceil(by) : Math.floor(by);
  }

  // Room below the views, in px. While a toast shows it is what the view's
  // last control needs to be lifted clear of the box. Whatever goes from the
  // bottom of the page (the toast, the panel) leaves its room behind while
  // the user's scroll position needs it, so that nothing the user sees
  // moves; it shrinks as they scroll back up.
  let room = 0;

  function setRoom(px) {
    const next = Math.max(0, Math.ceil(px));
    if (next === room) return;
    room = next;
    $('main').style.setProperty('--room-below', `${room}px`);
  }

  // How far the main area can still scroll down. Less a pixel: the scroll
  // height is rounded, and a page cut short by a fraction would make the
  // panel step up by it.
  function spareBelow() {
    const main = $('main');
    return Math.max(0, main.scrollHeight - main.clientHeight - main.scrollTop - 1);
  }

  function fitRoom() {
    let needed = 0;
    const box = toastPlace();
    if (box !== null && viewEnd() > box.top - AIR) {
      const panel = $('progress');
      // The panel follows the views, so its own height is room already.
      needed = $('main').getBoundingClientRect().bottom - box.top + AIR - (panel.hidden ? 0 : panel.offsetHeight);
    }
    setRoom(Math.max(needed, room - spareBelow()));
  }

  // Where the visible view's content ends when the main area is scrolled to
  // its top: a view that ends above the toast needs no room for it.
  function viewEnd() {
    const main = $('main');
    let end = -Infinity;
    for (const child of $(`view-${view}`).children) {
      if (child.getClientRects().length > 0) end = Math.max(end, child.getBoundingClientRect().bottom);
    }
    return end + main.scrollTop;
  }

  // An inline message under a field, tied to it through aria-describedby.
  function fieldError(input, message) {
    const box = $(`${input.id}-error`);
    box.textContent = message || '';
    box.hidden = !message;
    if (message) input.setAttribute('aria-invalid', 'true');
    else input.removeAttribute('aria-invalid');
    if (!message && toastAbout === input) hideToast();
  }

  // What the page is doing with a field's text, under the field while it
  // lasts (announced politely: the line sits in a status region).
  function fieldStatus(input, message) {
    const box = $(`${input.id}-status`);
    box.textContent = message || '';
    box.hidden = !message;
  }

  // ---- keyboard focus --------------------------------------------------------

  function visible(node) {
    return node instanceof Element && node.getClientRects().length > 0 && !node.closest('[hidden], [inert]');
  }

  // Where the keyboard starts in a view: the key field while the page asks
  // for a key, else the view's heading.
  function viewStart() {
    if (view === 'devices' && !$('connect-card').hidden) return $('connect-key');
    return $(`${view}-title`);
  }

  // Focus never stays on something the user cannot see: after the cover
  // closes, a view changes or a control is hidden, it moves into the view.
  function rescueFocus(force = false) {
    if (step !== null) return;
    const active = document.activeElement;
    const lost = active === null || active === document.body || !visible(active) || active.disabled === true;
    if (force || lost) viewStart().focus({ preventScroll: true });
  }

  // Puts the keyboard back on a control (or the one drawn in its place).
  function focusControl(node) {
    const now = current(node);
    if (visible(now) && !now.disabled) now.focus();
  }

  // Draws a list again whole; when the focus was on one of its controls, it
  // goes to the control drawn in its place, so a list that changes while
  // the user works in it (a device comes online, a transfer ends) never
  // throws the keyboard back to the top of the page.
  function redraw(list, nodes) {
    const active = document.activeElement;
    const had = active instanceof HTMLElement && list.contains(active);
    const key = had ? active.dataset.key : undefined;
    const seen = had && inSight(active);
    list.replaceChildren(...nodes);
    if (!had) return;
    const again = key === undefined ? null : list.querySelector(`[data-key="${CSS.escape(key)}"]`);
    if (again && visible(again) && !again.disabled) {
      // The same control as before, not a move of the focus: the page
      // follows it only while the user could see it.
      redrawing = true;
      try {
        again.focus({ preventScroll: true });
      } finally {
        redrawing = false;
      }
      keepInSight(again, seen);
    } else {
      rescueFocus();
    }
  }

  // ---- reading the snapshot ------------------------------------------------

  async function refresh() {
    const snapshot = await call('snapshot', {});
    state = normalise(snapshot);
    addStaged(state.staged);
    drawAll();
    decideCover();
    rescueFocus();
  }

  function normalise(snapshot) {
    const s = snapshot && typeof snapshot === 'object' ? snapshot : {};
    if (!s.options || typeof s.options !== 'object') s.options = {};
    if (!Array.isArray(s.peers)) s.peers = [];
    if (!Array.isArray(s.history)) s.history = [];
    if (!Array.isArray(s.staged)) s.staged = [];
    return s;
  }

  function drawAll() {
    drawDevices();
    drawHistory();
    drawSettings();
    drawBanner();
    drawUsage();
    drawRemote();
  }

  // ---- views ---------------------------------------------------------------

  function show(next) {
    if (next !== view) track('track_screen', { screen: next });
    // The key never stays readable once the user has left Settings.
    if (view === 'settings' && next !== 'settings') hideKey();
    // Back in Settings the key field shows the key in use, as the name field
    // shows the saved name: a refused or unsaved key is not left there as
    // if it were the key (unless it is being saved right now).
    if (next === 'settings' && view !== 'settings' && state !== null && !isBusy($('save-key'))) {
      $('sync-key').value = text(state.options.sync_key);
      fieldError($('sync-key'), '');
    }
    view = next;
    for (const name of VIEWS) $(`view-${name}`).hidden = name !== next;
    for (const item of document.querySelectorAll('.nav-item')) {
      if (item.dataset.view === next) item.setAttribute('aria-current', 'page');
      else item.removeAttribute('aria-current');
    }
    $('main').scrollTop = 0;
    fitRoom();
    rescueFocus();
    // A toast that repeats a field's message goes once the message is in sight.
    if (toastAbout !== null && visible(toastAbout)) hideToast();
  }

  // ---- first run -----------------------------------------------------------

  // Decides after every snapshot read and consent choice whether the first-run
  // cover shows. A step already shown stays while onboarding is unfinished, so
  // a snapshot read never loses the user's place.
  function decideCover() {
    if (state === null) return;
    if (state.onboarded !== true) {
      if (step !== null) return;
      if (state.analytics_consent === null) setStep('consent');
      else finishOnboarding();
    } else if (state.analytics_consent === null) {
      // The program reset the consent: ask again.
      setStep('consent');
    } else {
      setStep(null);
    }
  }

  function setStep(next) {
    const changed = next !== step;
    step = next;
    $('onboarding').hidden = step === null;
    // While the cover shows nothing behind it can be reached.
    document.querySelector('.shell').inert = step !== null;
    for (const section of document.querySelectorAll('#onboarding .step')) {
      section.hidden = section.dataset.step !== step;
    }
    if (!changed) return;
    track('track_screen', { screen: screenName() });
    if (step !== null) document.querySelector(`#onboarding .step[data-step="${step}"] .step-title`).focus();
    else rescueFocus(true);
  }

  async function chooseConsent(on) {
    const result = await run(null, 'set_analytics', { on, source: 'onboarding' });
    if (state === null) return;
    if (result.ok) state.analytics_consent = on;
    drawUsage();
    if (!result.ok || step !== 'consent') return;
    if (state.onboarded === true) decideCover();
    else setStep('use_case');
  }

  // Pick-any answers are toggle buttons (aria-pressed); the pick-one
  // question is a radio group (aria-checked) with one tab stop.
  function isPressed(answer) {
    return answer.getAttribute(answer.getAttribute('role') === 'radio' ? 'aria-checked' : 'aria-pressed') === 'true';
  }

  function setPressed(answer, on) {
    answer.setAttribute(answer.getAttribute('role') === 'radio' ? 'aria-checked' : 'aria-pressed', String(on));
  }

  function pressAnswer(answer) {
    const pressed = isPressed(answer);
    const group = answer.closest('.answers');
    if (group.hasAttribute('data-one')) {
      for (const other of group.querySelectorAll('.answer')) {
        setPressed(other, false);
        other.tabIndex = other === answer ? 0 : -1;
      }
    }
    setPressed(answer, !pressed);
  }

  // Arrow keys move through a radio group and choose the answer they land on.
  function radioKeys(group, event) {
    const moves = { ArrowDown: 1, ArrowRight: 1, ArrowUp: -1, ArrowLeft: -1 };
    if (!(event.key in moves)) return;
    const radios = [...group.querySelectorAll('.answer')];
    const from = radios.indexOf(document.activeElement);
    if (from < 0) return;
    event.preventDefault();
    const to = radios[(from + moves[event.key] + radios.length) % radios.length];
    to.focus();
    if (!isPressed(to)) to.click();
  }

  function continueFrom(section) {
    const question = section.dataset.step;
    if (question !== step || finishing) return;
    const answer = [...section.querySelectorAll('.answer')].filter(isPressed).map((node) => node.dataset.answer);
    if (answer.length > 0) track('track_answer', { question, answer });
    const next = NEXT_QUESTION[question];
    if (next) setStep(next);
    else finishOnboarding();
  }

  // Marks onboarding finished in the program and on the page, then closes the
  // cover. A failed save shows nothing: the next snapshot still says
  // unfinished with the consent chosen, so the page simply finishes again.
  async function finishOnboarding() {
    if (finishing) return;
    finishing = true;
    try {
      await call('finish_onboarding', {});
    } catch {
      // Nothing to show; see above.
    } finally {
      finishing = false;
    }
    if (state === null) return;
    state.onboarded = true;
    decideCover();
  }

  // The name a click on a button or check box is reported under, or null for
  // controls that are not reported.
  function trackingName(node) {
    if (node.hasAttribute('data-untracked')) return null;
    const d = node.dataset;
    let name = d.track || node.id;
    if (!name && node.classList.contains('nav-item') && d.view) name = `nav_${d.view}`;
    if (!name && d.answer) name = `answer_${d.answer}`;
    if (!name && d.option) name = `toggle_${d.option}`;
    if (!name && node.hasAttribute('data-continue')) name = 'continue';
    if (!name && node.hasAttribute('data-privacy')) name = 'privacy';
    return name ? name.replaceAll('-', '_') : null;
  }

  function reportClick(event) {
    const target = event.target instanceof Element
      ? event.target.closest('button, input[type="checkbox"]')
      : null;
    if (target === null) return;
    const element = trackingName(target);
    if (element !== null) track('track_click', { element, screen: screenName() });
  }

  // ---- devices -------------------------------------------------------------

  function peers() {
    return state ? state.peers : [];
  }

  function anyOnline() {
    return peers().some((peer) => peer.online === true);
  }

  function sortedPeers() {
    return peers()
      .slice()
      .sort((a, b) => (b.online === true) - (a.online === true) || collator().compare(text(a.name), text(b.name)));
  }

  function drawDevices() {
    const hasKey = text(state.options.sync_key) !== '';
    const list = sortedPeers();
    $('connect-card').hidden = hasKey;
    $('clip-all').hidden = !hasKey;
    $('add-form').hidden = !hasKey;
    $('devices-empty').hidden = !hasKey || list.length > 0;
    settle($('clip-all'));
    redraw($('device-list'), list.map(deviceCard));
    drawStaged();
  }

  function deviceCard(peer) {
    const name = text(peer.name);
    const online = peer.online === true;
    const card = el('article', online ? 'device-card' : 'device-card offline');

    const head = el('div', 'device-head');
    head.append(el('span', online ? 'dot on' : 'dot'));
    const heading = el('div', 'device-text');
    const title = el('h3', 'device-name', name);
    title.title = name;
    const ip = text(peer.ip);
    let line = `${platformWord(peer.platform)} · ${online ? 'Online' : 'Offline'}`;
    if (ip !== '') line += ` · ${ip}`;
    heading.append(title, el('p', 'device-meta', line));
    head.append(heading);

    const actions = el('div', 'device-actions');
    const sendClip = peerButton('Send clipboard', 'peer_send_clipboard', peer);
    sendClip.setAttribute('aria-label', `Send clipboard to ${name}`);
    rule(sendClip, () => !online);
    sendClip.addEventListener('click', () =>
      run(sendClip, 'send_clip', { peer: peer.id }, `Clipboard sent to ${name}`));
    const sendFiles = peerButton('Send files', 'peer_send_files', peer);
    sendFiles.setAttribute('aria-label', `Send files to ${name}`);
    rule(sendFiles, () => !online);
    sendFiles.addEventListener('click', () => pickAndSend(sendFiles, peer));
    actions.append(sendClip, sendFiles);

    // "Forget" is drawn at the top right of the card, but comes after the
    // send buttons for the keyboard: the one-click destructive action is not
    // the first stop.
    const forget = peerButton('Forget', 'peer_forget', peer, 'btn small ghost device-forget');
    forget.setAttribute('aria-label', `Forget ${name}`);
    settle(forget);
    forget.addEventListener('click', () => run(forget, 'forget', { id: peer.id }));

    card.append(head, actions, forget);
    return card;
  }

  // A button of one device, keyed by what it does and for whom, so that it
  // keeps its focus and its busy state when the device list is drawn again.
  function peerButton(label, track, peer, className = 'btn small') {
    const node = button(label, className);
    node.dataset.track = track;
    node.dataset.key = `${track}:${text(peer.id)}`;
    return node;
  }

  async function pickAndSend(control, peer) {
    const picked = await run(control, 'pick', { folder: false });
    // Back from the picker, the keyboard is where the user left it, whether
    // or not something was picked (the card may have been drawn again
    // meanwhile).
    focusControl(control);
    if (!picked.ok || !Array.isArray(picked.value) || picked.value.length === 0) return;
    await run(control, 'send_files', { peer: peer.id, paths: picked.value }, (count) =>
      `Sent ${counted(count, 'file')} to ${text(peer.name)}`);
  }

  // ---- staged files --------------------------------------------------------

  function addStaged(paths) {
    if (!Array.isArray(paths)) return;
    for (const path of paths) {
      if (typeof path === 'string' && path !== '' && !staged.includes(path)) staged.push(path);
    }
  }

  function baseName(path) {
    const parts = path.replace(/[\\/]+$/, '').split(/[\\/]/);
    return parts[parts.length - 1] || path;
  }

  function drawStaged() {
    $('staged').hidden = staged.length === 0;
    $('staged-list').replaceChildren(...staged.map(stagedRow));
    const online = sortedPeers().filter((peer) => peer.online === true);
    redraw($('send-to-list'), online.map(sendToButton));
    $('send-to-none').hidden = online.length > 0;
  }

  function stagedRow(path) {
    const row = el('li', 'staged-row');
    row.title = path;
    const words = el('div', 'staged-text');
    words.append(el('span', 'staged-name selectable', baseName(path)), el('span', 'staged-path selectable', path));
    row.append(el('span', 'staged-icon'), words);
    return row;
  }

  function sendToButton(peer) {
    const name = text(peer.name);
    const node = peerButton(name, 'send_staged', peer, 'btn primary');
    node.title = name;
    settle(node);
    node.addEventListener('click', () => sendStaged(node, peer));
    return node;
  }

  async function sendStaged(control, peer) {
    const paths = staged.slice();
    const result = await run(control, 'send_files', { peer: peer.id, paths }, (count) =>
      `Sent ${counted(count, 'file')} to ${text(peer.name)}`);
    if (!result.ok) return;
    // Only what was sent leaves the list: paths added while the send ran stay.
    const sent = new Set(paths);
    staged = staged.filter((path) => !sent.has(path));
    quiet('clear_staged', {});
    drawStaged();
  }

  async function pickInto(control, folder) {
    const picked = await run(control, 'pick', { folder });
    const paths = picked.ok && Array.isArray(picked.value) ? picked.value : [];
    if (paths.length > 0) {
      addStaged(paths);
      drawStaged();
    }
    // Back from the picker, the keyboard goes where the user goes next: to
    // the first device to send the files to, or, when nothing was picked (or
    // no device is online), back to the button that opened the picker.
    const next = paths.length > 0 ? $('send-to-list').querySelector('button:not(:disabled)') : null;
    focusControl(next || control);
  }

  // ---- history -------------------------------------------------------------

  function sameDay(a, b) {
    return a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();
  }

  // Made once: each formatter holds its own copy of the locale's date data,
  // and a list of 200 rows made three of them per row (about 90 MB in the
  // page's process until the collector ran).
  const shortTime = madeOnce(() => new Intl.DateTimeFormat(undefined, { timeStyle: 'short' }));
  const dayAndMonth = madeOnce(() => new Intl.DateTimeFormat(undefined, { day: 'numeric', month: 'short' }));
  const fullDateAndTime = madeOnce(() => new Intl.DateTimeFormat(undefined, { dateStyle: 'full', timeStyle: 'medium' }));

  // A size in a history text ("293.0 KB"): the number and its unit.
  const SIZE = /\d+(?:\.\d+)? (?:B|KB|MB|GB)\b/g;

  // The entry's text as it is, except that a size never breaks across two
  // lines between its number and its unit.
  function historyText(value) {
    const node = el('span', 'history-text selectable');
    let from = 0;
    for (const match of value.matchAll(SIZE)) {
      node.append(value.slice(from, match.index), el('span', 'history-size', match[0]));
      from = match.index + match[0].length;
    }
    node.append(value.slice(from));
    return node;
  }

  function historyRow(entry) {
    const row = el('li', 'history-row');
    const kind = text(entry.kind);
    if (/^[A-Za-z][\w-]*$/.test(kind)) row.classList.add(kind);
    row.append(historyText(text(entry.text)));
    const path = text(entry.path);
    if (path !== '') {
      const reveal = button('Show', 'btn small');
      // Rows are drawn again on every new entry: the key finds this row's
      // button again.
      reveal.dataset.key = `reveal:${entry.ts}:${path}`;
      settle(reveal);
      reveal.addEventListener('click', () => run(reveal, 'reveal', { path }));
      row.append(reveal);
    }
    const when = new Date(entry.ts);
    if (typeof entry.ts === 'number' && !Number.isNaN(when.getTime())) {
      const time = el('span', 'history-time',
        (sameDay(when, new Date()) ? shortTime : dayAndMonth)().format(when));
      time.title = fullDateAndTime().format(when);
      row.append(time);
    }
    return row;
  }

  function drawHistory() {
    redraw($('history-list'), state.history.map(historyRow));
    $('history-empty').hidden = state.history.length > 0;
    settle($('clear-history'));
  }

  // ---- settings ------------------------------------------------------------

  function fillUnlessTyping(input, value) {
    if (document.activeElement !== input) input.value = text(value);
  }

  function hideKey() {
    $('sync-key').type = 'password';
    $('show-key').textContent = 'Show';
    $('show-key').setAttribute('aria-pressed', 'false');
  }

  function drawSettings() {
    const options = state.options;
    fillUnlessTyping($('device-name'), options.device_name);
    fillUnlessTyping($('sync-key'), options.sync_key);
    $('download-folder').value = text(options.download_folder);
    for (const toggle of document.querySelectorAll('input.switch[data-option]')) {
      toggle.checked = options[toggle.dataset.option] === true;
    }
    $('version').textContent = text(state.version);
    $('file-menu-row').hidden = state.file_menu !== true;
    $('firewall-row').hidden = state.platform !== 'windows';
  }

  function drawUsage() {
    $('usage-switch').checked = state.analytics_consent === true;
  }

  function relayWords(status) {
    if (status === 'connected') return 'Connected.';
    if (status === 'connecting') return 'Connecting…';
    return text(status);
  }

  function drawRemote() {
    $('remote-card').hidden = state.remote_ui !== true;
    $('remote-key-text').textContent = state.long_key === true
      ? 'This sync key is long enough for Brisvane Remote.'
      : 'Remote needs a longer sync key than this one.';
    $('remote-status').textContent = relayWords(state.relay_status);
    $('long-key').hidden = state.long_key === true;
  }

  function drawBanner() {
    const from = state.held_from;
    const held = typeof from === 'string';
    $('banner').hidden = !held;
    $('banner-text').textContent = held ? `Clipboard from ${from} is waiting.` : '';
  }

  async function changeSwitch(toggle) {
    const name = toggle.dataset.option;
    const value = toggle.checked;
    const result = await run(toggle, 'change', { option: { name, value } });
    if (result.ok) {
      if (state) state.options[name] = value;
    } else {
      toggle.checked = !value;
    }
  }

  async function changeUsage(toggle) {
    const on = toggle.checked;
    const source = state && state.onboarded === true ? 'settings' : 'onboarding';
    const result = await run(toggle, 'set_analytics', { on, source });
    if (!state) return;
    if (result.ok) state.analytics_consent = on;
    drawUsage();
  }

  async function saveKey(control, key, field = null) {
    if (field) fieldError(field, '');
    const result = await run(control, 'set_key', { key }, 'Sync key saved', field);
    if (result.ok) {
      // The key in use is the one saved, whether or not the snapshot read
      // next answers: Settings shows it when the user comes back.
      if (state) state.options.sync_key = programTrim(key);
      await refresh().catch(() => undefined);
    }
    return result;
  }

  // A key as the program stores it: without the white space at its ends,
  // as the program counts white space (U+0085 is, U+FEFF is not, unlike
  // String.prototype.trim).
  const KEY_SPACE = '[\\t-\\r \\u0085\\u00a0\\u1680\\u2000-\\u200a\\u2028\\u2029\\u202f\\u205f\\u3000]';
  const KEY_ENDS = new RegExp(`^${KEY_SPACE}+|${KEY_SPACE}+$`, 'g');

  function programTrim(key) {
    return key.replace(KEY_ENDS, '');
  }

  async function makeLongKey(control) {
    let key;
    try {
      key = await call('new_long_key', {});
    } catch {
      return;
    }
    if (typeof key === 'string') await saveKey(control, key);
  }

  async function copyHeld(control) {
    const result = await run(control, 'copy_held', {});
    if (result.ok) {
      if (state) {
        state.held_from = null;
        drawBanner();
        // The banner and its button are gone: the keyboard goes into the view.
        rescueFocus();
      }
      return;
    }
    // The clip may still be held: draw the banner from what the program says.
    await refresh().catch(() => undefined);
  }

  // ---- program and window events -------------------------------------------

  // The panel shows the transfer that started first until it ends, then the
  // next: with two at once it never jumps between them, and it hides only
  // when none runs.
  function onProgress(payload) {
    if (!payload || typeof payload !== 'object') return;
    const label = text(payload.label);
    // Two transfers may carry the same label (two folders each holding
    // IMG_0001.JPG, one file sent twice at once).
    const key = typeof payload.id === 'number' ? payload.id : label;
    if (payload.finished === true) transfers.delete(key);
    else transfers.set(key, { label, done: Number(payload.done) || 0, total: Number(payload.total) || 0 });
    drawProgress();
  }

  function drawProgress() {
    const panel = $('progress');
    const first = transfers.values().next();
    if (first.done) {
      if (!panel.hidden) hidePanel();
      return;
    }
    const { label, done, total } = first.value;
    $('progress-label').textContent = label;
    $('progress-bar').value = total > 0 ? Math.min(Math.max(done / total, 0), 1) : 0;
    const others = transfers.size - 1;
    $('progress-more').textContent = others > 0 ? counted(others, 'more transfer') : '';
    $('progress-more').hidden = others === 0;
    if (!panel.hidden) return;
    const active = document.activeElement;
    const seen = inSight(active);
    panel.hidden = false;
    fitRoom();
    keepInSight(active, seen);
  }

  // The panel's place goes with it; where the user's scroll position needs
  // that place, it stays as room, so nothing they see moves.
  function hidePanel() {
    const main = $('main');
    const panel = $('progress');
    const keep = Math.min(main.scrollTop, Math.max(0, panel.offsetHeight - spareBelow()));
    setRoom(room + keep);
    panel.hidden = true;
    fitRoom();
  }

  function listenToProgram() {
    const whenReady = (handler) => (payload) => {
      if (state !== null) handler(payload);
    };
    bridge.listen('peers', whenReady((payload) => {
      state.peers = Array.isArray(payload) ? payload : [];
      drawDevices();
    }));
    bridge.listen('relay', whenReady((payload) => {
      state.relay_status = payload;
      drawRemote();
    }));
    bridge.listen('history', whenReady((entry) => {
      if (!entry || typeof entry !== 'object') return;
      state.history.unshift(entry);
      if (state.history.length > HISTORY_LIMIT) state.history.length = HISTORY_LIMIT;
      drawHistory();
    }));
    bridge.listen('progress', whenReady(onProgress));
    bridge.listen('held', whenReady((from) => {
      state.held_from = typeof from === 'string' ? from : null;
      drawBanner();
    }));
    bridge.listen('staged', whenReady(() => {
      refresh().then(() => show('send'), () => undefined);
    }));

    // A drop is the user's own action, not something a snapshot could hold,
    // so it is taken even before the first snapshot has answered.
    const zone = $('dropzone');
    bridge.listen('drag-enter', () => zone.classList.add('is-target'));
    bridge.listen('drag-leave', () => zone.classList.remove('is-target'));
    bridge.listen('drag-drop', (payload) => {
      zone.classList.remove('is-target');
      const paths = payload && Array.isArray(payload.paths)
        ? payload.paths.filter((path) => typeof path === 'string' && path !== '')
        : [];
      if (paths.length === 0) return;
      addStaged(paths);
      drawStaged();
      show('send');
    });
  }

  // ---- wiring --------------------------------------------------------------

  function attach() {
    // The program delivers drops itself; the page must never navigate to a
    // dropped file.
    document.addEventListener('dragover', (event) => event.preventDefault());
    document.addEventListener('drop', (event) => event.preventDefault());
    // Caught on the way down, before the control's own handler runs; an
    // ignored click on a busy control is not reported.
    window.addEventListener('click', ignoreWhileBusy, true);
    window.addEventListener('click', reportClick, true);

    for (const item of document.querySelectorAll('.nav-item')) {
      item.addEventListener('click', () => show(item.dataset.view));
    }

    const clipAll = $('clip-all');
    rule(clipAll, () => !anyOnline());
    clipAll.addEventListener('click', () =>
      run(clipAll, 'send_clip', { peer: null }, (count) => `Clipboard sent to ${counted(count, 'device')}`));

    $('new-key').addEventListener('click', () => {
      call('new_key', {}).then((key) => {
        if (typeof key !== 'string') return;
        // Written by the page, so no input event takes the old message away.
        $('connect-key').value = key;
        fieldError($('connect-key'), '');
      }, () => undefined);
    });
    $('connect-form').addEventListener('submit', (event) => {
      event.preventDefault();
      saveKey($('connect'), $('connect-key').value, $('connect-key'));
    });

    $('add-form').addEventListener('submit', async (event) => {
      event.preventDefault();
      const field = $('add-address');
      const address = field.value;
      fieldError(field, '');
      // The program asks the address for an answer, which takes a few
      // seconds when nothing is there.
      fieldStatus(field, `Checking ${address.trim()}…`);
      const result = await run($('add'), 'add_address', { address }, 'Device added', field);
      fieldStatus(field, '');
      if (result.ok) field.value = '';
    });
    // A message about a field goes once the user edits it.
    for (const id of ['connect-key', 'add-address', 'sync-key', 'device-name']) {
      $(id).addEventListener('input', () => fieldError($(id), ''));
    }

    $('choose-files').addEventListener('click', () => pickInto($('choose-files'), false));
    $('choose-folder').addEventListener('click', () => pickInto($('choose-folder'), true));
    $('clear-staged').addEventListener('click', () => {
      staged = [];
      quiet('clear_staged', {});
      drawStaged();
      rescueFocus();
    });

    // Opening something outside the window can fail when the desktop has no
    // program for it; the program's text says so.
    $('open-downloads').addEventListener('click', () => {
      call('open_downloads', {}).catch((error) => toast(errorText(error), true));
    });
    rule($('clear-history'), () => state === null || state.history.length === 0);
    $('clear-history').addEventListener('click', () => {
      call('clear_history', {}).then(() => {
        if (!state) return;
        state.history = [];
        drawHistory();
      }, () => undefined);
    });

    const nameField = $('device-name');
    nameField.addEventListener('change', async () => {
      const value = nameField.value;
      fieldError(nameField, '');
      const result = await run(null, 'change', { option: { name: 'device_name', value } }, 'Name saved', nameField);
      if (!state) return;
      if (result.ok) {
        state.options.device_name = value;
      } else if (nameField.value === value) {
        // A refused name never stays in the field as if it were in use.
        nameField.value = text(state.options.device_name);
      }
    });
    // The message about a refused name says why the saved name came back.
    // Once the user has come back to the field after it showed, and leaves
    // the field holding that name, it has been read and goes. (The leaving
    // that sent the refused name does not count: its answer may come before
    // or after that blur.)
    let nameRevisited = false;
    nameField.addEventListener('focus', () => {
      nameRevisited = nameField.getAttribute('aria-invalid') === 'true';
    });
    nameField.addEventListener('blur', () => {
      if (nameRevisited && state && nameField.value === text(state.options.device_name)) fieldError(nameField, '');
      nameRevisited = false;
    });

    const keyField = $('sync-key');
    const showKey = $('show-key');
    showKey.addEventListener('click', () => {
      const plain = keyField.type === 'password';
      keyField.type = plain ? 'text' : 'password';
      showKey.textContent = plain ? 'Hide' : 'Show';
      showKey.setAttribute('aria-pressed', String(plain));
    });
    // "Save key" submits the form, so Enter in the field saves as well.
    $('key-form').addEventListener('submit', (event) => {
      event.preventDefault();
      saveKey($('save-key'), keyField.value, keyField);
    });

    for (const toggle of document.querySelectorAll('input.switch[data-option]')) {
      toggle.addEventListener('change', () => changeSwitch(toggle));
    }
    const usage = $('usage-switch');
    usage.addEventListener('change', () => changeUsage(usage));

    $('change-folder').addEventListener('click', async () => {
      const result = await run($('change-folder'), 'choose_download_folder', {});
      // Back from the picker, chosen or not, the keyboard is on "Change".
      focusControl($('change-folder'));
      if (!result.ok || typeof result.value !== 'string') return;
      $('download-folder').value = result.value;
      if (state) state.options.download_folder = result.value;
    });
    $('fix-firewall').addEventListener('click', () =>
      run($('fix-firewall'), 'fix_firewall', {}, 'Firewall rule requested'));
    const openPrivacy = () => call('open_page', { page: 'privacy' }).catch((error) => toast(errorText(error), true));
    $('privacy').addEventListener('click', openPrivacy);

    const confirm = $('confirm-long-key');
    $('long-key').addEventListener('click', () => {
      if (!state) return;
      if (text(state.options.sync_key) === '') makeLongKey($('long-key'));
      else confirm.showModal();
    });
    $('confirm-cancel').addEventListener('click', () => confirm.close());
    $('confirm-replace').addEventListener('click', async () => {
      await makeLongKey($('confirm-replace'));
      confirm.close();
    });

    $('copy-held').addEventListener('click', () => copyHeld($('copy-held')));
    // A click on the box closes it (a press on the scroll bar of a cut text
    // is no click: it scrolls).
    $('toast').addEventListener('click', hideToast);
    // A message being read (a long path scrolled through, by keyboard or
    // with the mouse) is not taken away under the reader: its time stops
    // while the keyboard is in the toast or the mouse scrolls it, and starts
    // again, whole, when they leave.
    const holdToast = () => {
      if (!toastHeld()) return;
      clearTimeout(toastTimer);
      toastTimer = null;
    };
    const mouseReads = () => {
      mouseReadsToast = true;
      holdToast();
    };
    $('toast').addEventListener('focusin', holdToast);
    $('toast').addEventListener('wheel', mouseReads, { passive: true });
    $('toast').addEventListener('pointerdown', mouseReads);
    $('toast').addEventListener('focusout', (event) => {
      if (!$('toast').contains(event.relatedTarget)) releaseToast();
    });
    $('toast').addEventListener('pointerleave', () => {
      mouseReadsToast = false;
      releaseToast();
    });
    $('toast-text').addEventListener('scroll', markCut, { passive: true });

    $('consent-decline').addEventListener('click', () => chooseConsent(false));
    $('consent-accept').addEventListener('click', () => chooseConsent(true));
    for (const link of document.querySelectorAll('#onboarding [data-privacy]')) {
      link.addEventListener('click', openPrivacy);
    }
    for (const answer of document.querySelectorAll('#onboarding .answer')) {
      answer.addEventListener('click', () => pressAnswer(answer));
    }
    for (const group of document.querySelectorAll('#onboarding .answers[data-one]')) {
      group.addEventListener('keydown', (event) => radioKeys(group, event));
    }
    for (const section of document.querySelectorAll('#onboarding .step')) {
      const next = section.querySelector('[data-continue]');
      if (next) next.addEventListener('click', () => continueFrom(section));
    }

    window.addEventListener('focus', () => {
      refresh().catch(() => undefined);
    });
    const main = $('main');
    const noteSight = () => {
      focusSeen = inSight(document.activeElement);
    };
    main.addEventListener('focusin', (event) => {
      if (!redrawing && !pressing) keepInSight(event.target);
      noteSight();
    });
    window.addEventListener('pointerdown', () => {
      pressing = true;
    }, true);
    for (const type of ['pointerup', 'pointercancel']) {
      window.addEventListener(type, () => {
        pressing = false;
      }, true);
    }
    main.addEventListener('scroll', () => {
      if (room > 0) fitRoom();
      noteSight();
    }, { passive: true });
    window.addEventListener('resize', () => {
      if (!$('toast').hidden) markCut();
      fitRoom();
      keepInSight(document.activeElement, focusSeen);
      noteSight();
    });

    listenToProgram();
  }

  async function start() {
    attach();
    try {
      await refresh();
    } catch (error) {
      toast(errorText(error), true);
    }
    if (staged.length > 0) {
      drawStaged();
      show('send');
    } else if (step === null) {
      track('track_screen', { screen: 'devices' });
    }
  }

  start();
})();
