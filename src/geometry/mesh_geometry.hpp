// orvex mesh geometry: one mesh's arrays, read from its geometry node.
//
//   geometry::BuildOptions options{.name = "pCube1", .material_slots = 1};
//   geometry::MeshGeometry g = geometry::build(geometry_node, options, warn);
//   std::vector<uint32_t> triangles(g.num_triangles * 3);
//   geometry::triangulate(g, triangles.data());
//
// Topology: control points (`vertices`), one control-point index per face
// corner (`vertex_indices`, the file's PolygonVertexIndex with the end-of-face
// marks removed) and the first corner of every face (`face_offsets`, one more
// entry than faces). Attributes are resolved to one value per corner whatever
// the file's mapping (by polygon vertex, control point, polygon, edge, all
// same) and reference mode (direct, index to direct).
//
// Memory: an array the file already stores in its final form (a raw
// little-endian float64 array of a binary file: control points, per-corner
// normals) is a view into the document; a PolygonVertexIndex array the
// document owns is turned into corner indices in place. Everything else is
// owned by the MeshGeometry. Views may be unaligned: read them through Items.
//
// Bad data: indices out of range and arrays shorter than their mapping needs
// read as zeros (control point 0 for corners), each repair reported once per
// array through `warn`; data that cannot be read as numbers throws fbx::Error.
// No Python here: safe to run without the GIL.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "src/fbx/reader.hpp"

namespace orvex::geometry {

// Items of type T at `bytes`, which may be unaligned.
template <class T>
struct Items {
    const uint8_t* bytes = nullptr;
    T operator[](size_t i) const {
        T value;
        std::memcpy(&value, bytes + i * sizeof(T), sizeof(T));
        return value;
    }
    explicit operator bool() const { return bytes != nullptr; }
};

// A named per-corner attribute (a UV set or a color set).
struct CornerSet {
    std::string name;
    const uint8_t* data;  // num_indices * width float64
};

struct MeshGeometry {
    size_t num_vertices = 0;
    size_t num_indices = 0;
    size_t num_faces = 0;
    size_t num_triangles = 0;              // sum over faces of max(0, corners - 2)
    size_t num_small_faces = 0;            // faces of fewer than three corners
    const uint8_t* vertices = nullptr;     // num_vertices x 3 float64
    const uint8_t* vertex_indices = nullptr;  // num_indices uint32
    const uint8_t* face_offsets = nullptr;    // num_faces + 1 uint32
    const uint8_t* normals = nullptr;      // num_indices x 3 float64, or null
    const uint8_t* tangents = nullptr;
    const uint8_t* bitangents = nullptr;
    std::vector<CornerSet> uv_sets;        // num_indices x 2 each, file order
    std::vector<CornerSet> color_sets;     // num_indices x 4 each, file order
    const int32_t* face_materials = nullptr;  // num_faces slots, or null without per-face assignment
    const uint8_t* smooth_faces = nullptr;    // num_faces bools (0/1), or null when the file says nothing

    Items<double> vertex_items() const { return {vertices}; }
    Items<uint32_t> index_items() const { return {vertex_indices}; }
    Items<uint32_t> offset_items() const { return {face_offsets}; }

    std::vector<fbx::BigBuffer> owned;     // the arrays that are not views
};

struct BuildOptions {
    std::string name;              // how warnings name the mesh
    size_t material_slots = 0;     // materials of the mesh; face slots must be below
    // The document's input may be written to (it is the scene's own copy):
    // index arrays inside it are then converted in place.
    bool input_writable = false;
    std::span<const uint8_t> input;  // the document's input
};

using Warn = std::function<void(std::string)>;

// The geometry of a mesh's node (a 7.x Geometry object or a 6.x mesh Model).
// May convert the node's PolygonVertexIndex array in place (see above), so
// it runs once per node.
MeshGeometry build(const fbx::Node& node, const BuildOptions& options, const Warn& warn);

// Called with triangles [begin, end) as soon as they are written, on the
// thread that wrote them, while they are still in cache.
using TriangleBlocks = std::function<void(size_t begin, size_t end)>;

// Writes num_triangles x 3 corner indices to `out`: every face in order,
// each split inside itself (fan for convex faces, ear clipping in the face's
// best-fit plane otherwise). Faces of fewer than three corners add nothing.
// `written`, when given, sees every triangle once, in blocks (from several
// threads at once on big meshes).
void triangulate(const MeshGeometry& mesh, uint32_t* out, const TriangleBlocks& written = {});

}  // namespace orvex::geometry
