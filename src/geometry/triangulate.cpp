// Triangulating a mesh's faces (see mesh_geometry.hpp).
//
// Triangles and quads, the bulk of every real mesh, take a short path:
// a quad is split along the diagonal from its first corner unless that
// corner's neighbours make it concave there, then along the other one.
// Larger faces are projected onto the plane of their Newell normal; a convex
// one is fanned from its first corner, any other is ear-clipped. Faces with
// more than kMaxEarClip corners (never seen in real files; ear clipping is
// quadratic) are fanned. A degenerate face still gives corners - 2 triangles.
#include <algorithm>
#include <cmath>
#include <vector>

#include "mesh_geometry.hpp"
#include "src/fbx/parallel.hpp"

namespace orvex::geometry {
namespace {

constexpr uint32_t kMaxEarClip = 512;
// Faces a thread should have at least before a mesh is triangulated on several.
constexpr size_t kFacesPerPart = size_t{1} << 17;
// Faces whose triangles are handed to the caller at once (a block stays in cache).
constexpr size_t kFacesPerBlock = 4096;

struct V3 {
    double x, y, z;
};
V3 operator-(V3 a, V3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
V3 cross(V3 a, V3 b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }
double dot(V3 a, V3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

struct P2 {
    double u, v;
};
double cross2(P2 o, P2 a, P2 b) { return (a.u - o.u) * (b.v - o.v) - (a.v - o.v) * (b.u - o.u); }

class Triangulator {
public:
    explicit Triangulator(const MeshGeometry& mesh)
        : xyz_(mesh.vertex_items()), idx_(mesh.index_items()), off_(mesh.offset_items()) {}

    // Faces [begin, end), their triangles written from `out` on; returns the end of what it wrote.
    uint32_t* run(size_t begin_face, size_t end_face, uint32_t* out) {
        for (size_t f = begin_face; f < end_face; ++f) {
            uint32_t begin = off_[f], n = off_[f + 1] - begin;
            if (n < 3) continue;
            if (n == 3) {
                emit(out, begin, begin + 1, begin + 2);
            } else if (n == 4) {
                quad(out, begin);
            } else {
                polygon(out, begin, n);
            }
        }
        return out;
    }

private:
    V3 point(uint32_t corner) const {
        size_t i = size_t{idx_[corner]} * 3;
        return {xyz_[i], xyz_[i + 1], xyz_[i + 2]};
    }
    static void emit(uint32_t*& out, uint32_t a, uint32_t b, uint32_t c) {
        out[0] = a, out[1] = b, out[2] = c;
        out += 3;
    }

    void quad(uint32_t*& out, uint32_t c) {
        V3 p0 = point(c), p1 = point(c + 1), p2 = point(c + 2), p3 = point(c + 3);
        // Newell normal of a quad: the cross product of its diagonals.
        V3 normal = cross(p2 - p0, p3 - p1);
        bool reflex1 = dot(cross(p1 - p0, p2 - p1), normal) < 0;
        bool reflex3 = dot(cross(p3 - p2, p0 - p3), normal) < 0;
        if (reflex1 || reflex3) {
            emit(out, c + 1, c + 2, c + 3);
            emit(out, c + 1, c + 3, c);
        } else {
            emit(out, c, c + 1, c + 2);
            emit(out, c, c + 2, c + 3);
        }
    }

    void fan(uint32_t*& out, uint32_t begin, uint32_t n) {
        for (uint32_t i = 1; i + 1 < n; ++i) emit(out, begin, begin + i, begin + i + 1);
    }

    void polygon(uint32_t*& out, uint32_t begin, uint32_t n) {
        if (n > kMaxEarClip) return fan(out, begin, n);
        // Newell normal, then a basis of the plane it is normal to.
        V3 normal{0, 0, 0};
        for (uint32_t i = 0; i < n; ++i) {
            V3 a = point(begin + i), b = point(begin + (i + 1) % n);
            normal.x += (a.y - b.y) * (a.z + b.z);
            normal.y += (a.z - b.z) * (a.x + b.x);
            normal.z += (a.x - b.x) * (a.y + b.y);
        }
        double length = std::sqrt(dot(normal, normal));
        if (!(length > 0) || !std::isfinite(length)) return fan(out, begin, n);
        V3 w{normal.x / length, normal.y / length, normal.z / length};
        V3 helper = std::fabs(w.x) < 0.9 ? V3{1, 0, 0} : V3{0, 1, 0};
        V3 u = cross(helper, w);
        double ul = std::sqrt(dot(u, u));
        u = {u.x / ul, u.y / ul, u.z / ul};
        V3 v = cross(w, u);  // (u, v, w) right-handed: the face runs counter-clockwise in (u, v)
        pts_.resize(n);
        for (uint32_t i = 0; i < n; ++i) {
            V3 p = point(begin + i);
            pts_[i] = {dot(p, u), dot(p, v)};
        }
        bool convex = true;
        for (uint32_t i = 0; i < n && convex; ++i)
            convex = cross2(pts_[(i + n - 1) % n], pts_[i], pts_[(i + 1) % n]) >= 0;
        if (convex) return fan(out, begin, n);
        ear_clip(out, begin, n);
    }

    bool inside(P2 p, P2 a, P2 b, P2 c) const {
        return cross2(a, b, p) >= 0 && cross2(b, c, p) >= 0 && cross2(c, a, p) >= 0;
    }

    bool is_ear(uint32_t prev, uint32_t i, uint32_t next) const {
        P2 a = pts_[prev], b = pts_[i], c = pts_[next];
        if (cross2(a, b, c) <= 0) return false;  // reflex or flat
        for (uint32_t j = next_[next]; j != prev; j = next_[j]) {
            P2 p = pts_[j];
            bool shared = (p.u == a.u && p.v == a.v) || (p.u == b.u && p.v == b.v) || (p.u == c.u && p.v == c.v);
            if (!shared && inside(p, a, b, c)) return false;
        }
        return true;
    }

    void ear_clip(uint32_t*& out, uint32_t begin, uint32_t n) {
        next_.resize(n);
        prev_.resize(n);
        for (uint32_t i = 0; i < n; ++i) next_[i] = (i + 1) % n, prev_[i] = (i + n - 1) % n;
        uint32_t left = n, i = 0, misses = 0;
        while (left > 3) {
            uint32_t p = prev_[i], q = next_[i];
            // After a full round without an ear (a degenerate or self-crossing
            // face) the current corner is clipped anyway.
            if (is_ear(p, i, q) || misses >= left) {
                emit(out, begin + p, begin + i, begin + q);
                next_[p] = q, prev_[q] = p;
                --left, misses = 0;
                i = p;
            } else {
                ++misses;
                i = q;
            }
        }
        emit(out, begin + prev_[i], begin + i, begin + next_[i]);
    }

    Items<double> xyz_;
    Items<uint32_t> idx_;
    Items<uint32_t> off_;
    std::vector<P2> pts_;
    std::vector<uint32_t> next_, prev_;
};

}  // namespace

void triangulate(const MeshGeometry& mesh, uint32_t* out, const TriangleBlocks& written) {
    size_t faces = mesh.num_faces;
    size_t parts = fbx::parts_for(faces, kFacesPerPart);
    // Where each part's triangles start. Without faces of fewer than three
    // corners, face f's first triangle is its first corner less 2f.
    auto off = mesh.offset_items();
    std::vector<size_t> first(parts + 1, 0);
    for (size_t part = 1; part < parts; ++part) {
        size_t face = fbx::part_begin(faces, parts, part);
        if (mesh.num_small_faces == 0) {
            first[part] = off[face] - 2 * face;
            continue;
        }
        size_t count = first[part - 1];
        for (size_t f = fbx::part_begin(faces, parts, part - 1); f < face; ++f) {
            uint32_t size = off[f + 1] - off[f];
            count += size > 2 ? size - 2 : 0;
        }
        first[part] = count;
    }
    fbx::run_parts(parts, [&](size_t part) {
        Triangulator triangulator(mesh);
        size_t end = fbx::part_begin(faces, parts, part + 1);
        uint32_t* at = out + first[part] * 3;
        for (size_t face = fbx::part_begin(faces, parts, part); face < end; face += kFacesPerBlock) {
            uint32_t* block_end = triangulator.run(face, std::min(face + kFacesPerBlock, end), at);
            if (written) written(size_t(at - out) / 3, size_t(block_end - out) / 3);
            at = block_end;
        }
    });
}

}  // namespace orvex::geometry
