"""Lights, materials and textures of every corpus file against the reference
facts (../shared/fbx/expected-geometry: lights[], materials[], textures[])."""

import json

import numpy as np
import pytest

import orvex
from conftest import SHARED_FBX

EXPECTED = SHARED_FBX / "expected-geometry"
FILES = sorted(p.stem for p in EXPECTED.glob("*.json") if "_fail_" not in p.stem) if EXPECTED.is_dir() else []


@pytest.fixture(params=FILES)
def loaded(request, monkeypatch):
    """(scene, expected) with the file loaded as "fbx/NAME.fbx" from the corpus
    folder's parent, as the reference resolved relative file names."""
    monkeypatch.chdir(SHARED_FBX.parent)
    expected = json.loads((EXPECTED / f"{request.param}.json").read_text())
    with orvex.load_file(f"fbx/{request.param}.fbx") as scene:
        yield scene, expected


def test_lights(loaded):
    scene, expected = loaded
    got = [{"color": list(light.color), "intensity": light.intensity, "type": light.light_type,
            "decay": light.decay, "inner_angle": light.inner_angle, "outer_angle": light.outer_angle,
            "cast_light": light.cast_light, "cast_shadows": light.cast_shadows} for light in scene.lights]
    want = [{k: v for k, v in light.items() if k != "name"} for light in expected["lights"]]
    assert len(got) == len(want)
    for g, w in zip(got, want):
        assert np.allclose(g.pop("color"), w.pop("color"))
        assert g == pytest.approx(w)


def test_materials(loaded):
    scene, expected = loaded
    assert [m.name for m in scene.materials] == [m["name"] for m in expected["materials"]]
    for material, want in zip(scene.materials, expected["materials"]):
        if want["diffuse_color"] is None:
            assert material.diffuse_color is None
        else:
            assert material.diffuse_color == pytest.approx(want["diffuse_color"])
        # The reference lists them by property name; ours come in connection order.
        got = sorted((prop, texture.name) for prop, texture in material.textures)
        assert got == sorted((t["prop"], t["texture"]) for t in want["textures"])


def test_textures(loaded):
    scene, expected = loaded
    got = [{"name": t.name, "filename": t.filename, "relative_filename": t.relative_filename,
            "absolute_filename": t.absolute_filename, "uv_set": t.uv_set,
            "content_size": len(t.content) if t.content is not None else 0} for t in scene.textures]
    assert got == [{k: v for k, v in t.items() if k != "type"} for t in expected["textures"]]
