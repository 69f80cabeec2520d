"""`orvex plot`: a picture of one node's animation.

    orvex plot FILE --node NAME [--out curves.png] [--stack NAME] [--rate FPS]

Bakes the stack (the scene's default one unless --stack names another) and
draws the node's animated channels over the stack's span: translation,
rotation (Euler angles in degrees, XYZ, read from the baked quaternions) and
scale, and any other property of the node that the stack animates. The
baked samples are the lines; the original keys are marked. Drawing needs
matplotlib, an optional extra: pip install 'orvex[plot]'.
"""

from __future__ import annotations

import sys

import numpy as np

import orvex
from orvex._cli import CommandParser

INSTALL_HINT = "orvex plot needs matplotlib, an optional extra: pip install 'orvex[plot]'"


def quat_to_euler_xyz(q: np.ndarray) -> np.ndarray:
    """Euler angles in degrees (X turns first) of unit quaternions (n, 4), unwrapped over time."""
    x, y, z, w = q.T
    rx = np.arctan2(2 * (w * x + y * z), 1 - 2 * (x * x + y * y))
    ry = np.arcsin(np.clip(2 * (w * y - z * x), -1.0, 1.0))
    rz = np.arctan2(2 * (w * z + x * y), 1 - 2 * (y * y + z * z))
    return np.degrees(np.unwrap(np.stack([rx, ry, rz], axis=1), axis=0))


def components(keys) -> np.ndarray:
    value = keys["value"]
    return np.stack([value[name] for name in value.dtype.names], axis=1)


def channels(baked_node, props):
    """(title, times, values (n, k), component labels, key mask) for each channel to draw."""
    from orvex.animation.baked import KEYFRAME

    out = []
    if baked_node is not None:
        for title, keys, convert in (("translation", baked_node.translation_keys, None),
                                     ("rotation (deg, XYZ)", baked_node.rotation_keys, quat_to_euler_xyz),
                                     ("scale", baked_node.scale_keys, None)):
            values = components(keys)
            out.append((title, keys["time"], convert(values) if convert else values, "xyz",
                        (keys["flags"] & KEYFRAME) != 0))
    for prop in props:
        keys = prop.keys
        values = components(keys)
        labels = "xyz" if np.any(values[:, 1:]) else "x"
        out.append((prop.prop_name, keys["time"], values[:, :len(labels)], labels, (keys["flags"] & KEYFRAME) != 0))
    return out


def draw(path: str, node_name: str, stack_name: str, parts) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, axes = plt.subplots(len(parts), 1, sharex=True, figsize=(9, 2.4 * len(parts)), squeeze=False)
    colors = {"x": "tab:red", "y": "tab:green", "z": "tab:blue"}
    for ax, (title, times, values, labels, keyframes) in zip(axes[:, 0], parts):
        for i, label in enumerate(labels):
            ax.plot(times, values[:, i], color=colors[label], linewidth=1.2, label=label)
            ax.plot(times[keyframes], values[keyframes, i], "o", color=colors[label], markersize=3.5)
        ax.set_ylabel(title)
        ax.grid(True, alpha=0.3)
        ax.legend(loc="upper right", fontsize="small")
    axes[-1, 0].set_xlabel("time (s)")
    fig.suptitle(f"{node_name} ({stack_name}): baked samples, keys marked")
    fig.tight_layout()
    fig.savefig(path)
    plt.close(fig)


def default_stack(scene):
    """The AnimStack whose layers are the scene's default animation's, or None."""
    anim = scene.anim
    wanted = [layer.element_id for layer in anim.layers] if anim is not None else []
    for stack in scene.anim_stacks:
        if [layer.element_id for layer in stack.layers] == wanted:
            return stack
    return None


def main(argv: list[str] | None = None) -> int:
    parser = CommandParser(prog="orvex plot", description="Draw a node's animated channels.")
    parser.add_argument("file", metavar="FILE", help="an FBX file")
    parser.add_argument("--node", required=True, metavar="NAME", help="the node to draw")
    parser.add_argument("--out", default="curves.png", metavar="PATH", help="image to write (default curves.png)")
    parser.add_argument("--stack", metavar="NAME", help="animation stack (default: the scene's default one)")
    parser.add_argument("--rate", type=float, default=None, metavar="FPS",
                        help="samples per second (default: the scene's frame rate, at least 30)")
    args = parser.parse_args(argv)
    try:
        import matplotlib  # noqa: F401
    except ImportError:
        print(INSTALL_HINT, file=sys.stderr)
        return 1

    try:
        with orvex.load_file(args.file) as scene:
            node = scene.find_node(args.node)
            if node is None:
                names = ", ".join(n.name for n in list(scene.nodes)[1:11])
                print(f"orvex plot: no node named {args.node!r} in {args.file} (nodes: {names}...)", file=sys.stderr)
                return 1
            if args.stack is None:
                stack = default_stack(scene)
            else:
                stack = next((s for s in scene.anim_stacks if s.name == args.stack), None)
                if stack is None:
                    print(f"orvex plot: no animation stack named {args.stack!r} in {args.file}", file=sys.stderr)
                    return 1
            rate = args.rate or max(scene.metadata.frame_rate, 30.0)
            with scene.bake_anim(stack, sample_rate=rate, key_reduction=False) as baked:
                parts = channels(baked.find_node(args.node),
                                 [p for p in baked.props if p.element_id == node.element_id])
            stack_name = stack.name if stack is not None else "default"
    except (OSError, orvex.FBXError, ValueError) as exc:
        print(f"orvex plot: {exc}", file=sys.stderr)
        return 1
    if not parts:
        print(f"orvex plot: {args.node!r} is not animated in {stack_name!r}", file=sys.stderr)
        return 1
    draw(args.out, args.node, stack_name, parts)
    print(args.out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
