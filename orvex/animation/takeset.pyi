from typing import NamedTuple
from typing import Self
from typing_extensions import disjoint_base

import numpy as np
from numpy.typing import ArrayLike, NDArray

from orvex.animation.anim import Anim
from orvex.core.vectra import QuatProperty
from orvex.core.vectra import Vec2Property
from orvex.core.vectra import Vec3Property
from orvex.core.vectra import Vec4Property
from orvex.generated.elements import Node
from orvex.generated.lists import AnimLayerList
from orvex.props.prop import PropsWrapper

@disjoint_base
class AnimStack:
    """Represents an animation stack in the FBX structure."""
    def __new__(cls, *args: object, **kwargs: object) -> Self: ...
    def evaluate_transform(self, node: Node, time: float) -> TransformSample: ...
    def evaluate_prop(self, element: object, name: str, time: float) -> float | Vec2Property | Vec3Property | Vec4Property: ...
    def world_matrices(self, times: ArrayLike) -> NDArray[np.float64]: ...
    @property
    def name(self) -> str: ...
    @property
    def element_id(self) -> int: ...
    @property
    def typed_id(self) -> int: ...
    @property
    def properties(self) -> PropsWrapper: ...
    @property
    def layers(self) -> AnimLayerList: ...
    @property
    def time_begin(self) -> float: ...
    @property
    def time_end(self) -> float: ...
    @property
    def anim(self) -> Anim: ...

class TransformSample(NamedTuple):
    translation: Vec3Property
    rotation: QuatProperty
    scale: Vec3Property
