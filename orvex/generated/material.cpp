// Material: the element attributes every sibling element class has, then the
// material's diffuse colour, its connected textures, and one physically
// based view of it for renderers (src/scene/shading.cpp says where each
// value comes from for each material kind).
#include "frame/lazy.hpp"
#include "frame/strings.hpp"
#include "orvex/generated/kinds.hpp"
#include "orvex/generated/shading.hpp"

namespace orvex::generated {

using namespace frame;

namespace {

// Set by set_material_factories and handed to the shared element attribute macro in
// material_attrs.
PropsFactory props_factory;
ListFactories lists;
// Texture is looked up lazily in modules::elements with the plain wrapper size; new_bound_or_none
// uses it to wrap the texture records this file hands out.
LazyClass texture = {modules::elements, "Texture", kPlain};

// Same lookup as the other element files: a record without a scene, or without material data in
// its scene, reads the default-constructed MaterialData.
const scene::MaterialData& data_of(const char* record) {
    static const scene::MaterialData defaults;
    const scene::Scene* s = scene_of(record);
    const scene::MaterialData* data = s ? s->material_data_of(element_of(record)) : nullptr;
    return data ? *data : defaults;
}

// has_diffuse_color separates "the file sets none" (None) from a colour that happens to equal the
// default.
PyObject* read_diffuse_color(PyObject*, const char* r, const Attr&) {
    const scene::MaterialData& m = data_of(r);
    if (!m.has_diffuse_color) Py_RETURN_NONE;
    return tuple_of(m.diffuse_color);
}

// [(property name, Texture), ...] in connection order.
PyObject* read_textures(PyObject*, const char* r, const Attr&) {
    // A reference into the loader's data or into the static defaults, valid for the whole call.
    const auto& textures = data_of(r).textures;
    // If PyList_New fails, list is null, the loop never runs and null is returned with the error
    // set.
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(textures.size()));
    for (size_t i = 0; list && i < textures.size(); ++i) {
        PyObject* name = to_py_string(textures[i].prop);
        // Each step runs only if the previous one succeeded; a null texture pointer becomes None
        // rather than an error.
        PyObject* tex = name ? new_bound_or_none(texture, textures[i].texture) : nullptr;
        // PyTuple_Pack takes its own references, which is why name and tex are released right
        // after.
        PyObject* pair = tex ? PyTuple_Pack(2, name, tex) : nullptr;
        Py_XDECREF(name);
        Py_XDECREF(tex);
        // On failure the partly filled list is dropped; its unset slots are still NULL, which list
        // deallocation tolerates, and the null list ends the loop.
        if (!pair) Py_CLEAR(list);
        else PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), pair);
    }
    return list;
}

// One function per texture field through a pointer to member, e.g.
// read_texture<&M::metallic_texture> returns data_of(r).metallic_texture wrapped as a Texture, or
// None.
template <const rec::Element* scene::MaterialData::*Field>
PyObject* read_texture(PyObject*, const char* r, const Attr&) {
    return new_bound_or_none(texture, data_of(r).*Field);
}
// The same pattern for the double fields, e.g. read_real<&M::roughness> returns
// data_of(r).roughness as a float.
template <double scene::MaterialData::*Field>
PyObject* read_real(PyObject*, const char* r, const Attr&) {
    return PyFloat_FromDouble(data_of(r).*Field);
}

PyObject* read_base_color(PyObject*, const char* r, const Attr&) { return tuple_of(data_of(r).base_color); }
PyObject* read_emission_color(PyObject*, const char* r, const Attr&) { return tuple_of(data_of(r).emission_color); }
// shading_model is read as a NUL-terminated C string and returned as a new str on each access.
PyObject* read_shading_model(PyObject*, const char* r, const Attr&) {
    return PyUnicode_FromString(data_of(r).shading_model);
}

using M = scene::MaterialData;

Attr material_attrs[] = {
    ORVEX_SIBLING_ELEMENT_ATTRS(props_factory, lists.node),
    attr::custom("diffuse_color", read_diffuse_color, "DiffuseColor (r, g, b), or None when the file sets none."),
    attr::custom("textures", read_textures,
                 "[(property name, Texture), ...]: the textures connected to the material's properties,\n"
                 "in connection order."),
    attr::custom("shading_model", read_shading_model,
                 "Where the physically based view comes from: 'lambert', 'phong', 'stingray_pbs',\n"
                 "'max_physical' or 'arnold_standard_surface'."),
    attr::custom("base_color", read_base_color, "(r, g, b, a): base colour and opacity (multiplies base_color_texture)."),
    attr::custom("base_color_texture", read_texture<&M::base_color_texture>, "The base colour image texture, or None."),
    attr::custom("metallic", read_real<&M::metallic>, "Metalness, 0 to 1."),
    attr::custom("metallic_texture", read_texture<&M::metallic_texture>, "The metalness image texture, or None."),
    attr::custom("roughness", read_real<&M::roughness>, "Perceptual roughness, 0 to 1."),
    attr::custom("roughness_texture", read_texture<&M::roughness_texture>, "The roughness image texture, or None."),
    attr::custom("normal_texture", read_texture<&M::normal_texture>, "The normal (or bump) image texture, or None."),
    attr::custom("emission_color", read_emission_color, "(r, g, b) emitted (multiplies emission_texture)."),
    attr::custom("emission_texture", read_texture<&M::emission_texture>, "The emission image texture, or None."),
    attr::custom("opacity", read_real<&M::opacity>, "Opacity, 0 (clear) to 1 (opaque)."),
};

}  // namespace

ClassDef material_class = {
    .name = "Material",
    .doc = "Represents a material in the FBX structure.",
    .attrs = material_attrs,
};

// Copies both factories into this file's state, which the element attributes of Material read.
void set_material_factories(PropsFactory props, const ListFactories& list_factories) {
    props_factory = props;
    lists = list_factories;
}

}  // namespace orvex::generated
