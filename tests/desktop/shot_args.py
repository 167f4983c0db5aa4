"""The screenshot tools' command line: OUT_DIR [BUILD_DIR]. Read before
desktop_test is imported, which takes the program's path from the
environment as it loads."""

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def take(usage):
    """Returns the output folder. Points the program and the engine host at
    BUILD_DIR (default build/ of this checkout) unless the environment names
    them already, and leaves unittest a command line of its own."""
    if len(sys.argv) < 2:
        sys.exit(usage)
    out = os.path.abspath(sys.argv[1])
    build = os.path.abspath(sys.argv[2] if len(sys.argv) > 2 else os.path.join(HERE, "..", "..", "build"))
    os.environ.setdefault("BRISVANE_PROGRAM", os.path.join(build, "desktop", "brisvane"))
    os.environ.setdefault("BRISVANE_ENGINE_HOST", os.path.join(build, "tests", "support", "engine_host",
                                                               "brisvane-engine-host"))
    sys.argv = sys.argv[:1]
    return out


def run_themes(cases):
    """Runs the test case of each theme that SHOT_THEMES names ("light",
    "dark" or both, the default), in that order."""
    import unittest
    themes = os.environ.get("SHOT_THEMES", "light dark").split()
    unittest.main(argv=sys.argv[:1] + [cases[t] for t in themes], verbosity=2)
