// The mesh stage of a load: each mesh's geometry (src/geometry) from its
// node in the document, and its material slots from the connections.
#include <string>

#include "scene.hpp"

namespace orvex::scene {
namespace {

std::string as_text(const rec::String& s) { return s.data ? std::string(s.data, s.length) : std::string(); }

// Materials connected to `element` (object connections, in connection order).
std::vector<const rec::Element*> materials_of(const rec::Element& element) {
    std::vector<const rec::Element*> out;
    for (size_t i = 0; i < element.connections_dst.count; ++i) {
        const auto* c = static_cast<const rec::Connection*>(static_cast<const void*>(element.connections_dst.data)) + i;
        if (c->src && c->src->type == rec::ET_MATERIAL && c->dst_prop.length == 0) out.push_back(c->src);
    }
    return out;
}

}  // namespace

void build_meshes(Scene& scene, const LoadOptions& options) {
    auto meshes = scene.elements_by_type[rec::ET_MESH];
    scene.mesh_data.clear();
    scene.mesh_data.resize(meshes.count);
    geometry::BuildOptions build;
    build.input = scene.document().input();
    build.input_writable = options.input_writable;
    auto warn = [&](std::string message) { scene.warn(std::move(message)); };
    for (size_t m = 0; m < meshes.count; ++m) {
        const rec::Element& mesh = *meshes.data[m];
        MeshData& data = scene.mesh_data[mesh.typed_id < meshes.count ? mesh.typed_id : m];
        // Slots: the materials of the mesh's first node that has any, else the mesh's own.
        for (size_t i = 0; i < mesh.instances.count && data.materials.empty(); ++i)
            data.materials = materials_of(mesh.instances.data[i]->element);
        if (data.materials.empty()) data.materials = materials_of(mesh);
        build.name = as_text(mesh.name);
        if (build.name.empty() && mesh.instances.count) build.name = as_text(mesh.instances.data[0]->element.name);
        build.material_slots = data.materials.size();
        if (const auto* node = static_cast<const fbx::Node*>(mesh.dom_node))
            data.geometry = geometry::build(*node, build, warn);
    }
}

}  // namespace orvex::scene
