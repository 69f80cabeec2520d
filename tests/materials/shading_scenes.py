"""Small FBX scenes with lights, materials, textures and videos for the
shading tests, written with the scene helpers of tests/scene/fbx_scenes.py."""

from __future__ import annotations

from pathlib import PurePosixPath

from orvex.fbx.writer import Node
from scene.fbx_scenes import P, Doc, model


def light(doc: Doc, name: str, props: dict | list) -> int:
    attr = doc.add("NodeAttribute", name, "Light", props)
    doc.connect(attr, model(doc, name, sub="Light"))
    return attr


def material(doc: Doc, name: str, props: dict | list | None = None, on_node: bool = True) -> int:
    mat = doc.add("Material", name, "", props, [Node("ShadingModel", ["unknown"])])
    if on_node:
        doc.connect(mat, model(doc, name + "_node", sub="Mesh"))
    return mat


def texture(doc: Doc, name: str, filename: str = "", relative: str = "", props=None) -> int:
    children = [Node("FileName", [filename]), Node("RelativeFilename", [relative])]
    return doc.add("Texture", name, "", props, children)


def video(doc: Doc, name: str, filename: str, content: bytes | None = None) -> int:
    children = [Node("Filename", [filename]), Node("RelativeFilename", [PurePosixPath(filename).name])]
    if content is not None:
        children.append(Node("Content", [content]))
    return doc.add("Video", name, "Clip", None, children)


def color4(name: str, *rgba: float) -> Node:
    return P(name, "ColorAndAlpha", *map(float, rgba))


def color(name: str, *rgb: float) -> Node:
    return P(name, "Color", *map(float, rgb))


def number(name: str, value: float) -> Node:
    return P(name, "Number", float(value))


def flag(name: str, value: bool) -> Node:
    return P(name, "Bool", int(value))
