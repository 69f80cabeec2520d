// Cross-module binding: class import checks, native tables, exported native
// functions, from-imports, and the standard import lists.
#include <cstring>
#include <string>
#include <vector>

#include "frame/siblings.hpp"

// Only numpy's type headers are used here: the struct sizes below come from them, and numpy's C
// API table is not loaded.
#define NPY_NO_DEPRECATED_API NPY_1_23_API_VERSION
#include <numpy/ndarraytypes.h>
#include <numpy/ufuncobject.h>

namespace orvex::frame {

// Imports the module, fetches the attribute, checks that it is a type whose instance size fits the
// size this code was built with, and then reads its native table if asked.
int import_class(const ClassImport& ci) {
    PyObject* module = PyImport_ImportModule(ci.module);
    if (!module) return -1;
    PyObject* obj = PyObject_GetAttrString(module, ci.name);
    Py_DECREF(module);
    if (!obj) return -1;
    if (!PyType_Check(obj)) {
        PyErr_Format(PyExc_TypeError, "%.200s.%.200s is not a type object", ci.module, ci.name);
        Py_DECREF(obj);
        return -1;
    }
    auto* type = reinterpret_cast<PyTypeObject*>(obj);
    Py_ssize_t size = type->tp_basicsize;
    // An instance smaller than expected cannot hold the fields this code reads, so the import
    // fails.
    if (size < ci.size) {
        PyErr_Format(PyExc_ValueError,
                     "%.200s.%.200s size changed, may indicate binary incompatibility. Expected %zd from C "
                     "header, got %zd from PyObject",
                     ci.module, ci.name, ci.size, size);
        Py_DECREF(obj);
        return -1;
    }
    // A larger instance only warns, and not at all when may_grow is set. For example, expected 32
    // but got 40 warns. If warnings are turned into errors, the import fails.
    if (size > ci.size && !ci.may_grow) {
        char msg[600];
        PyOS_snprintf(msg, sizeof msg,
                      "%.200s.%.200s size changed, may indicate binary incompatibility. Expected %zd from C "
                      "header, got %zd from PyObject",
                      ci.module, ci.name, ci.size, size);
        if (PyErr_WarnEx(PyExc_RuntimeWarning, msg, 0) < 0) {
            Py_DECREF(obj);
            return -1;
        }
    }
    if (ci.table) {
        PyObject* key = PyUnicode_FromString(kTableKey);
        // The table is read from the type's own dict, not from a base class, so each imported
        // class must carry its own. A missing key leaves KeyError set.
        PyObject* capsule = key ? PyObject_GetItem(type->tp_dict, key) : nullptr;
        Py_XDECREF(key);
        if (!capsule) {
            Py_DECREF(obj);
            return -1;
        }
        // A null name matches only an unnamed capsule; any other object or name sets ValueError.
        // The RuntimeError covers a failure that set nothing. The type's dict still holds the
        // capsule after it is released here.
        void* table = PyCapsule_GetPointer(capsule, nullptr);
        Py_DECREF(capsule);
        if (!table) {
            if (!PyErr_Occurred())
                PyErr_SetString(PyExc_RuntimeError, "invalid vtable found for imported type");
            Py_DECREF(obj);
            return -1;
        }
        *ci.table = table;
    }
    // With `out` set the reference is never released, so the stored type pointer stays valid.
    if (ci.out) *ci.out = type;  // kept for the life of the process
    else Py_DECREF(obj);
    return 0;
}

int import_classes(std::span<const ClassImport> list) {
    // Stops at the first failure. Classes imported before it keep whatever they stored.
    for (const ClassImport& ci : list)
        if (import_class(ci) < 0) return -1;
    return 0;
}

void* import_function(const char* module_name, const char* name, const char* signature) {
    PyObject* module = PyImport_ImportModule(module_name);
    if (!module) return nullptr;
    PyObject* api = PyObject_GetAttrString(module, kExportAttr);
    // The module's name is copied into `modname` before the module reference is dropped, for use
    // in the messages below.
    const char* full = PyModule_GetName(module);
    std::string modname = full ? full : module_name;
    Py_DECREF(module);
    if (!api) return nullptr;
    if (!full) PyErr_Clear();
    // The capsule is borrowed from `api`, which is why `api` is dropped only after the pointer has
    // been read.
    PyObject* capsule = PyDict_Check(api) ? PyDict_GetItemString(api, name) : nullptr;  // borrowed
    if (!capsule) {
        Py_DECREF(api);
        PyErr_Format(PyExc_ImportError, "%.200s does not export expected C %.8s %.200s", modname.c_str(),
                     "function", name);
        return nullptr;
    }
    // The capsule's name is the signature text, so a function exported under another signature is
    // refused. The message gives both texts, or an empty one for a nameless capsule.
    if (!PyCapsule_IsValid(capsule, signature)) {
        const char* got = PyCapsule_GetName(capsule);
        if (!got) got = "";
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError, "C %.8s %.200s.%.200s has wrong signature (expected %.500s, got %.500s)",
                     "function", modname.c_str(), name, signature, got);
        Py_DECREF(api);
        return nullptr;
    }
    void* fn = PyCapsule_GetPointer(capsule, signature);
    Py_DECREF(api);
    return fn;
}

int export_function(const char* name, const char* signature, void* fn) {
    PyObject* m = module();
    // The first export finds no attribute and creates the export dict. Later exports add to the
    // same dict.
    PyObject* api = PyObject_GetAttrString(m, kExportAttr);
    if (!api) {
        PyErr_Clear();
        api = PyDict_New();
        // PyModule_AddObjectRef does not take the reference, so the local one is still used for
        // the insertion below and dropped at the end.
        if (!api || PyModule_AddObjectRef(m, kExportAttr, api) < 0) {
            Py_XDECREF(api);
            return -1;
        }
    }
    // The capsule has no destructor and its name is the signature text that import_function
    // checks.
    PyObject* capsule = PyCapsule_New(fn, signature, nullptr);
    int rc = capsule ? PyDict_SetItemString(api, name, capsule) : -1;
    Py_XDECREF(capsule);
    Py_DECREF(api);
    return rc;
}

int from_import(const char* module_name, const char* name, int level) {
    PyObject* m = module();
    PyObject* key = PyUnicode_FromString(name);
    PyObject* fromlist = key ? PyTuple_Pack(1, key) : nullptr;
    PyObject* modname = PyUnicode_FromString(module_name);
    // The module's dict serves as globals, which gives a relative import its package when level >
    // 0. A non-empty fromlist makes the import return the named module itself rather than the
    // top-level package.
    PyObject* source = (fromlist && modname)
                           ? PyImport_ImportModuleLevelObject(modname, PyModule_GetDict(m), nullptr, fromlist, level)
                           : nullptr;
    Py_XDECREF(fromlist);
    Py_XDECREF(modname);
    PyObject* value = nullptr;
    if (source) {
        value = PyObject_GetAttr(source, key);
        if (!value && PyErr_ExceptionMatches(PyExc_AttributeError)) {
            // A loaded submodule of that name is accepted too.
            PyErr_Clear();
            // Falls back to an already loaded submodule. For example, name "b" from package "a" is
            // looked up as "a.b" in sys.modules.
            const char* pkg = PyModule_GetName(source);
            if (pkg) {
                std::string sub = std::string(pkg) + "." + name;
                value = PyDict_GetItemString(PyImport_GetModuleDict(), sub.c_str());
                // The module dict's entry is borrowed, so a reference is added to match the
                // attribute path.
                Py_XINCREF(value);
            }
            PyErr_Clear();
            if (!value) PyErr_Format(PyExc_ImportError, "cannot import name %S", key);
        }
        Py_DECREF(source);
    }
    // Binds the value in this module's namespace under the same name.
    int rc = value ? PyObject_SetAttr(m, key, value) : -1;
    Py_XDECREF(value);
    Py_XDECREF(key);
    return rc;
}

// ---------------------------------------------------------------------------
// Standard import lists.

namespace {
// Instance size of a class object, checked against builtins.type.
constexpr Py_ssize_t kHeapTypeSize = sizeof(PyHeapTypeObject);
}

int import_builtin_type() { return import_class({"builtins", "type", kHeapTypeSize}); }

int import_numpy_classes() {
    // numpy itself is imported first, so a missing numpy fails before any class check. Every class
    // below is allowed to have grown.
    PyObject* np = PyImport_ImportModule("numpy");
    if (!np) return -1;
    Py_DECREF(np);
    const ClassImport classes[] = {
        {"numpy", "dtype", sizeof(PyArray_Descr), nullptr, nullptr, true},
        {"numpy", "flatiter", sizeof(PyArrayIterObject), nullptr, nullptr, true},
        {"numpy", "broadcast", sizeof(PyArrayMultiIterObject), nullptr, nullptr, true},
        {"numpy", "ndarray", sizeof(PyArrayObject_fields), nullptr, nullptr, true},
        {"numpy", "generic", sizeof(PyObject), nullptr, nullptr, true},
        {"numpy", "number", sizeof(PyObject), nullptr, nullptr, true},
        {"numpy", "integer", sizeof(PyObject), nullptr, nullptr, true},
        {"numpy", "signedinteger", sizeof(PyObject), nullptr, nullptr, true},
        {"numpy", "unsignedinteger", sizeof(PyObject), nullptr, nullptr, true},
        {"numpy", "inexact", sizeof(PyObject), nullptr, nullptr, true},
        {"numpy", "floating", sizeof(PyObject), nullptr, nullptr, true},
        {"numpy", "complexfloating", sizeof(PyObject), nullptr, nullptr, true},
        {"numpy", "flexible", sizeof(PyObject), nullptr, nullptr, true},
        {"numpy", "character", sizeof(PyObject), nullptr, nullptr, true},
        {"numpy", "ufunc", sizeof(PyUFuncObject), nullptr, nullptr, true},
    };
    return import_classes(classes);
}

namespace {

// Vector classes whose construction may be done in place: their __new__ and
// __init__ were the class's own native ones when imported, and `tag` is the
// class's version then (assigning either later gives the class a new one).
struct PlainVectorClass {
    PyTypeObject* type = nullptr;
    unsigned tag = 0;
};
// One slot for each of the four vector imports.
PlainVectorClass plain_vectors[4];

// A slot wrapper or built-in function means a C-level method. A method defined in Python, or one
// that is absent, gives false.
bool is_native(PyTypeObject* type, const char* name) {
    PyObject* found = PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), name);
    if (!found) {
        PyErr_Clear();
        return false;
    }
    bool native = PyObject_TypeCheck(found, &PyWrapperDescr_Type) || PyCFunction_Check(found);
    Py_DECREF(found);
    return native;
}

void note_plain_vector(PyTypeObject* type) {
    // PyUnstable_Type_AssignVersionTag returns 0 when the type cannot be given a tag; such a class
    // gets no in-place path.
    if (!type || !is_native(type, "__new__") || !is_native(type, "__init__") ||
        !PyUnstable_Type_AssignVersionTag(type))
        return;
    // Reuses the entry of the same type or takes the first free one. When all four are taken,
    // another class is not noted.
    for (PlainVectorClass& p : plain_vectors)
        if (!p.type || p.type == type) {
            // Any later change to the class's attributes gives it a new tag, which new_vector
            // compares against this one.
            p = {type, type->tp_version_tag};
            return;
        }
}

}  // namespace

int import_vector_classes(PyObject** vec2, PyObject** vec3, PyObject** vec4, PyObject** quat) {
    constexpr const char* m = "orvex.core.vectra";
    const ClassImport classes[] = {
        {m, "Vec2Property", kVectorSize(2), reinterpret_cast<PyTypeObject**>(vec2)},
        {m, "Vec3Property", kVectorSize(3), reinterpret_cast<PyTypeObject**>(vec3)},
        {m, "Vec4Property", kVectorSize(4), reinterpret_cast<PyTypeObject**>(vec4)},
        {m, "QuatProperty", kVectorSize(4), reinterpret_cast<PyTypeObject**>(quat)},
    };
    if (import_classes(classes) < 0) return -1;
    // vec4 and quat may be null, as in import_vectors_lists_props_element; only classes actually
    // requested are noted.
    for (PyObject** cls : {vec2, vec3, vec4, quat})
        if (cls) note_plain_vector(reinterpret_cast<PyTypeObject*>(*cls));
    return 0;
}

PyObject* new_vector(PyObject* cls, const double* values, int n) {
    auto* type = reinterpret_cast<PyTypeObject*>(cls);
    for (const PlainVectorClass& p : plain_vectors) {
        if (p.type != type) continue;
        // A changed tag, or an instance too small for n doubles (n = 3 needs kVectorSize(3)
        // bytes), drops to the general call below.
        if (type->tp_version_tag != p.tag || type->tp_basicsize < kVectorSize(n)) break;
        PyObject* self = type->tp_alloc(type, 0);
        // Allocates without running __new__ or __init__ and copies the doubles straight after the
        // object header.
        if (self) std::memcpy(reinterpret_cast<char*>(self) + sizeof(PyObject), values, sizeof(double) * n);
        return self;
    }
    PyObject* args[4] = {};
    PyObject* result = nullptr;
    int i = 0;
    for (; i < n; ++i)
        if (!(args[i] = PyFloat_FromDouble(values[i]))) break;
    if (i == n) result = PyObject_Vectorcall(cls, args, static_cast<size_t>(n), nullptr);
    // Only the floats actually created are released. If one failed, result stays null with that
    // error set.
    for (int j = 0; j < i; ++j) Py_DECREF(args[j]);
    return result;
}

const char* const kListClassNames[kNumListClasses] = {
    "ElementList", "NodeList", "PropList", "TransformList", "BoneList", "AnimList", "AnimValueList",
    "AnimCurveList", "KeyframeList", "AnimPropList", "AnimLayerList", "BakedAnimList", "BakedNodeList",
    "MeshList", "LightList", "CameraList", "EmptyList", "LineCurveList", "NurbsCurveList",
    "NurbsSurfaceList", "NurbsTrimSurfaceList", "NurbsTrimBoundaryList", "ProceduralGeometryList",
    "StereoCameraList", "CameraSwitcherList", "MarkerList", "LodGroupList", "SkinDeformerList",
    "SkinClusterList", "BlendDeformerList", "BlendChannelList", "BlendShapeList", "CacheDeformerList",
    "CacheFileList", "MaterialList", "TextureList", "VideoList", "ShaderList", "ShaderBindingList",
    "AnimStackList", "DisplayLayerList", "SelectionSetList", "SelectionNodeList", "CharacterList",
    "ConstraintList", "AudioLayerList", "AudioClipList", "PoseList", "MetadataObjectList", "TextureFileList",
};

// Checks every list class, but keeps only the NodeList, AnimLayerList and SkinClusterList
// factories, and only when `out` is given.
int import_list_classes(ListFactories* out) {
    for (const char* name : kListClassNames) {
        const void* table = nullptr;
        if (import_class({"orvex.generated.lists", name, sizeof(ListObject), nullptr, &table}) < 0) return -1;
        auto create = static_cast<const ListTable*>(table)->create;
        if (!out) continue;
        if (std::strcmp(name, "NodeList") == 0) out->node = create;
        else if (std::strcmp(name, "AnimLayerList") == 0) out->anim_layer = create;
        else if (std::strcmp(name, "SkinClusterList") == 0) out->skin_cluster = create;
    }
    return 0;
}

int import_props_classes(PropsFactory* out) {
    const void* table = nullptr;
    // The PropsWrapper table yields the factory; Prop is then checked for size only.
    if (import_class({"orvex.props.prop", "PropsWrapper", sizeof(PropsObject), nullptr, &table}) < 0) return -1;
    if (out) *out = static_cast<const PropsTable*>(table)->create;
    return import_class({"orvex.props.prop", "Prop", sizeof(PropObject)});
}

int import_element_class() { return import_class({"orvex.elements.element", "Element", kWeakWrapperSize}); }

int import_props_element_and_type(PropsFactory* props) {
    // Import order here is props classes, then Element, then type, stopping at the first failure.
    if (import_props_classes(props) < 0 || import_element_class() < 0) return -1;
    return import_builtin_type();
}

int import_props_and_type(PropsFactory* props) {
    if (import_props_classes(props) < 0) return -1;
    return import_builtin_type();
}

int import_vectors_lists_props_element(PropsFactory* props, ListFactories* lists, PyObject** vec2,
                                       PyObject** vec3) {
    // Import order is type, numpy, the two vector classes, lists, props and Element, stopping at
    // the first failure.
    if (import_builtin_type() < 0 || import_numpy_classes() < 0 ||
        import_vector_classes(vec2, vec3, nullptr, nullptr) < 0 || import_list_classes(lists) < 0 ||
        import_props_classes(props) < 0)
        return -1;
    return import_element_class();
}

int import_wrapper_classes(const char* skip, bool with_keyframe, PropsFactory* props, ListFactory* keyframe_list) {
    constexpr const char* anim = "orvex.animation.anim";
    constexpr const char* baked = "orvex.animation.baked";
    constexpr const char* elements = "orvex.generated.elements";
    constexpr const char* lists = "orvex.generated.lists";
    constexpr Py_ssize_t w = kWrapperSize, weak = kWeakWrapperSize, list = sizeof(ListObject);
    struct Entry {
        const char* module;
        const char* name;
        Py_ssize_t size;
        bool table;
    };
    // Entries marked true fetch and check their native table. Of those tables, only PropsWrapper's
    // is used here.
    static const Entry entries[] = {
        {anim, "Anim", w, false},
        {anim, "BakedAnim", w, false},
        {anim, "AnimLayer", w, true},
        {anim, "AnimValue", w, false},
        {anim, "AnimProp", w, false},
        {lists, "AnimPropList", list, true},
        {anim, "AnimCurve", w, false},
        {"orvex.animation.takeset", "AnimStack", weak, false},
        {baked, "BakedAnim", w, false},
        {nullptr, nullptr, 0, false},  // Keyframe and KeyframeList go here when asked for
        {elements, "AudioClip", w, false},
        {"orvex.audio.soundtrack", "AudioLayer", w, false},
        {"orvex.core.transform", "Transform", weak, false},
        {elements, "BlendChannel", w, false},
        {elements, "BlendDeformer", w, false},
        {"orvex.elements.morphtarget", "BlendShape", w, false},
        {"orvex.elements.element", "Element", weak, false},
        {elements, "Bone", w, false},
        {"orvex.elements.vertstream", "CacheDeformer", w, false},
        {elements, "CacheFile", w, false},
        {"orvex.elements.camera", "Camera", w, false},
        {"orvex.elements.shotpicker", "CameraSwitcher", w, false},
        {"orvex.elements.character", "Character", w, false},
        {elements, "Constraint", w, false},
        {"orvex.elements.viewgroup", "DisplayLayer", w, false},
        {elements, "Empty", w, false},
        {elements, "Light", w, false},
        {"orvex.elements.polyline", "LineCurve", w, false},
        {elements, "LodGroup", w, false},
        {elements, "Marker", w, false},
        {elements, "Mesh", w, false},
        {elements, "MetadataObject", w, false},
        {elements, "Node", w, true},
        {baked, "BakedNode", w, false},
        {elements, "NurbsCurve", w, false},
        {elements, "NurbsSurface", w, false},
        {"orvex.elements.patchrim", "NurbsTrimBoundary", w, false},
        {elements, "NurbsTrimSurface", w, false},
        {elements, "Pose", w, false},
        {elements, "ProceduralGeometry", w, false},
        {elements, "SelectionNode", w, false},
        {elements, "SelectionSet", w, false},
        {"orvex.elements.bonebind", "SkinCluster", w, false},
        {"orvex.elements.envelope", "SkinDeformer", w, false},
        {"orvex.elements.twinview", "StereoCamera", w, false},
        {elements, "Material", w, false},
        {"orvex.materials.shader", "Shader", w, false},
        {elements, "ShaderBinding", w, false},
        {elements, "Texture", w, false},
        {"orvex.materials.bitmapref", "TextureFile", w, false},
        {"orvex.materials.video", "Video", w, false},
        {"orvex.props.prop", "PropsWrapper", sizeof(PropsObject), true},
        {"orvex.props.prop", "Prop", sizeof(PropObject), false},
    };
    for (const Entry& e : entries) {
        // The placeholder entry keeps Keyframe and KeyframeList at this point in the import order,
        // and is passed over when they are not asked for.
        if (!e.module) {
            if (!with_keyframe) continue;
            constexpr const char* kf = "orvex.animation.keyframe";
            const void* table = nullptr;
            if (import_class({kf, "Keyframe", weak}) < 0 ||
                import_class({kf, "KeyframeList", sizeof(KeyframeListObject), nullptr, &table}) < 0)
                return -1;
            if (keyframe_list) *keyframe_list = static_cast<const ListTable*>(table)->create;
            continue;
        }
        // `skip` is compared by class name only, so skipping "BakedAnim" passes over both entries
        // of that name.
        if (skip && std::strcmp(e.name, skip) == 0) continue;
        const void* table = nullptr;
        if (import_class({e.module, e.name, e.size, nullptr, e.table ? &table : nullptr}) < 0) return -1;
        if (props && std::strcmp(e.name, "PropsWrapper") == 0) *props = static_cast<const PropsTable*>(table)->create;
    }
    return 0;
}

ListFactory keyframe_list_factory() {
    // A failed import leaves `create` null, so the next call tries again and returns null with the
    // error set.
    static ListFactory create = nullptr;  // per module, kept for the process
    if (!create) {
        const void* table = nullptr;
        if (import_class({"orvex.animation.keyframe", "KeyframeList", sizeof(KeyframeListObject), nullptr, &table}) < 0)
            return nullptr;
        create = static_cast<const ListTable*>(table)->create;
    }
    return create;
}

}  // namespace orvex::frame
