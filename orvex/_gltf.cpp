// orvex._gltf: the native stage of the glTF export (orvex/gltf.py).
//
// split_mesh(mesh) runs geometry::split_corners on a mesh without the GIL
// (holding a share of the scene's memory, so a close() meanwhile cannot
// free it) and hands its buffers to numpy without copying. Private.
#include <new>
#include <stdexcept>

#include "frame/arrays.hpp"
#include "frame/lazy.hpp"
#include "orvex/generated/kinds.hpp"
#include "src/geometry/corner_split.hpp"
#include "src/scene/scene.hpp"

namespace orvex::gltf {
namespace {

using namespace frame;

// The class is resolved on first use by split_mesh; a null get() means the lookup failed, and its
// exception goes back to the caller.
LazyClass mesh_class = {generated::modules::elements, "Mesh", generated::kPlain};

// An array over a buffer of the split, which it takes over.
template <class T>
PyObject* adopt(geometry::BigArray<T>& array, Item item, int ndim, const Py_ssize_t* dims) {
    // The size is read before the block is released. The new array then owns the buffer and frees
    // it with fbx::big_free, so no copy is made.
    size_t bytes = array.bytes();
    return adopt_array(item, ndim, dims, {array.block.release(), bytes, fbx::big_free});
}

// A float32 array of `rows` x `width`.
PyObject* rows_array(geometry::BigArray<float>& block, size_t rows, Py_ssize_t width) {
    // For example, 100 vertices with width 3 give a 100 x 3 float32 array.
    Py_ssize_t dims[2] = {static_cast<Py_ssize_t>(rows), width};
    return adopt(block, Item::F32, 2, dims);
}

PyObject* rows_list(std::vector<geometry::BigArray<float>>& blocks, size_t rows, Py_ssize_t width) {
    // There is one array per set; for example, two UV sets give two n x 2 arrays. A failure clears
    // the list, dropping the arrays already placed, and ends the loop.
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(blocks.size()));
    for (size_t i = 0; list && i < blocks.size(); ++i) {
        PyObject* array = rows_array(blocks[i], rows, width);
        if (!array) Py_CLEAR(list);
        else PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), array);
    }
    return list;
}

PyObject* groups_list(geometry::SplitMesh& split) {
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(split.groups.size()));
    // All groups share one index type: 32-bit when the split needs wide indices, 16-bit otherwise.
    Item item = split.wide_indices ? Item::U32 : Item::U16;
    for (size_t i = 0; list && i < split.groups.size(); ++i) {
        geometry::IndexGroup& group = split.groups[i];
        Py_ssize_t count = static_cast<Py_ssize_t>(group.count);
        PyObject* indices = adopt(group.bytes, item, 1, &count);
        // Each entry is (material slot, index array), and N hands the array's reference to the
        // tuple.
        PyObject* pair = indices ? Py_BuildValue("(nN)", static_cast<Py_ssize_t>(group.slot), indices) : nullptr;
        if (!pair) Py_CLEAR(list);
        else PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), pair);
    }
    return list;
}

// The split as a dict (see gltf.pyi).
PyObject* result_dict(geometry::SplitMesh& split) {
    size_t n = split.num_vertices;
    Py_ssize_t count = static_cast<Py_ssize_t>(n);
    // Normals are optional; None stands in when the split has no normal buffer.
    PyObject* normals = split.normals.get() ? rows_array(split.normals, n, 3) : Py_NewRef(Py_None);
    PyObject* positions = rows_array(split.positions, n, 3);
    PyObject* uv_sets = rows_list(split.uv_sets, n, 2);
    PyObject* color_sets = rows_list(split.color_sets, n, 4);
    PyObject* vertex_point = adopt(split.vertex_point, Item::U32, 1, &count);
    PyObject* groups = groups_list(split);
    const float* lo = split.position_min;
    const float* hi = split.position_max;
    PyObject* out = nullptr;
    // The dict is built only if every part was made; otherwise the failing part's exception stands
    // and out stays null. O adds references, so the locals are dropped below in either case.
    if (normals && positions && uv_sets && color_sets && vertex_point && groups) {
        out = Py_BuildValue("{sOsOsOsOsOsOs(ddd)s(ddd)sOsO}", "positions", positions, "normals", normals, "uv_sets",
                            uv_sets, "color_sets", color_sets, "vertex_point", vertex_point, "groups", groups,
                            "position_min", double(lo[0]), double(lo[1]), double(lo[2]), "position_max", double(hi[0]),
                            double(hi[1]), double(hi[2]), "repaired_attributes",
                            split.repaired_attributes ? Py_True : Py_False, "repaired_positions",
                            split.repaired_positions ? Py_True : Py_False);
    }
    Py_XDECREF(normals);
    Py_XDECREF(positions);
    Py_XDECREF(uv_sets);
    Py_XDECREF(color_sets);
    Py_XDECREF(vertex_point);
    Py_XDECREF(groups);
    return out;
}

PyObject* split_mesh(PyObject*, PyObject* mesh) {
    PyTypeObject* type = mesh_class.get();
    if (!type) return nullptr;
    // PyObject_TypeCheck also accepts subclasses of Mesh.
    if (!PyObject_TypeCheck(mesh, type)) {
        PyErr_Format(PyExc_TypeError, "split_mesh() takes a Mesh, not %.200s", Py_TYPE(mesh)->tp_name);
        return nullptr;
    }
    const char* record = record_of(mesh);
    // A null record is reported as a closed scene.
    if (!record) {
        PyErr_SetString(PyExc_ReferenceError, "the mesh's scene is closed");
        return nullptr;
    }
    const auto& element = *reinterpret_cast<const rec::Element*>(record);
    const auto* scene = static_cast<const scene::Scene*>(element.scene);
    // A mesh without mesh data is split as an empty static geometry with zero material slots, and
    // still gives a dict.
    const scene::MeshData* data = scene ? scene->mesh_data_of(element) : nullptr;
    static const geometry::MeshGeometry no_geometry;
    const geometry::MeshGeometry& geometry = data ? data->geometry : no_geometry;
    size_t slots = data ? data->materials.size() : 0;
    std::shared_ptr<const void> hold;
    if (data) {
        // The share is taken only when there is data to read, and before the GIL is released; a
        // null share returns at once.
        hold = share_memory(record);
        if (!hold) return nullptr;
    }

    geometry::SplitMesh split;
    PyObject* error = nullptr;
    std::string message;
    // No Python call happens between these macros. C++ exceptions are only recorded here and
    // become Python errors once the GIL is held again.
    Py_BEGIN_ALLOW_THREADS
    try {
        split = geometry::split_corners(geometry, slots);
    } catch (const std::bad_alloc&) {
        error = PyExc_MemoryError;
    } catch (const std::exception& e) {
        error = PyExc_ValueError;
        // Copying the message can itself throw; the message is then left empty and the error is
        // still raised.
        try {
            message = e.what();
        } catch (...) {
        }
    }
    Py_END_ALLOW_THREADS
    if (error == PyExc_MemoryError) return PyErr_NoMemory();
    if (error) {
        PyErr_Format(error, "split_mesh(): %s", message.c_str());
        return nullptr;
    }
    return result_dict(split);
}

// METH_O passes the single argument directly as mesh.
PyMethodDef functions[] = {
    {"split_mesh", split_mesh, METH_O,
     "split_mesh(mesh) -> dict: the mesh's face corners as glTF vertices and index buffers."},
    {},
};

int body(PyObject* m) { return PyModule_AddFunctions(m, functions); }

ModuleDef module = {
    .name = "orvex._gltf",
    .source = "orvex/_gltf.cpp",
    .doc = "The native stage of the glTF export: face corners into vertices. Not public API.",
    .body = body,
};

}  // namespace
}  // namespace orvex::gltf

ORVEX_MODULE_INIT(_gltf, orvex::gltf::module)
