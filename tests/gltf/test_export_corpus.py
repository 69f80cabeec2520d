"""Every corpus file with meshes converts; the result reads back sound and holds the same geometry."""

from __future__ import annotations

import numpy as np
import pytest

import orvex
from conftest import SHARED_FBX
from gltf_checks import Gltf, assert_same_instances, check_structure, scene_instances
from orvex.gltf import load_for_gltf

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
