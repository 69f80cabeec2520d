// Reading a mesh's arrays from its geometry node (see mesh_geometry.hpp).
#include "mesh_geometry.hpp"

#include "src/fbx/parallel.hpp"

#include <algorithm>
#include <bit>
#include <limits>
#include <unordered_map>

namespace orvex::geometry {
namespace {

using fbx::Type;

// A buffer the mesh owns, zeroed.
uint8_t* owned_bytes(MeshGeometry& mesh, size_t bytes) {
    mesh.owned.push_back(fbx::make_big_buffer(bytes ? bytes : 1, true));
    return mesh.owned.back().get();
}

// The node's single array value, when it has one.
const fbx::Value* array_value(const fbx::Node& node) {
    auto values = node.values();
    return values.size() == 1 && values[0].is_array() ? &values[0] : nullptr;
}

// The node's numbers as float64: a view when the file stores them so, else an owned copy.
Items<double> doubles(MeshGeometry& mesh, const fbx::Node& node, size_t& count) {
    const fbx::Value* value = array_value(node);
    if (value) {
        fbx::Array a = value->as_array();
        count = a.size();
        if (a.type() == Type::ArrayFloat64 && (!a.big_endian() || std::endian::native == std::endian::big))
            return {a.data()};
    } else {
        count = node.array_size();
    }
    auto* out = owned_bytes(mesh, count * sizeof(double));
    node.copy_array<double>({reinterpret_cast<double*>(out), count});
    return {out};
}

// The node's numbers as int32, values outside int32 saturated (they are out
// of range as indices either way): a view or a scratch copy in `scratch`.
Items<int32_t> int32s(const fbx::Node& node, size_t& count, std::vector<int32_t>& scratch) {
    const fbx::Value* value = array_value(node);
    if (value) {
        fbx::Array a = value->as_array();
        count = a.size();
        if (a.type() == Type::ArrayInt32 && (!a.big_endian() || std::endian::native == std::endian::big))
            return {a.data()};
    } else {
        count = node.array_size();
    }
    std::vector<int64_t> wide = node.array<int64_t>();
    scratch.resize(wide.size());
    for (size_t i = 0; i < wide.size(); ++i)
        scratch[i] = static_cast<int32_t>(std::clamp<int64_t>(wide[i], INT32_MIN, INT32_MAX));
    count = scratch.size();
    return {reinterpret_cast<const uint8_t*>(scratch.data())};
}

std::string_view string_child(const fbx::Node& node, std::string_view name) {
    const fbx::Node* child = node.find(name);
    if (!child || child->values().empty() || !child->values()[0].is_string()) return {};
    return child->values()[0].as_string();
}

std::string quoted(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('\'');
    out.append(text);
    out.push_back('\'');
    return out;
}

// --- topology --------------------------------------------------------------------

struct Topology {
    Items<uint32_t> indices;
    Items<uint32_t> offsets;
};

// True when the array's bytes are the scene's own to change.
bool writable(const fbx::Array& a, const BuildOptions& options) {
    const uint8_t* begin = options.input.data();
    bool in_input = a.data() >= begin && a.data() < begin + options.input.size();
    return !in_input || options.input_writable;
}

void build_topology(MeshGeometry& mesh, const fbx::Node& node, const BuildOptions& options, const Warn& warn) {
    const std::string where = "mesh " + quoted(options.name);
    if (const fbx::Node* v = node.find("Vertices")) {
        size_t count = 0;
        Items<double> items = doubles(mesh, *v, count);
        if (count % 3)
            warn(where + ": " + std::to_string(count) + " vertex coordinates are not whole points; the last " +
                 std::to_string(count % 3) + " dropped");
        mesh.num_vertices = count / 3;
        mesh.vertices = items.bytes;
    }
    const fbx::Node* pvi = node.find("PolygonVertexIndex");
    size_t n = pvi ? pvi->array_size() : 0;
    if (n > std::numeric_limits<uint32_t>::max() - 1)
        throw fbx::Error(where + ": " + std::to_string(n) + " face corners are more than this loader takes");
    if (n > 0 && mesh.num_vertices == 0) {
        warn(where + ": " + std::to_string(n) + " face corners but no control points; faces dropped");
        n = 0;
    }
    mesh.num_indices = n;

    // Corner indices: in place when the array is an int32 or int64 array the
    // scene owns (an int64 array is compacted into its first half), else a copy.
    uint32_t* corners = nullptr;
    std::vector<int32_t> scratch;
    Items<int32_t> raw{};
    const fbx::Value* value = pvi ? array_value(*pvi) : nullptr;
    if (value) {
        fbx::Array a = value->as_array();
        bool swap = a.big_endian() != (std::endian::native == std::endian::big);
        if (writable(a, options) && (a.type() == Type::ArrayInt32 || a.type() == Type::ArrayInt64) && !swap) {
            auto* bytes = const_cast<uint8_t*>(a.data());
            if (a.type() == Type::ArrayInt64) {
                for (size_t i = 0; i < n; ++i) {  // forward: item i's new place is below its old one
                    int64_t wide;
                    std::memcpy(&wide, bytes + i * 8, 8);
                    int32_t narrow = static_cast<int32_t>(std::clamp<int64_t>(wide, INT32_MIN, INT32_MAX));
                    std::memcpy(bytes + i * 4, &narrow, 4);
                }
            }
            raw = {bytes};
            corners = reinterpret_cast<uint32_t*>(bytes);  // written through memcpy only
        }
    }
    if (!corners) {
        size_t count = 0;
        raw = pvi ? int32s(*pvi, count, scratch) : Items<int32_t>{};
        corners = reinterpret_cast<uint32_t*>(owned_bytes(mesh, n * sizeof(uint32_t)));
    }

    // Faces counted first (a quick read-only pass) so that the offsets take
    // no more memory than they need; then one pass takes the end-of-face
    // marks off, repairs bad indices and counts triangles.
    size_t marks = 0;
    for (size_t i = 0; i < n; ++i) marks += raw[i] < 0;
    size_t max_faces = marks + (n > 0 && raw[n - 1] >= 0);
    auto* offsets = reinterpret_cast<uint32_t*>(owned_bytes(mesh, (max_faces + 1) * sizeof(uint32_t)));
    size_t face = 0, bad = 0, first_bad = SIZE_MAX, triangles = 0, small = 0;
    uint32_t first_bad_value = 0, face_start = 0;
    const uint32_t limit = static_cast<uint32_t>(std::min<size_t>(mesh.num_vertices, UINT32_MAX));
    auto* out = reinterpret_cast<uint8_t*>(corners);
    auto end_face = [&](uint32_t end) {
        offsets[++face] = end;
        uint32_t size = end - face_start;
        triangles += size > 2 ? size - 2 : 0;
        small += size < 3;
        face_start = end;
    };
    for (size_t i = 0; i < n; ++i) {
        int32_t r = raw[i];
        uint32_t index = static_cast<uint32_t>(r ^ (r >> 31));  // ~r for an end-of-face mark
        if (index >= limit) [[unlikely]] {
            if (bad++ == 0) first_bad = i, first_bad_value = index;
            index = 0;
        }
        std::memcpy(out + i * 4, &index, 4);
        if (r < 0) end_face(static_cast<uint32_t>(i + 1));
    }
    if (n > 0 && face_start < n) {
        end_face(static_cast<uint32_t>(n));
        warn(where + ": the last face has no end mark; closed after corner " + std::to_string(n - 1));
    }
    if (bad)
        warn(where + ": " + std::to_string(bad) + " corner(s) refer to control points past the " +
             std::to_string(mesh.num_vertices) + " there are (first: index " + std::to_string(first_bad_value) +
             " at corner " + std::to_string(first_bad) + "), read as control point 0");
    offsets[0] = 0;
    mesh.vertex_indices = out;
    mesh.face_offsets = reinterpret_cast<const uint8_t*>(offsets);
    mesh.num_faces = face;
    mesh.num_triangles = triangles;
    mesh.num_small_faces = small;
}

// --- attributes --------------------------------------------------------------------

enum class Mapping { Corner, ControlPoint, Face, Edge, AllSame, Unknown };

// Corners a thread should have at least before attributes are expanded on several.
constexpr size_t kCornersPerPart = size_t{1} << 19;

Mapping mapping_of(std::string_view text) {
    if (text == "ByPolygonVertex") return Mapping::Corner;
    if (text == "ByControlPoint" || text == "ByVertex" || text == "ByVertice") return Mapping::ControlPoint;
    if (text == "ByPolygon") return Mapping::Face;
    if (text == "ByEdge") return Mapping::Edge;
    if (text == "AllSame") return Mapping::AllSame;
    return Mapping::Unknown;
}

// Where each corner's value sits in a layer's mapping: its key.
struct Keys {
    const MeshGeometry& mesh;
    const fbx::Node& geometry;
    std::vector<int64_t> corner_edges;  // built on first ByEdge use
    bool edges_built = false;

    // Edge of every corner (the edge from it to the next corner of its face),
    // from the geometry's Edges array: each entry names a corner starting that
    // edge; corners on the other side of a listed edge share its entry. -1: none.
    const std::vector<int64_t>& edges() {
        if (edges_built) return corner_edges;
        edges_built = true;
        size_t n = mesh.num_indices;
        corner_edges.assign(n, -1);
        const fbx::Node* node = geometry.find("Edges");
        if (!node) return corner_edges;
        std::vector<int32_t> scratch;
        size_t count = 0;
        Items<int32_t> edges = int32s(*node, count, scratch);
        auto idx = mesh.index_items();
        auto off = mesh.offset_items();
        std::vector<uint32_t> next(n);  // the corner after each corner in its face
        for (size_t f = 0; f < mesh.num_faces; ++f)
            for (uint32_t c = off[f], end = off[f + 1]; c < end; ++c) next[c] = c + 1 < end ? c + 1 : off[f];
        auto key = [&](uint32_t c) {
            uint64_t a = idx[c], b = idx[next[c]];
            return a < b ? a << 32 | b : b << 32 | a;
        };
        std::unordered_map<uint64_t, int64_t> by_vertices;
        by_vertices.reserve(count);
        for (size_t e = 0; e < count; ++e) {
            int32_t c = edges[e];
            if (c < 0 || static_cast<size_t>(c) >= n) continue;
            corner_edges[static_cast<size_t>(c)] = static_cast<int64_t>(e);
            by_vertices.try_emplace(key(static_cast<uint32_t>(c)), static_cast<int64_t>(e));
        }
        for (size_t c = 0; c < n; ++c)
            if (corner_edges[c] < 0)
                if (auto it = by_vertices.find(key(static_cast<uint32_t>(c))); it != by_vertices.end())
                    corner_edges[c] = it->second;
        return corner_edges;
    }
};

// Corners whose value could not be read (the first of each kind; SIZE_MAX: none).
struct Faults {
    size_t short_at = SIZE_MAX;  // the mapping's key is past the data (or the index)
    size_t bad_at = SIZE_MAX;    // the index entry is past the data
    int64_t bad_value = 0;

    void merge(const Faults& other) {
        short_at = std::min(short_at, other.short_at);
        if (other.bad_at < bad_at) bad_at = other.bad_at, bad_value = other.bad_value;
    }
};

// Where a layer's values come from: rows of its data, through its index when it has one.
struct Source {
    const uint8_t* data;
    size_t rows;
    Items<int32_t> index;
    size_t index_count;
};

// Copies the values of corners [begin, end) into `out` (rows of W doubles),
// key(c) naming the entry of corner c; a corner that cannot be read keeps
// its zeros and is noted in `faults`.
template <size_t W, bool Indexed, class Key>
void gather(const Source& source, uint8_t* out, size_t begin, size_t end, Key key, Faults& faults) {
    constexpr size_t kRow = W * sizeof(double);
    for (size_t c = begin; c < end; ++c) {
        int64_t row = key(c);
        if constexpr (Indexed) {
            if (row < 0 || static_cast<size_t>(row) >= source.index_count) [[unlikely]] {
                faults.short_at = std::min(faults.short_at, c);
                continue;
            }
            row = source.index[static_cast<size_t>(row)];
            if (row < 0 || static_cast<size_t>(row) >= source.rows) [[unlikely]] {
                if (c < faults.bad_at) faults.bad_at = c, faults.bad_value = row;
                continue;
            }
        } else if (row < 0 || static_cast<size_t>(row) >= source.rows) [[unlikely]] {
            faults.short_at = std::min(faults.short_at, c);
            continue;
        }
        std::memcpy(out + c * kRow, source.data + static_cast<size_t>(row) * kRow, kRow);
    }
}

// Every corner's value for the mapping. Mappings keyed by corner alone split
// a big mesh's corners over the cores; the first touch of the output's fresh
// pages, as much as the copy, is what the threads share.
template <size_t W, bool Indexed>
Faults gather_all(const MeshGeometry& mesh, Mapping mapping, const std::vector<int64_t>* edges, const Source& source,
                  uint8_t* out) {
    Faults faults;
    auto idx = mesh.index_items();
    auto off = mesh.offset_items();
    if (mapping == Mapping::Face) {
        for (size_t f = 0; f < mesh.num_faces; ++f)
            gather<W, Indexed>(source, out, off[f], off[f + 1], [f](size_t) { return static_cast<int64_t>(f); }, faults);
        return faults;
    }
    size_t n = mesh.num_indices;
    size_t parts = fbx::parts_for(n, kCornersPerPart);
    std::vector<Faults> found(parts);
    fbx::run_ranges(n, parts, [&](size_t part, size_t begin, size_t end) {
        Faults& f = found[part];
        switch (mapping) {
            case Mapping::Corner:
                return gather<W, Indexed>(source, out, begin, end, [](size_t c) { return static_cast<int64_t>(c); }, f);
            case Mapping::ControlPoint:
                return gather<W, Indexed>(source, out, begin, end, [idx](size_t c) { return int64_t{idx[c]}; }, f);
            case Mapping::Edge:
                return gather<W, Indexed>(source, out, begin, end, [edges](size_t c) { return (*edges)[c]; }, f);
            default:
                return gather<W, Indexed>(source, out, begin, end, [](size_t) { return int64_t{0}; }, f);
        }
    });
    for (const Faults& f : found) faults.merge(f);
    return faults;
}

template <size_t W>
Faults gather_all(const MeshGeometry& mesh, Mapping mapping, const std::vector<int64_t>* edges, const Source& source,
                  bool indexed, uint8_t* out) {
    return indexed ? gather_all<W, true>(mesh, mapping, edges, source, out)
                   : gather_all<W, false>(mesh, mapping, edges, source, out);
}

// One attribute layer resolved to `width` doubles per corner.
class Resolver {
public:
    Resolver(MeshGeometry& mesh, Keys& keys, const std::string& what, const Warn& warn)
        : mesh_(mesh), keys_(keys), what_(what), warn_(warn) {}

    // Null when the layer cannot be read at all (no data, unknown mapping):
    // the attribute is then absent, with a warning.
    const uint8_t* resolve(const fbx::Node& layer, std::string_view data_name, std::string_view index_name,
                           size_t width) {
        const fbx::Node* data_node = layer.find(data_name);
        if (!data_node) return nullptr;
        Mapping mapping = mapping_of(string_child(layer, "MappingInformationType"));
        std::string_view reference = string_child(layer, "ReferenceInformationType");
        bool indexed = reference == "IndexToDirect" || reference == "Index";
        const fbx::Node* index_node = indexed ? layer.find(index_name) : nullptr;
        if (indexed && !index_node) {
            warn_(what_ + " has no " + std::string(index_name) + "; read directly");
            indexed = false;
        }
        if (mapping == Mapping::Unknown) {
            warn_(what_ + " has the unknown mapping " + quoted(string_child(layer, "MappingInformationType")) +
                  "; left out");
            return nullptr;
        }
        size_t n = mesh_.num_indices;
        size_t count = 0;
        Items<double> data = doubles(mesh_, *data_node, count);
        size_t rows = count / width;
        // Stored per corner, directly, as float64: the view is the answer.
        if (mapping == Mapping::Corner && !indexed && rows >= n) return data.bytes;

        std::vector<int32_t> scratch;
        size_t index_count = 0;
        Items<int32_t> index = indexed ? int32s(*index_node, index_count, scratch) : Items<int32_t>{};
        uint8_t* out = owned_bytes(mesh_, n * width * sizeof(double));
        const std::vector<int64_t>* edges = mapping == Mapping::Edge ? &keys_.edges() : nullptr;
        Source source{data.bytes, rows, index, index_count};
        Faults faults = width == 2   ? gather_all<2>(mesh_, mapping, edges, source, indexed, out)
                        : width == 3 ? gather_all<3>(mesh_, mapping, edges, source, indexed, out)
                                     : gather_all<4>(mesh_, mapping, edges, source, indexed, out);
        size_t short_at = faults.short_at, bad_at = faults.bad_at;
        int64_t bad_value = faults.bad_value;
        if (bad_at != SIZE_MAX)
            warn_(what_ + " index " + std::to_string(bad_value) + " out of range at corner " + std::to_string(bad_at) +
                  ", read as zero");
        if (short_at != SIZE_MAX)
            warn_(what_ + std::string(mapping == Mapping::Edge && keys_.edges().empty() ? " maps by edge without edges"
                                                                                        : " is shorter than its mapping needs") +
                  " (first at corner " + std::to_string(short_at) + "), read as zero");
        return out;
    }

private:
    MeshGeometry& mesh_;
    Keys& keys_;
    std::string what_;
    const Warn& warn_;
};

// Per-face integers of a material or smoothing layer (ByPolygon or AllSame).
// Null for other mappings.
std::vector<int32_t> per_face(const MeshGeometry& mesh, const fbx::Node& layer, std::string_view data_name,
                              const std::string& what, const Warn& warn, bool& ok) {
    ok = false;
    const fbx::Node* data = layer.find(data_name);
    if (!data) return {};
    Mapping mapping = mapping_of(string_child(layer, "MappingInformationType"));
    if (mapping != Mapping::Face && mapping != Mapping::AllSame) return {};
    std::vector<int32_t> scratch;
    size_t count = 0;
    Items<int32_t> items = int32s(*data, count, scratch);
    std::vector<int32_t> out(mesh.num_faces, 0);
    size_t short_at = SIZE_MAX;
    for (size_t f = 0; f < mesh.num_faces; ++f) {
        size_t key = mapping == Mapping::Face ? f : 0;
        if (key < count) out[f] = items[key];
        else if (short_at == SIZE_MAX) short_at = f;
    }
    if (short_at != SIZE_MAX)
        warn(what + " is shorter than its mapping needs (first at face " + std::to_string(short_at) +
             "), read as zero");
    ok = true;
    return out;
}

}  // namespace

MeshGeometry build(const fbx::Node& node, const BuildOptions& options, const Warn& warn) {
    MeshGeometry mesh;
    build_topology(mesh, node, options, warn);
    const std::string where = "mesh " + quoted(options.name) + ": ";
    Keys keys{mesh, node, {}, false};
    bool normals = false, tangents = false, bitangents = false, materials = false, smoothing = false;
    for (const fbx::Node& layer : node.children()) {
        std::string_view kind = layer.name();
        if (!kind.starts_with("LayerElement")) continue;
        kind.remove_prefix(12);
        std::string name(string_child(layer, "Name"));
        if (kind == "Normal" && !normals) {
            normals = true;
            mesh.normals = Resolver(mesh, keys, where + "normals", warn).resolve(layer, "Normals", "NormalsIndex", 3);
        } else if (kind == "Tangent" && !tangents) {
            tangents = true;
            mesh.tangents =
                Resolver(mesh, keys, where + "tangents", warn).resolve(layer, "Tangents", "TangentsIndex", 3);
        } else if (kind == "Binormal" && !bitangents) {
            bitangents = true;
            mesh.bitangents =
                Resolver(mesh, keys, where + "bitangents", warn).resolve(layer, "Binormals", "BinormalsIndex", 3);
        } else if (kind == "UV") {
            if (const uint8_t* data =
                    Resolver(mesh, keys, where + "UV set " + quoted(name), warn).resolve(layer, "UV", "UVIndex", 2))
                mesh.uv_sets.push_back({name, data});
        } else if (kind == "Color") {
            if (const uint8_t* data = Resolver(mesh, keys, where + "color set " + quoted(name), warn)
                                          .resolve(layer, "Colors", "ColorIndex", 4))
                mesh.color_sets.push_back({name, data});
        } else if (kind == "Material" && !materials) {
            materials = true;
            bool ok = false;
            std::vector<int32_t> slots = per_face(mesh, layer, "Materials", where + "face materials", warn, ok);
            if (!ok) continue;
            size_t bad = 0, first_bad = 0;
            int32_t bad_value = 0;
            for (size_t f = 0; f < slots.size(); ++f) {
                if (slots[f] >= 0 && static_cast<size_t>(slots[f]) < options.material_slots) continue;
                if (options.material_slots == 0) break;  // no materials: the slots are not read
                if (bad++ == 0) first_bad = f, bad_value = slots[f];
                slots[f] = 0;
            }
            if (bad)
                warn(where + std::to_string(bad) + " face(s) use material slots past the " +
                     std::to_string(options.material_slots) + " there are (first: slot " + std::to_string(bad_value) +
                     " at face " + std::to_string(first_bad) + "), read as slot 0");
            auto* out = owned_bytes(mesh, slots.size() * sizeof(int32_t));
            if (!slots.empty()) std::memcpy(out, slots.data(), slots.size() * sizeof(int32_t));
            mesh.face_materials = reinterpret_cast<const int32_t*>(out);
        } else if (kind == "Smoothing" && !smoothing) {
            smoothing = true;
            bool ok = false;
            std::vector<int32_t> flags = per_face(mesh, layer, "Smoothing", where + "smoothing", warn, ok);
            if (!ok) continue;
            auto* out = owned_bytes(mesh, flags.size());
            for (size_t f = 0; f < flags.size(); ++f) out[f] = flags[f] != 0;
            mesh.smooth_faces = out;
        }
    }
    return mesh;
}

}  // namespace orvex::geometry
