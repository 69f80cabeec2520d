"""Scene.extract_media writes embedded images inside the folder and nowhere
else; `orvex FILE --check-textures` lists the texture files not found."""

import os

import pytest

import orvex
from orvex.__main__ import main
from orvex.fbx.writer import Node
from materials.shading_scenes import material, texture, video
from scene.fbx_scenes import Doc

PNG = b"\x89PNG\r\n\x1a\n" + b"pixels"
JPG = b"\xff\xd8\xff" + b"pixels"


def scene_with_videos(videos: list[tuple[str, str, bytes | None]]) -> orvex.Scene:
    """One video per (video name, file name, content)."""
    doc = Doc()
    for name, filename, content in videos:
        video(doc, name, filename, content)
    return orvex.load_bytes(doc.binary())


@pytest.mark.parametrize("stored, written", [
    ("maps/wood.png", "wood.png"),
    ("../x.png", "x.png"),
    ("../../../../etc/x.png", "x.png"),
    ("/abs/x.png", "x.png"),
    ("C:\\x.png", "x.png"),
    ("C:x.png", "x.png"),
    ("\\\\server\\share\\x.png", "x.png"),
    ("a<b>:c|d?.png", "a_b__c_d_.png"),
    ("name.png...", "name.png"),
], ids=["relative", "parent", "deep-parent", "absolute", "windows-drive", "drive-relative", "unc", "reserved",
        "trailing-dots"])
def test_only_the_base_name_is_used(tmp_path, stored, written):
    out = tmp_path / "out"
    with scene_with_videos([("clip", stored, PNG)]) as scene:
        assert scene.extract_media(out) == [str(out / written)]
    assert os.listdir(out) == [written] and (out / written).read_bytes() == PNG
    assert sorted(os.listdir(tmp_path)) == ["out"]


@pytest.mark.parametrize("stored, video_name, written", [
    ("", "clip.png", "clip.png"),        # no file name: the video's name
    ("..", "", "embedded_0.png"),         # dots only, no name: made up, extension from the content
    ("maps/", "..", "embedded_0.png"),
    ("/", "clip/..", "embedded_0.png"),
])
def test_empty_and_dot_names_fall_back(tmp_path, stored, video_name, written):
    doc = Doc()
    doc.add("Video", video_name, "Clip", None, [Node("Filename", [stored]), Node("RelativeFilename", [stored]),
                                                Node("Content", [PNG])])
    with orvex.load_bytes(doc.binary()) as scene:
        assert scene.extract_media(tmp_path) == [str(tmp_path / written)]


def test_duplicates_and_videos_without_content(tmp_path):
    with scene_with_videos([("a", "maps/x.png", PNG), ("b", "other/x.png", PNG), ("c", "x.png", JPG),
                            ("d", "none.png", None)]) as scene:
        paths = scene.extract_media(tmp_path)
    # The same image under the same name once; another image under that name beside it.
    assert paths == [str(tmp_path / "x.png"), str(tmp_path / "x_2.png")]
    assert (tmp_path / "x.png").read_bytes() == PNG and (tmp_path / "x_2.png").read_bytes() == JPG
    assert sorted(os.listdir(tmp_path)) == ["x.png", "x_2.png"]


def test_links_in_the_folder_are_replaced_not_followed(tmp_path):
    outside = tmp_path / "outside.png"
    outside.write_bytes(b"keep")
    out = tmp_path / "out"
    out.mkdir()
    (out / "x.png").symlink_to(outside)
    with scene_with_videos([("a", "x.png", PNG)]) as scene:
        scene.extract_media(out)
    assert outside.read_bytes() == b"keep"
    assert not (out / "x.png").is_symlink() and (out / "x.png").read_bytes() == PNG


def test_nothing_embedded_writes_nothing(tmp_path):
    with scene_with_videos([("a", "x.png", None)]) as scene:
        assert scene.extract_media(tmp_path / "new") == []
    assert os.listdir(tmp_path / "new") == []


def test_corpus_textures_extract(shared_fbx, tmp_path):
    with orvex.load_file(shared_fbx / "maya_textured_cube_7500_binary.fbx") as scene:
        paths = scene.extract_media(tmp_path)
        contents = {t.content for t in scene.textures}
    assert sorted(os.path.basename(p) for p in paths) == [
        "checkerboard_ambient.png", "checkerboard_diffuse.png", "checkerboard_emissive.png",
        "checkerboard_reflection.png", "checkerboard_specular.png", "checkerboard_transparency.png"]
    assert {open(p, "rb").read() for p in paths} == contents


# ---------------------------------------------------------------------------
# orvex FILE --check-textures


def textured_file(tmp_path, names_and_content) -> str:
    doc = Doc()
    mat = material(doc, "m")
    for name, content in names_and_content:
        tex = texture(doc, name, f"C:/nowhere/{name}", f"maps\\{name}")
        if content is not None:
            doc.connect(video(doc, name, f"C:/nowhere/{name}", content), tex)
        doc.connect(tex, mat, "DiffuseColor")
    path = tmp_path / "scene.fbx"
    path.write_bytes(doc.binary())
    return str(path)


def test_check_textures(tmp_path, capsys):
    path = textured_file(tmp_path, [("here.png", None), ("gone.png", None), ("inside.png", PNG)])
    (tmp_path / "maps").mkdir()
    (tmp_path / "maps" / "here.png").write_bytes(PNG)  # at its relative name from the FBX file's folder
    assert main(["--check-textures", path]) == 1
    out = capsys.readouterr().out
    assert out.splitlines() == [f"{path}: 1 missing texture", f"  {tmp_path}/maps/gone.png"]

    (tmp_path / "maps" / "gone.png").write_bytes(PNG)
    assert main(["--check-textures", "--json", path]) == 0
    assert '"missing_textures": []' in capsys.readouterr().out


def test_check_textures_unreadable_file(tmp_path, capsys):
    assert main(["--check-textures", str(tmp_path / "missing.fbx")]) == 1
    err = capsys.readouterr().err
    assert err.count("\n") == 1 and err.startswith("orvex: ")
