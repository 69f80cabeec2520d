"""Video and TextureFile: the three forms of a media file name."""

import traceback

import pytest

from orvex.materials.bitmapref import TextureFile
from orvex.materials.video import Video
from scene_records import Raw

FILE_NAMES = ("filename", "absolute_filename", "relative_filename")
CLASSES = [(Video, "video", "orvex.materials.video"), (TextureFile, "texture_file", "orvex.materials.bitmapref")]


@pytest.mark.parametrize("cls, kind, module", CLASSES, ids=["Video", "TextureFile"])
def test_file_names_read_their_own_fields(arena, cls, kind, module):
    obj = arena.bind(cls(), arena.record(kind, filename=b"tex's.png", absolute_filename=b"/abs/tex's.png",
                                         relative_filename=b"sub/tex's.png"))
    assert (obj.filename, obj.absolute_filename, obj.relative_filename) == \
        ("tex's.png", "/abs/tex's.png", "sub/tex's.png")
    assert obj.filename is not obj.filename  # converted afresh on every read


@pytest.mark.parametrize("cls, kind, module", CLASSES, ids=["Video", "TextureFile"])
@pytest.mark.parametrize("attr", FILE_NAMES)
def test_file_names_empty_and_invalid(arena, cls, kind, module, attr):
    assert getattr(arena.bind(cls(), arena.record(kind, **{attr: None})), attr) == ""
    assert getattr(arena.bind(cls(), arena.record(kind, **{attr: Raw(0, 7)})), attr) == ""
    obj = arena.bind(cls(), arena.record(kind, **{attr: b"\xc3("}))
    with pytest.raises(UnicodeDecodeError) as info:
        getattr(obj, attr)
    entries = [e.name for e in traceback.extract_tb(info.value.__traceback__)[-2:]]
    assert entries == [f"{module}.{cls.__name__}.{attr}.__get__", f"{module}.to_py_string"]


def test_texture_file_names_read_none_while_unbound(arena):
    unbound = TextureFile("ignored", key=1)
    assert [getattr(unbound, a) for a in FILE_NAMES] == ["None"] * 3
    assert all(type(getattr(unbound, a)) is str for a in FILE_NAMES)
    tex = arena.bind(TextureFile(), arena.record("texture_file", index=0xFFFFFFFF, filename=b"a.png"))
    assert repr(tex) == "<TextureFile filename='a.png'>"
    arena.close()  # the scene goes away: the wrapper reads as unbound again
    assert [getattr(tex, a) for a in FILE_NAMES] == ["None"] * 3
    assert repr(tex) == "<TextureFile None>"


def test_texture_file_names_are_read_only(arena):
    tex = arena.bind(TextureFile(), arena.record("texture_file", filename=b"a.png"))
    for attr in FILE_NAMES:
        with pytest.raises(AttributeError):
            setattr(tex, attr, "b.png")
        with pytest.raises(AttributeError):
            delattr(tex, attr)
    assert tex.filename == "a.png"

