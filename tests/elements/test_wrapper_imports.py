"""What each wrapper module imports while it initialises, and in which order."""

import json

VECTOR_ROW = ["builtins", "numpy", "orvex.core.vectra", "orvex.generated.lists", "orvex.props.prop",
              "orvex.elements.element"]
ELEMENT_ROW = ["orvex.props.prop", "orvex.elements.element", "builtins"]
PROPS_ROW = ["orvex.props.prop", "builtins"]

EXPECTED = {
    "orvex.elements.camera": VECTOR_ROW,
    "orvex.elements.polyline": VECTOR_ROW,
    "orvex.elements.twinview": ELEMENT_ROW,
    "orvex.elements.shotpicker": ELEMENT_ROW,
    "orvex.elements.morphtarget": ELEMENT_ROW,
    "orvex.elements.vertstream": ELEMENT_ROW,
    "orvex.elements.patchrim": ELEMENT_ROW,
    "orvex.elements.viewgroup": ELEMENT_ROW,
    "orvex.elements.character": ELEMENT_ROW,
    "orvex.materials.video": PROPS_ROW,
    "orvex.materials.shader": PROPS_ROW,
    "orvex.audio.soundtrack": PROPS_ROW,
    "orvex.materials.bitmapref": ["builtins"],  # the interpreter's `type`, nothing else
}


def test_import_order(fresh_python):
    # Every import a module's initialisation makes goes through builtins.__import__;
    # its dependencies are loaded beforehand so that only its own imports are seen.
    out = fresh_python(f"""
        import builtins, importlib, json
        for dep in ("numpy", "orvex.core.vectra", "orvex.generated.lists", "orvex.props.prop",
                    "orvex.elements.element"):
            importlib.import_module(dep)
        real_import = builtins.__import__
        seen = {{}}
        for name in {list(EXPECTED)!r}:
            calls = []
            def spy(module, *args, **kwargs):
                if module.partition(".")[0] in ("orvex", "numpy", "builtins"):  # not the loader's own
                    calls.append(module)
                return real_import(module, *args, **kwargs)
            builtins.__import__ = spy
            try:
                exec(f"import {{name}}")
            finally:
                builtins.__import__ = real_import
            # Drop the import statement itself and the `__builtins__` binding,
            # then collapse repeats (one import per class checked).
            assert calls[:2] == [name, "builtins"], calls
            row = [m for i, m in enumerate(calls[2:]) if i == 0 or calls[1 + i] != m]
            seen[name] = row
        print(json.dumps(seen))
    """).stdout
    assert json.loads(out) == EXPECTED
