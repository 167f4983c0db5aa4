#!/usr/bin/python3
"""Start at sign-in switched from the page in the real program, where the
log-on entry cannot be written: the answer names the setting and shows the
home folder as ~. Run through scripts/in-netns only."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from commands_desktop_test import CallsTest  # noqa: E402


class AutostartFailureTest(CallsTest):
    port_base = 48420

    def test_a_switch_that_cannot_be_moved_says_which_and_why(self):
        home = self.base_env()["HOME"]
        config = os.path.join(home, ".config")
        os.makedirs(config, exist_ok=True)
        with open(os.path.join(config, "autostart"), "w") as f:
            f.write("not a folder")
        program = self.start_with_calls([
            {"cmd": "change", "args": {"option": {"name": "autostart", "value": True}}},
            # No entry can be there: it is off already.
            {"cmd": "change", "args": {"option": {"name": "autostart", "value": False}}},
            {"cmd": "snapshot"},
        ])
        on, off, snapshot = self.answers(program, 3)
        self.assertEqual(on.get("error"),
                         "Could not turn on start at sign-in: ~/.config/autostart is a file, not a folder.", on)
        self.assertNotIn(home, on["error"])
        self.assertEqual(off.get("value", "missing"), None, off)
        self.assertIs(snapshot["value"]["options"]["autostart"], False, snapshot)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[1:], verbosity=2)
