"""`orvex view`: the server answers its fixed routes on 127.0.0.1 only; a real browser shows the model."""

from __future__ import annotations

import http.client
import os
import queue
import shutil
import signal
import subprocess
import sys
import tempfile
import threading

import pytest

from conftest import SHARED_FBX
from orvex.sample import write_sample
from orvex.viewer import THREE_FILES, find_three, headless_chromium, make_viewer

FAKE_THREE = {url: b"// " + url.encode() for url in THREE_FILES}


@pytest.fixture
def serving():
    """Starts viewers on a thread each; shuts them down after the test."""
    started = []

    def start(path, three=None):
        viewer = make_viewer(path, three=FAKE_THREE if three is None else three)
        thread = threading.Thread(target=viewer.serve_forever, daemon=True)
        thread.start()
        started.append((viewer, thread))
        return viewer

    yield start
    for viewer, thread in started:
        viewer.shutdown()
        viewer.server_close()
        thread.join(10)


def get(viewer, path, host=None, method="GET"):
    port = viewer.server_address[1]
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    connection.request(method, path, headers={"Host": host or f"127.0.0.1:{port}"})
    response = connection.getresponse()
    body = response.read()
    connection.close()
    return response.status, response.getheader("Content-Type"), body


def test_fixed_routes_only(tmp_path, serving):
    path = tmp_path / "sample.fbx"
    write_sample(path)
    viewer = serving(path)
    assert viewer.server_address[0] == "127.0.0.1" and viewer.url.startswith("http://127.0.0.1:")
    status, kind, page = get(viewer, "/")
    assert status == 200 and kind.startswith("text/html") and b"scene.glb" in page and b"spinner" in page
    status, kind, glb = get(viewer, "/scene.glb")
    assert status == 200 and kind == "model/gltf-binary" and glb[:4] == b"glTF"
    for url, body in FAKE_THREE.items():
        assert get(viewer, url)[::2] == (200, body)
    for bad in ["/../sample.fbx", "/three/", "/three/../../etc/passwd", "/%2e%2e/etc/passwd", "/sample.fbx",
                "/three/three.module.js", "//etc/passwd", "/index.html"]:
        assert get(viewer, bad)[0] == 404, bad
    assert get(viewer, "/", host="evil.example:80")[0] == 403  # DNS rebinding
    assert get(viewer, "/scene.glb", method="HEAD")[::2] == (200, b"")
    assert get(viewer, "/", method="POST")[0] == 501


def test_view_command_errors(tmp_path):
    missing = subprocess.run([sys.executable, "-m", "orvex", "view", str(tmp_path / "missing.fbx")],
                             capture_output=True, text=True, cwd="/", timeout=60)
    assert missing.returncode == 1 and missing.stderr.startswith("orvex view: ")
    assert len(missing.stderr.strip().splitlines()) == 1
    assert find_three(("/nonexistent",)) is None


def chromium() -> str:
    browser = shutil.which("chromium") or shutil.which("chromium-browser")
    if browser is None:
        pytest.skip("chromium is not installed (Debian: apt-get install chromium)")
    if find_three() is None:
        pytest.skip("three.js is not installed (Debian: apt-get install libjs-three)")
    return browser


# Every wait is bounded, and generous: the machine may be busy with builds.
SERVER_START = 180     # seconds for `orvex view` to convert the scene and print its address
BROWSER_RUN = 180      # seconds for one Chromium run
PAGE_BUDGETS = (15_000, 45_000, 90_000)  # ms of page time per try, while the page has not finished


def first_line(process: subprocess.Popen, timeout: float) -> str:
    """The process's first line of output, waited for at most `timeout` seconds."""
    lines: queue.Queue[str] = queue.Queue()
    threading.Thread(target=lambda: lines.put(process.stdout.readline()), daemon=True).start()
    try:
        return lines.get(timeout=timeout)
    except queue.Empty:
        pytest.fail(f"orvex view printed no address within {timeout} s")


def browse(browser: str, url: str, folder, *args: str, budget_ms: int) -> subprocess.CompletedProcess | None:
    """One headless Chromium run in a fresh profile; None when it did not finish in BROWSER_RUN
    seconds (it and its helper processes are killed then)."""
    profile = tempfile.mkdtemp(prefix="profile", dir=folder)
    command = headless_chromium(browser, url, profile, *args, budget_ms=budget_ms)
    # The browser is not under test: no sanitizer runtime preloaded into it.
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"} | {"HOME": str(folder)}
    process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env,
                               start_new_session=True)
    try:
        out, err = process.communicate(timeout=BROWSER_RUN)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        process.communicate()
        return None
    return subprocess.CompletedProcess(command, process.returncode, out, err)


def page_title(browser: str, url: str, folder) -> str:
    """The page's title once it has finished ("orvex: ready ..." or "orvex: error ..."), giving
    it more time on each try; skips when Chromium cannot run or never finishes here."""
    title = ""
    for budget in PAGE_BUDGETS:
        dom = browse(browser, url, folder, "--dump-dom", budget_ms=budget)
        if dom is None:
            continue
        if dom.returncode != 0 or "<html" not in dom.stdout:
            pytest.skip(f"chromium cannot run here: {dom.stderr.strip()[-300:]}")
        title = dom.stdout.split("<title>", 1)[1].split("</title>", 1)[0]
        if title.startswith("orvex: "):
            return title
    if not title:
        pytest.skip(f"chromium did not finish a page within {BROWSER_RUN} s, {len(PAGE_BUDGETS)} times")
    return title  # still loading after the longest budget: the assertion shows it


@pytest.mark.parametrize("name", ["maya_textured_cube_7500_binary.fbx", "maya_game_sausage_7500_binary_deform.fbx"])
def test_browser_shows_the_model(shared_fbx, tmp_path, name):
    """`orvex view` in its own process, a headless Chromium on its page, Ctrl-C to stop it."""
    browser = chromium()
    # A suite started in the background (`cmd &` in a script) runs with Ctrl-C
    # ignored, which the server would inherit: it gets the usual handling.
    ignored = signal.getsignal(signal.SIGINT) == signal.SIG_IGN
    if ignored:
        signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        server = subprocess.Popen([sys.executable, "-m", "orvex", "view", "--verbose", str(shared_fbx / name)],
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, cwd="/")
    finally:
        if ignored:
            signal.signal(signal.SIGINT, signal.SIG_IGN)
    try:
        line = first_line(server, SERVER_START)
        assert " at http://127.0.0.1:" in line, line
        url = line.split(" at ", 1)[1].split()[0]
        title = page_title(browser, url, tmp_path)
        assert title.startswith("orvex: ready"), title  # no script error, the scene loaded
        assert int(title.split()[2]) > 1000  # pixels that differ from the background
        shot = tmp_path / "viewer.png"
        for budget in PAGE_BUDGETS:
            if browse(browser, url, tmp_path, f"--screenshot={shot}", budget_ms=budget) is not None:
                break
        assert shot.is_file() and shot.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    finally:
        server.send_signal(signal.SIGINT)  # Ctrl-C
        try:
            _, log = server.communicate(timeout=60)
        except subprocess.TimeoutExpired:
            server.kill()
            server.communicate()
            raise
    assert server.returncode == 0, log
    requests = [line for line in log.splitlines() if line.startswith("orvex view: GET ")]
    assert 0 < len(requests) <= 60 and all(line.endswith(" 200") or "favicon" in line for line in requests)
