"""A short tour of orvex: imports every module of the package and shows what it offers."""

import importlib
import pkgutil

import orvex

MODULES = [
    "orvex.core.vectra", "orvex.core.transform", "orvex.elements.element", "orvex.elements.camera",
    "orvex.elements.twinview", "orvex.elements.shotpicker", "orvex.animation.keyframe",
    "orvex.animation.takeset", "orvex.elements.bonebind", "orvex.elements.envelope",
    "orvex.elements.morphtarget", "orvex.elements.vertstream", "orvex.materials.video",
    "orvex.materials.bitmapref", "orvex.materials.shader", "orvex.audio.soundtrack",
    "orvex.elements.polyline", "orvex.elements.patchrim", "orvex.elements.viewgroup",
    "orvex.elements.character",
]


def main() -> None:
    print(f"orvex from {orvex.__file__}")
    for name in MODULES:
        try:
            module = importlib.import_module(name)
        except ImportError as exc:
            print(f"  {name:28} not available: {exc}")
            continue
        classes = [k for k, v in vars(module).items() if isinstance(v, type) and v.__module__ == name]
        print(f"  {name:28} {', '.join(classes)}")
        for cls_name in classes:
            cls = getattr(module, cls_name)
            attrs = [k for k, v in vars(cls).items() if not k.startswith("_")]
            print(f"      {cls_name}: {', '.join(attrs)}")
            print(f"      unbound: {cls()!r}" if "__repr__" in vars(cls) else "", end="")
            print() if "__repr__" in vars(cls) else None
    others = sorted(m.name for m in pkgutil.walk_packages(orvex.__path__, "orvex.") if m.name not in MODULES)
    print("other modules:", ", ".join(others))


if __name__ == "__main__":
    main()
