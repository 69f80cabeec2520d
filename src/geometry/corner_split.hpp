// Face corners into render vertices: what a GPU mesh format (glTF) needs
// from a mesh's per-corner arrays.
//
//   geometry::SplitMesh out = geometry::split_corners(mesh, material_slots);
//   // out.positions: out.num_vertices x 3 float32; out.groups[i].indices: triangles of slot i
//
// Every distinct (control point, normal, UVs..., colours...) tuple of the
// corners becomes one vertex, numbered in the order its first corner comes;
// attributes are compared as the float32 values written, bit for bit. The
// float64 attributes are written as float32: normals of unit length (zero or
// unreadable ones become +Z), UVs with v flipped (1 - v, origin at the top),
// colours clamped to [0, 1]. Values that are not finite (or beyond float's
// range) are written as 0 and reported in `repaired_attributes` /
// `repaired_positions`.
//
// Triangles (geometry::triangulate) go into one index buffer per material
// slot when the mesh has several slots and per-face assignment, else into
// one; 16-bit indices while the vertices fit, 32-bit otherwise.
//
// Big meshes are split on every core (in phases, see corner_split.cpp), and
// their faces triangulated and mapped to vertices on every core. No Python
// here: safe to run without the GIL while the mesh's memory is held.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <vector>

#include "mesh_geometry.hpp"
#include "src/fbx/big_memory.hpp"

namespace orvex::geometry {

// Items of type T in a buffer from fbx::big_allocate (huge pages for big
// ones: the first touch of fresh memory is a large part of the work here).
// An owner outside C++ (a numpy array) may take the buffer over: release()
// it and free it with fbx::big_free(data, bytes()).
template <class T>
struct BigArray {
    fbx::BigBuffer block;
    size_t size = 0;  // items in use (the buffer may have room for more, never touched)

    T* get() const { return reinterpret_cast<T*>(block.get()); }
    size_t bytes() const { return block.get_deleter().bytes; }
};

// A buffer with room for `count` items, uninitialised unless `zeroed`;
// throws std::bad_alloc.
template <class T>
BigArray<T> big_array(size_t count, bool zeroed = false) {
    if (count > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
    return {fbx::make_big_buffer(std::max<size_t>(count, 1) * sizeof(T), zeroed), count};
}

struct IndexGroup {
    size_t slot = 0;             // material slot (0 without per-face slots)
    size_t count = 0;            // indices (three per triangle)
    BigArray<uint8_t> bytes;  // count uint16 or uint32, as SplitMesh::wide_indices says
};

struct SplitMesh {
    size_t num_vertices = 0;
    BigArray<float> positions;              // V x 3
    BigArray<float> normals;                // V x 3, empty (null) when the mesh has none
    std::vector<BigArray<float>> uv_sets;   // V x 2 each, the mesh's order
    std::vector<BigArray<float>> color_sets;  // V x 4 each
    BigArray<uint32_t> vertex_point;        // control point of each vertex
    std::vector<IndexGroup> groups;            // slots in order, empty ones included
    bool wide_indices = false;                 // uint32 (else uint16) indices
    float position_min[3] = {0, 0, 0};
    float position_max[3] = {0, 0, 0};
    bool repaired_attributes = false;          // some normal, UV or colour was not finite
    bool repaired_positions = false;           // some control point was not finite
};

// The vertices and index buffers of `mesh`; `material_slots` is its number
// of materials (per-face slots outside [0, slots) are clamped). Throws
// std::length_error for meshes of 2^32 corners or more, std::bad_alloc.
SplitMesh split_corners(const MeshGeometry& mesh, size_t material_slots);

}  // namespace orvex::geometry
