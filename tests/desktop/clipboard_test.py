#!/usr/bin/python3
"""The clipboard end to end: the desktop program on test bed host 1 (with its
own Xvfb, session bus and xclip there), and a headless engine host on host 2
with the same sync key. What is copied on host 1 must reach the engine; what
the engine sends must land on host 1's clipboard.

Run through scripts/in-netns only (the test bed and the engines need it)."""

import base64
import json
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bed_pair import BedPairTest  # noqa: E402
from png_data import make_png, png_rgba  # noqa: E402
from desktop_test import WAIT, hook  # noqa: E402

TEST_OWNER = os.environ.get("CLIPBOARD_TEST_OWNER", "")


class ClipboardTest(BedPairTest):
    """The program on host 1 of a test bed of its own, so that its X display,
    bus and xclip share that host's network namespace; an engine host on 2."""

    bed_prefix = "clip"

    def wait_clip(self, engine, match):
        return engine.event(lambda e: e.get("event") == "ClipReceived" and match(e))

    def wait_history(self, program, text):
        def match(line):
            if not line.startswith("test-hook: "):
                return None
            m = json.loads(line[len("test-hook: "):])
            if m.get("hook") == "event" and m.get("name") == "history" and m["payload"]["text"] == text:
                return m
            return None
        found = program.out.wait_for(match)
        self.assertIsNotNone(found, "no history entry %r\n%s" % (text, program.out.text()))
        return found


def text_of(clip):
    return base64.b64decode(clip["data_base64"]).decode("utf-8")


class SendTest(ClipboardTest):
    def test_copied_text_is_sent_once(self):
        program = self.start_program({})
        engine = self.start_engine()
        self.wait_paired(program, engine)

        first = self.copy(b"first copy")
        clip = self.wait_clip(engine, lambda e: True)
        self.assertEqual((clip["from"], clip["mime"], text_of(clip)), ("Desk", "text/plain", "first copy"))
        # The same text copied again is not sent again; a different one is.
        again = self.copy(b"first copy")
        # xclip ends when another program takes the clipboard: once the first
        # one has ended, the second owns it, and the copies cannot swap places.
        first.wait(WAIT)
        self.copy(b"second copy")
        again.wait(WAIT)
        self.wait_clip(engine, lambda e: text_of(e) == "second copy")
        self.assertEqual([text_of(c) for c in engine.clips()], ["first copy", "second copy"])

    def test_copied_png_arrives_with_the_same_pixels(self):
        program = self.start_program({})
        engine = self.start_engine()
        self.wait_paired(program, engine)

        png = make_png(13, 7, lambda x, y: (x * 19 % 256, y * 37 % 256, (x * y) % 256, 255 - x * 3))
        path = os.path.join(self.dir, "copied.png")
        with open(path, "wb") as f:
            f.write(png)
        self.copy(png, "image/png")
        clip = self.wait_clip(engine, lambda e: True)
        self.assertEqual(clip["mime"], "image/png")
        self.assertEqual(png_rgba(base64.b64decode(clip["data_base64"])), png_rgba(png))

    def test_text_with_a_password_manager_marker_is_not_sent(self):
        program = self.start_program({})
        engine = self.start_engine()
        self.wait_paired(program, engine)
        self.assertTrue(TEST_OWNER and os.access(TEST_OWNER, os.X_OK), "CLIPBOARD_TEST_OWNER is not set")

        owner = subprocess.Popen(self.on_host([TEST_OWNER, "secret-password", "x-kde-passwordManagerHint"]),
                                 env=dict(self.base_env(), DISPLAY=self.display), stdout=subprocess.PIPE)
        self.helpers.append(owner)
        self.assertEqual(owner.stdout.readline().strip(), b"ready")
        # A plain copy made after it is sent: by then the marked one was handled.
        self.copy(b"plain after")
        self.wait_clip(engine, lambda e: text_of(e) == "plain after")
        self.assertEqual([text_of(c) for c in engine.clips()], ["plain after"])


class ReceiveTest(ClipboardTest):
    def test_received_text_is_on_the_clipboard(self):
        program = self.start_program({})
        engine = self.start_engine()
        desk = self.wait_paired(program, engine)

        answer = engine.ask({"cmd": "send_clip", "mime": "text/plain",
                             "data_base64": base64.b64encode("from the laptop\n".encode()).decode(), "ids": [desk]})
        self.assertEqual((answer["ok"], answer.get("count")), (True, 1), answer)
        self.wait_history(program, "Clipboard from Laptop")
        self.assertEqual(self.paste(), b"from the laptop\n")
        # The program's own write is not sent back. Copies made right after it
        # are ignored too; new ones until one is sent show that the watcher
        # ran past the write, and then only copies were sent.
        for i in range(60):
            self.copy(b"next copy %d" % i)
            if engine.out.wait_for(lambda l: '"ClipReceived"' in l and l or None, 1):
                break
        clips = [text_of(c) for c in engine.clips()]
        self.assertTrue(clips, "no later copy was sent")
        self.assertTrue(all(t.startswith("next copy ") for t in clips), clips)

    def test_held_clip_is_copied_by_copy_held(self):
        program = self.start_program({"AutoReceiveClipboard": False}, {"BRISVANE_TEST_COPY_HELD": "1"})
        engine = self.start_engine()
        desk = self.wait_paired(program, engine)
        self.copy(b"before")
        self.wait_clip(engine, lambda e: text_of(e) == "before")

        answer = engine.ask({"cmd": "send_clip", "mime": "text/plain",
                             "data_base64": base64.b64encode(b"waiting clip").decode(), "ids": [desk]})
        self.assertEqual((answer["ok"], answer.get("count")), (True, 1), answer)
        self.wait_history(program, "Clipboard from Laptop is waiting")
        copied = program.out.wait_for(hook("copy_held"))
        self.assertIsNotNone(copied, program.out.text())
        self.assertEqual(copied, {"hook": "copy_held", "from": "Laptop", "answer": None})
        self.assertEqual(self.paste(), b"waiting clip")


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[1:])
