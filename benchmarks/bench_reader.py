"""FBX reader throughput and memory, with side-by-side baselines.

    PYTHONPATH=build/<dir>/stage python benchmarks/bench_reader.py [--small] [--rounds N]

Files: every file of ../shared/fbx (when present) and three generated ones: a
binary file with deflated arrays (200 MB), one with raw arrays (200 MB) and an
ASCII file (50 MB); --small makes them 10x smaller.

Each timing is the median of interleaved rounds (reader and baseline
alternate, order flipped every round):
  - every file: parse_file against reading the file and copying its bytes
    once into memory already in place ("read+copy", memcpy-level); raw
    arrays should reach at least half that speed.
  - deflated arrays: parse_bytes against inflating the same zlib streams with
    the deflate library alone (the one the reader was built with); the reader
    should cost at most 1.3x that. Python's zlib is timed too, for comparison.
  - memory (generated files, each in a fresh interpreter): peak resident
    memory above the interpreter's against file size + decoded array bytes;
    at most 1.25x.
"""

import argparse
import ctypes
import ctypes.util
import gc
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
import zlib
from pathlib import Path

import numpy as np

import orvex.fbx as fbx
from orvex.fbx.writer import Node, Typed, write_ascii, write_binary
from timing import benchmark_parser

MB = 1e6
REPO = Path(__file__).resolve().parent.parent
CORPUS = REPO.parent / "shared" / "fbx"
REFUSED = {"synthetic_truncated_quot_fail_7500_ascii.fbx"}


# --- timing ------------------------------------------------------------------


CLOCK = time.perf_counter


def timed(fn, min_seconds):
    """Seconds per call of fn, repeating it until min_seconds have passed."""
    calls, start = 0, CLOCK()
    while True:
        fn()
        calls += 1
        elapsed = CLOCK() - start
        if elapsed >= min_seconds:
            return elapsed / calls


def side_by_side(a, b, rounds, min_seconds):
    """Median seconds of a and b, measured in alternating rounds."""
    ta, tb = [], []
    for r in range(rounds):
        if r % 2:
            tb.append(timed(b, min_seconds))
            ta.append(timed(a, min_seconds))
        else:
            ta.append(timed(a, min_seconds))
            tb.append(timed(b, min_seconds))
    return statistics.median(ta), statistics.median(tb)


def read_and_copy(path):
    """Reads the file and copies its bytes once into a buffer already in memory."""
    target = np.ones(os.path.getsize(path), np.uint8)

    def run():
        with open(path, "rb") as f:
            data = f.read()
        np.copyto(target, np.frombuffer(data, np.uint8))

    return run


# --- inflating without the reader ----------------------------------------------


class LibDeflate:
    """libdeflate's zlib decoder through ctypes, into output buffers made like the reader's."""

    def __init__(self):
        name = ctypes.util.find_library("deflate")
        if not name:
            raise OSError("libdeflate not found")
        lib = ctypes.CDLL(name)
        lib.libdeflate_alloc_decompressor.restype = ctypes.c_void_p
        lib.libdeflate_zlib_decompress.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t,
                                                   ctypes.c_void_p, ctypes.c_size_t, ctypes.c_void_p]
        self.lib = lib
        self.decompressor = lib.libdeflate_alloc_decompressor()

    def inflate_all(self, streams):
        def run():
            kept = []  # every output stays alive to the end, as in a document
            for stream, size in streams:
                out = np.empty(size, np.uint8)
                rc = self.lib.libdeflate_zlib_decompress(self.decompressor, stream, len(stream),
                                                         out.ctypes.data, size, None)
                assert rc == 0
                kept.append(out)

        return run


def zlib_inflate_all(streams):
    def run():
        kept = []
        for stream, size in streams:
            kept.append(zlib.decompress(stream, bufsize=size))

    return run


# --- generated files -------------------------------------------------------------


def mesh_arrays(rng, vertices):
    """Arrays shaped like a mesh's: float32-precision doubles and index lists."""
    corners = vertices * 4
    positions = rng.standard_normal(vertices * 3).astype(np.float32).astype(np.float64)
    normals = rng.standard_normal(corners * 3).astype(np.float32).astype(np.float64)
    uv = rng.random(vertices * 2).astype(np.float32).astype(np.float64)
    polygons = (np.arange(corners, dtype=np.int32) * 7919) % vertices
    polygons[3::4] = ~polygons[3::4]
    return {"Vertices": positions, "PolygonVertexIndex": polygons, "Normals": normals, "UV": uv,
            "UVIndex": polygons.copy()}


def mesh_document(geometries, vertices, rng, round_digits=None):
    objects = []
    for g in range(geometries):
        arrays = mesh_arrays(rng, vertices)
        if round_digits is not None:
            arrays = {k: np.round(v, round_digits) if v.dtype.kind == "f" else v for k, v in arrays.items()}
        objects.append(Node("Geometry", [1000 + g, f"Mesh{g}\x00\x01Geometry", "Mesh"],
                            [Node(name, [items]) for name, items in arrays.items()]))
    return [Node("FBXHeaderExtension", children=[Node("FBXVersion", [Typed("I", 7500)])]),
            Node("Objects", children=objects)]


def generate(workdir, scale):
    rng = np.random.default_rng(7)
    files = {}
    vertices = int(250_000 * scale)

    # Raw arrays: 42 MB of arrays per geometry at full scale.
    per_geometry = sum(a.nbytes for a in mesh_arrays(rng, vertices).values())
    count = max(1, round(200 * MB * scale / per_geometry))
    path = workdir / "generated_binary_raw.fbx"
    path.write_bytes(write_binary(mesh_document(count, vertices, rng), compress=False))
    files["binary, raw arrays"] = (path, [])

    # Deflated arrays: size the document from one geometry's compressed size.
    probe = []
    write_binary(mesh_document(1, vertices, rng), compress=True, level=1, stream_log=probe)
    count = max(1, round(200 * MB * scale / sum(len(s) for s in probe)))
    log = []
    nodes = mesh_document(count, vertices, rng)
    sizes = [items.nbytes for geometry in nodes[1].children for items in (n.values[0] for n in geometry.children)]
    path = workdir / "generated_binary_deflate.fbx"
    path.write_bytes(write_binary(nodes, compress=True, level=1, stream_log=log))
    files["binary, deflated arrays"] = (path, list(zip(log, sizes)))

    # Text: 7.x arrays, numbers with six decimals as exporters print them.
    small = int(50_000 * scale)
    one = len(write_ascii(mesh_document(1, small, rng, round_digits=6)))
    count = max(1, round(50 * MB * scale / one))
    path = workdir / "generated_ascii.fbx"
    path.write_bytes(write_ascii(mesh_document(count, small, rng, round_digits=6)))
    files["ascii"] = (path, [])
    return files


# --- memory, in a fresh interpreter --------------------------------------------------


def status_kb(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise KeyError(field)


def measure_memory(path):
    """Run in a child: peak RSS growth of parse_file, and the bytes of decoded arrays."""
    gc.collect()
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")  # reset the peak (VmHWM) to the current size
    except OSError:
        pass
    before = status_kb("VmRSS")
    doc = fbx.parse_file(path)
    peak = status_kb("VmHWM")
    decoded = 0
    stack = [doc.root]
    while stack:
        node = stack.pop()
        stack.extend(node)
        for v in node.values:
            if isinstance(v, np.ndarray) and not isinstance(v.base, bytes):  # not a view of the file
                decoded += v.nbytes
    print(json.dumps({"growth": peak - before, "decoded": decoded, "file": os.path.getsize(path)}))


def memory_in_child(path):
    out = subprocess.run([sys.executable, __file__, "--measure-memory", str(path)], capture_output=True,
                         text=True, check=True, env=dict(os.environ))
    return json.loads(out.stdout)


# --- report ----------------------------------------------------------------------------


def mbps(size, seconds):
    return size / MB / seconds


def main():
    ap = benchmark_parser(__doc__, 5, small="generated files 10x smaller")
    ap.add_argument("--cpu-time", action="store_true",
                    help="time with this thread's CPU time (steadier on a busy machine) instead of the wall clock")
    ap.add_argument("--measure-memory", metavar="FILE", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.measure_memory:
        return measure_memory(args.measure_memory)

    global CLOCK
    if args.cpu_time:
        CLOCK = time.thread_time
    clock = "thread CPU time" if args.cpu_time else "wall clock"
    print(f"deflate library: {fbx.DEFLATE_LIBRARY}; rounds: {args.rounds} (medians, interleaved); {clock}")
    if CORPUS.is_dir():
        print(f"\ncorpus {CORPUS}")
        print(f"  {'file':48} {'size':>9} {'parse_file':>12} {'read+copy':>12} {'ratio':>7}")
        for path in sorted(CORPUS.glob("*.fbx")):
            if path.name in REFUSED:
                continue
            size = path.stat().st_size
            t_read, t_parse = side_by_side(read_and_copy(path), lambda p=path: fbx.parse_file(p), args.rounds, 0.05)
            print(f"  {path.name:48} {size / 1e3:7.1f}kB {mbps(size, t_parse):8.1f}MB/s {mbps(size, t_read):8.1f}MB/s"
                  f" {t_read / t_parse:7.2f}")
    else:
        print(f"\n(corpus {CORPUS} not present)")

    scale = 0.1 if args.small else 1.0
    libdeflate = None
    try:
        libdeflate = LibDeflate()
    except OSError:
        pass
    with tempfile.TemporaryDirectory(prefix="orvex-bench-") as tmp:
        print("\ngenerating files...", flush=True)
        files = generate(Path(tmp), scale)
        for label, (path, streams) in files.items():
            size = path.stat().st_size
            print(f"\n{label}: {size / MB:.1f} MB")
            t_read, t_parse = side_by_side(read_and_copy(path), lambda p=path: fbx.parse_file(p), args.rounds, 0.2)
            print(f"  parse_file        {t_parse * 1e3:9.1f} ms  {mbps(size, t_parse):8.1f} MB/s")
            print(f"  read+copy         {t_read * 1e3:9.1f} ms  {mbps(size, t_read):8.1f} MB/s")
            line = f"  ratio read+copy / parse_file = {t_read / t_parse:.2f}"
            print(line + (" (goal >= 0.50)" if "raw" in label else ""))

            if streams:
                data = path.read_bytes()
                inflated = sum(s for _, s in streams)
                own = libdeflate.inflate_all(streams) if libdeflate and "libdeflate" in fbx.DEFLATE_LIBRARY \
                    else zlib_inflate_all(streams)
                t_inflate, t_bytes = side_by_side(own, lambda: fbx.parse_bytes(data), args.rounds, 0.2)
                t_zlib = statistics.median(timed(zlib_inflate_all(streams), 0.2) for _ in range(args.rounds))
                print(f"  {len(streams)} deflated arrays, {inflated / MB:.1f} MB inflated")
                print(f"  parse_bytes       {t_bytes * 1e3:9.1f} ms  {mbps(size, t_bytes):8.1f} MB/s of file")
                print(f"  inflate alone     {t_inflate * 1e3:9.1f} ms  ({fbx.DEFLATE_LIBRARY})")
                print(f"  zlib alone        {t_zlib * 1e3:9.1f} ms  (Python's zlib module, for comparison)")
                print(f"  ratio parse_bytes / inflate alone = {t_bytes / t_inflate:.2f} (goal <= 1.30)")

            mem = memory_in_child(path)
            budget = mem["file"] + mem["decoded"]
            print(f"  peak memory above the interpreter {mem['growth'] / MB:8.1f} MB; file + decoded arrays "
                  f"{budget / MB:.1f} MB ({mem['decoded'] / MB:.1f} MB decoded); "
                  f"ratio {mem['growth'] / budget:.2f} (goal <= 1.25)")


if __name__ == "__main__":
    main()
