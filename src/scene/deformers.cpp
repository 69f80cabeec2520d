/*
 * Reads a mesh's skin and blend-shape deformers from the parsed FBX node tree behind each record.
 * skin_influences packs each vertex's cluster weights into a fixed-width table and gives each
 * cluster a bind matrix. blend_targets lists each shape's sparse vertex offsets. check_deformers
 * scans every mesh and warns about index arrays that reach outside its control points. Deformers
 * are found through object-to-object connections into the geometry, or, when there are none, into
 * its first instancing model. The two readers drop out-of-range indices themselves, so they do not
 * depend on check_deformers having run.
 */
#include "deformers.hpp"
#include "world.hpp"

#include <algorithm>
#include <numeric>
#include <string>
#include <unordered_map>

#include "builder.hpp"
#include "text.hpp"

namespace orvex::scene {

namespace {

// The parsed FBX node that an element record was built from. Callers here treat a null result as
// absent.
const fbx::Node* dom(const rec::Element& e) { return static_cast<const fbx::Node*>(e.dom_node); }

std::string name_of(const rec::Element& e) {
    // A null name data pointer reads as an empty name. The name goes through replace_invalid_utf8
    // before it is used in warning text.
    return replace_invalid_utf8({e.name.data ? e.name.data : "", e.name.data ? e.name.length : 0});
}

size_t control_points(const rec::Element& mesh) {
    const fbx::Node* node = dom(mesh);
    const fbx::Node* vertices = node ? node->find("Vertices") : nullptr;
    // Vertices is a flat x,y,z array, so 12 values give 4 points. A mesh with no node or no
    // Vertices array counts 0, which puts every index out of range.
    return vertices ? vertices->array_size() / 3 : 0;
}

std::span<const rec::Connection> connections_into(const rec::Element& e) {
    // The connections whose destination is this element, viewed in place.
    return {reinterpret_cast<const rec::Connection*>(e.connections_dst.data), e.connections_dst.count};
}

// Elements of `type` connected to `target` object to object, in file order.
std::vector<const rec::Element*> sources_of(const rec::Element& target, rec::ElementType type) {
    std::vector<const rec::Element*> found;
    for (const rec::Connection& c : connections_into(target))
        if (c.dst == &target && c.src && c.src->type == type && c.src_prop.length == 0 && c.dst_prop.length == 0)
            found.push_back(c.src);
    return found;
}

// The deformers of a mesh: connected to the geometry, or (FBX 6.x) to the model that holds it.
std::vector<const rec::Element*> deformers_of(const rec::Element& mesh, rec::ElementType type) {
    std::vector<const rec::Element*> found = sources_of(mesh, type);
    // The first instance is tried only when the geometry itself has no deformer of this type, and
    // no further instances are tried.
    if (found.empty() && mesh.instances.count && mesh.instances.data[0])
        found = sources_of(mesh.instances.data[0]->element, type);
    return found;
}

// A 4x4 matrix as the file stores it (one basis vector after another, the
// translation last) in row-major order; false when there is none.
bool stored_matrix(const fbx::Node* owner, std::string_view name, Mat4& out) {
    const fbx::Node* node = owner ? owner->find(name) : nullptr;
    // Exactly 16 values are needed; any other length counts as no matrix.
    if (!node || node->array_size() != 16) return false;
    std::vector<double> v = node->array_f64();
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) out(r, c) = v[static_cast<size_t>(c * 4 + r)];
    return true;
}

// The node's matrix in the scene's bind pose, if a pose lists it.
bool bind_pose_matrix(const Scene& scene, const rec::Node& node, Mat4& out) {
    const fbx::Node* node_dom = dom(node.element);
    // The first value of the object's node is its id, and it is matched against each PoseNode's
    // Node reference.
    if (!node_dom || node_dom->values().empty()) return false;
    const fbx::Value& id = node_dom->values()[0];
    const rec::List<rec::Element*>& poses = scene.elements_by_type[rec::ET_POSE];
    for (size_t p = 0; p < poses.count; ++p) {
        const fbx::Node* pose_dom = poses.data[p] ? dom(*poses.data[p]) : nullptr;
        if (!pose_dom) continue;
        for (const fbx::Node& entry : pose_dom->children()) {
            if (entry.name() != "PoseNode") continue;
            const fbx::Node* ref = entry.find("Node");
            if (!ref || ref->values().empty()) continue;
            const fbx::Value& v = ref->values()[0];
            // Ids compare as strings when the reference is a string, otherwise as integers. A
            // Float64 reference never matches.
            bool same = v.is_string() ? id.is_string() && v.as_string() == id.as_string()
                                      : v.is_number() && id.is_number() && v.type() != fbx::Type::Float64 &&
                                            v.as_i64() == id.as_i64();
            // Poses are searched in scene order, and the first matching entry with a 16-value
            // Matrix wins. A match without a matrix lets the search go on.
            if (same && stored_matrix(&entry, "Matrix", out)) return true;
        }
    }
    return false;
}

const NodeInfo* info_of(const Scene& scene, const rec::Node* node) {
    // A null node, or a node from another scene, gives no info.
    return node && node->element.scene == &scene ? loaded_node_info(*node) : nullptr;
}

// Mesh geometry to bone space at bind time: the cluster's Transform as
// stored, else from the bind pose (bone and mesh node), else from the rest
// pose; then times the mesh node's geometric transform.
Mat4 bind_matrix(const Scene& scene, const rec::Element& cluster, const rec::Node* bone, const rec::Node* mesh_node) {
    Mat4 mesh_to_bone;
    // A stored Transform is taken as the mesh-to-bone matrix as it stands.
    if (!stored_matrix(dom(cluster), "Transform", mesh_to_bone)) {
        Mat4 bone_world = Mat4::identity(), mesh_world = Mat4::identity();
        // The bone's world matrix comes from the bind pose, then the cluster's TransformLink, then
        // the node's current world transform. It stays identity when there is no bone.
        if (bone && !bind_pose_matrix(scene, *bone, bone_world) && !stored_matrix(dom(cluster), "TransformLink", bone_world))
            if (const NodeInfo* info = info_of(scene, bone)) bone_world = info->node_to_world;
        // The mesh's world matrix comes from the bind pose, else from the node's current world
        // transform, else it stays identity.
        if (mesh_node && !bind_pose_matrix(scene, *mesh_node, mesh_world))
            if (const NodeInfo* info = info_of(scene, mesh_node)) mesh_world = info->node_to_world;
        Mat4 world_to_bone;
        // mesh_to_bone is the inverse of bone_world times mesh_world. When bone_world cannot be
        // inverted, mesh_world is used alone.
        mesh_to_bone = inverse_affine(bone_world, world_to_bone) ? mul(world_to_bone, mesh_world) : mesh_world;
    }
    // The geometric transform multiplies on the right on both paths, so it acts on the geometry
    // first.
    if (const NodeInfo* info = info_of(scene, mesh_node)) mesh_to_bone = mul(mesh_to_bone, geometry_matrix(*info));
    return mesh_to_bone;
}

// A cluster's vertex indexes with their weights; index i pairs with weight i.
struct ClusterArrays {
    std::vector<int32_t> indexes;
    std::vector<double> weights;
};

ClusterArrays cluster_arrays(const rec::Element& cluster) {
    ClusterArrays a;
    const fbx::Node* node = dom(cluster);
    const fbx::Node* indexes = node ? node->find("Indexes") : nullptr;
    const fbx::Node* weights = node ? node->find("Weights") : nullptr;
    if (indexes) a.indexes = indexes->array_i32();
    if (weights) a.weights = weights->array_f64();
    // Both arrays are cut to the shorter length so the pairs stay aligned: 5 indexes and 3 weights
    // keep 3 pairs, and a missing array empties both.
    size_t n = std::min(a.indexes.size(), a.weights.size());
    a.indexes.resize(n);
    a.weights.resize(n);
    return a;
}

double deform_percent(const rec::Element& channel) {
    const rec::Prop* p = detail::Builder::find_prop(channel.props, "DeformPercent");
    // Gives 0 when the channel has no DeformPercent or the property holds no real value.
    return p && (p->flags & PROP_FLAG_VALUE_REAL) ? p->value_real[0] : 0.0;
}

}  // namespace

bool skin_influences(const Scene& scene, const rec::Element& mesh, size_t max_per_vertex, SkinInfluences& out) {
    // Only the first skin deformer found is read; any others acting on the mesh are ignored.
    std::vector<const rec::Element*> skins = deformers_of(mesh, rec::ET_SKIN_DEFORMER);
    if (skins.empty()) return false;
    const auto& skin = *reinterpret_cast<const rec::SkinDeformer*>(skins[0]);
    const rec::Node* mesh_node = mesh.instances.count ? mesh.instances.data[0] : nullptr;
    const size_t n_vertices = control_points(mesh);
    // A null cluster list counts as no clusters. The result is still filled in, with a table that
    // holds only padding.
    const size_t n_clusters = skin.clusters.data ? skin.clusters.count : 0;

    // Every (cluster, weight) of each vertex, gathered vertex by vertex.
    std::vector<ClusterArrays> arrays(n_clusters);
    // This is a counting-sort layout. start[v+1] first counts vertex v's influences; the prefix
    // sum below then turns start[v] into the offset of v's first slot in `all`.
    std::vector<size_t> start(n_vertices + 1, 0);
    out.bones.assign(n_clusters, nullptr);
    out.bind_matrices.assign(n_clusters, Mat4::identity());
    for (size_t c = 0; c < n_clusters; ++c) {
        const rec::SkinCluster* cluster = skin.clusters.data[c];
        // A null cluster keeps a null bone, an identity matrix and no influences. It still holds
        // its index, so cluster numbers match skin.clusters.
        if (!cluster) continue;
        arrays[c] = cluster_arrays(cluster->element);
        out.bones[c] = cluster->bone_node;
        out.bind_matrices[c] = bind_matrix(scene, cluster->element, cluster->bone_node, mesh_node);
        for (int32_t v : arrays[c].indexes)
            if (v >= 0 && static_cast<size_t>(v) < n_vertices) ++start[static_cast<size_t>(v) + 1];
    }
    size_t widest = 0;
    for (size_t v = 0; v < n_vertices; ++v) {
        // widest is read before the sum is added, so it is the largest count for a single vertex:
        // counts 2,0,3 give widest 3 and start 0,2,2,5.
        widest = std::max(widest, start[v + 1]);
        start[v + 1] += start[v];
    }
    struct Influence {
        int32_t cluster;
        double weight;
    };
    std::vector<Influence> all(start[n_vertices]);
    // fill[v] is the next free slot of vertex v, and it starts at that vertex's offset.
    std::vector<size_t> fill(start.begin(), start.end() - 1);
    // Clusters are visited in order, so each vertex's slots hold its influences in cluster order
    // before sorting.
    for (size_t c = 0; c < n_clusters; ++c)
        for (size_t i = 0; i < arrays[c].indexes.size(); ++i) {
            int32_t v = arrays[c].indexes[i];
            if (v >= 0 && static_cast<size_t>(v) < n_vertices)
                all[fill[static_cast<size_t>(v)]++] = {static_cast<int32_t>(c), arrays[c].weights[i]};
        }

    // With max_per_vertex 0, the width is the widest vertex's count. Otherwise that count is
    // capped: widest 5 with max 4 gives 4, and widest 2 with max 4 gives 2.
    const size_t width = max_per_vertex ? std::min(widest, max_per_vertex) : widest;
    out.num_vertices = n_vertices;
    out.width = width;
    out.indices.assign(n_vertices * width, -1);
    out.weights.assign(n_vertices * width, 0.0);
    for (size_t v = 0; v < n_vertices; ++v) {
        Influence* begin = all.data() + start[v];
        Influence* end = all.data() + start[v + 1];
        // The sort is stable, so equal weights keep their cluster order.
        std::stable_sort(begin, end, [](const Influence& a, const Influence& b) { return a.weight > b.weight; });
        size_t kept = std::min(static_cast<size_t>(end - begin), width);
        double scale = 1.0;
        // When influences are dropped, the kept ones are scaled back to the full sum. Weights 0.5,
        // 0.3, 0.2 at width 2 keep 0.5 and 0.3, times 1.0/0.8, giving 0.625 and 0.375. A kept sum
        // of 0 leaves them unscaled.
        if (kept < static_cast<size_t>(end - begin)) {
            double total = 0.0, kept_total = 0.0;
            for (const Influence* i = begin; i != end; ++i) total += i->weight;
            for (size_t k = 0; k < kept; ++k) kept_total += begin[k].weight;
            if (kept_total != 0.0) scale = total / kept_total;
        }
        // Slots past `kept` keep their padding values of -1 and 0.
        for (size_t k = 0; k < kept; ++k) {
            out.indices[v * width + k] = begin[k].cluster;
            out.weights[v * width + k] = begin[k].weight * scale;
        }
    }
    return true;
}

std::vector<BlendTarget> blend_targets(const Scene&, const rec::Element& mesh) {
    std::vector<BlendTarget> targets;
    const size_t n_vertices = control_points(mesh);
    // Channels are numbered across all of the mesh's blend deformers, not per deformer.
    uint32_t channel_index = 0;
    for (const rec::Element* deformer : deformers_of(mesh, rec::ET_BLEND_DEFORMER)) {
        for (const rec::Element* channel : sources_of(*deformer, rec::ET_BLEND_CHANNEL)) {
            std::vector<const rec::Element*> shapes = sources_of(*channel, rec::ET_BLEND_SHAPE);
            const fbx::Node* channel_dom = dom(*channel);
            const fbx::Node* full = channel_dom ? channel_dom->find("FullWeights") : nullptr;
            std::vector<double> full_weights = full ? full->array_f64() : std::vector<double>{};
            for (size_t s = 0; s < shapes.size(); ++s) {
                BlendTarget t;
                t.channel_index = channel_index;
                t.channel = channel;
                t.shape = shapes[s];
                // A DeformPercent of 50 gives a weight of 0.5.
                t.weight = deform_percent(*channel) / 100.0;
                // A lone shape gets 1. In-between shape s takes FullWeights[s] / 100, so 50 gives
                // 0.5, and it falls back to 1 when the array is too short.
                t.target_weight = shapes.size() > 1 && s < full_weights.size() ? full_weights[s] / 100.0 : 1.0;
                const fbx::Node* shape_dom = dom(*shapes[s]);
                const fbx::Node* idx = shape_dom ? shape_dom->find("Indexes") : nullptr;
                const fbx::Node* pos = shape_dom ? shape_dom->find("Vertices") : nullptr;
                const fbx::Node* nrm = shape_dom ? shape_dom->find("Normals") : nullptr;
                std::vector<int64_t> indexes = idx ? idx->array_i64() : std::vector<int64_t>{};
                std::vector<double> offsets = pos ? pos->array_f64() : std::vector<double>{};
                std::vector<double> normals = nrm ? nrm->array_f64() : std::vector<double>{};
                // Index i pairs with offsets 3i to 3i+2. Whatever lies past the shorter of the two
                // counts is dropped.
                size_t k = std::min(indexes.size(), offsets.size() / 3);
                // Normals are used only when they cover every one of the k pairs; otherwise
                // normal_offsets stays empty.
                t.has_normals = nrm && normals.size() / 3 >= k;
                for (size_t i = 0; i < k; ++i) {
                    int64_t v = indexes[i];
                    // An out-of-range index is skipped together with its offsets, so
                    // vertex_indices and offsets stay aligned.
                    if (v < 0 || static_cast<uint64_t>(v) >= n_vertices) continue;
                    t.vertex_indices.push_back(static_cast<uint32_t>(v));
                    t.offsets.insert(t.offsets.end(), offsets.begin() + 3 * i, offsets.begin() + 3 * i + 3);
                    if (t.has_normals)
                        t.normal_offsets.insert(t.normal_offsets.end(), normals.begin() + 3 * i, normals.begin() + 3 * i + 3);
                }
                targets.push_back(std::move(t));
            }
            // A channel is counted even when it has no shapes, so the numbers follow channel
            // order.
            ++channel_index;
        }
    }
    return targets;
}

void check_deformers(Scene& scene) {
    // Each index array is read once, however many meshes share its deformer:
    // its largest index (and whether it has a negative one) is all a mesh needs.
    struct Range {
        int64_t largest = -1;
        bool negative = false;
    };
    std::unordered_map<const fbx::Node*, Range> ranges;
    auto range_of = [&](const fbx::Node* indexes) {
        // try_emplace adds a default Range the first time an array is seen, and only then is the
        // array scanned. A cluster or shape shared by several meshes is therefore read once.
        auto [it, fresh] = ranges.try_emplace(indexes);
        if (fresh)
            for (int64_t v : indexes->array_i64()) {
                it->second.largest = std::max(it->second.largest, v);
                it->second.negative |= v < 0;
            }
        // largest stays -1 for an empty array, which never reaches a vertex count.
        return it->second;
    };
    const rec::List<rec::Element*>& meshes = scene.elements_by_type[rec::ET_MESH];
    for (size_t m = 0; m < meshes.count; ++m) {
        const rec::Element* mesh = meshes.data[m];
        if (!mesh) continue;
        const auto n_vertices = static_cast<int64_t>(control_points(*mesh));
        auto check = [&](const fbx::Node* owner, const std::string& where) {
            const fbx::Node* indexes = owner ? owner->find("Indexes") : nullptr;
            if (!indexes) return;
            Range r = range_of(indexes);
            // An index equal to the vertex count is already past the end: 8 points allow 0 to 7.
            if (r.largest >= n_vertices || r.negative)
                scene.warn(where + ": vertex indices outside the " + std::to_string(n_vertices) +
                           " control points of mesh '" + name_of(*mesh) + "' (up to " + std::to_string(r.largest) +
                           ") skipped");
        };
        // array_i64 can throw fbx::Error. The catch turns it into a warning, skips the rest of
        // that mesh's checks and goes on to the next mesh.
        try {
            for (const rec::Element* skin : deformers_of(*mesh, rec::ET_SKIN_DEFORMER)) {
                const auto& clusters = reinterpret_cast<const rec::SkinDeformer*>(skin)->clusters;
                for (size_t c = 0; clusters.data && c < clusters.count; ++c)
                    if (clusters.data[c])
                        check(dom(clusters.data[c]->element), "skin cluster '" + name_of(clusters.data[c]->element) + "'");
            }
            for (const rec::Element* deformer : deformers_of(*mesh, rec::ET_BLEND_DEFORMER))
                for (const rec::Element* channel : sources_of(*deformer, rec::ET_BLEND_CHANNEL))
                    for (const rec::Element* shape : sources_of(*channel, rec::ET_BLEND_SHAPE)) {
                        const fbx::Node* node = dom(*shape);
                        std::string where = "blend shape '" + name_of(*shape) + "'";
                        const fbx::Node* idx = node ? node->find("Indexes") : nullptr;
                        const fbx::Node* pos = node ? node->find("Vertices") : nullptr;
                        size_t n_idx = idx ? idx->array_size() : 0, n_pos = pos ? pos->array_size() : 0;
                        // The length warning is given only while this Indexes array has no Range
                        // yet. check() below records one, so a shape shared by several meshes is
                        // warned about once.
                        if (n_pos != 3 * n_idx && !ranges.count(idx))
                            scene.warn(where + ": " + std::to_string(n_idx) + " indices but " + std::to_string(n_pos) +
                                       " offset values; the unmatched ones skipped");
                        check(node, where);
                    }
        } catch (const fbx::Error& e) {
            scene.warn("deformers of mesh '" + name_of(*mesh) + "': " + e.what());
        }
    }
}

}  // namespace orvex::scene
