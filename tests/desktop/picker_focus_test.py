#!/usr/bin/python3
"""Where the keyboard is after a native picker closes, in the real program:
the picker is opened from the page with a real Return on a focused button,
answered with typed keys (a path and Return, or Escape), and then the page
tells where its focus is. A pick that staged files puts the focus on the
first "Send to" device; a cancel puts it back on the button that opened the
picker; "Change" of the download folder keeps it either way.

The program runs on host 1 of a test bed and an engine host ("Laptop") on
host 2, so that a device is online to send to. Run through scripts/in-netns
only."""

import json
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bed_pair import BedPairTest  # noqa: E402
from desktop_test import WAIT  # noqa: E402
from first_look_test import answered_usage_question  # noqa: E402
from picker_test import PickerTest  # noqa: E402

# The steps, in order: the view, the control the picker is opened from (and
# its name), how the picker is answered, and where the focus must be
# afterwards. A control's name is its accessible name, else its id, else its
# text.
STEPS = [
    {"view": "send", "control": "#choose-files", "name": "choose-files", "answer": "file", "focus": "Laptop"},
    {"view": "send", "control": "#choose-files", "name": "choose-files", "answer": "cancel", "focus": "choose-files"},
    {"view": "send", "control": "#choose-folder", "name": "choose-folder", "answer": "cancel", "focus": "choose-folder"},
    {"view": "devices", "control": 'button[aria-label="Send files to Laptop"]', "name": "Send files to Laptop",
     "answer": "cancel", "focus": "Send files to Laptop"},
    {"view": "settings", "control": "#change-folder", "name": "change-folder", "answer": "folder",
     "focus": "change-folder"},
    {"view": "settings", "control": "#change-folder", "name": "change-folder", "answer": "cancel",
     "focus": "change-folder"},
]

# Runs in the program's page. F9 gets the next step ready: its view shown
# and its control focused, once that control can be used. F8 reports where
# the focus is, once no control of the page is busy any more (the command
# the picker belongs to has ended). Neither key does anything in the page
# itself.
PAGE_SCRIPT = r"""
if (location.pathname === '/index.html') (() => {
  const steps = %s;
  const report = (m) => window.webkit.messageHandlers.brisvaneTest.postMessage(JSON.stringify(m));
  const name = (n) => !n || n === document.body ? 'body'
    : (n.getAttribute('aria-label') || n.id || n.textContent.trim());
  const frames = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  const until = (ready) => new Promise((resolve) => {
    if (ready()) return resolve();
    const watch = new MutationObserver(() => {
      if (!ready()) return;
      watch.disconnect();
      resolve();
    });
    watch.observe(document.documentElement, { subtree: true, childList: true, attributes: true });
  });
  let index = -1;
  window.addEventListener('keydown', async (event) => {
    if (event.key !== 'F8' && event.key !== 'F9') return;
    event.preventDefault();
    event.stopPropagation();
    if (event.key === 'F9') {
      index += 1;
      const step = steps[index];
      document.querySelector(`.nav-item[data-view="${step.view}"]`).click();
      const usable = () => {
        const n = document.querySelector(step.control);
        return n !== null && n.getClientRects().length > 0 && !n.disabled;
      };
      await until(usable);
      await frames();
      document.querySelector(step.control).focus();
      report({ hook: 'ready', index, active: name(document.activeElement) });
    } else {
      await until(() => document.querySelector('[aria-busy="true"]') === null);
      await frames();
      const active = document.activeElement;
      report({ hook: 'focus', index, active: name(active),
               ring: active !== document.body && active.matches(':focus-visible'),
               staged: document.querySelectorAll('#staged-list li').length });
    }
  }, true);
})();
"""


class PickerFocusTest(BedPairTest, PickerTest):
    """The pickers of PickerTest, on host 1 of a test bed."""
    bed_prefix = "pfocus"

    def run_x(self, argv, timeout=10):
        return super().run_x(self.on_host(argv), timeout)

    def start(self, args=(), cwd=None):
        # PickerTest.start_with_calls prepares GTK's dialog, then starts the
        # program through here: on the test bed, with the page script.
        return self.start_program({"AutoSendClipboard": False, "FirstRunDone": True, "Onboarded": True},
                                  {"BRISVANE_TEST_PAGE_SCRIPT": PAGE_SCRIPT % json.dumps(STEPS)})

    def main_window(self):
        for window, props in self.program_windows().items():
            if 'WM_NAME(STRING) = "Brisvane"' in props and "_NET_WM_WINDOW_TYPE_NORMAL" in props:
                return window
        self.fail("the main window does not show")

    def key_in_page(self, key):
        """A real key press in the main window's page."""
        focused = self.xdotool("windowfocus", "--sync", self.main_window())
        self.assertEqual(focused.returncode, 0, focused.stderr)
        self.assertEqual(self.xdotool("key", key).returncode, 0)

    def report(self, program, hook, index):
        def match(line):
            if not line.startswith("test-hook: "):
                return None
            m = json.loads(line[len("test-hook: "):])
            return m if m.get("hook") == hook and m.get("index") == index else None
        found = program.out.wait_for(match)
        self.assertIsNotNone(found, "no %s report for step %d\n%s\n%s" % (hook, index, program.out.text(),
                                                                          program.err.text()))
        return found

    def close_picker(self, program, window, keys):
        """Types `keys` into the picker, then Return until it has closed (a
        Return taken by the name completion only takes the match)."""
        if keys:
            self.assertEqual(self.xdotool("type", "--delay", "20", keys).returncode, 0)
        deadline = time.monotonic() + WAIT
        while window in self.program_windows():
            self.assertLess(time.monotonic(), deadline, "the picker did not close\n" + program.err.text())
            self.xdotool("key", "Return" if keys else "Escape")
            closing = time.monotonic() + 2
            while window in self.program_windows() and time.monotonic() < closing:
                time.sleep(0.1)

    def test_focus_after_a_pick_and_after_a_cancel(self):
        picked = os.path.join(self.dir, "to send", "holiday notes.txt")
        os.makedirs(os.path.dirname(picked))
        with open(picked, "w") as f:
            f.write("x")
        # No folder inside: the location field would complete the typed path.
        folder = os.path.join(self.dir, "incoming files")
        os.makedirs(folder)
        answered_usage_question(self)
        program = self.start_with_calls(None)
        engine = self.start_engine()
        self.wait_paired(program, engine)

        for index, step in enumerate(STEPS):
            self.key_in_page("F9")
            ready = self.report(program, "ready", index)
            self.assertEqual(ready["active"], step["name"], ready)
            # The picker opens from the page's own button, by keyboard.
            self.assertEqual(self.xdotool("key", "Return").returncode, 0)
            window = self.wait_for_dialog(program)
            typed = {"file": picked, "folder": folder + "/", "cancel": None}[step["answer"]]
            self.close_picker(program, window, typed)
            self.key_in_page("F8")
            focus = self.report(program, "focus", index)
            self.assertEqual((focus["active"], focus["ring"]), (step["focus"], True),
                             "step %d (%s from %s): %r" % (index, step["answer"], step["control"], focus))
            if index == 0:
                self.assertEqual(focus["staged"], 1, "the picked file is staged")
        self.assertEqual(self.read_settings()["DownloadFolder"], folder, "the picked folder is the download folder")


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[1:], verbosity=2)
