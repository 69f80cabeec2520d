"""The shared corpus of real files (skipped when ../shared/fbx is absent)."""

import re

import pytest

from fbx_trees import tree_of

import orvex
import orvex.fbx as fbx

UNTERMINATED = "synthetic_truncated_quot_fail_7500_ascii.fbx"


def corpus_files(shared_fbx):
    return sorted(p for p in shared_fbx.glob("*.fbx") if p.name != UNTERMINATED)


def test_every_real_file_parses(shared_fbx):
    files = corpus_files(shared_fbx)
    assert len(files) > 20
    for path in files:
        doc = fbx.parse_file(path)
        stated = re.search(r"_(\d{4})_(ascii|binary)", path.name)
        if stated:  # files from other collections do not say
            assert (doc.version, doc.format) == (int(stated[1]), stated[2]), path.name
        header = doc.find("FBXHeaderExtension")
        assert header.find("FBXVersion").values == [doc.version], path.name
        assert doc.find("Objects") is not None and doc.find("Connections") is not None, path.name


def test_the_unterminated_string_is_refused_where_it_starts(shared_fbx):
    with pytest.raises(orvex.FBXError, match=rf"{UNTERMINATED}: unterminated string at line 358$"):
        fbx.parse_file(shared_fbx / UNTERMINATED)


def test_big_and_little_endian_copies_give_equal_trees(shared_fbx):
    little = fbx.parse_file(shared_fbx / "maya_cube_7500_binary.fbx")
    big = fbx.parse_file(shared_fbx / "maya_cube_big_endian_7500_binary.fbx")
    assert (little.big_endian, big.big_endian) == (False, True)
    assert tree_of(big.root) == tree_of(little.root)
    vertices = big.find("Objects").find("Geometry").find("Vertices")
    assert vertices.values[0].dtype.byteorder == ">" and vertices.array("f8").tolist()[:3] == [-0.5, -0.5, 0.5]


def test_real_files_cut_anywhere(shared_fbx):
    # Binary files know their length: every cut is an error. Text has no end
    # marker, so a cut between top-level nodes leaves a shorter, well-formed
    # document; it must then read as exactly that prefix.
    for path in corpus_files(shared_fbx):
        data = path.read_bytes()
        full = None
        for cut in sorted({len(data) * k // 64 for k in range(64)}):
            try:
                doc = fbx.parse_bytes(data[:cut])
            except orvex.FBXError:
                continue
            assert not doc.binary, (path.name, cut)
            full = full or [tree_of(n) for n in fbx.parse_bytes(data)]
            assert [tree_of(n) for n in doc] == full[: len(doc)], (path.name, cut)
