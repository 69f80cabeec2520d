from typing import Self
from typing_extensions import disjoint_base

from orvex.generated.lists import SkinClusterList
from orvex.props.prop import PropsWrapper

@disjoint_base
class SkinDeformer:
    """Represents a skin deformer in the FBX structure."""
    def __new__(cls, *args: object, **kwargs: object) -> Self: ...
    @property
    def name(self) -> str: ...
    @property
    def element_id(self) -> int: ...
    @property
    def typed_id(self) -> int: ...
    @property
    def properties(self) -> PropsWrapper: ...
    @property
    def clusters(self) -> SkinClusterList: ...
