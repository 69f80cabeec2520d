"""Takes a screenshot of `orvex view` with headless Chromium (the README's picture).

    python examples/viewer_screenshot.py ../shared/fbx/maya_game_sausage_7500_binary_deform.fbx docs/images/viewer.png

Serves the file as `orvex view` does, on 127.0.0.1, opens the page in a
headless Chromium that reaches loopback only, and saves what it shows.
Needs chromium and libjs-three (Debian: apt-get install chromium libjs-three).
"""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
import tempfile
import threading

from orvex.viewer import find_three, headless_chromium, make_viewer

USAGE = "usage: python examples/viewer_screenshot.py SCENE.fbx OUT.png"


def main(argv: list[str]) -> int:
    if len(argv) != 2:
        print(USAGE, file=sys.stderr)
        return 2
    source, out = argv
    browser = shutil.which("chromium") or shutil.which("chromium-browser")
    if browser is None or find_three() is None:
        print("needs chromium and libjs-three (Debian: apt-get install chromium libjs-three)", file=sys.stderr)
        return 1
    viewer = make_viewer(source)
    thread = threading.Thread(target=viewer.serve_forever, daemon=True)
    thread.start()
    try:
        with tempfile.TemporaryDirectory() as profile:
            command = headless_chromium(browser, viewer.url, profile, f"--screenshot={os.path.abspath(out)}")
            subprocess.run(command, capture_output=True, timeout=120, check=True,
                           env=dict(os.environ, HOME=profile))
    finally:
        viewer.shutdown()
        viewer.server_close()
    print(f"wrote {out}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
