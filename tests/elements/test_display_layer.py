"""DisplayLayer: the visible and frozen flags, two neighbouring bytes."""

import pytest

from orvex.elements.viewgroup import DisplayLayer


@pytest.mark.parametrize("visible, frozen", [(1, 0), (0, 1), (0, 0), (2, 255), (255, 2)])
def test_flags_are_independent_bytes(arena, visible, frozen):
    # The unread fields around the flags are filled, so a read that strays shows.
    node = arena.record("node")
    layer = arena.bind(DisplayLayer(), arena.record("display_layer", nodes=[node], visible=visible, frozen=frozen,
                                                    ui_color=(1.0, 1.0, 1.0)))
    assert layer.visible is bool(visible)
    assert layer.frozen is bool(frozen)
