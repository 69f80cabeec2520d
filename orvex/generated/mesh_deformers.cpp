// Methods of Mesh about the deformers that act on it: skinning
// (skin_influences) and blend shapes (blend_targets).
//
// Extension point: the methods below join Mesh's own (orvex/generated/mesh.cpp)
// when orvex.generated.elements creates the class. Add a method by adding a
// row to this table; nothing else needs to change.
#include <cstring>
#include <new>

#include "deformers.hpp"
#include "frame/arrays.hpp"
#include "frame/strings.hpp"
#include "orvex/generated/mesh.hpp"

namespace orvex::generated {

using namespace frame;

namespace {

// Both stay null until add_deformer_types runs; make_influences and make_target create their
// results from them, so the module must add the types before either method is called.
PyTypeObject* influences_type = nullptr;  // SkinInfluences
PyTypeObject* target_type = nullptr;      // BlendTarget
// Resolved from orvex.generated.wrappers' export table on the first make_influences call and
// cached here; if that import fails it stays null, so the next call tries again.
WrapFunction wrap_node = nullptr;

// The row order is the index order make_influences uses for items[0..3]; the empty row ends the
// list.
PyStructSequence_Field influences_fields[] = {
    {"bones", "one Node (or None) per cluster of the mesh's first skin deformer, in cluster order"},
    {"indices", "(V, k) int32 cluster indices per control point, heaviest first, -1 as padding"},
    {"weights", "(V, k) float64 weights matching `indices`, 0.0 as padding"},
    {"bind_matrices", "(C, 4, 4) float64: per cluster, mesh geometry to bone space at bind time"},
    {},
};
// The 4 makes all four fields visible as tuple items, matching the four indices set in
// make_influences.
PyStructSequence_Desc influences_desc = {
    "orvex.generated.elements.SkinInfluences",
    "The skin weights of a mesh: per control point its clusters and weights, heaviest first.",
    influences_fields, 4,
};

// The row order is the index order of make_target's eight items.
PyStructSequence_Field target_fields[] = {
    {"channel_index", "position of the channel among the mesh's blend channels"},
    {"channel", "the channel's name"},
    {"shape", "the shape's name"},
    {"weight", "the channel's DeformPercent / 100"},
    {"target_weight", "the channel weight at which this shape is reached (FullWeights / 100; 1 for a single shape)"},
    {"vertex_indices", "(K,) uint32 control points the shape moves"},
    {"offsets", "(K, 3) float64 position offsets"},
    {"normal_offsets", "(K, 3) float64 normal offsets, or None"},
    {},
};
PyStructSequence_Desc target_desc = {
    "orvex.generated.elements.BlendTarget",
    "One blend shape target of a mesh: the shape's offsets and the channel weights that apply it.",
    target_fields, 8,
};

// The record and loaded scene of a Mesh; null with ReferenceError when unbound.
const rec::Element* mesh_record(PyObject* self, const scene::Scene** scene) {
    // record_of gives null for a wrapper not bound to a record. In that case *scene is left
    // untouched. A bound record may still carry a null scene, so callers check it.
    const auto* mesh = reinterpret_cast<const rec::Element*>(record_of(self));
    if (!mesh) {
        raise_unbound(mesh_class);
        return nullptr;
    }
    *scene = static_cast<const scene::Scene*>(mesh->scene);
    return mesh;
}

// Copies `bytes` raw bytes into the new array's buffer, so the caller must pass exactly the size
// the shape and item type give. The zero check keeps empty vectors, whose data pointer may be
// null, away from memcpy.
PyObject* array_of(std::span<const Py_ssize_t> shape, Item item, const void* values, size_t bytes) {
    void* data = nullptr;
    PyObject* array = new_array(item, shape, &data);
    if (array && bytes) std::memcpy(data, values, bytes);
    return finish_array(array);
}

PyObject* make_influences(const scene::SkinInfluences& s) {
    if (!wrap_node) {
        wrap_node = reinterpret_cast<WrapFunction>(
            import_function("orvex.generated.wrappers", "wrap_node", sig::wrap_node));
        if (!wrap_node) return nullptr;
    }
    // With 100 control points and a largest count of 4, the indices and weights tables are (100,
    // 4): 400 entries, that is 1600 bytes of int32 and 3200 bytes of float64.
    const auto v = static_cast<Py_ssize_t>(s.num_vertices), k = static_cast<Py_ssize_t>(s.width);
    const auto c = static_cast<Py_ssize_t>(s.bones.size());
    // PyList_SET_ITEM takes over each bone reference. A failed wrap clears the list, which also
    // ends the loop through the `bones &&` test.
    PyObject* bones = PyList_New(c);
    for (Py_ssize_t i = 0; bones && i < c; ++i) {
        PyObject* bone = wrap_node(s.bones[static_cast<size_t>(i)]);
        if (!bone) Py_CLEAR(bones);
        else PyList_SET_ITEM(bones, i, bone);
    }
    const Py_ssize_t table[] = {v, k}, matrices[] = {c, 4, 4};
    // Each array is built only when the one before it exists. After the first failure the later
    // slots stay null, and the error that was raised first is the one left standing.
    PyObject* items[4] = {
        bones,
        bones ? array_of(table, Item::I32, s.indices.data(), s.indices.size() * sizeof(int32_t)) : nullptr,
        nullptr, nullptr,
    };
    if (items[1]) items[2] = array_of(table, Item::F64, s.weights.data(), s.weights.size() * sizeof(double));
    if (items[2])
        items[3] = array_of(matrices, Item::F64, s.bind_matrices.data(), s.bind_matrices.size() * sizeof(scene::Mat4));
    // PyStructSequence_SetItem takes over each reference. If any step failed, or the sequence
    // cannot be created, every built item is released instead; Py_XDECREF skips the null slots.
    PyObject* result = items[3] ? PyStructSequence_New(influences_type) : nullptr;
    for (Py_ssize_t i = 0; i < 4; ++i) {
        if (result) PyStructSequence_SetItem(result, i, items[i]);
        else Py_XDECREF(items[i]);
    }
    return result;
}

PyObject* make_target(const scene::BlendTarget& t) {
    // K is the number of moved control points, and each offset row holds three doubles. For
    // example, K=5 gives vertex_indices (5,) and offsets (5, 3), which is 15 doubles or 120 bytes.
    // t.channel and t.shape are dereferenced for their names.
    const auto k = static_cast<Py_ssize_t>(t.vertex_indices.size());
    const Py_ssize_t flat[] = {k}, rows[] = {k, 3};
    PyObject* items[8] = {
        PyLong_FromUnsignedLong(t.channel_index),
        to_py_string(t.channel->name),
        to_py_string(t.shape->name),
        PyFloat_FromDouble(t.weight),
        PyFloat_FromDouble(t.target_weight),
        array_of(flat, Item::U32, t.vertex_indices.data(), t.vertex_indices.size() * sizeof(uint32_t)),
        array_of(rows, Item::F64, t.offsets.data(), t.offsets.size() * sizeof(double)),
        t.has_normals ? array_of(rows, Item::F64, t.normal_offsets.data(), t.normal_offsets.size() * sizeof(double))
                      : Py_NewRef(Py_None),
    };
    // All eight items are built first. The result is created only if none of them is null;
    // otherwise every item is released.
    bool ok = true;
    for (PyObject* item : items) ok = ok && item;
    PyObject* result = ok ? PyStructSequence_New(target_type) : nullptr;
    for (Py_ssize_t i = 0; i < 8; ++i) {
        if (result) PyStructSequence_SetItem(result, i, items[i]);
        else Py_XDECREF(items[i]);
    }
    return result;
}

// Runs `body` turning the loader's exceptions into Python ones.
template <class Body>
PyObject* guarded(Body body) {
    // std::bad_alloc becomes MemoryError, and any other std::exception becomes ValueError carrying
    // its message. Exceptions not derived from std::exception are not caught here.
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_ValueError, e.what());
        return nullptr;
    }
}

PyObject* skin_influences(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"max_per_vertex"};
    PyObject* arg = nullptr;
    PyObject* result = nullptr;
    const scene::Scene* scene = nullptr;
    if (parse_args("skin_influences", args, nargs, kwnames, names, &arg, 0) == 0) {
        size_t max_per_vertex = 0;
        bool ok = true;
        if (arg && arg != Py_None) {
            // -2 marks a non-int; bool is refused even though it subclasses int. An int too large
            // for long long gives -1 with OverflowError set, so it falls into the n < 1 branch and
            // that error is kept. With max_per_vertex=0 the result is ValueError, and with True it
            // is TypeError.
            long long n = PyLong_Check(arg) && !PyBool_Check(arg) ? PyLong_AsLongLong(arg) : -2;
            if (n == -2 && !PyErr_Occurred()) {
                PyErr_Format(PyExc_TypeError, "skin_influences() argument 'max_per_vertex' must be int or None, not %.200s",
                             Py_TYPE(arg)->tp_name);
                ok = false;
            } else if (n < 1) {
                if (!PyErr_Occurred())
                    PyErr_SetString(PyExc_ValueError, "skin_influences() argument 'max_per_vertex' must be at least 1");
                ok = false;
            } else {
                // A value of 0 (None or no argument) leaves the width at the largest influence
                // count, as the method's docstring describes.
                max_per_vertex = static_cast<size_t>(n);
            }
        }
        // The record is looked up only after the argument passed. A record without a scene gives
        // None, just as for a mesh that nothing skins.
        const rec::Element* mesh = ok ? mesh_record(self, &scene) : nullptr;
        if (mesh && !scene) result = Py_NewRef(Py_None);  // a record made by hand has no file to read
        else if (mesh)
            result = guarded([&]() -> PyObject* {
                scene::SkinInfluences s;
                // A false return from the loader means no skin deformer acts on the mesh.
                if (!scene::skin_influences(*scene, *mesh, max_per_vertex, s)) return Py_NewRef(Py_None);
                return make_influences(s);
            });
    }
    // Every failure path ends here: bad arguments, an unbound wrapper, or a loader or conversion
    // error. Each one adds a traceback entry naming the method.
    if (!result) add_method_traceback(mesh_class, "skin_influences");
    return result;
}

PyObject* blend_targets(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* result = nullptr;
    const scene::Scene* scene = nullptr;
    const rec::Element* mesh = no_args("blend_targets", nargs, kwnames) == 0 ? mesh_record(self, &scene) : nullptr;
    // A record without a scene gives an empty list here, whereas skin_influences gives None in
    // that case.
    if (mesh && !scene) result = PyList_New(0);
    else if (mesh)
        result = guarded([&]() -> PyObject* {
            std::vector<scene::BlendTarget> targets = scene::blend_targets(*scene, *mesh);
            PyObject* list = PyList_New(static_cast<Py_ssize_t>(targets.size()));
            // Slots are filled in order. A failed target clears the list, which ends the loop and
            // returns null with that target's error set.
            for (size_t i = 0; list && i < targets.size(); ++i) {
                PyObject* item = make_target(targets[i]);
                if (!item) Py_CLEAR(list);
                else PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
            }
            return list;
        });
    if (!result) add_method_traceback(mesh_class, "blend_targets");
    return result;
}

// The fastcall signature differs from PyCFunction, so each function is cast through void(*)(). The
// table has no closing empty row because its length travels in the span below.
PyMethodDef deformer_methods[] = {
    {"skin_influences", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(skin_influences)),
     METH_FASTCALL | METH_KEYWORDS,
     "skin_influences(max_per_vertex=None) -> SkinInfluences or None\n\n"
     "The skin weights of the mesh's first skin deformer (None when nothing skins it):\n"
     "`bones` (a Node or None per cluster), `indices` (V, k) int32 cluster indices padded\n"
     "with -1, `weights` (V, k) float64, each row heaviest first, and `bind_matrices`\n"
     "(C, 4, 4), mesh geometry to bone space at bind time. k is the largest influence count,\n"
     "or at most max_per_vertex: then each vertex's kept weights are scaled back to its sum."},
    {"blend_targets", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(blend_targets)),
     METH_FASTCALL | METH_KEYWORDS,
     "blend_targets() -> list of BlendTarget\n\n"
     "The mesh's blend shape targets in deformer, channel, in-between order: channel_index,\n"
     "channel, shape, weight, target_weight, vertex_indices (K,) uint32, offsets (K, 3) and\n"
     "normal_offsets (K, 3) or None."},
};

}  // namespace

// constinit makes sure the span is set during static initialization, before any dynamic
// initializer in another file could read it.
constinit const std::span<const PyMethodDef> mesh_deformer_methods{deformer_methods};

// PyModule_AddObjectRef does not steal a reference, so the file-scope pointers keep the reference
// that creation returned. The function stops at the first failure, so BlendTarget is never created
// if SkinInfluences fails.
int add_deformer_types(PyObject* module) {
    influences_type = PyStructSequence_NewType(&influences_desc);
    if (!influences_type ||
        PyModule_AddObjectRef(module, "SkinInfluences", reinterpret_cast<PyObject*>(influences_type)) < 0)
        return -1;
    target_type = PyStructSequence_NewType(&target_desc);
    if (!target_type || PyModule_AddObjectRef(module, "BlendTarget", reinterpret_cast<PyObject*>(target_type)) < 0)
        return -1;
    return 0;
}

}  // namespace orvex::generated
