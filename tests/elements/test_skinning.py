"""SkinDeformer and SkinCluster: a deformer's clusters, a cluster's bone node and weight count."""

import pytest

import orvex.elements.bonebind as bonebind_module
import orvex.elements.envelope as envelope_module
from orvex.elements.bonebind import SkinCluster
from orvex.elements.envelope import SkinDeformer


def deformer(arena, **fields):
    return arena.bind(SkinDeformer(), arena.record("skin_deformer", **fields))


def cluster(arena, **fields):
    return arena.bind(SkinCluster(), arena.record("skin_cluster", **fields))


def test_modules_have_no_docstring():
    assert envelope_module.__doc__ is None and bonebind_module.__doc__ is None


def test_clusters_come_from_the_list_factory_on_every_access(arena):
    arm = arena.record("skin_cluster", name=b"Arm", num_weights=3)
    leg = arena.record("skin_cluster", name=b"Leg")
    d = deformer(arena, clusters=[arm, leg])
    first, second = d.clusters, d.clusters
    assert type(first).__module__ == "orvex.generated.lists" and type(first).__name__ == "SkinClusterList"
    assert first is not second
    assert [c.name for c in first] == ["Arm", "Leg"] == [c.name for c in second]
    assert type(first[0]) is SkinCluster and first[0].num_weights == 3
    assert len(deformer(arena).clusters) == 0


@pytest.mark.parametrize("weights", [0, 1, 2**31 - 1, 2**31, 2**32 + 5, 2**64 - 1])
def test_weight_count_is_unsigned_64_bit(arena, weights):
    assert cluster(arena, num_weights=weights).num_weights == weights


def test_bone_node(arena):
    from orvex.generated.elements import Node

    hip = arena.record("node", name=b"Hip")
    c = cluster(arena, bone_node=hip, num_weights=7)
    bone = c.bone_node
    assert type(bone) is Node and bone.name == "Hip"
    assert c.bone_node is not bone  # wrapped afresh on every access
    boneless = cluster(arena, bone_node=None, num_weights=7)
    assert boneless.bone_node is None and boneless.num_weights == 7
