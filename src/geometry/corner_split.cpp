// Face corners into render vertices (see corner_split.hpp).
//
// One pass over the corners. A corner whose float64 attributes are those of
// the first corner of its control point (all of them on a smooth mesh)
// takes that corner's vertex without any conversion. The others get their
// float32 row made and compared with that vertex's; those that still differ
// (seams) look their tuple up in a hash table of the further vertices.
#include "corner_split.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <new>
#include <stdexcept>

#include "src/fbx/parallel.hpp"

namespace orvex::geometry {

namespace {

constexpr uint32_t kNone = UINT32_MAX;
// Below this many corners one thread does everything: a thread costs more than it saves.
constexpr size_t kCornersForThreads = size_t{1} << 16;

double read_f64(const uint8_t* base, size_t i) {
    double value;
    std::memcpy(&value, base + i * sizeof(double), sizeof value);
    return value;
}

// float32 of a float64; values not finite or beyond float's range read as 0.
float to_float(double x, bool& repaired) {
    if (std::fabs(x) <= double(FLT_MAX)) return float(x);
    repaired = true;
    return 0.0f;
}

// Normals are written at unit length: those further than float rounding
// from it are rescaled, zero ones point along +Z. (Computed in registers and
// stored once: reading back floats just stored would stall.)
void unit_normal(float x, float y, float z, float* out) {
    double length2 = double(x) * x + double(y) * y + double(z) * z;
    if (!(std::fabs(length2 - 1.0) <= 2e-6)) {
        double length = std::sqrt(length2);
        if (length > 1e-20) {
            x = float(x / length), y = float(y / length), z = float(z / length);
        } else {
            x = 0.0f, y = 0.0f, z = 1.0f;
        }
    }
    out[0] = x, out[1] = y, out[2] = z;
}

enum class Kind : uint8_t { Normal, Uv, Color };

// One per-corner attribute: where it is read and its columns in a row.
struct Channel {
    const uint8_t* data;  // num_indices x width float64 (maybe unaligned)
    size_t width;
    Kind kind;
    size_t offset;        // first column in a corner's row
    float* out = nullptr;  // vertex rows (room for one vertex per corner)
};

// Fixed-width copies and comparisons of a channel's floats (inlined, unlike
// a memcpy or memcmp of a width known only at run time).
template <size_t W>
bool same_row(const float* a, const float* b) {
    return std::memcmp(a, b, W * sizeof(float)) == 0;
}

bool same_channel(size_t width, const float* a, const float* b) {
    switch (width) {
        case 2: return same_row<2>(a, b);
        case 3: return same_row<3>(a, b);
        default: return same_row<4>(a, b);
    }
}

void copy_channel(size_t width, float* to, const float* from) {
    switch (width) {
        case 2: std::memcpy(to, from, 2 * sizeof(float)); break;
        case 3: std::memcpy(to, from, 3 * sizeof(float)); break;
        default: std::memcpy(to, from, 4 * sizeof(float)); break;
    }
}

// Corners [begin, begin + count) of a channel as float32, into rows of
// `stride` floats from `out`. Returns whether some value was repaired.
bool convert(const Channel& ch, size_t begin, size_t count, float* out, size_t stride) {
    bool repaired = false;
    const uint8_t* data = ch.data;
    switch (ch.kind) {
        case Kind::Normal:
            for (size_t i = 0, first = begin * 3; i < count; ++i, first += 3, out += stride) {
                float x = to_float(read_f64(data, first), repaired);
                float y = to_float(read_f64(data, first + 1), repaired);
                float z = to_float(read_f64(data, first + 2), repaired);
                unit_normal(x, y, z, out);
            }
            break;
        case Kind::Uv:
            for (size_t i = 0, first = begin * 2; i < count; ++i, first += 2, out += stride) {
                out[0] = to_float(read_f64(data, first), repaired);
                bool bad = false;
                float v = to_float(read_f64(data, first + 1), bad);
                out[1] = bad ? 0.0f : 1.0f - v;
                repaired |= bad;
            }
            break;
        case Kind::Color:
            for (size_t i = 0, first = begin * 4; i < count; ++i, first += 4, out += stride) {
                for (size_t j = 0; j < 4; ++j) {
                    double x = read_f64(data, first + j);
                    if (std::isnan(x)) {
                        repaired = true;
                        x = 0.0;
                    }
                    out[j] = float(std::clamp(x, 0.0, 1.0));
                }
            }
            break;
    }
    return repaired;
}

// The split itself: a corner's channels side by side in a row, each vertex's
// in the arrays of its channel.
class Splitter {
public:
    Splitter(const MeshGeometry& mesh, uint32_t* corner_vertex) : mesh_(mesh), corner_vertex_(corner_vertex) {
        size_t n = mesh.num_indices;
        auto add = [&](const uint8_t* data, size_t width, Kind kind) {
            BigArray<float> rows = big_array<float>(n * width);
            channels_.push_back({data, width, kind, width_, rows.get()});
            width_ += width;
            return rows;
        };
        if (mesh.normals) normals_ = add(mesh.normals, 3, Kind::Normal);
        for (const CornerSet& set : mesh.uv_sets) uv_sets_.push_back(add(set.data, 2, Kind::Uv));
        for (const CornerSet& set : mesh.color_sets) color_sets_.push_back(add(set.data, 4, Kind::Color));
        vertex_point_ = big_array<uint32_t>(n);
    }

    void run() {
        const size_t n = mesh_.num_indices;
        const size_t points = mesh_.num_vertices;
        Items<uint32_t> index = mesh_.index_items();
        first_.assign(points, First{kNone, 0});
        std::vector<float> row(std::max<size_t>(width_, 1));
        for (size_t c = 0; c < n; ++c) {
            uint32_t p = index[c];
            if (p >= points) throw std::out_of_range("a face corner names a control point the mesh does not have");
            First& first = first_[p];
            uint32_t v = first.vertex;
            if (v == kNone) {
                corner_row(c, row.data());
                v = first.vertex = add_vertex(p, row.data());
                first.corner = static_cast<uint32_t>(c);
            } else if (!same_source(c, first.corner)) {
                // Other float64 values may still be the same float32 ones.
                corner_row(c, row.data());
                if (!same(v, row.data())) v = seam_vertex(p, row.data());
            }
            corner_vertex_[c] = v;
        }
    }

    // The vertices into `out`: their control points and attribute rows.
    void finish(SplitMesh& out) {
        size_t vertices = vertices_;
        out.num_vertices = vertices;
        out.repaired_attributes = repaired_;
        // The buffers had room for one vertex per corner; the rest was never touched.
        vertex_point_.size = vertices;
        if (normals_.get()) normals_.size = vertices * 3;
        for (auto& rows : uv_sets_) rows.size = vertices * 2;
        for (auto& rows : color_sets_) rows.size = vertices * 4;
        out.vertex_point = std::move(vertex_point_);
        out.normals = std::move(normals_);
        out.uv_sets = std::move(uv_sets_);
        out.color_sets = std::move(color_sets_);
    }

private:
    // Corner c's float32 values of every channel into `row`.
    void corner_row(size_t c, float* row) {
        for (const Channel& ch : channels_) repaired_ |= convert(ch, c, 1, row + ch.offset, width_);
    }

    // Whether corners a and b have the same float64 values in every channel, bit for bit
    // (then the same vertex: most corners repeat their control point's first corner).
    bool same_source(size_t a, size_t b) const {
        for (const Channel& ch : channels_) {
            const uint8_t* x = ch.data + a * ch.width * sizeof(double);
            const uint8_t* y = ch.data + b * ch.width * sizeof(double);
            bool same = ch.width == 2   ? std::memcmp(x, y, 2 * sizeof(double)) == 0
                        : ch.width == 3 ? std::memcmp(x, y, 3 * sizeof(double)) == 0
                                        : std::memcmp(x, y, 4 * sizeof(double)) == 0;
            if (!same) return false;
        }
        return true;
    }

    // Whether vertex v's attributes are `row`, bit for bit.
    bool same(uint32_t v, const float* row) const {
        for (const Channel& ch : channels_)
            if (!same_channel(ch.width, ch.out + size_t(v) * ch.width, row + ch.offset)) return false;
        return true;
    }

    uint32_t add_vertex(uint32_t p, const float* row) {
        auto v = static_cast<uint32_t>(vertices_++);
        vertex_point_.get()[v] = p;
        for (const Channel& ch : channels_) copy_channel(ch.width, ch.out + size_t(v) * ch.width, row + ch.offset);
        return v;
    }

    static uint64_t hash(uint32_t p, const float* row, size_t width) {
        uint64_t h = 0x9E3779B97F4A7C15ull ^ p;
        for (size_t i = 0; i < width; ++i) {
            uint32_t bits;
            std::memcpy(&bits, row + i, sizeof bits);
            h = (h ^ bits) * 0xFF51AFD7ED558CCDull;
            h ^= h >> 32;
        }
        return h;
    }

    // The vertex of (p, row) when it is not p's first one: found in the seam table or added.
    uint32_t seam_vertex(uint32_t p, const float* row) {
        if ((seams_used_ + 1) * 2 > seams_.size()) grow_seams();
        size_t mask = seams_.size() - 1;
        for (size_t i = hash(p, row, width_) & mask;; i = (i + 1) & mask) {
            uint32_t entry = seams_[i];
            if (entry == kNone) {
                uint32_t v = add_vertex(p, row);
                seams_[i] = v;
                ++seams_used_;
                return v;
            }
            if (vertex_point_.get()[entry] == p && same(entry, row)) return entry;
        }
    }

    void grow_seams() {
        std::vector<uint32_t> old = std::move(seams_);
        seams_.assign(std::max<size_t>(64, old.size() * 2), kNone);
        size_t mask = seams_.size() - 1;
        std::vector<float> row(width_);
        for (uint32_t v : old) {
            if (v == kNone) continue;
            for (const Channel& ch : channels_) copy_channel(ch.width, row.data() + ch.offset, ch.out + size_t(v) * ch.width);
            size_t i = hash(vertex_point_.get()[v], row.data(), width_) & mask;
            while (seams_[i] != kNone) i = (i + 1) & mask;
            seams_[i] = v;
        }
    }

    const MeshGeometry& mesh_;
    uint32_t* corner_vertex_;
    std::vector<Channel> channels_;
    size_t width_ = 0;                    // floats in a corner's row: every channel's
    BigArray<float> normals_;          // the channels' vertex rows
    std::vector<BigArray<float>> uv_sets_, color_sets_;
    BigArray<uint32_t> vertex_point_;  // control point of each vertex
    size_t vertices_ = 0;
    struct First {
        uint32_t vertex;  // the control point's first vertex, or kNone
        uint32_t corner;  // the corner it came from
    };
    std::vector<First> first_;            // by control point
    std::vector<uint32_t> seams_;         // open addressing: vertex or kNone
    size_t seams_used_ = 0;
    bool repaired_ = false;
};

// Control points of the vertices as float32, and their bounds.
void write_positions(const MeshGeometry& mesh, SplitMesh& out) {
    size_t count = out.num_vertices;
    out.positions = big_array<float>(count * 3);
    Items<double> xyz = mesh.vertex_items();
    const uint32_t* point = out.vertex_point.get();
    float* pos = out.positions.get();
    float lo[3] = {FLT_MAX, FLT_MAX, FLT_MAX}, hi[3] = {-FLT_MAX, -FLT_MAX, -FLT_MAX};
    bool repaired = false;
    for (size_t v = 0; v < count; ++v) {
        size_t first = size_t(point[v]) * 3;
        for (size_t j = 0; j < 3; ++j) {
            float x = to_float(xyz[first + j], repaired);
            pos[v * 3 + j] = x;
            lo[j] = std::min(lo[j], x);
            hi[j] = std::max(hi[j], x);
        }
    }
    if (count) {
        std::copy(lo, lo + 3, out.position_min);
        std::copy(hi, hi + 3, out.position_max);
    }
    out.repaired_positions = repaired;
}

template <class Index>
void map_indices(const uint32_t* triangle_corners, size_t begin, size_t end, const uint32_t* corner_vertex,
                 size_t corners, Index* out) {
    for (size_t i = begin; i < end; ++i) {
        uint32_t c = triangle_corners[i];
        out[i - begin] = static_cast<Index>(c < corners ? corner_vertex[c] : 0);
    }
}

// Slot of face f: its per-face slot clamped into [0, slots).
size_t face_slot(const MeshGeometry& mesh, size_t f, size_t slots) {
    int32_t slot = mesh.face_materials[f];
    return slot < 0 ? 0 : std::min(size_t(slot), slots - 1);
}

// One index buffer per slot. `triangles` (corner indices) becomes the one
// buffer of a single-slot mesh with 32-bit indices, mapped in place.
template <class Index>
void fill_groups(const MeshGeometry& mesh, size_t slots, BigArray<uint32_t>& triangles,
                 const uint32_t* corner_vertex, std::vector<IndexGroup>& groups) {
    const size_t corners = mesh.num_indices;
    const size_t total = mesh.num_triangles * 3;
    const uint32_t* corner_of = triangles.get();
    if (slots == 1) {
        IndexGroup& group = groups[0];
        group.count = total;
        Index* out;
        if constexpr (sizeof(Index) == sizeof(uint32_t)) {
            out = triangles.get();
        } else {
            group.bytes = big_array<uint8_t>(total * sizeof(Index));
            out = reinterpret_cast<Index*>(group.bytes.get());
        }
        size_t parts = fbx::parts_for(total, size_t{1} << 18);
        fbx::run_parts(parts, [&](size_t part) {
            size_t begin = fbx::part_begin(total, parts, part), end = fbx::part_begin(total, parts, part + 1);
            map_indices(corner_of, begin, end, corner_vertex, corners, out + begin);
        });
        if constexpr (sizeof(Index) == sizeof(uint32_t)) {
            group.bytes.block = std::move(triangles.block);
            group.bytes.size = total * sizeof(Index);
        }
        return;
    }
    // Faces in order, each face's triangles to its slot's buffer.
    Items<uint32_t> offsets = mesh.offset_items();
    auto triangles_of = [&](size_t f) -> size_t {
        uint32_t size = offsets[f + 1] - offsets[f];
        return size > 2 ? size - 2 : 0;
    };
    for (size_t f = 0; f < mesh.num_faces; ++f) groups[face_slot(mesh, f, slots)].count += triangles_of(f) * 3;
    std::vector<Index*> cursor(slots);
    for (size_t s = 0; s < slots; ++s) {
        groups[s].bytes = big_array<uint8_t>(groups[s].count * sizeof(Index));
        cursor[s] = reinterpret_cast<Index*>(groups[s].bytes.get());
    }
    size_t at = 0;
    for (size_t f = 0; f < mesh.num_faces && at < total; ++f) {
        size_t s = face_slot(mesh, f, slots);
        size_t count = std::min(triangles_of(f) * 3, total - at);  // within the slot's count above
        map_indices(corner_of, at, at + count, corner_vertex, corners, cursor[s]);
        cursor[s] += count;
        at += count;
    }
}

}  // namespace

SplitMesh split_corners(const MeshGeometry& mesh, size_t material_slots) {
    if (mesh.num_indices >= kNone) throw std::length_error("meshes of 2^32 corners or more cannot be written");
    SplitMesh out;
    BigArray<uint32_t> corner_vertex = big_array<uint32_t>(mesh.num_indices);
    BigArray<uint32_t> triangles = big_array<uint32_t>(mesh.num_triangles * 3);
    Splitter splitter(mesh, corner_vertex.get());

    // The split and the triangulation are independent: side by side on big meshes.
    auto split = [&] {
        splitter.run();
        splitter.finish(out);
        write_positions(mesh, out);
    };
    auto triangulate_faces = [&] {
        if (mesh.num_triangles) triangulate(mesh, triangles.get());
    };
    if (mesh.num_indices >= kCornersForThreads && fbx::usable_cores() > 1) {
        fbx::run_parts(2, [&](size_t part) { part == 0 ? split() : triangulate_faces(); });
    } else {
        split();
        triangulate_faces();
    }

    size_t slots = material_slots > 1 && mesh.face_materials ? material_slots : 1;
    out.groups.resize(slots);
    for (size_t s = 0; s < slots; ++s) out.groups[s].slot = s;
    out.wide_indices = out.num_vertices >= 0xFFFF;
    if (out.wide_indices) fill_groups<uint32_t>(mesh, slots, triangles, corner_vertex.get(), out.groups);
    else fill_groups<uint16_t>(mesh, slots, triangles, corner_vertex.get(), out.groups);
    return out;
}

}  // namespace orvex::geometry
