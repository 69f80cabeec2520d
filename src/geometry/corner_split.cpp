// Face corners into render vertices (see corner_split.hpp).
//
// The corners are split in parts, one per core, in phases:
//  1. each control point's first corner (the lowest part's that meets it),
//     and how many first corners each part has;
//  2. per part of the corners: a point's first corner makes a vertex,
//     converted straight into its place (phase 1 counted the first corners
//     of the parts before); a corner whose float64 attributes are its first
//     corner's, bit for bit (all of them on a smooth mesh), or whose float32
//     row is, shares that vertex; the others are seam candidates;
//  3. the seam candidates in corner order, on one thread: a hash table of
//     (control point, row) finds their vertex or numbers a new one, and the
//     first vertices after each new one move up to make room for it;
//  4. per part of the vertices: positions, bounds and each point's vertex;
//  5. the faces are triangulated on every core and each block of triangles
//     is mapped to vertices while still in cache.
// Vertices come out numbered in the order of their first corner, as one
// pass over the corners in order numbers them. Only seam corners get an
// entry in the corner-to-vertex table; every other corner takes its point's.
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
// Items a thread should have at least before the work is split: a thread
// costs more than it saves below.
constexpr size_t kCornersPerPart = size_t{1} << 16;
constexpr size_t kVerticesPerPart = size_t{1} << 16;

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

// Fixed-width copies of a channel's floats (inlined, unlike a memcpy of a
// width known only at run time).
void copy_channel(size_t width, float* to, const float* from) {
    switch (width) {
        case 2: std::memcpy(to, from, 2 * sizeof(float)); break;
        case 3: std::memcpy(to, from, 3 * sizeof(float)); break;
        default: std::memcpy(to, from, 4 * sizeof(float)); break;
    }
}

// Corners [begin, begin + count) of a channel as float32, into rows of
// `stride` floats from `out`. Returns whether some value was repaired.
[[gnu::always_inline]] inline bool convert(const Channel& ch, size_t begin, size_t count, float* out, size_t stride) {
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

// A seam candidate: a corner whose row differs from its point's first
// vertex's, and how many first vertices come before it.
struct Candidate {
    uint32_t corner;
    uint32_t firsts_before;
};

class Splitter {
public:
    explicit Splitter(const MeshGeometry& mesh) : mesh_(mesh), index_(mesh.index_items()) {
        size_t n = mesh.num_indices;
        auto add = [&](const uint8_t* data, size_t width, Kind kind) {
            BigArray<float> rows = big_array<float>(n * width);  // room for one vertex per corner
            channels_.push_back({data, width, kind, width_, rows.get()});
            width_ += width;
            return rows;
        };
        if (mesh.normals) normals_ = add(mesh.normals, 3, Kind::Normal);
        for (const CornerSet& set : mesh.uv_sets) uv_sets_.push_back(add(set.data, 2, Kind::Uv));
        for (const CornerSet& set : mesh.color_sets) color_sets_.push_back(add(set.data, 4, Kind::Color));
        vertex_point_ = big_array<uint32_t>(n);
        point_ = big_array<uint32_t>(mesh.num_vertices, true);
        corner_vertex_ = big_array<uint32_t>(n);  // written for seam corners only
        seam_corner_.assign(n / 64 + 1, 0);
        parts_ = fbx::parts_for(n, kCornersPerPart);
        for (size_t part = 0; part <= parts_; ++part) part_begin_.push_back(fbx::part_begin(n, parts_, part));
    }

    // Phases 1 to 3: every vertex numbered, its control point and attribute
    // rows in place.
    void split() {
        find_first_corners();
        make_first_vertices();
        find_seam_vertices();
        make_room_for_seams();
    }

    // Phase 4: positions and bounds into `out`; point_ becomes each
    // control point's first vertex.
    void place_vertices(SplitMesh& out) {
        size_t count = vertices_;
        out.positions = big_array<float>(count * 3);
        Items<double> xyz = mesh_.vertex_items();
        const uint32_t* vertex_point = vertex_point_.get();
        float* pos = out.positions.get();
        uint32_t* point_vertex = point_.get();
        size_t parts = fbx::parts_for(count, kVerticesPerPart);
        struct Bounds {
            float lo[3] = {FLT_MAX, FLT_MAX, FLT_MAX}, hi[3] = {-FLT_MAX, -FLT_MAX, -FLT_MAX};
            bool repaired = false;
        };
        std::vector<Bounds> bounds(parts);
        fbx::run_ranges(count, parts, [&](size_t part, size_t begin, size_t end) {
            Bounds b;
            auto seam = std::lower_bound(seam_vertex_.begin(), seam_vertex_.end(), begin);
            for (size_t v = begin; v < end; ++v) {
                uint32_t p = vertex_point[v];
                size_t first = size_t(p) * 3;
                for (size_t j = 0; j < 3; ++j) {
                    float x = to_float(xyz[first + j], b.repaired);
                    pos[v * 3 + j] = x;
                    b.lo[j] = std::min(b.lo[j], x);
                    b.hi[j] = std::max(b.hi[j], x);
                }
                if (seam != seam_vertex_.end() && *seam == v) ++seam;
                else point_vertex[p] = static_cast<uint32_t>(v);
            }
            bounds[part] = b;
        });
        // Merged in order, so that of equal values (0 and -0) the first one stays, as in one pass.
        Bounds all;
        for (const Bounds& b : bounds) {
            for (size_t j = 0; j < 3; ++j) {
                all.lo[j] = std::min(all.lo[j], b.lo[j]);
                all.hi[j] = std::max(all.hi[j], b.hi[j]);
            }
            all.repaired |= b.repaired;
        }
        if (count) {
            std::copy(all.lo, all.lo + 3, out.position_min);
            std::copy(all.hi, all.hi + 3, out.position_max);
        }
        out.repaired_positions = all.repaired;
    }

    // The vertex of corner c (after place_vertices).
    uint32_t vertex_of(uint32_t c) const {
        if (c >= mesh_.num_indices) return 0;
        if (seam_corner_[c / 64] >> (c % 64) & 1) return corner_vertex_.get()[c];
        return point_.get()[index_[c]];
    }

    // The vertex arrays into `out`.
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

    size_t num_vertices() const { return vertices_; }

private:
    // Phase 1: point_[p] = 1 + the first corner of control point p (0 for
    // none). Each part notes the first corner of every point it meets in a
    // table of its own (no atomic operation holds the reads up); the lowest
    // part's note wins, and counting the points by the part that won them
    // gives the first vertices each part makes.
    void find_first_corners() {
        const size_t points = mesh_.num_vertices;
        std::vector<BigArray<uint32_t>> extra;  // the other parts' tables
        for (size_t part = 1; part < parts_; ++part) extra.push_back(big_array<uint32_t>(points, true));
        auto table = [&](size_t part) { return part ? extra[part - 1].get() : point_.get(); };
        fbx::run_parts(parts_, [&](size_t part) {
            uint32_t* first = table(part);
            for (size_t c = part_begin_[part]; c < part_begin_[part + 1]; ++c) {
                uint32_t p = index_[c];
                if (p >= points) throw std::out_of_range("a face corner names a control point the mesh does not have");
                if (!first[p]) first[p] = static_cast<uint32_t>(c + 1);
            }
        });
        size_t counting = fbx::parts_for(points, kVerticesPerPart);
        std::vector<std::vector<size_t>> counts(counting);
        fbx::run_ranges(points, counting, [&](size_t part, size_t begin, size_t end) {
            std::vector<size_t> count(parts_, 0);
            uint32_t* first = point_.get();
            for (size_t p = begin; p < end; ++p) {
                size_t won = 0;
                while (!first[p] && ++won < parts_) first[p] = table(won)[p];
                if (won < parts_) ++count[won];
            }
            counts[part] = std::move(count);
        });
        firsts_before_.assign(parts_ + 1, 0);
        for (size_t part = 0; part < parts_; ++part) {
            size_t firsts = 0;
            for (const auto& count : counts) firsts += count[part];
            firsts_before_[part + 1] = firsts_before_[part] + firsts;
        }
    }

    // Phase 2: the first vertices, each part's from its count of them before
    // on, and the seam candidates of each part.
    void make_first_vertices() {
        candidates_.assign(parts_, {});
        std::vector<char> repaired(parts_, 0);
        fbx::run_parts(parts_, [&](size_t part) {
            const uint32_t* first = point_.get();
            uint32_t* vertex_point = vertex_point_.get();
            std::vector<Candidate>& candidates = candidates_[part];
            std::vector<float> row(std::max<size_t>(width_, 1)), first_row(row.size());
            bool fixed = false;
            size_t at = firsts_before_[part];
            for (size_t c = part_begin_[part]; c < part_begin_[part + 1]; ++c) {
                uint32_t p = index_[c];
                size_t f = size_t(first[p]) - 1;
                if (f == c) {
                    for (const Channel& ch : channels_) fixed |= convert(ch, c, 1, ch.out + at * ch.width, ch.width);
                    vertex_point[at++] = p;
                } else if (!same_source(c, f)) {
                    // Other float64 values may still be the same float32 ones.
                    fixed |= corner_row(c, row.data());
                    corner_row(f, first_row.data());  // its repairs count where it made its vertex
                    if (std::memcmp(row.data(), first_row.data(), width_ * sizeof(float)) != 0)
                        candidates.push_back({static_cast<uint32_t>(c), static_cast<uint32_t>(at)});
                }
            }
            repaired[part] = fixed;
        });
        for (char fixed : repaired) repaired_ |= fixed != 0;
        vertices_ = firsts_before_[parts_];
    }

    // Phase 3: each seam candidate's vertex, in corner order: one made
    // before for the same point and row, or a new one, numbered after the
    // first vertices and the seam vertices before it.
    void find_seam_vertices() {
        std::vector<float> row(std::max<size_t>(width_, 1));
        uint32_t* corner_vertex = corner_vertex_.get();
        for (const std::vector<Candidate>& candidates : candidates_) {
            for (Candidate candidate : candidates) {
                uint32_t c = candidate.corner;
                corner_row(c, row.data());
                corner_vertex[c] = seam_vertex(index_[c], row.data(), candidate.firsts_before);
                seam_corner_[c / 64] |= uint64_t{1} << (c % 64);
            }
        }
        candidates_.clear();
        vertices_ += seam_vertex_.size();
    }

    // Moves the first vertices up past the seam vertices numbered before
    // them and writes the seam vertices in: channel by channel, the last
    // run of first vertices first (every move is upwards).
    void make_room_for_seams() {
        size_t seams = seam_vertex_.size();
        if (!seams) return;
        const size_t firsts = firsts_before_[parts_];
        auto shift = [&](auto* rows, size_t width, auto&& seam_row) {
            for (size_t i = seams; i-- > 0;) {
                size_t begin = seam_vertex_[i] - i, end = i + 1 < seams ? seam_vertex_[i + 1] - (i + 1) : firsts;
                std::memmove(rows + (begin + i + 1) * width, rows + begin * width, (end - begin) * width * sizeof(*rows));
                seam_row(i, rows + size_t(seam_vertex_[i]) * width);
            }
        };
        size_t jobs = channels_.size() + 1;
        size_t parts = vertices_ >= kVerticesPerPart ? std::min(jobs, fbx::usable_cores()) : 1;
        fbx::run_parts(parts, [&](size_t part) {
            for (size_t job = part; job < jobs; job += parts) {
                if (job == channels_.size()) {
                    shift(vertex_point_.get(), 1, [&](size_t i, uint32_t* to) { *to = seam_point_[i]; });
                    continue;
                }
                const Channel& ch = channels_[job];
                shift(ch.out, ch.width, [&](size_t i, float* to) {
                    copy_channel(ch.width, to, seam_rows_.data() + i * width_ + ch.offset);
                });
            }
        });
    }

    // Corner c's float32 values of every channel into `row`; whether some was repaired.
    bool corner_row(size_t c, float* row) const {
        bool repaired = false;
        for (const Channel& ch : channels_) repaired |= convert(ch, c, 1, row + ch.offset, width_);
        return repaired;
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

    const float* seam_row(size_t i) const { return seam_rows_.data() + i * width_; }

    // The vertex of (p, row), not p's first one: found among the seam vertices or added,
    // numbered after `firsts_before` first vertices and the seam vertices so far.
    uint32_t seam_vertex(uint32_t p, const float* row, uint32_t firsts_before) {
        if ((seam_vertex_.size() + 1) * 2 > seams_.size()) grow_seams();
        size_t mask = seams_.size() - 1;
        for (size_t i = hash(p, row, width_) & mask;; i = (i + 1) & mask) {
            uint32_t entry = seams_[i];
            if (entry == kNone) {
                auto v = static_cast<uint32_t>(firsts_before + seam_vertex_.size());
                seams_[i] = static_cast<uint32_t>(seam_vertex_.size());
                seam_vertex_.push_back(v);
                seam_point_.push_back(p);
                seam_rows_.insert(seam_rows_.end(), row, row + width_);
                return v;
            }
            if (seam_point_[entry] == p && std::memcmp(seam_row(entry), row, width_ * sizeof(float)) == 0)
                return seam_vertex_[entry];
        }
    }

    void grow_seams() {
        seams_.assign(std::max<size_t>(64, seams_.size() * 2), kNone);
        size_t mask = seams_.size() - 1;
        for (size_t s = 0; s < seam_vertex_.size(); ++s) {
            size_t i = hash(seam_point_[s], seam_row(s), width_) & mask;
            while (seams_[i] != kNone) i = (i + 1) & mask;
            seams_[i] = static_cast<uint32_t>(s);
        }
    }

    const MeshGeometry& mesh_;
    Items<uint32_t> index_;
    std::vector<Channel> channels_;
    size_t width_ = 0;                   // floats in a corner's row: every channel's
    BigArray<float> normals_;            // the channels' vertex rows
    std::vector<BigArray<float>> uv_sets_, color_sets_;
    BigArray<uint32_t> vertex_point_;    // control point of each vertex
    // By control point: 1 + its first corner (phases 1, 2), then its first vertex.
    BigArray<uint32_t> point_;
    BigArray<uint32_t> corner_vertex_;   // by corner, for seam corners only
    std::vector<uint64_t> seam_corner_;  // bit per corner: a seam corner
    size_t parts_ = 1;
    std::vector<size_t> part_begin_;     // parts_ + 1 corner boundaries
    std::vector<size_t> firsts_before_;  // parts_ + 1: first vertices before each part
    std::vector<std::vector<Candidate>> candidates_;  // by part, in corner order
    size_t vertices_ = 0;
    bool repaired_ = false;
    // The seam vertices, in order: number, control point, row (width_ floats each).
    std::vector<uint32_t> seam_vertex_, seam_point_;
    std::vector<float> seam_rows_;
    std::vector<uint32_t> seams_;        // open addressing over them: index or kNone
};

// Slot of face f: its per-face slot clamped into [0, slots).
size_t face_slot(const MeshGeometry& mesh, size_t f, size_t slots) {
    int32_t slot = mesh.face_materials[f];
    return slot < 0 ? 0 : std::min(size_t(slot), slots - 1);
}

// One index buffer per slot, from the faces' triangles. A single-slot mesh
// maps each block of triangles as soon as it is written (32-bit indices in
// place of the corners).
template <class Index>
void fill_groups(const MeshGeometry& mesh, size_t slots, const Splitter& splitter, std::vector<IndexGroup>& groups) {
    const size_t total = mesh.num_triangles * 3;
    BigArray<uint32_t> triangles = big_array<uint32_t>(total);
    uint32_t* corner_of = triangles.get();
    if (slots == 1) {
        IndexGroup& group = groups[0];
        group.count = total;
        Index* out;
        if constexpr (sizeof(Index) == sizeof(uint32_t)) {
            out = corner_of;
        } else {
            group.bytes = big_array<uint8_t>(total * sizeof(Index));
            out = reinterpret_cast<Index*>(group.bytes.get());
        }
        if (total) {
            triangulate(mesh, corner_of, [&](size_t begin, size_t end) {
                for (size_t i = begin * 3; i < end * 3; ++i) out[i] = static_cast<Index>(splitter.vertex_of(corner_of[i]));
            });
        }
        if constexpr (sizeof(Index) == sizeof(uint32_t)) {
            group.bytes.block = std::move(triangles.block);
            group.bytes.size = total * sizeof(Index);
        }
        return;
    }
    if (total) triangulate(mesh, corner_of);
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
        Index* out = cursor[s];
        for (size_t i = 0; i < count; ++i) out[i] = static_cast<Index>(splitter.vertex_of(corner_of[at + i]));
        cursor[s] += count;
        at += count;
    }
}

}  // namespace

SplitMesh split_corners(const MeshGeometry& mesh, size_t material_slots) {
    if (mesh.num_indices >= kNone) throw std::length_error("meshes of 2^32 corners or more cannot be written");
    SplitMesh out;
    Splitter splitter(mesh);
    splitter.split();
    splitter.place_vertices(out);

    size_t slots = material_slots > 1 && mesh.face_materials ? material_slots : 1;
    out.groups.resize(slots);
    for (size_t s = 0; s < slots; ++s) out.groups[s].slot = s;
    out.wide_indices = splitter.num_vertices() >= 0xFFFF;
    if (out.wide_indices) fill_groups<uint32_t>(mesh, slots, splitter, out.groups);
    else fill_groups<uint16_t>(mesh, slots, splitter, out.groups);
    splitter.finish(out);
    return out;
}

}  // namespace orvex::geometry
