// Texture: the element attributes every sibling element class has, then the
// texture's file (named as a video's), UV set and embedded image.
#include "frame/strings.hpp"
#include "orvex/generated/shading.hpp"

namespace orvex::generated {

using namespace frame;

namespace {

// Both are set by set_texture_factories and are handed to the sibling element attributes in
// texture_attrs; until then they hold default-constructed values.
PropsFactory props_factory;
ListFactories lists;

// A hand-made record has no scene, and a texture may have no resolved data. In both cases every
// reader gets a single shared default-constructed TextureData, so the string attributes give its
// empty values instead of raising.
const scene::TextureData& data_of(const char* record) {
    static const scene::TextureData defaults;
    const scene::Scene* s = scene_of(record);
    const scene::TextureData* data = s ? s->texture_data_of(element_of(record)) : nullptr;
    return data ? *data : defaults;
}

PyObject* read_filename(PyObject*, const char* r, const Attr&) { return to_py_string(data_of(r).filename); }
PyObject* read_relative(PyObject*, const char* r, const Attr&) { return to_py_string(data_of(r).relative_filename); }
PyObject* read_absolute(PyObject*, const char* r, const Attr&) { return to_py_string(data_of(r).absolute_filename); }
PyObject* read_uv_set(PyObject*, const char* r, const Attr&) { return to_py_string(data_of(r).uv_set); }

// A missing pointer or zero size both give None. A size beyond PY_SSIZE_T_MAX cannot become bytes,
// so it is reported as MemoryError.
PyObject* read_content(PyObject*, const char* r, const Attr&) {
    const rec::Blob& content = data_of(r).content;
    if (!content.data || !content.size) Py_RETURN_NONE;
    if (content.size > static_cast<size_t>(PY_SSIZE_T_MAX)) return PyErr_NoMemory();
    return PyBytes_FromStringAndSize(static_cast<const char*>(content.data), static_cast<Py_ssize_t>(content.size));
}

Attr texture_attrs[] = {
    ORVEX_SIBLING_ELEMENT_ATTRS(props_factory, lists.node),
    attr::custom("filename", read_filename,
                 "The path to open: the relative name taken from the loaded file's folder, else the absolute name."),
    attr::custom("relative_filename", read_relative, "The file name relative to the FBX file, as stored."),
    attr::custom("absolute_filename", read_absolute, "The absolute file name, as stored."),
    attr::custom("uv_set", read_uv_set, "The UV set the texture maps with; '' for the mesh's default set."),
    attr::custom("content", read_content, "The image the FBX file embeds for the texture (bytes), or None."),
};

}  // namespace

ClassDef texture_class = {
    .name = "Texture",
    .doc = "Represents a texture in the FBX structure.",
    .attrs = texture_attrs,
};

// The module calls this with the factories it imported; attributes read before this call see the
// defaults.
void set_texture_factories(PropsFactory props, const ListFactories& list_factories) {
    props_factory = props;
    lists = list_factories;
}

}  // namespace orvex::generated
