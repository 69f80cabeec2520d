"""Module initialisation and the import checks between modules."""

import importlib
import sys
import traceback

import pytest

from orvex import _testing

MODULES = [
    "orvex.core.vectra", "orvex.core.transform", "orvex.elements.element", "orvex.elements.camera",
    "orvex.elements.twinview", "orvex.elements.shotpicker", "orvex.animation.keyframe",
    "orvex.animation.takeset", "orvex.elements.bonebind", "orvex.elements.envelope",
    "orvex.elements.morphtarget", "orvex.elements.vertstream", "orvex.materials.video",
    "orvex.materials.bitmapref", "orvex.materials.shader", "orvex.audio.soundtrack",
    "orvex.elements.polyline", "orvex.elements.patchrim", "orvex.elements.viewgroup",
    "orvex.elements.character",
]


@pytest.mark.parametrize("name", MODULES)
def test_one_execution_per_process(name):
    module = importlib.import_module(name)
    del sys.modules[name]
    again = importlib.import_module(name)
    assert again is module and sys.modules[name] is module
    assert importlib.reload(module) is module
    assert module.__test__ == {} and module.__file__ and module.__package__ == name.rpartition(".")[0]
    assert module.__spec__.name == name and module.__loader__ is module.__spec__.loader


def test_every_module_refuses_a_second_interpreter(fresh_python):
    out = fresh_python(f"""
        import importlib, _testcapi
        for name in {MODULES!r}:
            importlib.import_module(name)
            code = "import importlib\\ntry:\\n importlib.import_module(%r)\\nexcept ImportError as e:\\n print(e)\\n" % name
            _testcapi.run_in_subinterp(code)
    """).stdout.splitlines()
    assert out == ["Interpreter change detected - this module can only be loaded into one interpreter per process."
                   ] * len(MODULES)


FAKE_PROPS = """
    import sys, types, traceback, ctypes, warnings
    new_capsule = ctypes.pythonapi.PyCapsule_New
    new_capsule.restype = ctypes.py_object
    new_capsule.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
    null_table = ctypes.c_void_p(0)  # held here: the module reads the table a capsule points at
    fake = types.ModuleType('orvex.props.prop')
    fake.Prop = type('Prop', (), {'__slots__': ('a',)})  # header + one pointer, as expected
    sys.modules['orvex.props.prop'] = fake
    def attempt():
        try:
            import orvex.materials.shader
            print('imported')
        except Exception as e:
            print(type(e).__name__, e)
            print(traceback.extract_tb(e.__traceback__)[-1].name)
        sys.modules.pop('orvex.materials.shader', None)
"""


@pytest.mark.parametrize("setup, expected", [
    ("fake.PropsWrapper = 5",
     ["TypeError orvex.props.prop.PropsWrapper is not a type object"]),
    ("fake.PropsWrapper = type('PropsWrapper', (), {'__slots__': ()})",
     ["ValueError orvex.props.prop.PropsWrapper size changed, may indicate binary incompatibility. "
      "Expected 24 from C header, got 16 from PyObject"]),
    ("fake.PropsWrapper = type('PropsWrapper', (), {'__slots__': ('a', 'b')})",
     ["KeyError '__native_table__'"]),
    ("fake.PropsWrapper = type('PropsWrapper', (), {'__slots__': ('a',), '__native_table__': 1})",
     ["ValueError PyCapsule_GetPointer called with invalid PyCapsule object"]),
    ("fake.PropsWrapper = type('PropsWrapper', (), {'__slots__': ('a',), "
     "'__native_table__': new_capsule(ctypes.addressof(null_table), None, None)})",
     ["imported"]),
])
def test_class_import_check_during_initialisation(fresh_python, setup, expected):
    out = fresh_python(FAKE_PROPS + f"""
    {setup}
    attempt()
    """).stdout.splitlines()
    assert out[:1] == expected
    if expected != ["imported"]:
        assert out[1] == "init orvex.materials.shader"


def test_larger_class_only_warns(fresh_python):
    out = fresh_python(FAKE_PROPS + """
    fake.PropsWrapper = type('PropsWrapper', (), {'__slots__': ('a', 'b'), '__native_table__': 1})
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter('always')
        attempt()
    print([str(w.message) for w in caught if w.category is RuntimeWarning])
    """).stdout.splitlines()
    assert out[0].startswith("ValueError PyCapsule_GetPointer")  # past the size check, failing at the table
    assert "Expected 24 from C header, got 32 from PyObject" in out[2]


def test_second_interpreter_is_refused(fresh_python):
    out = fresh_python("""
        import _testcapi
        import orvex.elements.element
        code = "try:\\n import orvex.elements.element\\nexcept ImportError as e:\\n print('refused:', e)\\n"
        _testcapi.run_in_subinterp(code)
    """).stdout
    assert out.strip() == ("refused: Interpreter change detected - this module can only be loaded "
                           "into one interpreter per process.")


def test_reinitialisation_is_refused(fresh_python):
    out = fresh_python("""
        import importlib.util
        spec = importlib.util.find_spec('orvex.elements.element')
        first = importlib.util.module_from_spec(spec)
        second = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(first)
        try:
            spec.loader.exec_module(second)
        except RuntimeError as e:
            print(e)
    """).stdout
    assert out.strip() == "Module 'element' has already been imported. Re-initialisation is not supported."


def test_failed_initialisation_starts_afresh(fresh_python):
    out = fresh_python("""
        import sys, types, traceback
        fake = types.ModuleType('orvex.enums.kinds')
        sys.modules['orvex.enums.kinds'] = fake
        try:
            import orvex.elements.element
        except ImportError as e:
            print(e)
            print(traceback.extract_tb(e.__traceback__)[-1].name)
        assert 'orvex.elements.element' not in sys.modules
        del sys.modules['orvex.enums.kinds']
        import orvex.elements.element as m
        print(m.ElementType.__name__)
    """).stdout.splitlines()
    assert out[:3] == ["cannot import name ElementType", "init orvex.elements.element", "ElementType"]


class TestClassImportCheck:
    def test_accepts_the_expected_layout(self):
        sizes = _testing.layout_sizes()
        from orvex.elements.element import Element

        assert _testing.check_class("orvex.elements.element", "Element", sizes["weak_wrapper"], False) is Element

    def test_not_a_class(self):
        with pytest.raises(TypeError, match=r"^orvex\.elements\.element\.__doc__ is not a type object$"):
            _testing.check_class("orvex.elements.element", "__doc__", 16, False)

    def test_missing_module_and_attribute(self):
        with pytest.raises(ModuleNotFoundError):
            _testing.check_class("orvex.nowhere", "X", 16, False)
        with pytest.raises(AttributeError):
            _testing.check_class("orvex.elements.element", "Nothing", 16, False)

    def test_smaller_class_fails(self):
        with pytest.raises(ValueError) as info:
            _testing.check_class("orvex.elements.element", "Element", 40, False)
        assert str(info.value) == ("orvex.elements.element.Element size changed, may indicate binary "
                                   "incompatibility. Expected 40 from C header, got 32 from PyObject")

    def test_larger_class_warns(self):
        with pytest.warns(RuntimeWarning, match="Expected 24 from C header, got 32 from PyObject"):
            _testing.check_class("orvex.elements.element", "Element", 24, False)

    def test_larger_class_fails_when_warnings_are_errors(self):
        import warnings

        with warnings.catch_warnings():
            warnings.simplefilter("error")
            with pytest.raises(RuntimeWarning):
                _testing.check_class("orvex.elements.element", "Element", 24, False)

    def test_missing_table(self):
        with pytest.raises(KeyError, match="__native_table__"):
            _testing.check_class("orvex.elements.element", "Element", 32, True)

    def test_table_that_is_not_a_capsule(self, monkeypatch):
        import types

        fake = types.ModuleType("fake_tables")
        fake.Cls = type("Cls", (), {"__native_table__": 5})
        monkeypatch.setitem(sys.modules, "fake_tables", fake)
        with pytest.raises(ValueError):
            _testing.check_class("fake_tables", "Cls", 16, True)


class TestNativeFunctionImport:
    @pytest.fixture
    def exporter(self, monkeypatch):
        import ctypes
        import types

        new_capsule = ctypes.pythonapi.PyCapsule_New
        new_capsule.restype = ctypes.py_object
        new_capsule.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
        self.signature = b"PyObject *(int)"
        module = types.ModuleType("fake_exporter")
        module.__native_api__ = {"fn": new_capsule(ctypes.addressof(ctypes.c_int(1)), self.signature, None)}
        monkeypatch.setitem(sys.modules, "fake_exporter", module)
        return module

    def test_accepts_matching_signature(self, exporter):
        assert _testing.check_function("fake_exporter", "fn", "PyObject *(int)") != 0

    def test_missing_function(self, exporter):
        with pytest.raises(ImportError, match="^fake_exporter does not export expected C function other$"):
            _testing.check_function("fake_exporter", "other", "PyObject *(int)")

    def test_wrong_signature(self, exporter):
        with pytest.raises(TypeError) as info:
            _testing.check_function("fake_exporter", "fn", "PyObject *(long)")
        assert str(info.value) == ("C function fake_exporter.fn has wrong signature "
                                   "(expected PyObject *(long), got PyObject *(int))")

    def test_module_without_export_table(self):
        with pytest.raises(AttributeError):
            _testing.check_function("orvex.elements.element", "fn", "x")
