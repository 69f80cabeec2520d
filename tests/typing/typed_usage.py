"""Typed code using the package, checked by mypy --strict in test_typing.py
(not run): every assert_type states what the stubs promise."""

from __future__ import annotations

from typing import assert_type

import numpy as np
import numpy.typing as npt

import orvex
from orvex.animation.anim import AnimCurve, AnimLayer, AnimProp
from orvex.animation.baked import BakedAnim, BakedNode
from orvex.animation.keyframe import Keyframe, KeyframeList
from orvex.animation.takeset import AnimStack, TransformSample
from orvex.core.transform import Transform
from orvex.core.vectra import QuatProperty, Vec2Property, Vec3Property
from orvex.elements.camera import Camera
from orvex.enums import Interpolation
from orvex.enums.kinds import ElementType
from orvex.fbx import Document, parse_bytes
from orvex.fbx.writer import Node as WriterNode
from orvex.fbx.writer import write_binary
from orvex.generated.elements import Node
from orvex.props.prop import Prop


def tour(path: str, data: bytes) -> float:
    with orvex.load_file(path, max_file_size=1 << 30) as scene:
        assert_type(scene, orvex.Scene)
        assert_type(scene.metadata, orvex.SceneMetadata)
        assert_type(scene.metadata.up_axis, str)
        assert_type(scene.metadata.time_span, tuple[float, float])
        assert_type(scene.closed, bool)
        root = scene.root_node
        assert_type(root, Node)
        assert_type(root.children[0], Node)
        assert_type(root.children[1:], list[Node])
        assert_type(root.parent, Node | None)
        assert_type(root.element_type, ElementType)
        assert_type(scene.find_node("knee"), Node | None)

        camera = scene.cameras[0]
        assert_type(camera, Camera)
        assert_type(camera.focal_length_mm, float)
        fov = camera.field_of_view_deg
        assert_type(fov, Vec2Property)
        assert_type(fov.x, float)
        assert_type(fov.as_array(), npt.NDArray[np.float64])

        transform = root.local_transform
        assert_type(transform, Transform)
        assert_type(transform.translation, Vec3Property)
        assert_type(transform.rotation, QuatProperty)

        props = camera.properties
        prop = props["FocalLength"]
        assert_type(prop, Prop)
        assert_type(props.get("FocalLength"), Prop | None)
        assert_type(list(props.keys()), list[str])

        stack = scene.anim_stacks[0]
        assert_type(stack, AnimStack)
        layer = stack.layers[0]
        assert_type(layer, AnimLayer)
        anim_prop = layer.anim_props[0]
        assert_type(anim_prop, AnimProp)
        curve = anim_prop.curves[0]
        assert_type(curve, AnimCurve | None)
        if curve is not None:
            keys = curve.keyframes
            assert_type(keys, KeyframeList)
            key = keys[0]
            assert_type(key, Keyframe)
            assert_type(key.time, float)
            assert_type(key.interpolation, Interpolation)
            assert_type(curve.evaluate(0.5), float)

        sample = scene.evaluate_transform(root, 0.5)
        assert_type(sample, TransformSample)
        assert_type(sample.rotation, QuatProperty)
        baked = scene.bake_anim(sample_rate=24.0)
        assert_type(baked, BakedAnim)
        assert_type(baked.find_node("knee"), BakedNode | None)

    scene = orvex.load_bytes(data)
    scene.close()
    try:
        orvex.load_bytes(b"not FBX")
    except orvex.FBXError as error:
        assert_type(error, orvex.FBXError)

    document = parse_bytes(write_binary([WriterNode("Objects", [1, "x"])]))
    assert_type(document, Document)
    assert_type(document.find("Objects"), orvex.fbx.Node | None)
    return camera.focal_length_mm
