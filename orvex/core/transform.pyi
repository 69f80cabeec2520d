from typing import Self
from typing_extensions import disjoint_base

from orvex.core.vectra import QuatProperty
from orvex.core.vectra import Vec3Property

@disjoint_base
class Transform:
    """Wrapper for ufbx_transform with conversion methods."""
    def __new__(cls, *args: object, **kwargs: object) -> Self: ...
    @property
    def translation(self) -> Vec3Property: ...
    @property
    def rotation(self) -> QuatProperty: ...
    @property
    def scale(self) -> Vec3Property: ...
