// Object layouts, native tables and import lists shared between the wrapper
// modules and the package's sibling modules (properties, typed lists, the
// wrap_* factories and the element kinds without a module of their own).
#pragma once

#include "frame/frame.hpp"

namespace orvex::frame {

// ---------------------------------------------------------------------------
// Layouts of sibling objects (checked by every module that imports them).

struct PropsObject {  // orvex.props.prop.PropsWrapper
    PyObject_HEAD
    const rec::Props* props;
};

struct PropObject {  // orvex.props.prop.Prop
    PyObject_HEAD
    const rec::Prop* prop;
};

struct ListObject {  // every list class of orvex.generated.lists
    PyObject_HEAD
    const void* data;
    size_t count;
};

struct KeyframeListObject {  // orvex.animation.keyframe.KeyframeList
    PyObject_HEAD
    const void* table;
    const rec::Keyframe* data;
    uint64_t count;
};

// Instance sizes of the classes the wrapper modules define.
inline constexpr Py_ssize_t kWrapperSize = sizeof(Wrapper);
inline constexpr Py_ssize_t kWeakWrapperSize = sizeof(WeakWrapper);
inline constexpr Py_ssize_t kVectorSize(int n) { return sizeof(PyObject) + n * sizeof(double); }

// ---------------------------------------------------------------------------
// Native function tables (entry 0 is what the wrappers call).

struct PropsTable { PropsFactory create; };
struct ListTable { ListFactory create; };
struct WrapTable { WrapFunction wrap; };

// The attributes of the package's own element classes (the kinds without a
// module of their own): the common four, the kind through the module's
// ElementType, and the instances through the NodeList factory.
#define ORVEX_SIBLING_ELEMENT_ATTRS(props_factory, node_list_factory)                               \
    ORVEX_ELEMENT_ATTRS(props_factory),                                                             \
        ::orvex::frame::attr::enum_by_name("element_type", offsetof(::orvex::rec::Element, type), "ElementType"), \
        ::orvex::frame::attr::list("instances", offsetof(::orvex::rec::Element, instances), &(node_list_factory))

// ---------------------------------------------------------------------------
// Import lists.

// The interpreter's `type`.
int import_builtin_type();
// numpy and its core classes.
int import_numpy_classes();
// Vec2Property, Vec3Property, Vec4Property, QuatProperty (any may be null).
int import_vector_classes(PyObject** vec2, PyObject** vec3, PyObject** vec4, PyObject** quat);
// A new value of vector class `cls` (one of those imported above) with the
// `n` components `values`: the same object calling the class with them as
// floats makes. While the class keeps its own native construction it is
// made in place, without the float objects; otherwise the class is called.
PyObject* new_vector(PyObject* cls, const double* values, int n);
// The fifty typed list classes with their tables; keeps the factories asked for.
struct ListFactories {
    ListFactory node = nullptr;
    ListFactory anim_layer = nullptr;
    ListFactory skin_cluster = nullptr;
};
int import_list_classes(ListFactories* out);
// PropsWrapper (with its table) and Prop.
int import_props_classes(PropsFactory* out);
// Element of orvex.elements.element.
int import_element_class();

// Whole import lists shared by several wrapper modules, each in the order
// those modules import in. All keep PropsWrapper's factory in `props`.
// PropsWrapper, Prop, Element, then type: element modules that read the header only.
int import_props_element_and_type(PropsFactory* props);
// PropsWrapper, Prop, then type: element modules that do not import Element.
int import_props_and_type(PropsFactory* props);
// type, numpy and its classes, the vector classes, the list classes,
// PropsWrapper, Prop, Element: element modules that return vectors and node lists.
int import_vectors_lists_props_element(PropsFactory* props, ListFactories* lists, PyObject** vec2,
                                       PyObject** vec3);
// The classes the wrap_* factories deal in, without `skip` (a class name or
// null); `with_keyframe` adds Keyframe and KeyframeList after the second
// BakedAnim. Keeps PropsWrapper's factory if `props` is given.
int import_wrapper_classes(const char* skip, bool with_keyframe, PropsFactory* props = nullptr,
                           ListFactory* keyframe_list = nullptr);
// KeyframeList's native factory, resolved (with the class import check) at
// the first call: for modules that orvex.animation.keyframe itself imports
// while it initialises. Null with an exception set if that fails.
ListFactory keyframe_list_factory();

// Number of typed list classes and their names, in import order.
inline constexpr int kNumListClasses = 50;
extern const char* const kListClassNames[kNumListClasses];

}  // namespace orvex::frame
