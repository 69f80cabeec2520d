"""Evaluated and baked animation of the shared corpus against its reference
values (../shared/fbx/expected-eval): every stack, node and time within 1e-6,
quaternions up to sign."""

import json

import numpy as np
import pytest

import orvex
from anim_scenes import interpolate
from conftest import SHARED_FBX

REFERENCES = sorted((SHARED_FBX / "expected-eval").glob("*.json")) if SHARED_FBX.is_dir() else []
TOLERANCE = 1e-6


def close_to(got, expected, tolerance) -> bool:
    got, expected = np.asarray(got, float), np.asarray(expected, float)
    flipped = got.copy()
    flipped[3:7] *= -1  # q and -q are one rotation
    return min(np.abs(got - expected).max(), np.abs(flipped - expected).max()) <= tolerance


def cases(reference):
    """(scene, stack, node, times, samples) for each node of each stack."""
    scene = orvex.load_file(SHARED_FBX / (reference.stem + ".fbx"))
    stacks = {stack.name: stack for stack in scene.anim_stacks}
    for expected in json.loads(reference.read_text())["stacks"]:
        for node in expected["nodes"]:
            yield scene, stacks[expected["name"]], scene.find_node(node["name"]), expected["times"], node["samples"]


@pytest.mark.parametrize("reference", REFERENCES, ids=lambda p: p.stem)
def test_evaluate_transform(shared_fbx, reference):
    for scene, stack, node, times, samples in cases(reference):
        for time, sample in zip(times, samples):
            t, r, s = stack.evaluate_transform(node, time)
            got = [*t, *r, *s]
            assert close_to(got, sample, TOLERANCE), (stack.name, node.name, time, got, sample)


@pytest.mark.parametrize("reference", REFERENCES, ids=lambda p: p.stem)
def test_baked_keys_read_at_the_reference_times(shared_fbx, reference):
    # The reference times split the span into eight: a sample rate that puts
    # them on the sampling grid leaves only the key reduction's tolerance.
    for scene, stack, node, times, samples in cases(reference):
        rate = (len(times) - 1) / (stack.time_end - stack.time_begin)
        tolerance = 1e-5
        baked = scene.bake_anim(stack, sample_rate=rate, tolerance=tolerance).find_node(node.name)
        keys = (baked.translation_keys, baked.rotation_keys, baked.scale_keys)
        for time, sample in zip(times, samples):
            got = np.concatenate([interpolate(k, time) for k in keys])
            assert close_to(got, sample, tolerance + 1e-9), (stack.name, node.name, time, got, sample)
        # Original keys come out exact: every key time of the node's translation curves is there.
        for layer in stack.layers:
            for prop in layer.anim_props:
                if prop.element.name == node.name and prop.prop_name == "Lcl Translation":
                    for curve in prop.curves:
                        for key in curve.keyframes if curve else ():
                            if stack.time_begin <= key.time <= stack.time_end:
                                assert key.time in keys[0]["time"]
