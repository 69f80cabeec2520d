// orvex._scene: loading FBX files, and the Scene object that hands out the
// loaded scene's elements.
//
// Lifetime. One internal owner object per loaded scene holds the C++ scene.
// Every memory block of the scene is registered with the lifetime registry
// as belonging to that owner, so every wrapper, list or property object bound
// into the scene keeps the owner (and so the memory) alive, however long the
// user keeps it and whether or not the Scene object is still referenced.
// The Scene object itself is bound like a wrapper: to a small record that
// holds the scene's top-level lists. close() unbinds everything bound into
// the scene (the Scene object included) and frees the scene at once; later
// reads raise the frame's ReferenceError.
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <system_error>
#include <vector>

#include "frame/arrays.hpp"
#include "frame/lazy.hpp"
#include "frame/lifetime.hpp"
#include "frame/siblings.hpp"
#include "orvex/animation/native_api.hpp"
#include "frame/strings.hpp"
#include "orvex/generated/kinds.hpp"
#include "scene.hpp"

namespace orvex::pyscene {
namespace {

using namespace frame;
using generated::kKinds;
using generated::kNumKinds;

// ---------------------------------------------------------------------------
// The record a Scene object reads: the scene's top-level lists, copied out of
// the C++ scene (which is not laid out for offsetof) into memory registered
// with the scene's blocks.

struct SceneRecord {
    // Each field is read by attribute offset (offsetof in make_scene_attrs), so this must stay a
    // standard-layout struct. make_scene fills every field from the loaded scene, and the whole
    // record is registered as an arena of the owner, so objects read out of it keep the owner
    // alive like any other scene memory.
    const rec::Node* root_node;
    const rec::Anim* anim;
    rec::List<rec::Node*> nodes;
    rec::List<rec::Element*> elements;
    // One list per element type, indexed by the type's value. make_scene fills it with std::copy
    // from the scene's elements_by_type. make_scene_attrs reaches entry t at offsetof(by_type) + t
    // * sizeof(List), which relies on the array being contiguous.
    rec::List<rec::Element*> by_type[rec::ET_COUNT];
    rec::List<rec::TextureFile> texture_files;
    // Points at the Scene held by SceneMemory. scene_of, scene_repr, the animation forwarders and
    // dump_json read the C++ scene through it, so the record must not outlive that memory;
    // free_scene deletes the record along with the owner's share.
    const scene::Scene* scene;
};

// ---------------------------------------------------------------------------
// The owner: the one Python object that owns a loaded scene.

// The scene and the bytes it reads, shared by the owner and the numpy arrays
// that view the scene's memory (frame/arrays.hpp): freed with the last of them,
// always with the GIL held (the owner's close or end, an array's end).
struct SceneMemory {
    // Destroyed when the last shared_ptr to this SceneMemory goes, whether that is the owner's or
    // a numpy array's obtained through share_memory.
    std::unique_ptr<scene::Scene> scene;
    PyObject* source = nullptr;  // the bytes object the scene reads (load_bytes without a copy), or null
    ~SceneMemory() {
        scene.reset();  // before the bytes its document may point into
        Py_XDECREF(source);
    }
};

// Instances come from tp_alloc, not from a C++ constructor. The fields are plain pointers that
// make_scene sets and free_scene deletes and nulls, so an owner freed before make_scene finished
// needs its unset fields to be null.
struct OwnerObject {
    PyObject_HEAD
    scene::Scene* scene;
    SceneRecord* record;
    // A heap-allocated shared_ptr, because the Python object's raw memory cannot hold a
    // constructed shared_ptr member. It is made with new in make_scene and destroyed with delete
    // in free_scene; null means no scene is held.
    std::shared_ptr<SceneMemory>* memory;
};

// Valid only for instances of owner_class; nothing here checks the type.
OwnerObject* as_owner(PyObject* self) { return reinterpret_cast<OwnerObject*>(self); }

// Reached from owner_dealloc and, through close(), from close_owned. Each pointer is nulled after
// its delete, so a second call deletes only nulls and does nothing. share_memory then returns an
// empty pointer, and scene_record sees no binding.
void free_scene(PyObject* self) {
    OwnerObject* owner = as_owner(self);
    delete owner->memory;  // the scene goes now unless an array still views it
    delete owner->record;
    owner->memory = nullptr;
    owner->scene = nullptr;
    owner->record = nullptr;
}

// Hands a numpy array its own share of the SceneMemory: a shared_ptr<const void> built from the
// owner's copy shares the same control block. After free_scene it returns an empty pointer, so
// arrays made from a closed scene get no memory.
std::shared_ptr<const void> share_memory(PyObject* self) {
    OwnerObject* owner = as_owner(self);
    return owner->memory ? std::shared_ptr<const void>(*owner->memory) : nullptr;
}

// Published for the owner type in body() through publish_lender, so frame/arrays.hpp can ask an
// owner for its memory.
const MemoryLender lender = {share_memory};

// No binding can remain when the owner dies (each binding holds a reference).
void owner_dealloc(PyObject* self) {
    // Taken before tp_free releases self. The type reference the instance held is dropped only
    // after the object's memory is gone.
    PyTypeObject* type = Py_TYPE(self);
    // A deallocator cannot propagate an exception, so when registry() yields null the pending
    // error is reported as unraisable, and the scene is still freed below.
    if (Registry* r = registry()) r->forget_owner(self);
    else PyErr_WriteUnraisable(self);
    free_scene(self);
    type->tp_free(self);
    Py_DECREF(type);
}

// Only dealloc is overridden; the owner has no Python-visible behaviour of its own.
PyType_Slot owner_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(owner_dealloc)},
};

ClassDef owner_class = {
    .name = "_SceneOwner",
    .doc = "Internal: owns the memory of one loaded scene.",
    .repr_field = nullptr,
    .record = false,
    .basicsize = sizeof(OwnerObject),
    .slots = owner_slots,
};

// ---------------------------------------------------------------------------
// Imported at initialisation.

ListFactory list_factory[kNumKinds];
// These are filled by imports() at module initialisation. The attribute table stores the addresses
// of these variables, not their values, because scene_attrs is built during static initialisation,
// before any import has run.
WrapFunction wrap_node = nullptr;
WrapFunction wrap_anim = nullptr;
// Created in body() from metadata_desc; read_metadata makes every SceneMetadata from it.
PyTypeObject* metadata_type = nullptr;

// A compile-time lookup of a list class name in the generated kinds table. It gives the row used
// to index list_factory.
constexpr size_t row_of(const char* list) { return generated::kind_index(list); }

// The list row of each element type (kNumKinds for none).
constexpr std::array<size_t, rec::ET_COUNT> rows_by_type() {
    // Every entry starts at kNumKinds, the "no list class" value. Each kind whose element_type
    // lies above ET_UNKNOWN then writes its row into its type's slot, and if two kinds named one
    // type the later row would win. Example: if kKinds[7].element_type were type 5, rows[5] would
    // become 7.
    std::array<size_t, rec::ET_COUNT> rows{};
    for (size_t& r : rows) r = kNumKinds;
    for (size_t i = 0; i < kNumKinds; ++i)
        if (kKinds[i].element_type > rec::ET_UNKNOWN) rows[static_cast<size_t>(kKinds[i].element_type)] = i;
    return rows;
}
// Evaluated at compile time, so the static_assert further down can check it.
constexpr std::array<size_t, rec::ET_COUNT> kRowOfType = rows_by_type();

// The Scene attribute holding the elements of each type. Nodes have `nodes`.
constexpr const char* kListAttr[rec::ET_COUNT] = {
    nullptr, nullptr, "meshes", "lights", "cameras", "bones", "empties", "line_curves", "nurbs_curves",
    "nurbs_surfaces", "nurbs_trim_surfaces", "nurbs_trim_boundaries", "procedural_geometries",
    "stereo_cameras", "camera_switchers", "markers", "lod_groups", "skin_deformers", "skin_clusters",
    "blend_deformers", "blend_channels", "blend_shapes", "cache_deformers", "cache_files", "materials",
    "textures", "videos", "shaders", "shader_bindings", "anim_stacks", "anim_layers", "anim_values",
    "anim_curves", "display_layers", "selection_sets", "selection_nodes", "characters", "constraints",
    "audio_layers", "audio_clips", "poses", "metadata_objects",
};
// If the enum gains a type, compilation stops here. Without this check, an array of 42 entries
// would silently pad the new slots with null, and those types would get no list.
static_assert(rec::ET_COUNT == 42);

// A named list whose type has no generated kind would make make_scene_attrs index
// list_factory[kNumKinds], one past the end. This check turns that into a compile error.
constexpr bool every_list_has_a_class() {
    for (size_t type = 0; type < rec::ET_COUNT; ++type)
        if (kListAttr[type] && kRowOfType[type] == kNumKinds) return false;
    return true;
}
static_assert(every_list_has_a_class());

// ---------------------------------------------------------------------------
// Metadata: a copy, so it stays readable in the user's hands after close().

PyStructSequence_Field metadata_fields[] = {
    {"version", "FBX version, e.g. 7500"},
    {"ascii", "True for an ASCII file, False for a binary one"},
    {"big_endian", "True for a big-endian binary file"},
    {"creator", "the program that wrote the file (the file's Creator)"},
    {"application_vendor", "vendor of the application that made the scene"},
    {"application_name", "name of the application that made the scene"},
    {"application_version", "version of the application that made the scene"},
    {"file_name", "the path the scene was loaded from ('' for bytes)"},
    {"frame_rate", "frames per second"},
    {"unit_scale", "centimetres per scene unit"},
    {"original_unit_scale", "centimetres per unit in the authoring application"},
    {"up_axis", "the up axis, e.g. '+Y'"},
    {"front_axis", "the front axis, e.g. '+Z'"},
    {"coord_axis", "the third (coordinate) axis, e.g. '+X'"},
    {"original_up_axis", "the up axis in the authoring application"},
    {"time_span", "(begin, end) of the scene's time line, in seconds"},
    {"target_up_axis", "the up axis the scene was converted to at load, or None"},
    {"target_front_axis", "the front axis the scene was converted to at load, or None"},
    {"target_coord_axis", "the third axis of the converted scene (up x front), or None"},
    {"target_unit_meters", "metres per unit of the converted scene, or None"},
    {},
};

// n_in_sequence is the field count minus the empty terminator, so all 20 fields are tuple items
// and none is hidden.
PyStructSequence_Desc metadata_desc = {
    "orvex.SceneMetadata",
    "What a scene's file says about itself: format, authoring program, units and axes.",
    metadata_fields,
    static_cast<int>(std::size(metadata_fields) - 1),
};

// Axis 0, 1 or 2 maps to X, Y or Z, and any other value shows as '?'. A negative sign gives '-',
// anything else '+'. Example: axis 1 with sign -1 gives "-Y"; axis 5 with sign 1 gives "+?".
PyObject* axis_text(int32_t axis, int32_t sign) {
    const char letter = axis >= 0 && axis <= 2 ? "XYZ"[axis] : '?';
    return PyUnicode_FromFormat("%c%c", sign < 0 ? '-' : '+', letter);
}

// record is the bound record's address as the attribute machinery passes it.
const scene::Scene& scene_of(const char* record) { return *reinterpret_cast<const SceneRecord*>(record)->scene; }

// Each call builds a new sequence from the scene's metadata. set stores each value at the next
// index and advances i only on success, so items land in field order and the && chain stops at the
// first constructor that fails. The common part sets 16 items. The four target fields are then
// filled either from target_axes (converted scene) or with None, giving 20 in both cases.
PyObject* read_metadata(PyObject*, const char* record, const Attr&) {
    const scene::Metadata& m = scene_of(record).metadata;
    const scene::Axes& a = m.axes;
    PyObject* result = PyStructSequence_New(metadata_type);
    if (!result) return nullptr;
    Py_ssize_t i = 0;
    auto set = [&](PyObject* value) {  // stops at the first failure (&& below)
        // PyStructSequence_SetItem steals the new reference, so nothing else needs releasing on
        // success.
        if (value) PyStructSequence_SetItem(result, i++, value);
        return value != nullptr;
    };
    // A null filename counts as empty, so the decode below gets "" and length 0 rather than a null
    // pointer. For a scene loaded from bytes this yields ''.
    size_t name_length = m.filename.data ? m.filename.length : 0;
    bool ok = set(PyLong_FromUnsignedLong(m.version)) && set(PyBool_FromLong(m.ascii)) &&
              set(PyBool_FromLong(m.big_endian)) && set(to_py_string(m.creator)) &&
              set(to_py_string(m.application_vendor)) && set(to_py_string(m.application_name)) &&
              set(to_py_string(m.application_version)) &&
              set(PyUnicode_DecodeFSDefaultAndSize(name_length ? m.filename.data : "",
                                                   static_cast<Py_ssize_t>(name_length))) &&
              set(PyFloat_FromDouble(m.frame_rate)) && set(PyFloat_FromDouble(m.unit_scale)) &&
              set(PyFloat_FromDouble(m.original_unit_scale)) && set(axis_text(a.up_axis, a.up_axis_sign)) &&
              set(axis_text(a.front_axis, a.front_axis_sign)) && set(axis_text(a.coord_axis, a.coord_axis_sign)) &&
              set(axis_text(a.original_up_axis, a.original_up_axis_sign)) &&
              set(Py_BuildValue("(dd)", m.time_span_begin, m.time_span_end));
    const scene::Axes& t = m.target_axes;
    if (ok && m.converted)
        ok = set(axis_text(t.up_axis, t.up_axis_sign)) && set(axis_text(t.front_axis, t.front_axis_sign)) &&
             set(axis_text(t.coord_axis, t.coord_axis_sign)) && set(PyFloat_FromDouble(m.target_unit_meters));
    // Runs only for an unconverted scene, where ok is still true. Py_NewRef(Py_None) cannot fail,
    // so the loop always fills the last four slots.
    for (int k = 0; ok && k < 4 && !m.converted; ++k) set(Py_NewRef(Py_None));
    // On any failed constructor the partly filled sequence is released; the failed call's
    // exception is the one returned.
    if (!ok) Py_CLEAR(result);
    return result;
}

// The loader's repairs, a new list of str each read (it stays the caller's after close()).
PyObject* read_warnings(PyObject*, const char* record, const Attr&) {
    // The list is rebuilt on every read, so the caller owns it. backslashreplace turns bytes that
    // are not valid UTF-8 into escapes instead of failing the read. A failed decode clears the
    // list, which ends the loop and returns null with that error.
    const std::vector<std::string>& warnings = scene_of(record).warnings;
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(warnings.size()));
    for (size_t i = 0; list && i < warnings.size(); ++i) {
        PyObject* text = PyUnicode_DecodeUTF8(warnings[i].data(), static_cast<Py_ssize_t>(warnings[i].size()),
                                              "backslashreplace");
        if (!text) Py_CLEAR(list);
        else PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), text);
    }
    return list;
}

// Read from the scene, not from the warnings list, so this can be larger than len(warnings) when
// lines were left out.
PyObject* read_warning_count(PyObject*, const char* record, const Attr&) {
    return PyLong_FromSize_t(scene_of(record).warning_count());
}

// ---------------------------------------------------------------------------
// Scene

extern ClassDef scene_class;

// The attribute table: metadata, root node, animation, node and element
// lists, one list per element type, texture files.
std::vector<Attr> make_scene_attrs() {
    // Custom readers receive the record and read through scene_of. wrap and list attributes read
    // the record field at the given offset and pass it to the function or factory stored at the
    // address given, which imports() fills later.
    std::vector<Attr> attrs = {
        attr::custom("metadata", read_metadata, "What the file says about itself (a SceneMetadata copy)."),
        attr::custom("warnings", read_warnings,
                     "The repairs the loader made, one short line each (what and where); empty for a clean file. "
                     "At most 100 lines: the last then says how many more were made."),
        attr::custom("warning_count", read_warning_count,
                     "How many repairs the loader made, those the warnings list leaves out included."),
        attr::wrap("root_node", offsetof(SceneRecord, root_node), &wrap_node),
        attr::wrap_or_none("anim", offsetof(SceneRecord, anim), &wrap_anim),
        attr::list("nodes", offsetof(SceneRecord, nodes), &list_factory[row_of("NodeList")]),
        attr::list("elements", offsetof(SceneRecord, elements), &list_factory[row_of("ElementList")]),
    };
    // Appends one list attribute per named element type, in enum order, between "elements" and
    // "texture_files". Example: type 2, "meshes", reads offsetof(SceneRecord, by_type) + 2 *
    // sizeof(rec::List<rec::Element*>) through list_factory[kRowOfType[2]].
    for (size_t type = 0; type < rec::ET_COUNT; ++type) {
        if (!kListAttr[type]) continue;
        size_t offset = offsetof(SceneRecord, by_type) + type * sizeof(rec::List<rec::Element*>);
        attrs.push_back(attr::list(kListAttr[type], offset, &list_factory[kRowOfType[type]]));
    }
    attrs.push_back(attr::list("texture_files", offsetof(SceneRecord, texture_files),
                               &list_factory[row_of("TextureFileList")]));
    return attrs;
}
// Built during static initialisation, before scene_class is created from it.
std::vector<Attr> scene_attrs = make_scene_attrs();

// Null once close() has unbound the Scene object; every method checks this before touching the
// scene.
const SceneRecord* scene_record(PyObject* self) {
    return reinterpret_cast<const SceneRecord*>(record_of(self));
}

// find_node(name): the first node of that name, or None.
PyObject* find_node(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // The argument is parsed and its type checked before the closed check, so a non-str name
    // raises TypeError even on a closed scene.
    static const char* const names[] = {"name"};
    PyObject* name = nullptr;
    if (parse_args("find_node", args, nargs, kwnames, names, &name) < 0) return nullptr;
    if (!PyUnicode_Check(name)) {
        PyErr_Format(PyExc_TypeError, "find_node() argument 'name' must be str, not %.200s", Py_TYPE(name)->tp_name);
        return nullptr;
    }
    const SceneRecord* record = scene_record(self);
    if (!record) {
        raise_unbound(scene_class);
        add_method_traceback(scene_class, "find_node");
        return nullptr;
    }
    Py_ssize_t length = 0;
    // Fails for a str holding lone surrogates, which cannot be encoded as UTF-8; the error from
    // that failure is returned.
    const char* text = PyUnicode_AsUTF8AndSize(name, &length);
    if (!text) return nullptr;
    // A linear scan in nodes order, comparing raw bytes, so the first exact match wins and nothing
    // is normalised or case-folded. The length == 0 test lets an empty name match a node whose
    // name has length 0 without passing its data pointer to memcmp.
    for (size_t i = 0; i < record->nodes.count; ++i) {
        const rec::Node* node = record->nodes.data[i];
        const rec::String& s = node->element.name;
        if (s.length == static_cast<size_t>(length) && (length == 0 || std::memcmp(s.data, text, s.length) == 0))
            return wrap_node(node);
    }
    Py_RETURN_NONE;
}

// Animation shortcuts over the scene's default stack: evaluate_transform,
// evaluate_prop (orvex.animation.takeset) and bake_anim
// (orvex.animation.baked), through those modules' export tables (imported
// at first use). The arguments are forwarded unchanged.
template <class Call>
Call animation_call(Call& cached, const char* module, const char* name, const char* signature) {
    // The function pointer is cached in the caller's static. If the import fails, the cache stays
    // null and null is returned, so the caller adds its traceback, and the next call tries the
    // import again.
    if (!cached) cached = reinterpret_cast<Call>(import_function(module, name, signature));
    return cached;
}

// Name must be a constexpr char array with linkage to be a template argument. Each instantiation
// (evaluate_transform, evaluate_prop) therefore gets its own cached call pointer.
template <const char* Name>
PyObject* evaluate(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // Per-instantiation cache filled by animation_call on first use.
    static animation::api::EvaluateCall call = nullptr;
    const SceneRecord* record = scene_record(self);
    PyObject* result = nullptr;
    // This passes anim before scene, while world_matrices and bake_anim pass scene first; each
    // order follows its own exported call type.
    if (!record) raise_unbound(scene_class);
    else if (animation_call(call, "orvex.animation.takeset", Name, animation::api::kEvaluateCall))
        result = call(record->anim, record->scene, args, nargs, kwnames);
    // Both a closed scene and a failed import or call reach here with an exception set, and each
    // gets this method's traceback entry.
    if (!result) add_method_traceback(scene_class, Name);
    return result;
}
// Namespace-scope arrays, because evaluate<> needs addresses that are constant at compile time.
constexpr char kEvaluateTransform[] = "evaluate_transform";
constexpr char kEvaluateProp[] = "evaluate_prop";

// world_matrices(stack=None, time=None), computed in orvex.animation.takeset.
PyObject* world_matrices(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // Its own cache, separate from evaluate's, since the exported signature differs.
    static animation::api::WorldCall call = nullptr;
    const SceneRecord* record = scene_record(self);
    PyObject* result = nullptr;
    if (!record) raise_unbound(scene_class);
    else if (animation_call(call, "orvex.animation.takeset", "world_matrices", animation::api::kWorldCall))
        result = call(record->scene, record->anim, args, nargs, kwnames);
    if (!result) add_method_traceback(scene_class, "world_matrices");
    return result;
}

PyObject* bake_anim(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // The baked result, as its docstring states, is independent of the scene, so closing the scene
    // later does not affect it.
    static animation::api::BakeCall call = nullptr;
    const SceneRecord* record = scene_record(self);
    PyObject* result = nullptr;
    if (!record) raise_unbound(scene_class);
    else if (animation_call(call, "orvex.animation.baked", "bake_anim", animation::api::kBakeCall))
        result = call(record->scene, record->anim, args, nargs, kwnames);
    if (!result) add_method_traceback(scene_class, "bake_anim");
    return result;
}

// export_gltf(path, embed_images=False): the exporter is Python (orvex.gltf);
// this forwards the scene and the arguments to it.
PyObject* export_gltf(PyObject* self, PyObject* args, PyObject* kwargs) {
    // Checked before importing orvex.gltf, so a closed scene raises its ReferenceError without
    // loading the exporter.
    if (!scene_record(self)) {
        raise_unbound(scene_class);
        add_method_traceback(scene_class, "export_gltf");
        return nullptr;
    }
    PyObject* result = nullptr;
    PyObject* function = nullptr;
    PyObject* call_args = nullptr;
    // The import is repeated on each call; after the first, Python returns the module from
    // sys.modules.
    PyObject* module = PyImport_ImportModule("orvex.gltf");
    if (module) function = PyObject_GetAttrString(module, "export_gltf");
    if (function) {
        // METH_VARARGS is used so the positional tuple can be rebuilt with the Scene in front.
        // Example: scene.export_gltf("a.glb", embed_images=True) becomes
        // orvex.gltf.export_gltf(scene, "a.glb", embed_images=True), with kwargs passed through
        // unchanged.
        const Py_ssize_t n = PyTuple_GET_SIZE(args);
        call_args = PyTuple_New(n + 1);
        if (call_args) {
            // PyTuple_SET_ITEM steals a reference, so self and each forwarded item are increfed
            // first; the tuple's release below then drops them.
            Py_INCREF(self);
            PyTuple_SET_ITEM(call_args, 0, self);
            for (Py_ssize_t i = 0; i < n; ++i) {
                PyObject* item = PyTuple_GET_ITEM(args, i);
                Py_INCREF(item);
                PyTuple_SET_ITEM(call_args, i + 1, item);
            }
            result = PyObject_Call(function, call_args, kwargs);
        }
    }
    // Any of these may be null depending on where the chain stopped, hence the X forms.
    Py_XDECREF(call_args);
    Py_XDECREF(function);
    Py_XDECREF(module);
    if (!result) add_method_traceback(scene_class, "export_gltf");
    return result;
}

// extract_media(folder): every image or clip the file embeds, handed with
// its names to orvex._media, which writes them safely under `folder`.
PyObject* decoded_name(const rec::String& s) {
    // Null data decodes as an empty str. "replace" turns invalid UTF-8 into U+FFFD, so a bad
    // stored name never fails the extraction.
    return PyUnicode_DecodeUTF8(s.data ? s.data : "", static_cast<Py_ssize_t>(s.length), "replace");
}

// Gathers one (relative name, absolute name, element name, content bytes) tuple per video element
// with content, then lets orvex._media's write_media decide what to write where under folder.
// folder is passed on unchecked.
PyObject* extract_media(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"folder"};
    PyObject* folder = nullptr;
    if (parse_args("extract_media", args, nargs, kwnames, names, &folder) < 0) return nullptr;
    const SceneRecord* record = scene_record(self);
    if (!record) {
        raise_unbound(scene_class);
        add_method_traceback(scene_class, "extract_media");
        return nullptr;
    }
    // Only the video element list is looked at; other element types are not searched for embedded
    // data.
    const auto& videos = record->by_type[rec::ET_VIDEO];
    PyObject* items = PyList_New(0);
    for (size_t i = 0; items && i < videos.count; ++i) {
        // Valid because the ET_VIDEO list holds only video elements, whose layout starts with
        // rec::Video.
        const auto* video = reinterpret_cast<const rec::Video*>(videos.data[i]);
        // Videos that only reference an external file (null or empty content) are skipped, so they
        // are not handed on.
        if (!video->content.data || !video->content.size) continue;
        // "N" passes the three decoded names without an extra reference. "y#" copies the content
        // into a new bytes object, so the list no longer depends on scene memory.
        PyObject* item = Py_BuildValue(
            "(NNNy#)", decoded_name(video->relative_filename), decoded_name(video->absolute_filename),
            decoded_name(video->element.name), static_cast<const char*>(video->content.data),
            static_cast<Py_ssize_t>(video->content.size));
        // A failure clears the list, which ends the loop; the function then returns null with the
        // error set.
        if (!item || PyList_Append(items, item) < 0) Py_CLEAR(items);
        // The list took its own reference on append, so the tuple's own reference is dropped in
        // every case.
        Py_XDECREF(item);
    }
    if (!items) return nullptr;
    PyObject* media = PyImport_ImportModule("orvex._media");
    PyObject* result = media ? PyObject_CallMethod(media, "write_media", "(OO)", items, folder) : nullptr;
    Py_XDECREF(media);
    Py_DECREF(items);
    return result;
}

// close(): unbinds every object bound into the scene and frees it. Closing
// a closed scene does nothing.
PyObject* close(PyObject* self, PyObject*) { return close_owned(self, scene_class, free_scene); }

// The double cast through void(*)() is the usual way to store fastcall and keyword signatures in a
// PyCFunction slot without a function-cast warning.
PyMethodDef scene_methods[] = {
    {"find_node", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(find_node)),
     METH_FASTCALL | METH_KEYWORDS, "find_node(name): the first node named `name`, or None."},
    {"evaluate_transform", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(evaluate<kEvaluateTransform>)),
     METH_FASTCALL | METH_KEYWORDS,
     "evaluate_transform(node, time) -> TransformSample\n\n"
     "The node's local transform at `time` (seconds) under the scene's default animation\n"
     "stack: (translation, rotation, scale). See AnimStack.evaluate_transform."},
    {"evaluate_prop", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(evaluate<kEvaluateProp>)),
     METH_FASTCALL | METH_KEYWORDS,
     "evaluate_prop(element, name, time) -> float or vector value\n\n"
     "The element's property at `time` under the default stack. See AnimStack.evaluate_prop."},
    {"world_matrices", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(world_matrices)),
     METH_FASTCALL | METH_KEYWORDS,
     "world_matrices(stack=None, time=None) -> numpy.ndarray\n\n"
     "Every node's node-to-world matrix, a read-only float64 array of shape (N, 4, 4) in\n"
     "scene.nodes order (column vectors, translation in the last column): at rest when\n"
     "neither argument is given, else at `time` (seconds) under `stack` (the default stack\n"
     "when None). See AnimStack.world_matrices for many times at once."},
    {"bake_anim", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(bake_anim)),
     METH_FASTCALL | METH_KEYWORDS,
     "bake_anim(stack=None, sample_rate=30.0, key_reduction=True, tolerance=1e-6) -> BakedAnim\n\n"
     "Bakes an animation stack (the default one when None) into key arrays: for every\n"
     "animated node its translation, rotation (quaternions) and scale keys, and every other\n"
     "animated property. Samples every 1/sample_rate seconds over the stack's span plus\n"
     "every original key's time (those keys come out exact, flagged KEYFRAME); where the\n"
     "animation jumps two keys share the time. With key_reduction, samples that linear\n"
     "interpolation of their neighbours (normalised for quaternions) reproduces within\n"
     "`tolerance` per component are dropped. The result is independent of the scene."},
    {"export_gltf", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(export_gltf)),
     METH_VARARGS | METH_KEYWORDS,
     "export_gltf(path, embed_images=False) -> list[str]\n\n"
     "Writes the scene as glTF 2.0 in metres, +Y up: a binary .glb, or .gltf JSON with a .bin\n"
     "beside it. Returns notes on what glTF could not carry. See orvex.gltf."},
    {"extract_media", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(extract_media)),
     METH_FASTCALL | METH_KEYWORDS,
     "extract_media(folder) -> list[str]\n\n"
     "Writes every image the file embeds into `folder` (made if missing) under its file\n"
     "name, and returns the paths written. Only the base name of the stored name is used:\n"
     "nothing is written outside `folder`, and links inside it are replaced, not followed."},
    {"close", close, METH_NOARGS,
     "Frees the scene now. Every object handed out by it then raises ReferenceError\n"
     "(lists read as empty). Closing twice does nothing."},
    ORVEX_CONTEXT_METHODS("scene"),
};

// Reads the binding directly instead of going through an attribute that would raise on a closed
// scene.
PyObject* get_closed(PyObject* self, void*) { return PyBool_FromLong(record_of(self) == nullptr); }

// Installed on the type in body(), after the type exists.
PyGetSetDef closed_getset = {"closed", get_closed, nullptr, "True once the scene is closed.", nullptr};

// Gives one of three forms: closed; loaded from bytes (no filename); or from a path. Example: a
// scene loaded from model.fbx with 12 nodes shows as <Scene 'model.fbx', 12 nodes>; the path is
// decoded with the filesystem encoding and shown with %R.
PyObject* scene_repr(PyObject* self) {
    const SceneRecord* record = scene_record(self);
    if (!record) return PyUnicode_FromString("<Scene closed>");
    const rec::String& name = record->scene->metadata.filename;
    if (!name.data || name.length == 0) return PyUnicode_FromFormat("<Scene from bytes, %zu nodes>", record->nodes.count);
    PyObject* text = PyUnicode_DecodeFSDefaultAndSize(name.data, static_cast<Py_ssize_t>(name.length));
    if (!text) return nullptr;
    PyObject* result = PyUnicode_FromFormat("<Scene %R, %zu nodes>", text, record->nodes.count);
    Py_DECREF(text);
    return result;
}

// Scene objects are made only by make_scene through new_bound, so direct construction is refused
// with a pointer to the loaders.
PyObject* refuse_new(PyTypeObject* type, PyObject*, PyObject*) {
    PyErr_Format(PyExc_TypeError, "cannot create '%.200s' instances; use orvex.load_file() or orvex.load_bytes()",
                 type->tp_name);
    return nullptr;
}

PyType_Slot scene_slots[] = {
    {Py_tp_repr, reinterpret_cast<void*>(scene_repr)},
    {Py_tp_new, reinterpret_cast<void*>(refuse_new)},
};

// Bound to a SceneRecord like a wrapper; attrs come from scene_attrs, and closed is added
// separately in body().
ClassDef scene_class = {
    .name = "Scene",
    .doc = "A loaded FBX scene: its metadata, node tree and one list per element kind.\n\n"
           "Made by orvex.load_file() and orvex.load_bytes(). Objects it hands out stay valid\n"
           "while you hold them; close() (or leaving a with-block) frees the scene at once.",
    .attrs = scene_attrs,
    .repr_field = nullptr,
    .refuse_pickle = "Scene objects cannot be pickled; load the file again instead",
    .weakref = true,
    .slots = scene_slots,
    .methods = scene_methods,
};

// Both classes are created by the module definition below from these ClassDefs.
ClassDef* classes[] = {&owner_class, &scene_class};

// ---------------------------------------------------------------------------
// Loading

// What a load produced, carried out of the region without the GIL.
struct Outcome {
    // Filled inside the region without the GIL, so it holds only C++ values; make_scene turns the
    // status into a Python exception after the GIL is back.
    std::unique_ptr<scene::Scene> scene;
    enum { Ok, Fbx, System, NoMemory } status = Ok;
    std::string message;
    int error_code = 0;
};

template <class Load>
Outcome run_without_gil(Load load) {
    Outcome out;
    Py_BEGIN_ALLOW_THREADS
    try {
        out.scene = load();
    } catch (const std::system_error& e) {
        out.status = Outcome::System;
        out.message = e.what();
        const auto& cat = e.code().category();
        // The code is kept only for the generic and system categories, whose values make_scene
        // treats as errno. Example: a system_error carrying ENOENT leaves error_code ENOENT, which
        // make_scene raises as FileNotFoundError. A code from another category leaves 0, and a
        // plain OSError with the message is raised instead.
        out.error_code = cat == std::generic_category() || cat == std::system_category() ? e.code().value() : 0;
    } catch (const std::bad_alloc&) {
        out.status = Outcome::NoMemory;
    } catch (const std::exception& e) {
        // fbx::Error, and any other failure of the builder on this input.
        out.status = Outcome::Fbx;
        out.message = e.what();
    }
    Py_END_ALLOW_THREADS
    return out;
}

// FBXError with the builder's reason, after the path when there is one
// (as orvex.fbx.parse_file words it).
PyObject* raise_fbx_error(const std::string& message, PyObject* path) {
    // FBXError reaches the module's globals through from_import in imports().
    PyObject* cls = lookup_global("FBXError");
    if (!cls) return nullptr;
    // A str, bytes or path-like path is turned into text so it can prefix the message; a path that
    // PyOS_FSPath rejects leaves that error set, which the final branch does not overwrite.
    PyObject* shown = path ? PyOS_FSPath(path) : nullptr;
    if (shown && PyBytes_Check(shown)) Py_SETREF(shown, PyUnicode_DecodeFSDefault(PyBytes_AS_STRING(shown)));
    // Example: path "a.fbx" and builder message M give "a.fbx: M"; without a path only M is
    // raised.
    if (shown) PyErr_Format(cls, "%U: %s", shown, message.c_str());
    else if (!PyErr_Occurred()) PyErr_SetString(cls, message.c_str());
    Py_XDECREF(shown);
    return nullptr;
}

// Registers the scene's memory with the registry and makes the Scene object.
// On failure nothing of the scene stays reachable.
PyObject* make_scene(Outcome out, PyObject* path, PyObject* source) {
    // Every failed status returns here with an exception set and before any Python object is made,
    // so the scene freed with out does not leak.
    switch (out.status) {
        case Outcome::Ok: break;
        case Outcome::Fbx: return raise_fbx_error(out.message, path);
        case Outcome::NoMemory: return PyErr_NoMemory();
        case Outcome::System:
            if (out.error_code) {
                // Restoring errno lets PyErr_SetFromErrnoWithFilenameObject pick the matching
                // OSError subclass and strerror text, with path as its filename.
                errno = out.error_code;
                return PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path);
            }
            PyErr_SetString(PyExc_OSError, out.message.c_str());
            return nullptr;
    }
    Registry* r = registry();
    if (!r) return nullptr;
    // Relies on tp_alloc zero-filling the object. Each early Py_DECREF below then reaches
    // owner_dealloc, where free_scene deletes only what was set so far.
    PyObject* owner = owner_class.type->tp_alloc(owner_class.type, 0);
    if (!owner) return nullptr;
    OwnerObject* o = as_owner(owner);
    try {
        auto memory = std::make_shared<SceneMemory>();
        memory->scene = std::move(out.scene);
        // From here the owner owns the scene, so a later failure frees it by releasing the owner.
        o->memory = new std::shared_ptr<SceneMemory>(std::move(memory));
    } catch (const std::bad_alloc&) {
        Py_DECREF(owner);
        return PyErr_NoMemory();
    }
    (*o->memory)->source = Py_XNewRef(source);
    o->scene = (*o->memory)->scene.get();
    const scene::Scene& s = *o->scene;
    // nothrow new returns null instead of throwing. by_type is left empty in the braces because a
    // C array member cannot be initialised from another array there, and the copy below fills it.
    o->record = new (std::nothrow) SceneRecord{s.root_node, s.anim, s.nodes, s.elements, {}, s.texture_files, &s};
    if (!o->record) {
        Py_DECREF(owner);
        return PyErr_NoMemory();
    }
    std::copy(std::begin(s.elements_by_type), std::end(s.elements_by_type), o->record->by_type);
    PyObject* result = nullptr;
    try {
        for (const scene::MemoryBlock& block : s.memory_blocks())
            if (r->add_arena(owner, block.data, block.size) < 0) throw std::bad_alloc();
        // The record is registered too, so lists and values read from it keep the owner alive.
        if (r->add_arena(owner, o->record, sizeof(SceneRecord)) < 0) throw std::bad_alloc();
        // new_bound may return null with its own error set; the final decref then frees the owner,
        // and owner_dealloc's forget_owner drops any arenas already added.
        result = new_bound(scene_class.type, o->record);
    } catch (const std::bad_alloc&) {
        Py_CLEAR(result);
        PyErr_NoMemory();
    }
    Py_DECREF(owner);  // now held by the Scene's binding, or freed
    return result;
}

// "+Y", "-Z", ...: a signed axis; -1 with ValueError for other text.
int parse_axis(const char* fname, const char* arg, PyObject* value, int32_t& axis, int32_t& sign) {
    if (!PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be str, not %.200s", fname, arg, Py_TYPE(value)->tp_name);
        return -1;
    }
    Py_ssize_t length = 0;
    const char* text = PyUnicode_AsUTF8AndSize(value, &length);
    if (!text) return -1;
    const char* letters = "XYZxyz";
    const char* found = length == 2 && (text[0] == '+' || text[0] == '-') && text[1] ? std::strchr(letters, text[1]) : nullptr;
    if (!found) {
        PyErr_Format(PyExc_ValueError, "%s() argument '%s' must be a signed axis such as '+Y' or '-Z', not %R", fname,
                     arg, value);
        return -1;
    }
    axis = static_cast<int32_t>((found - letters) % 3);
    sign = text[0] == '-' ? -1 : 1;
    return 0;
}

// The keyword options of a load: limits a caller may lower or raise, and the
// axes and unit to express the scene in (any of those three asks for the
// conversion; the ones not given take their defaults +Y, +Z, 1.0).
int parse_options(const char* fname, PyObject* const* kwvalues, PyObject* kwnames, scene::LoadOptions& options) {
    struct Limit {
        const char* name;
        uint64_t* value;
    };
    const Limit limits[] = {
        {"max_file_size", &options.limits.max_file_size},
        {"max_array_bytes", &options.limits.max_array_bytes},
        {"max_memory", &options.limits.max_memory},
    };
    scene::TargetSystem& target = options.target;
    Py_ssize_t n = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < n; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        PyObject* value = kwvalues[k];
        if (PyUnicode_CompareWithASCIIString(key, "up_axis") == 0) {
            if (parse_axis(fname, "up_axis", value, target.up_axis, target.up_axis_sign) < 0) return -1;
            options.convert = true;
            continue;
        }
        if (PyUnicode_CompareWithASCIIString(key, "front_axis") == 0) {
            if (parse_axis(fname, "front_axis", value, target.front_axis, target.front_axis_sign) < 0) return -1;
            options.convert = true;
            continue;
        }
        if (PyUnicode_CompareWithASCIIString(key, "unit_meters") == 0) {
            if (!PyFloat_Check(value) && !PyLong_Check(value)) {
                PyErr_Format(PyExc_TypeError, "%s() argument 'unit_meters' must be a number, not %.200s", fname,
                             Py_TYPE(value)->tp_name);
                return -1;
            }
            // PyFloat_AsDouble also accepts ints, since both were allowed above; an int too large
            // for a double fails here with OverflowError.
            double meters = PyFloat_AsDouble(value);
            if (meters == -1.0 && PyErr_Occurred()) return -1;
            // The negated comparison rejects NaN as well as zero and negatives, and isfinite
            // rejects infinity. Example: -1, 0.0 or float('nan') all raise ValueError.
            if (!(meters > 0.0) || !std::isfinite(meters)) {
                PyErr_Format(PyExc_ValueError, "%s() argument 'unit_meters' must be a positive length in metres, not %R",
                             fname, value);
                return -1;
            }
            target.unit_meters = meters;
            options.convert = true;
            continue;
        }
        const Limit* limit = nullptr;
        for (const Limit& l : limits)
            if (PyUnicode_CompareWithASCIIString(key, l.name) == 0) limit = &l;
        if (!limit) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", fname, key);
            return -1;
        }
        // bool is a subclass of int, so it is refused explicitly; max_memory=True would otherwise
        // mean 1.
        if (!PyLong_Check(value) || PyBool_Check(value)) {
            PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be int, not %.200s", fname, limit->name,
                         Py_TYPE(value)->tp_name);
            return -1;
        }
        // A negative value raises OverflowError here as well as one at or above 2**64. Both become
        // the ValueError below, so max_memory=-1 and max_memory=2**64 are reported alike; any
        // other failure is returned as is.
        unsigned long long v = PyLong_AsUnsignedLongLong(value);
        if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
            if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return -1;
            PyErr_Clear();
            PyErr_Format(PyExc_ValueError, "%s() argument '%s' must be a non-negative integer below 2**64",
                         fname, limit->name);
            return -1;
        }
        *limit->value = v;
    }
    // Only the axes are compared, not the signs. Example: up_axis='-Z' with front_axis='+Z' is
    // refused. The check runs after all keywords are read, so an axis left unset is compared at
    // its default.
    if (options.convert && target.up_axis == target.front_axis) {
        PyErr_Format(PyExc_ValueError, "%s(): up_axis and front_axis must be different axes (both are %c)", fname,
                     "XYZ"[target.up_axis]);
        return -1;
    }
    return 0;
}

// The loaders take the data or path positionally only; keywords are left to parse_options.
int one_positional(const char* fname, Py_ssize_t nargs) {
    if (nargs == 1) return 0;
    PyErr_Format(PyExc_TypeError, "%s() takes exactly 1 positional argument (%zd given)", fname, nargs);
    return -1;
}

// load_file(path, /, **limits) -> Scene
PyObject* load_file(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // Options are parsed before the path is converted, so a bad keyword fails before any path
    // work.
    scene::LoadOptions options;
    if (one_positional("load_file", nargs) < 0 || parse_options("load_file", args + nargs, kwnames, options) < 0)
        return nullptr;
    PyObject* encoded = nullptr;  // the path as bytes, as the OS takes it
    // The loader runs without the GIL and must not touch Python objects, so the path is copied
    // into a std::string and the bytes released first. args[0] itself is still passed to
    // make_scene for error messages.
    if (!PyUnicode_FSConverter(args[0], &encoded)) return nullptr;
    std::string path(PyBytes_AS_STRING(encoded), static_cast<size_t>(PyBytes_GET_SIZE(encoded)));
    Py_DECREF(encoded);
    Outcome out = run_without_gil([&] { return scene::load_file(path, options); });
    return make_scene(std::move(out), args[0], nullptr);
}

// load_bytes(data, /, **limits) -> Scene
//
// A bytes object is immutable, so the scene reads it in place and keeps a
// reference to it; any other buffer (bytearray, memoryview, mmap, array) may
// change under the parser, so it is copied first.
PyObject* load_bytes(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    scene::LoadOptions options;
    if (one_positional("load_bytes", nargs) < 0 || parse_options("load_bytes", args + nargs, kwnames, options) < 0)
        return nullptr;
    PyObject* data = args[0];
    // str would fail the buffer request anyway; this check gives a message that points at
    // load_file instead.
    if (PyUnicode_Check(data)) {
        PyErr_SetString(PyExc_TypeError, "load_bytes() needs bytes, not str (use load_file() for a path)");
        return nullptr;
    }
    if (PyBytes_Check(data)) {
        auto bytes = reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(data));
        auto size = static_cast<size_t>(PyBytes_GET_SIZE(data));
        // Empty, because make_scene stores data as the owner's source. During the load itself the
        // caller's argument keeps the bytes alive.
        std::shared_ptr<const void> keep;  // the owner object keeps `data` alive instead
        Outcome out = run_without_gil([&] { return scene::load_bytes(keep, bytes, size, options); });
        return make_scene(std::move(out), nullptr, data);
    }
    Py_buffer view;
    // PyBUF_SIMPLE asks for one contiguous run of bytes, which the memcpy below needs.
    if (PyObject_GetBuffer(data, &view, PyBUF_SIMPLE) < 0) return nullptr;
    std::shared_ptr<uint8_t[]> copy;
    try {
        copy = std::shared_ptr<uint8_t[]>(new uint8_t[static_cast<size_t>(view.len) + 1]);
    } catch (const std::bad_alloc&) {
        PyBuffer_Release(&view);
        return PyErr_NoMemory();
    }
    std::memcpy(copy.get(), view.buf, static_cast<size_t>(view.len));
    auto size = static_cast<size_t>(view.len);
    // The buffer is released before parsing, so the exporter may change or free it without
    // affecting the scene.
    PyBuffer_Release(&view);
    // Tells the loader it may write into its input, as nothing else sees the copy.
    options.input_writable = true;  // the copy is the scene's own
    Outcome out = run_without_gil([&] { return scene::load_bytes(copy, copy.get(), size, options); });
    return make_scene(std::move(out), nullptr, nullptr);
}

// _dump_json(scene): the scene as JSON in the shape of the corpus reference
// files (src/scene/dump.cpp), for the builder's tests and for debugging.
PyObject* dump_json(PyObject*, PyObject* arg) {
    // Only a Scene is accepted. A closed one raises its ReferenceError through the comma
    // expression, which returns null.
    if (!PyObject_TypeCheck(arg, scene_class.type)) {
        PyErr_Format(PyExc_TypeError, "_dump_json() argument must be a Scene, not %.200s", Py_TYPE(arg)->tp_name);
        return nullptr;
    }
    const SceneRecord* record = scene_record(arg);
    if (!record) return raise_unbound(scene_class), nullptr;
    std::string text;
    try {
        text = scene::dump_json(*record->scene);
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
    // surrogateescape keeps any byte that is not valid UTF-8 in the dump as a surrogate instead of
    // failing.
    return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "surrogateescape");
}

PyMethodDef functions[] = {
    {"load_file", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(load_file)),
     METH_FASTCALL | METH_KEYWORDS,
     "load_file(path, /, **options) -> Scene\n\n"
     "Loads an FBX file (binary or ASCII). A file that cannot be read raises the\n"
     "matching OSError (FileNotFoundError, ...); one that is not a sound FBX scene\n"
     "raises orvex.FBXError. Keyword limits: max_file_size, max_array_bytes,\n"
     "max_memory (bytes). Conversion: up_axis='+Y', front_axis='+Z', unit_meters=1.0;\n"
     "giving any of them expresses the scene in that system (right-handed) by a\n"
     "transform at the root node."},
    {"load_bytes", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(load_bytes)),
     METH_FASTCALL | METH_KEYWORDS,
     "load_bytes(data, /, **limits) -> Scene\n\n"
     "Loads an FBX document held in memory (bytes or any buffer); as load_file()."},
    {"_dump_json", dump_json, METH_O, "_dump_json(scene): the scene as JSON (tests and debugging)."},
    {},
};

// ---------------------------------------------------------------------------
// Module

int imports(PyObject*) {
    // Row r of list_factory always matches row r of kKinds, which kRowOfType and row_of rely on.
    // Any class that fails to import fails module initialisation.
    for (size_t row = 0; row < kNumKinds; ++row) {
        const void* table = nullptr;
        if (import_class({"orvex.generated.lists", kKinds[row].list, sizeof(ListObject), nullptr, &table}) < 0)
            return -1;
        list_factory[row] = static_cast<const ListTable*>(table)->create;
    }
    constexpr const char* wrappers = "orvex.generated.wrappers";
    // wrap_anim is imported only when wrap_node succeeded, so a null wrap_anim covers both
    // failures.
    wrap_node = reinterpret_cast<WrapFunction>(import_function(wrappers, "wrap_node", sig::wrap_node));
    wrap_anim = wrap_node ? reinterpret_cast<WrapFunction>(import_function(wrappers, "wrap_anim", sig::wrap_anim))
                          : nullptr;
    if (!wrap_anim) return -1;
    // Makes FBXError a module global for raise_fbx_error.
    return from_import("orvex._errors", "FBXError");
}

int body(PyObject* m) {
    // Lets numpy arrays over scene memory get a share of it from an owner (share_memory).
    if (publish_lender(owner_class.type, &lender) < 0) return -1;
    metadata_type = PyStructSequence_NewType(&metadata_desc);
    if (!metadata_type || PyModule_AddObjectRef(m, "SceneMetadata", reinterpret_cast<PyObject*>(metadata_type)) < 0)
        return -1;
    // `closed` reads the binding itself, so it works on a closed scene too.
    PyObject* closed = PyDescr_NewGetSet(scene_class.type, &closed_getset);
    int rc = closed ? PyObject_SetAttrString(reinterpret_cast<PyObject*>(scene_class.type), "closed", closed) : -1;
    Py_XDECREF(closed);
    if (rc < 0) return -1;
    // The names of the Scene's element lists: nodes, then one per element type.
    std::vector<const char*> list_names = {"nodes"};
    for (const char* name : kListAttr)
        if (name) list_names.push_back(name);
    // ELEMENT_LISTS is "nodes" followed by the 40 non-null kListAttr names in enum order, 41
    // entries; "elements" and "texture_files" are not in it. A failed intern clears the tuple and
    // ends the loop.
    PyObject* tuple = PyTuple_New(static_cast<Py_ssize_t>(list_names.size()));
    for (size_t i = 0; tuple && i < list_names.size(); ++i) {
        PyObject* text = PyUnicode_InternFromString(list_names[i]);
        if (!text) Py_CLEAR(tuple);
        else PyTuple_SET_ITEM(tuple, static_cast<Py_ssize_t>(i), text);
    }
    // PyModule_AddObjectRef does not steal, so the tuple is released on both paths.
    if (!tuple || PyModule_AddObjectRef(m, "ELEMENT_LISTS", tuple) < 0) {
        Py_XDECREF(tuple);
        return -1;
    }
    Py_DECREF(tuple);
    return PyModule_AddFunctions(m, functions);
}

// The framework runs imports and then body after creating the two classes.
ModuleDef module = {
    .name = "orvex._scene",
    .source = "orvex/scene.cpp",
    .doc = "Loading FBX files into scenes (load_file, load_bytes) and the Scene class.",
    .classes = classes,
    .imports = imports,
    .body = body,
};

}  // namespace
}  // namespace orvex::pyscene

// Expands to the module's init entry point for orvex._scene.
ORVEX_MODULE_INIT(_scene, orvex::pyscene::module)
