"""Every corpus file with meshes converts; the result reads back sound and holds the same geometry."""

from __future__ import annotations

import numpy as np
import pytest

import orvex
from conftest import SHARED_FBX
from gltf_checks import Gltf, animated_worlds, assert_same_instances, check_structure, scene_instances
from orvex.gltf import MAX_SAMPLES, load_for_gltf

trimesh = pytest.importorskip("trimesh", reason="trimesh is a test requirement (scripts/env.sh)")


def corpus_with_meshes() -> list[str]:
    names = []
    for path in sorted(SHARED_FBX.glob("*.fbx")) if SHARED_FBX.is_dir() else []:
        try:
            with orvex.load_file(path) as scene:
                if len(scene.meshes):
                    names.append(path.name)
        except orvex.FBXError:
            continue
    return names


@pytest.mark.parametrize("name", corpus_with_meshes())
@pytest.mark.parametrize("suffix", [".glb", ".gltf"])
def test_corpus_file_converts(shared_fbx, tmp_path, name, suffix):
    out = tmp_path / ("scene" + suffix)
    with load_for_gltf(shared_fbx / name) as scene:
        scene.export_gltf(out)
        want = scene_instances(scene)
    gltf = Gltf(out)
    check_structure(gltf)
    assert_same_instances(gltf.instances(), want)
    # An independent reader places the same surface in the world.
    loaded = trimesh.load(str(out), force="scene")
    total = sum(area for _, area in want if np.isfinite(area))
    assert loaded.to_mesh().area == pytest.approx(total, rel=1e-3, abs=1e-12)


def animated_files() -> list[str]:
    folder = SHARED_FBX / "expected-eval"
    return sorted(p.stem + ".fbx" for p in folder.glob("*.json")) if folder.is_dir() else []


SHEARED = {  # Maya joints that do not inherit scale, below a joint scaled along one axis only
    "maya_game_sausage_6100_ascii_deform.fbx", "maya_game_sausage_7500_binary_deform.fbx"}


LIMITS = {name: "the scene's joints shear at some frames; glTF nodes cannot, they take the nearest transform"
          for name in SHEARED}
# Keys two days from the stack's start: glTF's 32-bit times step by 16 ms there and move them.
LIMITS["maya_long_keyframes_7700_binary.fbx"] = "32-bit key times two days from the start move keys by up to 8 ms"


@pytest.mark.parametrize("name", [
    pytest.param(name, marks=pytest.mark.xfail(strict=True, reason=LIMITS[name])) if name in LIMITS else name
    for name in animated_files()])
def test_animations_follow_the_scene(shared_fbx, tmp_path, name):
    """At sampled frames, every node's glTF world matrix is the scene's own under each stack."""
    out = tmp_path / "scene.glb"
    with load_for_gltf(shared_fbx / name) as scene:
        scene.export_gltf(out)
        gltf = Gltf(out)
        animations = {a.name: i for i, a in enumerate(gltf.doc.animations)}
        rate = scene.metadata.frame_rate if scene.metadata.frame_rate > 0 else 30.0
        nodes = len(scene.nodes)
        for stack in scene.anim_stacks:
            span = stack.time_end - stack.time_begin
            step = 1.0 / rate if span * rate <= MAX_SAMPLES else span / MAX_SAMPLES
            frames = np.unique(np.linspace(0, max(int(span / step), 0), 9).round())
            # glTF times are 32-bit floats: the scene is compared at the times the file can say.
            times = stack.time_begin + (frames * step).astype(np.float32).astype(np.float64)
            want = stack.world_matrices(times)
            for time, expected in zip(times, want):
                worlds = animated_worlds(gltf, animations[stack.name], time - stack.time_begin) \
                    if stack.name in animations else gltf.worlds()
                got = np.stack([worlds[i] for i in range(nodes)])
                scale = max(1.0, float(np.abs(expected).max()))
                assert np.abs(got - expected).max() <= 1e-4 * scale, (stack.name, time)
