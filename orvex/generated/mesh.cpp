// Mesh: the element attributes every sibling element class has, then the
// mesh's geometry as read-only numpy arrays (frame/arrays.hpp): views of
// the scene's memory that stay valid after the scene is closed.
#include "orvex/generated/mesh.hpp"

#include <vector>

#include "frame/arrays.hpp"
#include "frame/lazy.hpp"
#include "orvex/generated/kinds.hpp"
#include "src/scene/scene.hpp"

namespace orvex::generated {

using namespace frame;

namespace {

// Set by set_mesh_factories; the shared element attributes in mesh_attrs use them.
PropsFactory props_factory;
ListFactories lists;
// Material class resolved lazily from modules::elements; read_materials wraps each material slot
// with it.
LazyClass material_class = {modules::elements, "Material", kPlain};

// One function-local static shared by every mesh without loader data, so geometry_of can always
// return a reference.
const geometry::MeshGeometry* no_geometry() {
    static const geometry::MeshGeometry empty;
    return &empty;
}

// Reads the record as a rec::Element and asks its scene for mesh data; a record with no scene, or
// a scene with no mesh data for it, gives null.
const scene::MeshData* data_of(const char* record) {
    const auto& element = *reinterpret_cast<const rec::Element*>(record);
    const auto* s = static_cast<const scene::Scene*>(element.scene);
    return s ? s->mesh_data_of(element) : nullptr;
}

// The mesh's geometry; an empty one for a mesh the loader has none for.
const geometry::MeshGeometry& geometry_of(const char* record) {
    const scene::MeshData* data = data_of(record);
    return data ? data->geometry : *no_geometry();
}

PyObject* size(size_t n) { return PyLong_FromSize_t(n); }

// Shapes the view from n and width: width 0 gives a 1-D (n,) array, otherwise a 2-D (n, width)
// array, e.g. 5 control points with width 3 give (5, 3).
PyObject* rows(const char* record, const void* data, Item item, size_t n, Py_ssize_t width) {
    Py_ssize_t dims[2] = {static_cast<Py_ssize_t>(n), width};
    return view_array(record, data, item, width ? 2 : 1, dims);
}

// Optional per-corner data: a null pointer reads as None, anything else as float64 rows.
PyObject* rows_or_none(const char* record, const void* data, size_t n, Py_ssize_t width) {
    if (!data) Py_RETURN_NONE;
    return rows(record, data, Item::F64, n, width);
}

PyObject* read_vertices(PyObject*, const char* r, const Attr&) {
    const auto& g = geometry_of(r);
    return rows(r, g.vertices, Item::F64, g.num_vertices, 3);
}
PyObject* read_vertex_indices(PyObject*, const char* r, const Attr&) {
    const auto& g = geometry_of(r);
    return rows(r, g.vertex_indices, Item::U32, g.num_indices, 0);
}
PyObject* read_face_offsets(PyObject*, const char* r, const Attr&) {
    const auto& g = geometry_of(r);
    if (!g.face_offsets) {  // no faces: the one offset, 0
        Py_ssize_t one = 1;
        // A fresh zeroed array rather than a view, since there is no scene memory to point at.
        return finish_array(zeroed_array(Item::U32, 1, &one));
    }
    // F faces need F + 1 offsets; e.g. a quad then a triangle give [0, 4, 7], so face 1 has
    // corners 4:7.
    return rows(r, g.face_offsets, Item::U32, g.num_faces + 1, 0);
}
// The counts come from geometry_of, so a mesh without loader data reports the empty geometry's
// counts.
PyObject* read_num_vertices(PyObject*, const char* r, const Attr&) { return size(geometry_of(r).num_vertices); }
PyObject* read_num_indices(PyObject*, const char* r, const Attr&) { return size(geometry_of(r).num_indices); }
PyObject* read_num_faces(PyObject*, const char* r, const Attr&) { return size(geometry_of(r).num_faces); }
PyObject* read_num_triangles(PyObject*, const char* r, const Attr&) { return size(geometry_of(r).num_triangles); }

// Normals, tangents and bitangents are per face corner, so they have num_indices rows, not
// num_vertices.
PyObject* read_normals(PyObject*, const char* r, const Attr&) {
    const auto& g = geometry_of(r);
    return rows_or_none(r, g.normals, g.num_indices, 3);
}
PyObject* read_tangents(PyObject*, const char* r, const Attr&) {
    const auto& g = geometry_of(r);
    return rows_or_none(r, g.tangents, g.num_indices, 3);
}
PyObject* read_bitangents(PyObject*, const char* r, const Attr&) {
    const auto& g = geometry_of(r);
    return rows_or_none(r, g.bitangents, g.num_indices, 3);
}

// [(name, array), ...] in file order.
PyObject* named_sets(const char* r, const std::vector<geometry::CornerSet>& sets, size_t n, Py_ssize_t width) {
    // The same failure pattern as elsewhere: a failed allocation or pair drops the whole list and
    // stops the loop.
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(sets.size()));
    for (size_t i = 0; list && i < sets.size(); ++i) {
        PyObject* array = rows(r, sets[i].data, Item::F64, n, width);
        // "s#" takes the name by pointer and length, so it needs no NUL terminator; "N" passes the
        // array's reference into the tuple, so it is not released here.
        PyObject* pair = array ? Py_BuildValue("(s#N)", sets[i].name.data(), static_cast<Py_ssize_t>(sets[i].name.size()),
                                               array)
                               : nullptr;
        if (!pair) Py_CLEAR(list);
        else PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), pair);
    }
    return list;
}
// UV sets have two columns per corner; color_sets below use the same helper with four (r, g, b,
// a).
PyObject* read_uv_sets(PyObject*, const char* r, const Attr&) {
    const auto& g = geometry_of(r);
    return named_sets(r, g.uv_sets, g.num_indices, 2);
}
PyObject* read_color_sets(PyObject*, const char* r, const Attr&) {
    const auto& g = geometry_of(r);
    return named_sets(r, g.color_sets, g.num_indices, 4);
}

PyObject* read_materials(PyObject*, const char* r, const Attr&) {
    const scene::MeshData* data = data_of(r);
    // Without mesh data n is 0 and the result is an empty list.
    size_t n = data ? data->materials.size() : 0;
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(n));
    for (size_t i = 0; list && i < n; ++i) {
        // A null material slot becomes None in the list rather than failing.
        PyObject* material = new_bound_or_none(material_class, data->materials[i]);
        if (!material) Py_CLEAR(list);
        else PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), material);
    }
    return list;
}

PyObject* read_face_materials(PyObject*, const char* r, const Attr&) {
    const scene::MeshData* data = data_of(r);
    // With no materials there are no slots to index, so face materials read as None.
    if (!data || data->materials.empty()) Py_RETURN_NONE;
    const auto& g = data->geometry;
    // One int32 slot index per face, viewed straight from the scene's memory.
    if (g.face_materials) return rows(r, g.face_materials, Item::I32, g.num_faces, 0);
    Py_ssize_t faces = static_cast<Py_ssize_t>(g.num_faces);  // one material for every face: slot 0
    // num_faces zeros, e.g. 3 faces give [0, 0, 0], all pointing at the single slot 0.
    return finish_array(zeroed_array(Item::I32, 1, &faces));
}

PyObject* read_smooth_faces(PyObject*, const char* r, const Attr&) {
    const auto& g = geometry_of(r);
    // A null smooth_faces pointer means the file gives no per-face smoothing, hence None.
    if (!g.smooth_faces) Py_RETURN_NONE;
    return rows(r, g.smooth_faces, Item::Bool, g.num_faces, 0);
}

Attr mesh_attrs[] = {
    ORVEX_SIBLING_ELEMENT_ATTRS(props_factory, lists.node),
    attr::custom("vertices", read_vertices, "Control points, (V, 3) float64."),
    attr::custom("vertex_indices", read_vertex_indices, "Control-point index of every face corner, (I,) uint32."),
    attr::custom("face_offsets", read_face_offsets,
                 "First corner of every face and the corner count at the end, (F + 1,) uint32:\n"
                 "face f has corners face_offsets[f]:face_offsets[f + 1]."),
    attr::custom("num_vertices", read_num_vertices, "Number of control points."),
    attr::custom("num_indices", read_num_indices, "Number of face corners."),
    attr::custom("num_faces", read_num_faces, "Number of faces (of any corner count, as the file has them)."),
    attr::custom("num_triangles", read_num_triangles, "Triangles of triangles(): sum of max(0, corners - 2)."),
    attr::custom("normals", read_normals, "Normal of every corner, (I, 3) float64, or None."),
    attr::custom("tangents", read_tangents, "Tangent of every corner, (I, 3) float64, or None."),
    attr::custom("bitangents", read_bitangents, "Bitangent (binormal) of every corner, (I, 3) float64, or None."),
    attr::custom("uv_sets", read_uv_sets, "[(name, (I, 2) float64 array), ...] in file order."),
    attr::custom("color_sets", read_color_sets, "[(name, (I, 4) float64 array), ...] in file order."),
    attr::custom("materials", read_materials, "The mesh's material slots, in order."),
    attr::custom("face_materials", read_face_materials,
                 "Material slot of every face, (F,) int32; None when the mesh has no material."),
    attr::custom("smooth_faces", read_smooth_faces,
                 "Whether each face is smooth, (F,) bool; None when the file does not say per face."),
};

// triangles(): (T, 3) uint32 corner indices, a new array each call.
PyObject* triangles(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
    // Any argument, positional or keyword, makes this fail before the record is touched.
    if (no_args("triangles", nargs, kwnames) < 0) return nullptr;
    const char* record = record_of(self);
    // A wrapper that is not bound to a record raises and adds a traceback entry naming
    // Mesh.triangles.
    if (!record) {
        raise_unbound(mesh_class);
        add_method_traceback(mesh_class, "triangles");
        return nullptr;
    }
    const auto& g = geometry_of(record);
    // T = num_triangles rows of 3, e.g. a quad and a triangle give (4 - 2) + (3 - 2) = 3 rows.
    Py_ssize_t dims[2] = {static_cast<Py_ssize_t>(g.num_triangles), 3};
    void* data = nullptr;
    PyObject* array = new_array(Item::U32, 2, dims, &data);
    // Triangulation writes into the new array's own buffer; it is skipped when allocation failed
    // or there are no triangles to write.
    if (array && g.num_triangles) geometry::triangulate(g, static_cast<uint32_t*>(data));
    return finish_array(array);
}

PyMethodDef own_methods[] = {
    {"triangles", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(triangles)),
     METH_FASTCALL | METH_KEYWORDS,
     "triangles() -> (T, 3) uint32 array of corner indices\n\n"
     "Every face split into triangles, faces in order, each triangle inside its face\n"
     "(concave and non-planar faces included). vertex_indices[mesh.triangles()] is an\n"
     "index buffer of control points."},
};

// Mesh's own methods followed by the deformer methods; filled before the class is made.
std::vector<PyMethodDef> all_methods;

}  // namespace

// methods stays unset here; prepare_mesh_class fills it in.
ClassDef mesh_class = {
    .name = "Mesh",
    .doc = "Represents a mesh in the FBX structure.",
    .attrs = mesh_attrs,
};

// Rebuilds all_methods on each call: triangles first, then mesh_deformer_methods, and points
// mesh_class.methods at the vector, so this must run before the class is created.
void prepare_mesh_class() {
    all_methods.assign(std::begin(own_methods), std::end(own_methods));
    all_methods.insert(all_methods.end(), mesh_deformer_methods.begin(), mesh_deformer_methods.end());
    mesh_class.methods = all_methods;
}

// Copies the factories into this file's state for the shared element attributes to use.
void set_mesh_factories(PropsFactory props, const ListFactories& list_factories) {
    props_factory = props;
    lists = list_factories;
}

}  // namespace orvex::generated
