"""`orvex view FILE`: the scene in the browser, served from 127.0.0.1.

The scene is converted to GLB in memory and shown with three.js from the
system's install (Debian: libjs-three): orbit camera, the node tree,
animation playback with a stack chooser and the `orvex` summary beside it.
The server answers a fixed set of paths from memory (the page, the GLB and
the three.js files read at start); nothing else, no directory listing. It
stops on Ctrl-C.
"""

from __future__ import annotations

from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
import json
import os
import sys
import threading

__all__ = ["Viewer", "find_three", "headless_chromium", "make_viewer", "main"]

THREE_DIRS = ("/usr/share/javascript/three", "/usr/share/nodejs/three")
# The classic (global THREE) builds: they load with plain <script> tags.
THREE_FILES = {
    "/three/three.min.js": "three.min.js",
    "/three/GLTFLoader.js": "examples/js/loaders/GLTFLoader.js",
    "/three/OrbitControls.js": "examples/js/controls/OrbitControls.js",
}
INSTALL_HINT = "orvex view: three.js is not installed (Debian: apt-get install libjs-three)"


def find_three(folders=THREE_DIRS) -> dict[str, bytes] | None:
    """The three.js files the page needs, read into memory; None when an install lacks one."""
    for folder in folders:
        try:
            return {url: (Path(folder) / name).read_bytes() for url, name in THREE_FILES.items()}
        except OSError:
            continue
    return None


def page(title: str, data: dict) -> bytes:
    # Embedded JSON must not close the script element.
    payload = json.dumps(data).replace("<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026")
    escaped = title.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
    return PAGE.replace("{{title}}", escaped).replace("{{data}}", payload).encode()


class Viewer(ThreadingHTTPServer):
    """The HTTP server: fixed routes from memory, loopback only."""

    daemon_threads = True

    def __init__(self, routes: dict[str, tuple[str, bytes]], port: int = 0, verbose: bool = False) -> None:
        self.routes = routes
        self.requests = 0
        self.verbose = verbose
        super().__init__(("127.0.0.1", port), Handler)

    @property
    def url(self) -> str:
        return f"http://127.0.0.1:{self.server_address[1]}/"


class Handler(BaseHTTPRequestHandler):
    server: Viewer
    server_version = "orvex"
    sys_version = ""

    def do_GET(self) -> None:
        self.answer(send_body=True)

    def do_HEAD(self) -> None:
        self.answer(send_body=False)

    def answer(self, send_body: bool) -> None:
        self.server.requests += 1
        port = self.server.server_address[1]
        host = self.headers.get("Host", "")
        if host not in (f"127.0.0.1:{port}", f"localhost:{port}"):  # refuses DNS rebinding
            self.send_error(403)
            return
        route = self.server.routes.get(self.path.split("?", 1)[0])
        if route is None:
            self.send_error(404)
            return
        kind, body = route
        self.send_response(200)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        self.send_header("X-Content-Type-Options", "nosniff")
        self.end_headers()
        if send_body:
            self.wfile.write(body)

    def log_request(self, code: int | str = "-", size: int | str = "-") -> None:
        if self.server.verbose:  # one line per request: method, path, status
            print(f"orvex view: {self.command} {self.path} {code}", file=sys.stderr, flush=True)

    def log_message(self, format: str, *args) -> None:  # the command prints its own lines
        pass


def make_viewer(path, port: int = 0, three: dict[str, bytes] | None = None, verbose: bool = False) -> Viewer:
    """Loads `path`, converts it and returns the (not yet serving) server."""
    from orvex.__main__ import format_summary, summarize
    from orvex.gltf import build, load_for_gltf, write_glb
    import io

    three = three if three is not None else find_three()
    if three is None:
        raise FileNotFoundError(INSTALL_HINT.removeprefix("orvex view: "))
    with load_for_gltf(path) as scene:
        summary = summarize(scene, os.fsdecode(path))
        doc = build(scene, embed_images=True)
        glb = io.BytesIO()
        write_glb(doc, glb)
    data = {"summary": format_summary(summary), "nodes": summary["nodes"], "notes": doc.notes}
    routes = {"/": ("text/html; charset=utf-8", page(os.path.basename(os.fsdecode(path)), data)),
              "/scene.glb": ("model/gltf-binary", glb.getvalue())}
    routes.update((url, ("text/javascript; charset=utf-8", body)) for url, body in three.items())
    return Viewer(routes, port, verbose)


def headless_chromium(browser: str, url: str, profile: str, *args: str, budget_ms: int = 15000) -> list[str]:
    """The command line of a headless Chromium that opens `url` and talks to loopback only
    (every host name but 127.0.0.1 fails to resolve, background services off), software
    WebGL, a fresh profile folder; `args` add e.g. --dump-dom or --screenshot=PATH, which
    happen once the page has had `budget_ms` of (virtual) time."""
    return [browser, "--headless", "--no-sandbox", "--disable-gpu", "--use-angle=swiftshader",
            "--enable-unsafe-swiftshader", "--no-first-run", "--disable-extensions",
            "--disable-background-networking", "--disable-component-update", "--disable-sync",
            "--disable-default-apps", "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
            f"--user-data-dir={profile}", "--window-size=1000,600", "--hide-scrollbars",
            f"--virtual-time-budget={int(budget_ms)}", *args, url]


def main(argv: list[str] | None = None) -> int:
    import orvex
    from orvex._cli import CommandParser

    parser = CommandParser(prog="orvex view", description="Show an FBX scene in the browser "
                                     "(a local server on 127.0.0.1; Ctrl-C stops it).")
    parser.add_argument("file", metavar="FILE", help="the FBX file to show")
    parser.add_argument("--port", type=int, default=0, help="port to listen on (default: a free one)")
    parser.add_argument("--open", action="store_true", help="open the page in the default browser")
    parser.add_argument("--verbose", action="store_true", help="print a line for every request")
    args = parser.parse_args(argv)
    three = find_three()
    if three is None:
        print(INSTALL_HINT, file=sys.stderr)
        return 1
    try:
        viewer = make_viewer(args.file, args.port, three, args.verbose)
    except (OSError, orvex.FBXError, ValueError, MemoryError) as exc:
        text = " ".join(str(exc).split())
        print(f"orvex view: {text or type(exc).__name__}", file=sys.stderr)
        return 1
    print(f"orvex view: {args.file} at {viewer.url} (Ctrl-C stops)", flush=True)
    if args.open:
        import webbrowser

        threading.Thread(target=webbrowser.open, args=(viewer.url,), daemon=True).start()
    try:
        viewer.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        viewer.server_close()
    return 0


PAGE = """<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><title>{{title}} - orvex view</title>
<style>
 html, body { margin: 0; height: 100%; font: 13px system-ui, sans-serif; background: #20242a; color: #dde; }
 #main { display: flex; height: 100%; }
 #view { flex: 1; position: relative; min-width: 0; }
 #canvas { width: 100%; height: 100%; display: block; }
 #side { width: 360px; overflow: auto; padding: 8px 12px; background: #2a2f37; box-sizing: border-box; }
 h2 { font-size: 13px; margin: 12px 0 4px; color: #9ab; text-transform: uppercase; letter-spacing: .05em; }
 pre { white-space: pre-wrap; overflow-wrap: anywhere; margin: 0; font-size: 11px; }
 #tree div { white-space: nowrap; cursor: pointer; }
 #tree div:hover { color: #fff; }
 #tree .kind { color: #789; }
 #tree .picked { color: #fc6; }
 #status { position: absolute; left: 8px; bottom: 6px; color: #9ab; }
 select, button { font: inherit; }
</style></head>
<body><div id="main">
 <div id="view"><canvas id="canvas"></canvas><div id="status">loading</div></div>
 <div id="side">
  <h2>Animation</h2>
  <div><select id="stack"></select> <button id="play">pause</button> <span id="time"></span></div>
  <h2>Nodes</h2><div id="tree"></div>
  <h2>Summary</h2><pre id="summary"></pre>
 </div>
</div>
<script type="application/json" id="data">{{data}}</script>
<script src="three/three.min.js"></script>
<script src="three/GLTFLoader.js"></script>
<script src="three/OrbitControls.js"></script>
<script>
"use strict";
const BACKGROUND = 0x3a3f47;
const $ = (id) => document.getElementById(id);
function setStatus(text) { $("status").textContent = text; document.title = "orvex: " + text; }
window.addEventListener("error", (e) => setStatus("error: " + e.message));

const data = JSON.parse($("data").textContent);
$("summary").textContent = data.summary + (data.notes.length ? "\\n\\nglTF notes:\\n  " + data.notes.join("\\n  ") : "");

const canvas = $("canvas");
const renderer = new THREE.WebGLRenderer({canvas, antialias: true, preserveDrawingBuffer: true});
renderer.setPixelRatio(window.devicePixelRatio);
renderer.outputEncoding = THREE.sRGBEncoding;
renderer.gammaFactor = 2.2;
const scene = new THREE.Scene();
scene.background = new THREE.Color(BACKGROUND);
scene.add(new THREE.HemisphereLight(0xffffff, 0x404040, 0.55));
const sun = new THREE.DirectionalLight(0xffffff, 0.6);
sun.position.set(1, 2, 3);
scene.add(sun);
const camera = new THREE.PerspectiveCamera(45, 1, 0.01, 1000);
const controls = new THREE.OrbitControls(camera, canvas);
const clock = new THREE.Clock();
let mixer = null, action = null, playing = true, model = null, frames = 0;

function resize() {
  const w = canvas.clientWidth, h = canvas.clientHeight;
  if (canvas.width !== Math.floor(w * window.devicePixelRatio) || canvas.height !== Math.floor(h * window.devicePixelRatio)) {
    renderer.setSize(w, h, false);
    camera.aspect = w / Math.max(h, 1);
    camera.updateProjectionMatrix();
  }
}

function frame(object) {
  const box = new THREE.Box3().setFromObject(object);
  if (box.isEmpty()) return;
  const size = box.getSize(new THREE.Vector3()).length() || 1;
  const center = box.getCenter(new THREE.Vector3());
  camera.near = size / 1000; camera.far = size * 100;
  camera.position.copy(center).add(new THREE.Vector3(0.6, 0.45, 1.0).normalize().multiplyScalar(size * 1.4));
  camera.updateProjectionMatrix();
  controls.target.copy(center);
  controls.update();
}

function buildTree() {
  const depth = [];
  const tree = $("tree");
  data.nodes.forEach((row) => {
    const level = row.parent === null ? 0 : depth[row.parent] + 1;
    depth.push(level);
    const line = document.createElement("div");
    line.style.paddingLeft = (level * 12) + "px";
    line.textContent = row.name || (row.parent === null ? "(root)" : "(unnamed)");
    if (row.attribute) {
      const kind = document.createElement("span");
      kind.className = "kind";
      kind.textContent = " [" + row.attribute + "]";
      line.appendChild(kind);
    }
    line.addEventListener("click", () => {
      document.querySelectorAll("#tree .picked").forEach((n) => n.classList.remove("picked"));
      line.classList.add("picked");
      const object = model && row.name ? model.getObjectByName(THREE.PropertyBinding.sanitizeNodeName(row.name)) : null;
      if (object) frame(object);
    });
    tree.appendChild(line);
  });
}

function chooseStack(clips) {
  const select = $("stack");
  if (!clips.length) { select.add(new Option("(no animation)", "")); select.disabled = true; return; }
  clips.forEach((clip, i) => select.add(new Option(clip.name || "stack " + i, String(i))));
  const start = (i) => {
    if (action) action.stop();
    action = mixer.clipAction(clips[i]);
    action.play();
  };
  select.addEventListener("change", () => start(Number(select.value)));
  start(0);
}

$("play").addEventListener("click", () => {
  playing = !playing;
  $("play").textContent = playing ? "pause" : "play";
});

function modelPixels() {
  const gl = renderer.getContext();
  const w = gl.drawingBufferWidth, h = gl.drawingBufferHeight;
  const pixels = new Uint8Array(w * h * 4);
  gl.readPixels(0, 0, w, h, gl.RGBA, gl.UNSIGNED_BYTE, pixels);
  // The corner pixel is background: count the pixels that differ from it.
  const first = [pixels[0], pixels[1], pixels[2]];
  let count = 0;
  for (let i = 0; i < pixels.length; i += 4) {
    if (Math.abs(pixels[i] - first[0]) + Math.abs(pixels[i + 1] - first[1]) + Math.abs(pixels[i + 2] - first[2]) > 6) count++;
  }
  return count;
}

function animate() {
  requestAnimationFrame(animate);
  resize();
  const dt = clock.getDelta();
  if (mixer && playing) mixer.update(dt);
  if (action) $("time").textContent = action.time.toFixed(2) + " s";
  renderer.render(scene, camera);
  frames++;
  if (model && frames === 5) setStatus("ready, " + modelPixels() + " model pixels");
}

buildTree();
new THREE.GLTFLoader().load("scene.glb", (gltf) => {
  model = gltf.scene;
  scene.add(model);
  scene.updateMatrixWorld(true);
  mixer = new THREE.AnimationMixer(model);
  chooseStack(gltf.animations);
  frame(model);
  frames = 0;
}, undefined, (error) => setStatus("error: " + (error && error.message || error)));
animate();
</script></body></html>
"""
