"""Animated scenes written with the project's FBX writer, for the evaluation
and baking tests: curves with per-key interpolation and extrapolation, and
layers with weights and blend modes.

    s = AnimScene(end=4.0)
    box = s.node("box")
    s.animate(s.base, box, "Lcl Translation", {"X": s.curve([(0, 0, LINEAR), (4, 10, LINEAR)])})
    scene = s.load()

Also the helpers the tests share: quaternions from Euler angles and
interpolation of baked key arrays.
"""

from __future__ import annotations

import math

import numpy as np

import orvex
from orvex.fbx.writer import Node, Typed
from orvex.sample import SceneWriter, prop

# Key attribute flags.
CONSTANT = 0x2
CONSTANT_NEXT = 0x2 | 0x100
LINEAR = 0x4
CUBIC = 0x8 | 0x400  # tangents as given (right slope, next-left slope)
TICKS_PER_SECOND = 46_186_158_000
DEFAULT_WEIGHTS = np.frombuffer(np.int32(218434821).tobytes(), np.float32)[0]  # two packed weights of 1/3

# Layer blend modes and accumulation modes.
ADDITIVE, OVERRIDE, OVERRIDE_PASSTHROUGH = 0, 1, 2
BY_LAYER, BY_CHANNEL = 0, 1        # RotationAccumulationMode
MULTIPLY, ADD = 0, 1               # ScaleAccumulationMode


class AnimScene:
    """One stack ("Take 001", with its bottom layer `base`) and what is added to it."""

    def __init__(self, begin: float = 0.0, end: float = 4.0, stack: str = "Take 001"):
        self.w = SceneWriter(time_span=(begin, end))
        self.stack, self.base = self.w.anim_stack(stack, begin, end)

    def node(self, name: str, props: dict[str, tuple] | None = None, **transform) -> int:
        """A node; `props`: further vector properties by name (pivots, offsets, pre-rotation)."""
        node = self.w.model(name, **transform)
        if props:
            children = next(o[4] for o in self.w.objects if o[1] == node)
            properties = next(c for c in children if c.name == "Properties70")
            properties.children += [prop(n, "Vector3D", "", "A", *map(float, v)) for n, v in props.items()]
        return node

    def layer(self, name: str, weight: float = 100.0, blend_mode: int = ADDITIVE, rotation_mode: int = BY_LAYER,
              scale_mode: int = MULTIPLY, stack: int | None = None) -> int:
        props = [prop("Weight", "Number", "", "A", float(weight)),
                 prop("BlendMode", "enum", "", "", Typed("I", blend_mode)),
                 prop("RotationAccumulationMode", "enum", "", "", Typed("I", rotation_mode)),
                 prop("ScaleAccumulationMode", "enum", "", "", Typed("I", scale_mode))]
        layer = self.w.add("AnimationLayer", name, "", [Node("Properties70", children=props)], name_class="AnimLayer")
        self.w.connect(layer, self.stack if stack is None else stack)
        return layer

    def curve(self, keys, pre: tuple[str, int] | None = None, post: tuple[str, int] | None = None) -> int:
        """keys: (time, value, flags), or (time, value, CUBIC, right slope, next-left slope).
        pre / post: (extrapolation letter C R M K A, repetitions; -1 without end)."""
        ticks = np.array([round(k[0] * TICKS_PER_SECOND) for k in keys], dtype=np.int64)
        data = []
        for k in keys:
            slopes = (k[3], k[4]) if len(k) > 3 else (0.0, 0.0)
            data += [slopes[0], slopes[1], DEFAULT_WEIGHTS, 0.0]
        children = [
            Node("Default", [0.0]),
            Node("KeyVer", [4009]),
            Node("KeyTime", [ticks]),
            Node("KeyValueFloat", [np.array([k[1] for k in keys], dtype=np.float32)]),
            Node("KeyAttrFlags", [np.array([k[2] for k in keys], dtype=np.int32)]),
            Node("KeyAttrDataFloat", [np.array(data, dtype=np.float32)]),
            Node("KeyAttrRefCount", [np.ones(len(keys), dtype=np.int32)]),
        ]
        for name, setting in (("Pre-Extrapolation", pre), ("Post-Extrapolation", post)):
            if setting:
                children.append(Node(name, children=[Node("Type", [Typed("C", setting[0])]),
                                                     Node("Repetition", [setting[1]])]))
        return self.w.add("AnimationCurve", "", "", children, name_class="AnimCurve")

    def animate(self, layer: int, target: int, prop_name: str, curves: dict[str, int],
                defaults: dict[str, float] | None = None) -> int:
        """Drives `prop_name` of `target` in `layer`: channels ("X", "Y", "Z", or e.g. "Weight")
        to curve ids; channels without a curve take their default."""
        defaults = defaults or {}
        channels = list(dict.fromkeys([*curves, *defaults])) or ["X"]
        value = self.w.add("AnimationCurveNode", prop_name, "", [Node("Properties70", children=[
            prop(f"d|{c}", "Number", "", "A", float(defaults.get(c, 0.0))) for c in channels])],
            name_class="AnimCurveNode")
        self.w.connect(value, layer)
        self.w.connect(value, target, prop_name)
        for channel, curve in curves.items():
            self.w.connect(curve, value, f"d|{channel}")
        return value

    def load(self) -> orvex.Scene:
        return orvex.load_bytes(self.w.to_bytes())


def euler_quat(degrees, order="xyz") -> np.ndarray:
    """Unit quaternion (x, y, z, w) of Euler angles applied in `order` (the first turns first)."""
    q = np.array([0.0, 0.0, 0.0, 1.0])
    for axis in order:
        i = "xyz".index(axis)
        half = math.radians(degrees[i]) / 2
        r = np.zeros(4)
        r[i], r[3] = math.sin(half), math.cos(half)
        q = quat_mul(r, q)
    return q


def quat_mul(a, b) -> np.ndarray:
    ax, ay, az, aw = a
    bx, by, bz, bw = b
    return np.array([aw * bx + ax * bw + ay * bz - az * by, aw * by - ax * bz + ay * bw + az * bx,
                     aw * bz + ax * by - ay * bx + az * bw, aw * bw - ax * bx - ay * by - az * bz])


def same_rotation(a, b, tolerance=1e-9) -> bool:
    """q and -q are one rotation."""
    a, b = np.asarray(list(a), float), np.asarray(list(b), float)
    return min(np.abs(a - b).max(), np.abs(a + b).max()) <= tolerance


def values(keys) -> np.ndarray:
    """The value column of baked keys as an (n, 3) or (n, 4) float array."""
    v = keys["value"]
    return np.stack([v[name] for name in v.dtype.names], axis=1)


def interpolate(keys, time: float) -> np.ndarray:
    """Baked keys read at `time`: linear between neighbours (normalised for
    quaternions); at a time several keys share, the one flagged KEYFRAME,
    else the last (the value continuing after a jump)."""
    from orvex.animation.baked import KEYFRAME

    times, vals = keys["time"], values(keys)
    at = np.nonzero(times == time)[0]
    if len(at):
        marked = [i for i in at if keys["flags"][i] & KEYFRAME]
        return vals[marked[0] if marked else at[-1]]
    i = int(np.searchsorted(times, time))
    if i == 0 or i == len(times):
        return vals[min(i, len(times) - 1)]
    u = (time - times[i - 1]) / (times[i] - times[i - 1])
    v = vals[i - 1] * (1 - u) + vals[i] * u
    return v / np.linalg.norm(v) if vals.shape[1] == 4 else v
