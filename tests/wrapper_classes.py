"""Every wrapper class of the package, described once for the shared tests.

Each module's tests cover what is particular to it; what all wrappers share
(construction, text forms, unbound attributes, read-only attributes,
pickling refusal, docstrings, absent attributes) is tested over this table
in tests/frame/test_conventions.py. Add a row for every new wrapper class.
"""

from __future__ import annotations

from dataclasses import dataclass, field

NON_TRIVIAL_CINIT = "no default __reduce__ due to non-trivial __cinit__"


@dataclass(frozen=True)
class WrapperCase:
    module: str
    name: str
    record: str  # record kind in tests/scene_records.LAYOUTS
    doc: str
    attrs: tuple[str, ...]  # record-backed attributes, in declaration order
    not_implemented: tuple[str, ...] = ()
    absent: tuple[str, ...] = ()  # attributes the class must not have
    repr_field: str | None = "name"  # "<Class field='...'>"; None: no text form of the shared kind
    pickle_message: str = NON_TRIVIAL_CINIT
    weakref: bool = False
    unbound_name: bool = True  # `name` reads "None" when unbound

    @property
    def id(self) -> str:
        return self.name


COMMON = ("element_id", "typed_id", "properties")

CASES: list[WrapperCase] = [
    WrapperCase(
        "orvex.elements.element", "Element", "element",
        doc="Base class for all elements in the FBX structure.",
        attrs=("element_id", "typed_id", "element_type", "instance_count"),
        absent=("properties", "instances"),
        repr_field=None,
        pickle_message="self._element cannot be converted to a Python object for pickling",
        weakref=True,
    ),
]
