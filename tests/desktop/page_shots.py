#!/usr/bin/python3
"""Screenshots of the real program's window for people to look at, while a
file is sent and another received at once, and with a refusal that names a
path of about 4,000 bytes: at 720 x 520 and 940 x 660, light and dark.

    scripts/in-netns /usr/bin/python3 tests/desktop/page_shots.py OUT_DIR [BUILD_DIR]

BUILD_DIR defaults to build/ of this checkout. Writes into OUT_DIR, per
size and theme: refusal-<w>x<h>-<theme>.png (the Send view, its "Send to
Laptop" button pressed by keyboard and refused, while a receive runs) and
<view>-<w>x<h>-<theme>.png and <view>-end-<w>x<h>-<theme>.png for the four
views while both transfers run. SHOT_THEMES=dark or =light takes one theme
only. It prints what the page reported (where the focused control and the
toast stood once the toast had risen, every label the progress panel
showed, and the air around each control on a walk up Settings by
Shift+Tab); it does not judge the looks.

How: the program runs on host 1 of a test bed (with its own Xvfb and bus),
"Laptop" and "Studio PC" are engine hosts on hosts 2 and 3. Studio PC sends
a large file to the program over a slowed link; the program stages files
through a second start with them as arguments, and its page is driven with
real key presses (xdotool); the program's own link is slowed, so its send
to Laptop takes minutes. The staged file with the long path is replaced by
a link to another file before it is sent, so the program refuses it."""

import json
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SIZES = [(720, 520), (940, 660)]
BIG_FILE_MIB = 400
SLOW_RATE = "8mbit"  # 400 MiB at 8 Mbit/s: about seven minutes each way

# Runs in the program's page (test hooks only): reports each move of the
# focus, where the focused control and the toast stand once the toast has
# risen into place, and every change of the progress panel.
PAGE_SCRIPT = r"""(function () {
  const report = (m) => window.webkit.messageHandlers.brisvaneTest.postMessage(JSON.stringify(m));
  const name = (n) => n.getAttribute('aria-label') || n.id || n.textContent.trim();
  // Where the focused control stands in the main area once the engine has
  // scrolled it into view (two frames on).
  document.addEventListener('focusin', (e) => requestAnimationFrame(() => requestAnimationFrame(() => {
    const r = e.target.getBoundingClientRect();
    const m = document.getElementById('main').getBoundingClientRect();
    report({ hook: 'focus', name: name(e.target), top: r.top - m.top, bottom: m.bottom - r.bottom,
             inMain: document.getElementById('main').contains(e.target) });
  })));
  const box = document.getElementById('toast');
  new MutationObserver(async () => {
    if (box.hidden) {
      report({ hook: 'toast-hidden', scroll: document.getElementById('main').scrollTop });
      return;
    }
    await Promise.all(box.getAnimations().map((a) => a.finished));
    const a = document.activeElement.getBoundingClientRect();
    const t = box.getBoundingClientRect();
    const main = document.getElementById('main');
    report({ hook: 'toast', length: document.getElementById('toast-text').textContent.length, focused: name(document.activeElement),
             control: [a.top, a.bottom, a.left, a.right], toast: [t.top, t.bottom, t.left, t.right],
             window: [innerWidth, innerHeight], scroll: main.scrollTop });
  }).observe(box, { attributes: true, attributeFilter: ['hidden'] });
  const panel = document.getElementById('progress');
  let last = '';
  new MutationObserver(() => {
    const now = JSON.stringify([panel.hidden, document.getElementById('progress-label').textContent,
                                document.getElementById('progress-more').textContent]);
    if (now === last) return;
    last = now;
    report({ hook: 'panel', state: JSON.parse(now) });
  }).observe(panel, { attributes: true, childList: true, subtree: true, characterData: true });
})();"""

sys.dont_write_bytecode = True  # a tool: leave no caches in the checkout
sys.path.insert(0, HERE)
if __name__ == "__main__":
    import shot_args  # noqa: E402
    OUT = shot_args.take(__doc__)

import unittest  # noqa: E402

from bed_pair import TESTBED  # noqa: E402
from desktop_test import PROGRAM, WAIT  # noqa: E402
from screenshots import Shots, event_of, hook_of  # noqa: E402


class PageShots(Shots):
    theme = "light"

    @property
    def bed_prefix(self):
        return "pshot" + self.theme[0]

    def xdotool(self, *args):
        r = self.on_host1(["xdotool"] + [str(a) for a in args], capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stderr)

    def key(self, key):
        """A real key press in the window."""
        self.xdotool("windowfocus", "--sync", self.window()[0])
        self.xdotool("key", key)

    def lines_after(self, program, start):
        with program.out.cond:
            return program.out.lines[start:]

    def mark(self, program):
        with program.out.cond:
            return len(program.out.lines)

    def wait_after(self, program, start, match, what, timeout=WAIT):
        deadline = time.monotonic() + timeout
        while True:
            for line in self.lines_after(program, start):
                found = match(line)
                if found:
                    return found
            self.assertLess(time.monotonic(), deadline, "%s did not come\n%s" % (what, program.out.text()[-4000:]))
            with program.out.cond:
                program.out.cond.wait(0.5)

    def focused(self, program):
        """The control the page last reported the focus on."""
        reports = [m for m in map(hook_of("focus"), self.lines_after(program, 0)) if m]
        return reports[-1]["name"] if reports else None

    def tab_to(self, program, name):
        """Tab until the focus is on the control named `name`."""
        for _ in range(30):
            if self.focused(program) == name:
                return
            start = self.mark(program)
            self.key("Tab")
            self.wait_after(program, start, hook_of("focus"), "a focus move")
        self.fail("Tab did not reach %s" % name)

    def stage(self, program, paths):
        start = self.mark(program)
        second = subprocess.run(self.on_host([PROGRAM] + paths), env=self.env(), cwd=self.dir, capture_output=True,
                                timeout=WAIT)
        self.assertEqual(second.returncode, 0, second.stderr)
        # The reporter reads the snapshot on "staged", as the page does
        # before it shows Send.
        self.wait_after(program, start, hook_of("staged"), "the staged paths")
        time.sleep(1)

    def slow(self, host):
        tc = subprocess.run([TESTBED, "exec", self.bed, str(host), "tc", "qdisc", "add", "dev", "eth0", "root", "tbf",
                             "rate", SLOW_RATE, "burst", "32kbit", "latency", "400ms"], capture_output=True, text=True)
        self.assertEqual(tc.returncode, 0, tc.stderr)

    def big(self, name):
        path = os.path.join(self.dir, name)
        with open(path, "wb") as f:
            f.truncate(BIG_FILE_MIB << 20)
        return path

    def long_path(self):
        """A file whose path is about 4,000 bytes long, folder by folder."""
        folder = os.path.join(self.dir, "Clients")
        i = 1
        while len(folder.encode()) < 3900:
            folder = os.path.join(folder, "Project archive %03d – footage and notes" % i)
            i += 1
        os.makedirs(folder)
        path = os.path.join(folder, "Final cut.mov")
        with open(path, "wb") as f:
            f.write(b"x" * 1000)
        return path

    def test_shots(self):
        os.makedirs(OUT, exist_ok=True)
        program, laptop, studio, desk = self.start_paired({"BRISVANE_TEST_PAGE_SCRIPT": PAGE_SCRIPT})
        current = self.current_fill()
        begun = self.mark(program)

        # A file with a long path is staged, then its path is made to lead
        # somewhere else.
        long_file = self.long_path()
        self.stage(program, [long_file])
        elsewhere = os.path.join(self.dir, "elsewhere.txt")
        with open(elsewhere, "w") as f:
            f.write("not this one")
        os.remove(long_file)
        os.symlink(elsewhere, long_file)

        # Studio PC sends a large file over a slowed link: a receive runs.
        self.slow(3)
        self.slow(1)
        incoming = self.big("Studio footage 2025-03 raw.mov")
        studio.proc.stdin.write((json.dumps({"cmd": "send_files", "paths": [incoming], "id": desk}) + "\n").encode())
        studio.proc.stdin.flush()
        self.wait_after(program, begun, lambda l: (m := event_of("progress")(l)) and not m["payload"]["finished"]
                        and m["payload"]["done"] > 0 and os.path.basename(incoming) in m["payload"]["label"] and m,
                        "the receive's progress")

        written = []
        reports = []
        # The refusal, at each size: "Send to Laptop" pressed with Enter.
        for width, height in SIZES:
            self.resize(width, height)
            self.tab_to(program, "Laptop")
            start = self.mark(program)
            self.key("Return")
            shown = self.wait_after(program, start, hook_of("toast"), "the refusal's toast")
            path = os.path.join(OUT, "refusal-%dx%d-%s.png" % (width, height, self.theme))
            self.grab(path)
            written.append(path)
            hidden = self.wait_after(program, start, hook_of("toast-hidden"), "the toast's end", 20)
            reports.append({"size": "%dx%d" % (width, height), "toast": shown, "scroll after it closed": hidden["scroll"]})

        # The long path leaves the list; a large file goes to Laptop.
        self.tab_to(program, "clear-staged")
        self.key("Return")
        outgoing = self.big("Project footage 2024-06 final cut.mov")
        self.stage(program, [outgoing])
        self.tab_to(program, "Laptop")
        self.key("Return")
        self.wait_after(program, begun, lambda l: (m := event_of("progress")(l)) and not m["payload"]["finished"]
                        and m["payload"]["done"] > 0 and os.path.basename(outgoing) in m["payload"]["label"] and m,
                        "the send's progress")
        both = self.mark(program)

        written += self.shoot_views(OUT, SIZES, current)

        # By keyboard through Settings, down to its last control and back up:
        # how much air each focused control has at the main area's top and
        # bottom.
        walks = {}
        for width, height in SIZES:
            self.resize(width, height)
            self.show_view("settings", current)
            self.tab_to(program, "privacy")
            start = self.mark(program)
            for _ in range(30):
                mark = self.mark(program)
                self.key("shift+Tab")
                found = self.wait_after(program, mark, hook_of("focus"), "a focus move")
                if not found["inMain"]:
                    break
            walks["%dx%d" % (width, height)] = [
                (m["name"], round(m["top"]), round(m["bottom"]))
                for m in map(hook_of("focus"), self.lines_after(program, start)) if m and m["inMain"]]

        later = self.lines_after(program, both)
        self.assertFalse(any(m and m["payload"]["finished"] for m in map(event_of("progress"), later)),
                         "a transfer ended before the shots were taken")
        panels = [m["state"] for m in map(hook_of("panel"), self.lines_after(program, begun)) if m]
        print(json.dumps({"theme": self.theme, "refusals": reports, "panel states": panels,
                          "Shift+Tab through Settings (name, px above, px below)": walks,
                          "progress events while both ran": sum(1 for m in map(event_of("progress"), later) if m)},
                         indent=1))
        print("\n".join(written))


class DarkPageShots(PageShots):
    theme = "dark"


if __name__ == "__main__":
    shot_args.run_themes({"light": "PageShots.test_shots", "dark": "DarkPageShots.test_shots"})
