"""What exporters write that other readers open: files that make a sound
scene once repaired load, with each repair in scene.warnings; 6.x attribute
names; texture and video file names."""

import re

import pytest
from fbx_scenes import KTIME, Doc, channel, document_6x, letter, model, model_6x, props70
from scene_dump import dump_bytes, dump_file

import orvex
from orvex.fbx.writer import Node, Typed, write_ascii, write_binary

FORMS = ["binary", "ascii"]


def names(items):
    return sorted(item["name"] for item in items)


# ---------------------------------------------------------------------------
# Repairs


@pytest.mark.parametrize("form", FORMS)
def test_connections_to_missing_objects_are_skipped(tmp_path, form):
    doc = Doc()
    a = model(doc, "a")
    b = model(doc, "b", parent=a)
    doc.connect(b, 424242)  # an object the exporter dropped
    doc.connections.append(Node("C", ["OP", 424243, a, "Visibility"]))
    scene = dump_bytes(doc.write(form), tmp_path)
    assert {n["name"]: n["parent"] for n in scene["nodes"]} == {"": None, "a": "", "b": "a"}
    where = "byte" if form == "binary" else "line"
    assert [re.sub(r"\d+ to", "N to", w) for w in scene["warnings"]] == [
        f"connection at {where} N to unknown object 424242 skipped",
        f"connection at {where} N to unknown object 424243 skipped",
    ]


def test_6x_connections_to_names_never_defined_are_skipped(tmp_path):
    tree = document_6x([model_6x("cam", "Camera")],
                       [("Model::cam", "Model::Scene"), ("NodeAttribute::ghost", "Model::cam")])
    scene = dump_bytes(write_ascii(tree, version=6100), tmp_path)
    assert names(scene["cameras"]) == ["cam"]
    (warning,) = scene["warnings"]
    assert re.fullmatch(r"connection at line \d+ to unknown object 'ghost' skipped", warning)


def test_warnings_stop_at_a_hundred_lines_the_last_counting_the_rest():
    doc = Doc()
    a = model(doc, "a")
    for i in range(250):
        doc.connect(a, 500000 + i)
    scene = orvex.load_bytes(doc.binary())
    assert len(scene.warnings) == 100 and scene.warning_count == 250
    assert "500098" in scene.warnings[98] and scene.warnings[-1] == "151 more warnings not listed"
    assert orvex.load_bytes(Doc().binary()).warnings == []


@pytest.mark.parametrize("form", FORMS)
def test_a_version_newer_than_7700_reads_as_7x(tmp_path, form):
    doc = Doc(version=7800)
    model(doc, "a")
    scene = dump_bytes(doc.write(form), tmp_path)
    assert scene["fbx_version"] == 7800 and names(scene["nodes"]) == ["", "a"]
    assert scene["warnings"] == ["FBX version 7800 is newer than 7700; read as 7.x"]


def test_what_leaves_no_sound_scene_is_still_refused():
    doc = Doc(version=9000)
    a = model(doc, "a")
    doc.connect(model(doc, "b", parent=a), a)
    doc.connections[0] = Node("C", ["OO", a, 1002])  # a under b under a
    with pytest.raises(orvex.FBXError, match="Cyclic node hierarchy"):
        orvex.load_bytes(doc.binary())
    with pytest.raises(orvex.FBXError, match="truncated"):
        orvex.load_bytes(Doc(version=9000).binary()[:-40])


# ---------------------------------------------------------------------------
# FBX 6.x attributes


def attribute_named(model_node: Node, name: str) -> Node:
    model_node.children.append(Node("NodeAttributeName", [name]))
    return model_node


def test_6x_attributes_take_their_names_from_node_attribute_name(tmp_path):
    objects = [
        attribute_named(model_6x("shot", "Camera"), "NodeAttribute::shot_lens"),
        attribute_named(model_6x("rig", "CameraStereo"), "NodeAttribute::rig_attr"),
        Node("NodeAttribute", ["NodeAttribute::left", "Camera"], [Node("Properties60")]),
        model_6x("plain", "Camera"),
        # A model given its attribute by connection: the geometry object is it.
        model_6x("curve", "NurbsCurve"),
        Node("Geometry", ["Geometry::curve_shape", "NurbsCurve"], [Node("Properties60")]),
    ]
    take = Node("Take", ["Take 001"], [Node("Model", ["Model::shot"], [
        channel("FocalLength", keys=[(Typed("L", 0), 35.0, letter("L")), (Typed("L", KTIME), 50.0, letter("L"))]),
        channel("Transform", children=[channel("T", children=[
            channel("X", keys=[(Typed("L", 0), 1.0, letter("L"))])])]),
    ])])
    tree = document_6x(objects, [("Model::shot", "Model::Scene"), ("Model::rig", "Model::Scene"),
                                 ("Model::plain", "Model::Scene"), ("Model::curve", "Model::Scene"),
                                 ("Geometry::curve_shape", "Model::curve")], [take])
    # Connections name the attribute by its own name.
    tree[2].children.append(Node("Connect", ["OP", "NodeAttribute::left", "NodeAttribute::rig_attr", "LeftCamera"]))
    scene = dump_bytes(write_ascii(tree, version=6100), tmp_path)
    assert scene["warnings"] == []
    assert names(scene["cameras"]) == ["left", "plain", "shot_lens"]
    assert names(scene["stereo_cameras"]) == ["rig_attr"]
    assert {n["name"]: n["attrib_type"] for n in scene["nodes"]}["curve"] == 8
    assert scene["element_counts"]["8"] == 1  # no second curve split off the model
    (layer,) = scene["anim_layers"]
    # The attribute's own property animates the attribute; the transform, the node.
    assert sorted((p["element"], p["prop"]) for p in layer["anim_props"]) == [
        ("shot", "Lcl Translation"), ("shot_lens", "FocalLength")]


# ---------------------------------------------------------------------------
# File names


def media_doc(textures: list[tuple[str, str]], original: str | None = None, videos=()) -> bytes:
    doc = Doc()
    for i, (absolute, relative) in enumerate(textures):
        doc.add("Texture", f"t{i}", "", None, [Node("FileName", [absolute]), Node("RelativeFilename", [relative])])
    for i, absolute in enumerate(videos):
        doc.add("Video", f"v{i}", "Clip", None, [Node("Filename", [absolute])])
    nodes = doc.nodes(ascii=False)
    if original:
        nodes[0].children.append(Node("SceneInfo", ["GlobalInfo\x00\x01SceneInfo", "UserData"],
                                      [props70({"Original|FileName": original})]))
    return write_binary(nodes)


# (relative name in the file, file name given to load, name expected)
RESOLVED = [
    ("textures\\a.png", "dir/scene.fbx", "dir/textures/a.png"),
    ("a/b/../c.png", "dir/scene.fbx", "dir/a/c.png"),
    ("./a//b.png", "dir/scene.fbx", "dir/a/b.png"),
    ("..\\up.png", "dir/scene.fbx", "up.png"),
    ("../../../up.png", "dir/scene.fbx", "../../up.png"),
    ("../up.png", "scene.fbx", "../up.png"),
    ("D:\\maps\\x.png", "dir/scene.fbx", "D:/maps/x.png"),
    ("d:/maps/../y.png", "dir/scene.fbx", "d:/y.png"),
    ("\\\\server\\share\\z.png", "dir/scene.fbx", "//server/share/z.png"),
    ("/srv/../w.png", "dir/scene.fbx", "/w.png"),
]


@pytest.mark.parametrize("relative, given, expected", RESOLVED, ids=[r[0] for r in RESOLVED])
def test_file_names_resolve_against_the_folder_of_the_path_given(tmp_path, relative, given, expected):
    (tmp_path / "dir").mkdir()
    (tmp_path / given).write_bytes(media_doc([("C:/elsewhere/a.png", relative)]))
    (f,) = dump_file(given, cwd=tmp_path)["texture_files"]
    assert (f["filename"], f["relative_filename"], f["absolute_filename"]) == (expected, relative,
                                                                              "C:/elsewhere/a.png")


def test_texture_files_in_the_order_textures_first_name_them(tmp_path):
    files = [("D:/m/b.png", "b.png"), ("D:/m/a.png", "a.png"), ("D:/m/b.png", "b.png"), ("D:/m/c.png", "c.png")]
    scene = dump_bytes(media_doc(files), tmp_path)
    assert [f["relative_filename"] for f in scene["texture_files"]] == ["b.png", "a.png", "c.png"]


def test_a_missing_relative_name_is_derived_from_where_the_file_was_saved(tmp_path):
    data = media_doc([], original="D:\\proj\\scenes\\shot.fbx",
                     videos=["D:/proj/maps/m.png", "d:/PROJ/scenes/tex/n.png", "E:/other/o.png"])
    videos = {v["name"]: v for v in dump_bytes(data, tmp_path)["videos"]}
    assert videos["v0"]["relative_filename"] == "..\\maps\\m.png"
    assert videos["v0"]["filename"] == str(tmp_path.parent / "maps" / "m.png")
    assert videos["v1"]["relative_filename"] == "tex\\n.png"
    # Another drive: no relative name, the absolute one is the file.
    assert (videos["v2"]["relative_filename"], videos["v2"]["filename"]) == ("", "E:/other/o.png")
