"""orvex.animation.anim and orvex.animation.baked: the animation objects the
sibling factories hand out."""

import pytest

import orvex.animation.anim as anim
import orvex.animation.baked as baked
from orvex import _testing
from orvex.enums.kinds import ElementType
from orvex.generated.lists import AnimLayerList


def test_anim_reads_time_span_and_layers(arena):
    layers = [arena.record("anim_layer", name=f"L{i}".encode(), element_type=ElementType.ANIM_LAYER)
              for i in range(2)]
    a = arena.bind(anim.Anim(), arena.record("anim", time_begin=2.0, time_end=-1.0, layers=layers))
    assert (a.time_begin, a.time_end) == (2.0, -1.0)  # read as stored, not ordered
    assert type(a.layers) is AnimLayerList
    assert [type(x) for x in a.layers] == [anim.AnimLayer] * 2
    assert [x.name for x in a.layers] == ["L0", "L1"]
    assert a.layers[0].element_type is ElementType.ANIM_LAYER
    assert len(arena.bind(anim.Anim(), arena.record("anim")).layers) == 0


def test_layer_native_table(arena):
    layer = arena.record("anim_layer", name=b"Base")
    made = _testing.wrap_with_table("orvex.animation.anim", "AnimLayer", arena.buffer, layer)
    assert type(made) is anim.AnimLayer and made.name == "Base"
    assert _testing.wrap_with_table("orvex.animation.anim", "AnimLayer", arena.buffer, None) is None


def test_curve_and_value_are_elements(arena):
    for cls, kind in ((anim.AnimCurve, ElementType.ANIM_CURVE), (anim.AnimValue, ElementType.ANIM_VALUE)):
        obj = arena.bind(cls(), arena.record("anim_curve", name=b"C", element_type=kind, element_id=5))
        assert (obj.name, obj.element_id, obj.element_type) == ("C", 5, kind)
        assert len(obj.properties) == 0 and len(obj.instances) == 0


def test_two_baked_anim_classes():
    assert anim.BakedAnim is not baked.BakedAnim
    assert baked.BakedAnim.__module__ == "orvex.animation.baked"
    assert [n for n, v in vars(baked).items() if isinstance(v, type)] == ["BakedAnim", "BakedNode"]


@pytest.mark.parametrize("first", ["orvex.animation.anim", "orvex.animation.baked"])
def test_imports_first_and_then_with_everything_else(fresh_python, first):
    result = fresh_python(f"""
        import warnings
        warnings.simplefilter("ignore", RuntimeWarning)
        import {first}
        import orvex.animation.takeset, orvex.elements.bonebind, orvex.animation.keyframe
        print("ok")
    """)
    assert result.stdout.strip() == "ok"
