"""`orvex plot FILE --node NAME`: the picture of a node's animation, and what
it says without matplotlib."""

import sys

import pytest

from anim_scenes import CONSTANT, LINEAR, AnimScene
from orvex.__main__ import main


@pytest.fixture
def fbx_file(tmp_path):
    s = AnimScene(end=2.0)
    box = s.node("box")
    s.animate(s.base, box, "Lcl Translation", {"X": s.curve([(0, 0, LINEAR), (1, 5, CONSTANT), (2, 1, LINEAR)])})
    s.animate(s.base, box, "Visibility", {"X": s.curve([(0, 1, CONSTANT), (1, 0, CONSTANT)])})
    s.node("still")
    path = tmp_path / "anim.fbx"
    path.write_bytes(s.w.to_bytes())
    return path


def test_without_matplotlib_it_says_how_to_install_it(fbx_file, monkeypatch, capsys):
    monkeypatch.setitem(sys.modules, "matplotlib", None)  # import fails as if not installed
    assert main(["plot", str(fbx_file), "--node", "box"]) == 1
    assert "pip install 'orvex[plot]'" in capsys.readouterr().err


def test_draws_the_node(fbx_file, tmp_path, capsys):
    pytest.importorskip("matplotlib")
    out = tmp_path / "curves.png"
    assert main(["plot", str(fbx_file), "--node", "box", "--out", str(out)]) == 0
    assert out.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert capsys.readouterr().out.strip() == str(out)
    for args, message in ((["--node", "nobody"], "no node named 'nobody'"),
                          (["--node", "still"], "'still' is not animated"),
                          (["--node", "box", "--stack", "Other"], "no animation stack named 'Other'")):
        assert main(["plot", str(fbx_file), "--out", str(out), *args]) == 1
        assert message in capsys.readouterr().err
