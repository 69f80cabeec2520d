// orvex.generated.elements: the element kinds without a module of their own,
// declared from one table, Mesh (from mesh.cpp) and Node.
//
// Each plain kind offers the element attributes every sibling element class
// has (name, ids, properties, kind, instances). Node adds its place in the
// hierarchy, its attribute element and its local transform; the classes of
// those come from modules that import this one while they initialise, so
// they are resolved at first use.
#include <cstring>

#include "frame/lazy.hpp"
#include "frame/arrays.hpp"
#include "frame/siblings.hpp"
#include "orvex/generated/kinds.hpp"
#include "orvex/generated/mesh.hpp"
#include "orvex/generated/shading.hpp"
#include "scene.hpp"
#include "world.hpp"

namespace orvex::generated {
namespace {

using namespace frame;

PropsFactory props_factory;
ListFactories lists;

// Class name, docstring.
#define ORVEX_PLAIN_ELEMENT_KINDS(X)                                              \
    X(AudioClip, "Represents an audio clip in the FBX structure.")                \
    X(BlendChannel, "Represents a blend channel in the FBX structure.")           \
    X(BlendDeformer, "Represents a blend deformer in the FBX structure.")         \
    X(Bone, "Represents a bone in the FBX structure.")                            \
    X(CacheFile, "Represents a cache file in the FBX structure.")                 \
    X(Constraint, "Represents a constraint in the FBX structure.")                \
    X(Empty, "Represents an empty in the FBX structure.")                         \
    X(LodGroup, "Represents a level-of-detail group in the FBX structure.")       \
    X(Marker, "Represents a marker in the FBX structure.")                        \
    X(MetadataObject, "Represents a metadata object in the FBX structure.")       \
    X(NurbsCurve, "Represents a NURBS curve in the FBX structure.")               \
    X(NurbsSurface, "Represents a NURBS surface in the FBX structure.")           \
    X(NurbsTrimSurface, "Represents a NURBS trim surface in the FBX structure.")  \
    X(Pose, "Represents a pose in the FBX structure.")                            \
    X(ProceduralGeometry, "Represents a procedural geometry in the FBX structure.") \
    X(SelectionNode, "Represents a selection node in the FBX structure.")         \
    X(SelectionSet, "Represents a selection set in the FBX structure.")           \
    X(ShaderBinding, "Represents a shader binding in the FBX structure.")

// Each class gets its own attribute table (the frame records the owner in it).
#define ORVEX_DECLARE_PLAIN_ELEMENT(Name, Doc)                                          \
    Attr Name##_attrs[] = {ORVEX_SIBLING_ELEMENT_ATTRS(props_factory, lists.node)};     \
    ClassDef Name##_class = {.name = #Name, .doc = Doc, .attrs = Name##_attrs};
ORVEX_PLAIN_ELEMENT_KINDS(ORVEX_DECLARE_PLAIN_ELEMENT)
#undef ORVEX_DECLARE_PLAIN_ELEMENT

// Mesh, Light, Material and Texture have files of their own (orvex/generated/*.cpp).

// ---------------------------------------------------------------------------
// Node

extern ClassDef node;

std::array<LazyClass, kNumKinds> kind_class = item_classes();

template <size_t Row>
PyObject* wrap_row(const void* record) {
    return new_bound_or_none(kind_class[Row], record);
}

// Node's native factory; None for a null pointer.
PyObject* wrap_node(const void* record) { return record ? new_bound(node.type, record) : Py_NewRef(Py_None); }

WrapFunction node_wrap = wrap_node;
WrapFunction mesh_wrap = wrap_row<kind_index("MeshList")>;
WrapFunction camera_wrap = wrap_row<kind_index("CameraList")>;

const rec::Node& node_of(const char* record) { return *reinterpret_cast<const rec::Node*>(record); }

// The attribute element in the class of its kind (`attrib_type`). If the
// element's own header disagrees, it gets the generic Element: a class of
// the wrong kind would read past the end of a smaller record.
PyObject* read_attrib(PyObject*, const char* record, const Attr&) {
    const rec::Node& n = node_of(record);
    if (!n.attrib) return Py_NewRef(Py_None);
    size_t row = n.attrib->type == n.attrib_type ? row_of_type(n.attrib_type) : kElementRow;
    return new_bound_or_none(kind_class[row], n.attrib);
}

// A Transform bound to the transform record inside the node record.
PyObject* read_local_transform(PyObject*, const char* record, const Attr&) {
    return new_bound_or_none(kind_class[kind_index("TransformList")], &node_of(record).local_transform);
}

// ---------------------------------------------------------------------------
// Node matrices: 4x4 float64 arrays, column vectors (translation in the last
// column). A loaded scene keeps them per node; a node record made by hand
// has only its local transform, composed plainly up its parents.


PyObject* matrix_array(const scene::Mat4& m) {
    static constexpr Py_ssize_t shape[] = {4, 4};
    void* data = nullptr;
    PyObject* array = new_array(Item::F64, shape, &data);
    if (array) std::memcpy(data, m.m, sizeof m.m);
    return finish_array(array);
}

PyObject* read_local_matrix(PyObject*, const char* record, const Attr&) {
    const rec::Node& n = node_of(record);
    if (scene::loaded_node_info(n))
        return matrix_array(scene::node_to_parent(*static_cast<const scene::Scene*>(n.element.scene), n.element.typed_id));
    return matrix_array(scene::trs_matrix(n.local_transform));
}

PyObject* read_world_matrix(PyObject*, const char* record, const Attr&) {
    const rec::Node& n = node_of(record);
    if (const scene::NodeInfo* info = scene::loaded_node_info(n)) return matrix_array(info->node_to_world);
    scene::Mat4 world = scene::trs_matrix(n.local_transform);
    size_t depth = 0;
    for (const rec::Node* p = n.parent; p; p = p->parent) {
        if (++depth > (size_t{1} << 20)) {
            PyErr_SetString(PyExc_ValueError, "the node's parents form a cycle");
            return nullptr;
        }
        world = scene::mul(scene::trs_matrix(p->local_transform), world);
    }
    return matrix_array(world);
}

PyObject* read_geometry_matrix(PyObject*, const char* record, const Attr&) {
    const scene::NodeInfo* info = scene::loaded_node_info(node_of(record));
    return matrix_array(info ? scene::geometry_matrix(*info) : scene::Mat4::identity());
}

Attr node_attrs[] = {
    ORVEX_SIBLING_ELEMENT_ATTRS(props_factory, lists.node),
    attr::wrap_or_none("parent", offsetof(rec::Node, parent), &node_wrap),
    attr::list("children", offsetof(rec::Node, children), &lists.node),
    attr::custom("attrib", read_attrib, "The attribute element (mesh, camera, light, ...) or None."),
    attr::enum_by_name("attrib_type", offsetof(rec::Node, attrib_type), "ElementType"),
    attr::wrap_or_none("mesh", offsetof(rec::Node, mesh), &mesh_wrap),
    attr::wrap_or_none("camera", offsetof(rec::Node, camera), &camera_wrap),
    attr::boolean("visible", offsetof(rec::Node, visible)),
    attr::custom("local_transform", read_local_transform, "The transform relative to the parent."),
    attr::custom("local_matrix", read_local_matrix,
                 "Node to parent at rest: a read-only 4x4 float64 array acting on column vectors."),
    attr::custom("world_matrix", read_world_matrix,
                 "Node to world at rest, every inheritance mode applied: a read-only 4x4 float64 array."),
    attr::custom("geometry_matrix", read_geometry_matrix,
                 "The geometric transform (translation, rotation, scale applied to the attribute only,\n"
                 "not to the children): a read-only 4x4 float64 array."),
};

const WrapTable node_table = {wrap_node};

ClassDef node = {
    .name = "Node",
    .doc = "Represents a node in the FBX structure.",
    .attrs = node_attrs,
    .native_table = &node_table,
};

#define ORVEX_PLAIN_ELEMENT_CLASS(Name, Doc) &Name##_class,
ClassDef* classes[] = {ORVEX_PLAIN_ELEMENT_KINDS(ORVEX_PLAIN_ELEMENT_CLASS) &light_class, &material_class, &texture_class, &mesh_class, &node};
#undef ORVEX_PLAIN_ELEMENT_CLASS

int before_classes(PyObject* module) {
    prepare_mesh_class();
    return add_deformer_types(module);
}

int imports(PyObject*) {
    if (import_props_classes(&props_factory) < 0 || import_list_classes(&lists) < 0) return -1;
    set_mesh_factories(props_factory, lists);
    set_light_factories(props_factory, lists);
    set_material_factories(props_factory, lists);
    set_texture_factories(props_factory, lists);
    return from_import("orvex.enums.kinds", "ElementType");
}

ModuleDef module = {
    .name = "orvex.generated.elements",
    .source = "orvex/generated/elements.cpp",
    .doc = "Wrappers of the element kinds that have no module of their own, and Node.",
    .classes = classes,
    .before_classes = before_classes,
    .imports = imports,
};

}  // namespace
}  // namespace orvex::generated

ORVEX_MODULE_INIT(elements, orvex::generated::module)
