/*
 * Writes small GLB files for tests, reads GLB files back, and computes where nodes stand at a
 * moment of a clip. A GlbModel goes out through tinygltf, with the mesh and track data appended to
 * a single buffer that accessors point into; reading turns such accessors back into flat float
 * lists. Positions come from sampling each track into a copy of the nodes and then carrying a
 * point up the parent chain. Two other builders skip tinygltf and put the JSON and the binary data
 * together by hand, and the last function generates a whole walking skeleton.
 */
#include "tests/support/glb_model.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <numbers>
#include <sstream>
#include <stdexcept>

#include <tiny_gltf.h>

namespace movelta::testing {

namespace {

int components_of(const std::string& path) { return path == "rotation" ? 4 : 3; }

// Appends `bytes` to the model's one buffer as a buffer view of its own.
int add_view(tinygltf::Model& m, const void* bytes, size_t size, int target = 0) {
  // The buffer must already exist when this runs. Padding before the offset is taken starts each
  // view on a 4-byte boundary, which float and uint32 data need: after a 6-byte view come two zero
  // bytes, and the next view starts at 8.
  auto& data = m.buffers[0].data;
  while (data.size() % 4) data.push_back(0);
  tinygltf::BufferView view;
  view.buffer = 0;
  view.byteOffset = data.size();
  view.byteLength = size;
  view.target = target;
  const auto* p = static_cast<const unsigned char*>(bytes);
  data.insert(data.end(), p, p + size);
  m.bufferViews.push_back(view);
  return static_cast<int>(m.bufferViews.size()) - 1;
}

// `values` is flat, and T has to be the C++ type of `component_type`, since the bytes are copied
// as they are. The element count follows from `type`: 12 floats as VEC3 make 4 elements.
template <class T>
int add_accessor(tinygltf::Model& m, const std::vector<T>& values, int type, int component_type, int target = 0,
                 bool bounds = false) {
  tinygltf::Accessor a;
  a.bufferView = add_view(m, values.data(), values.size() * sizeof(T), target);
  a.componentType = component_type;
  a.type = type;
  const size_t n = static_cast<size_t>(tinygltf::GetNumComponentsInType(static_cast<uint32_t>(type)));
  a.count = values.size() / n;
  // glTF requires min and max on POSITION and on animation input times, so those callers ask for
  // bounds. They are kept per component: in a VEC3 list, values[4] updates slot 4 % 3 = 1, the y.
  if (bounds && a.count > 0) {
    a.minValues.assign(n, std::numeric_limits<double>::infinity());
    a.maxValues.assign(n, -std::numeric_limits<double>::infinity());
    for (size_t i = 0; i < a.count * n; ++i) {
      a.minValues[i % n] = std::min(a.minValues[i % n], static_cast<double>(values[i]));
      a.maxValues[i % n] = std::max(a.maxValues[i % n], static_cast<double>(values[i]));
    }
  }
  m.accessors.push_back(a);
  return static_cast<int>(m.accessors.size()) - 1;
}

// A strip of triangles over `vertices` vertices, each bound to one joint.
int add_skinned_mesh(tinygltf::Model& m, int vertices, size_t joints) {
  std::vector<float> positions, normals, weights;
  std::vector<uint16_t> joint_ids;
  for (int i = 0; i < vertices; ++i) {
    // Vertices lie on a grid of 100 to a row, 0.01 apart, so vertex 205 sits at (0.05, 0.02, 0).
    positions.insert(positions.end(), {0.01f * static_cast<float>(i % 100), 0.01f * static_cast<float>(i / 100), 0});
    normals.insert(normals.end(), {0, 0, 1});
    // Joints are dealt out in turn, which needs `joints` to be at least 1. The other three
    // influences carry weight 0, so their joint index 0 has no effect.
    joint_ids.insert(joint_ids.end(), {static_cast<uint16_t>(static_cast<size_t>(i) % joints), 0, 0, 0});
    weights.insert(weights.end(), {1, 0, 0, 0});
  }
  std::vector<uint32_t> indices;
  // Two triangles are made for each vertex, and indices wrap round at the end. With 5 vertices, t
  // = 8 and 9 both give 4, 0, 1. Fewer than 3 vertices give no indices at all.
  for (int t = 0; vertices >= 3 && t < 2 * vertices; ++t) {
    for (int k = 0; k < 3; ++k) indices.push_back(static_cast<uint32_t>((t / 2 + k) % vertices));
  }
  tinygltf::Primitive prim;
  prim.mode = TINYGLTF_MODE_TRIANGLES;
  prim.attributes["POSITION"] = add_accessor(m, positions, TINYGLTF_TYPE_VEC3, TINYGLTF_COMPONENT_TYPE_FLOAT,
                                             TINYGLTF_TARGET_ARRAY_BUFFER, true);
  prim.attributes["NORMAL"] =
      add_accessor(m, normals, TINYGLTF_TYPE_VEC3, TINYGLTF_COMPONENT_TYPE_FLOAT, TINYGLTF_TARGET_ARRAY_BUFFER);
  prim.attributes["JOINTS_0"] = add_accessor(m, joint_ids, TINYGLTF_TYPE_VEC4, TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT,
                                             TINYGLTF_TARGET_ARRAY_BUFFER);
  prim.attributes["WEIGHTS_0"] =
      add_accessor(m, weights, TINYGLTF_TYPE_VEC4, TINYGLTF_COMPONENT_TYPE_FLOAT, TINYGLTF_TARGET_ARRAY_BUFFER);
  if (!indices.empty()) {
    prim.indices = add_accessor(m, indices, TINYGLTF_TYPE_SCALAR, TINYGLTF_COMPONENT_TYPE_UNSIGNED_INT,
                                TINYGLTF_TARGET_ELEMENT_ARRAY_BUFFER);
  }
  tinygltf::Mesh mesh;
  mesh.name = "body";
  mesh.primitives.push_back(prim);
  m.meshes.push_back(mesh);
  return static_cast<int>(m.meshes.size()) - 1;
}

// Reads a float accessor of a loaded model.
std::vector<float> floats(const tinygltf::Model& m, int index) {
  const auto& a = m.accessors.at(static_cast<size_t>(index));
  if (a.componentType != TINYGLTF_COMPONENT_TYPE_FLOAT) throw std::runtime_error("accessor is not float");
  const auto& view = m.bufferViews.at(static_cast<size_t>(a.bufferView));
  const size_t n = static_cast<size_t>(tinygltf::GetNumComponentsInType(static_cast<uint32_t>(a.type)));
  // A byteStride of 0 means the elements are tightly packed. Otherwise the stride may be wider
  // than an element, as in interleaved data, and the copy below drops the gap so that the result
  // is always packed.
  const size_t stride = view.byteStride ? view.byteStride : n * 4;
  const unsigned char* base = m.buffers.at(static_cast<size_t>(view.buffer)).data.data() + view.byteOffset + a.byteOffset;
  std::vector<float> out(a.count * n);
  for (size_t i = 0; i < a.count; ++i) std::memcpy(&out[i * n], base + i * stride, n * 4);
  return out;
}

Vec3 cross3(Vec3 a, Vec3 b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }

// v rotated by the unit quaternion q: v + 2w(u×v) + 2u×(u×v).
Vec3 rotate(Quat q, Vec3 v) {
  const Vec3 u{q.x, q.y, q.z};
  const Vec3 uv = cross3(u, v);
  return v + uv * (2 * q.w) + cross3(u, uv) * 2;
}

// Scales q to length 1; q must not be all zeros, or the division gives NaN.
std::vector<double> unit_quat(std::vector<double> q) {
  const double n = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
  for (double& c : q) c /= n;
  return q;
}

// A track's value at time t, by glTF's interpolation rules.
std::vector<double> evaluate(const GlbTrack& track, double t) {
  // Track times are floats while t is a double, so a time meant to fall on a key can miss it
  // slightly. Anything within this many seconds of a key counts as on it.
  constexpr double eps = 1e-5;
  const size_t n = static_cast<size_t>(components_of(track.path));
  const bool cubic = track.interpolation == "CUBICSPLINE";
  // CUBICSPLINE stores three elements per key: in-tangent, value, out-tangent. For a translation,
  // the value of key 2 therefore starts at float (2 * 3 + 1) * 3 = 21.
  const size_t per_key = cubic ? 3 : 1;
  auto at = [&](size_t key, size_t part) {
    const float* p = &track.values[(key * per_key + part) * n];
    return std::vector<double>(p, p + n);
  };
  auto value = [&](size_t key) { return at(key, cubic ? 1 : 0); };
  const auto& times = track.times;
  const size_t last = times.size() - 1;
  // Times outside the track hold the first or last value. The track needs at least one key.
  if (t <= times[0] + eps) return value(0);
  if (t >= times[last] - eps) return value(last);
  // Finds the last key at or before t. The check against the last key above guarantees that k + 1
  // is still a valid key below.
  size_t k = 0;
  while (k < last && times[k + 1] <= t + eps) ++k;
  if (std::abs(t - times[k]) <= eps || track.interpolation == "STEP") return value(k);
  const double span = times[k + 1] - times[k];
  const double s = (t - times[k]) / span;
  std::vector<double> out(n);
  // A cubic Hermite curve from key k's out-tangent to key k + 1's in-tangent. Tangents are per
  // second, so they are scaled by the span. Halfway, at s = 0.5, the four weights are 0.5, 0.125,
  // 0.5 and -0.125. Rotations are blended per component and so need normalising afterwards.
  if (cubic) {
    const auto v0 = value(k), b0 = at(k, 2), v1 = value(k + 1), a1 = at(k + 1, 0);
    for (size_t c = 0; c < n; ++c) {
      out[c] = (2 * s * s * s - 3 * s * s + 1) * v0[c] + (s * s * s - 2 * s * s + s) * span * b0[c] +
               (-2 * s * s * s + 3 * s * s) * v1[c] + (s * s * s - s * s) * span * a1[c];
    }
    return n == 4 ? unit_quat(out) : out;
  }
  auto a = value(k), b = value(k + 1);
  if (n == 4) {
    double d = a[0] * b[0] + a[1] * b[1] + a[2] * b[2] + a[3] * b[3];
    // q and -q are the same rotation; flipping one when the dot product is negative makes the
    // blend take the shorter way round.
    if (d < 0) {
      for (double& c : b) c = -c;
      d = -d;
    }
    // Rounding can push the dot product just above 1, where acos gives NaN. For nearly equal
    // rotations sin(angle) approaches 0, so the weights fall back to plain linear ones.
    const double angle = std::acos(std::min(d, 1.0));
    const double wa = angle < 1e-9 ? 1 - s : std::sin((1 - s) * angle) / std::sin(angle);
    const double wb = angle < 1e-9 ? s : std::sin(s * angle) / std::sin(angle);
    for (size_t c = 0; c < 4; ++c) out[c] = wa * a[c] + wb * b[c];
    return unit_quat(out);
  }
  for (size_t c = 0; c < n; ++c) out[c] = a[c] + (b[c] - a[c]) * s;
  return out;
}

}  // namespace

std::string glb_container(const std::string& json, const std::optional<std::string>& bin) {
  // Writes byte by byte, lowest first, so the result does not depend on the host's byte order.
  auto le32 = [](std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
  };
  // GLB chunks are a multiple of 4 bytes long: JSON is filled up with spaces, which a parser
  // ignores, and binary data with zeros.
  std::string json_chunk = json;
  while (json_chunk.size() % 4) json_chunk += ' ';
  std::string bin_chunk = bin.value_or("");
  while (bin_chunk.size() % 4) bin_chunk += '\0';
  // A 12-byte file header, then 8 bytes of length and type ahead of each chunk. JSON of 5 bytes
  // without binary data gives 12 + 8 + 8 = 28.
  const size_t total = 12 + 8 + json_chunk.size() + (bin ? 8 + bin_chunk.size() : 0);
  std::string out = "glTF";
  le32(out, 2);
  le32(out, static_cast<uint32_t>(total));
  le32(out, static_cast<uint32_t>(json_chunk.size()));
  out += "JSON";
  out += json_chunk;
  // An empty `bin` still writes a chunk, of length 0; only nullopt leaves it out.
  if (bin) {
    le32(out, static_cast<uint32_t>(bin_chunk.size()));
    // The explicit length keeps the trailing NUL, which a plain literal would lose.
    out += std::string("BIN\0", 4);
    out += bin_chunk;
  }
  return out;
}

std::string empty_scene_glb(const std::string& mark) {
  // `mark` goes into the JSON as it is, so it must not need escaping there.
  return glb_container(R"({"asset":{"version":"2.0","generator":")" + mark + R"("},"scene":0,"scenes":[{"nodes":[]}]})");
}

RawGlb raw_glb(const std::vector<float>& times) {
  std::string bin(reinterpret_cast<const char*>(times.data()), times.size() * 4);
  std::vector<float> values(times.size() * 3, 0.5f);
  bin.append(reinterpret_cast<const char*>(values.data()), values.size() * 4);
  // Times come first in the buffer and the VEC3 values right after them. Two times give t = 8 and
  // v = 24, a buffer of 32 bytes.
  const size_t t = times.size() * 4, v = values.size() * 4;
  // nlohmann reads a list of string-keyed pairs as an object and other lists as arrays; the extra
  // level of braces makes a one-element array around an object.
  nlohmann::json json = {
      {"asset", {{"version", "2.0"}}},
      {"nodes", {{{"name", "hips"}}}},
      {"skins", {{{"joints", {0}}}}},
      {"buffers", {{{"byteLength", t + v}}}},
      {"bufferViews", {{{"buffer", 0}, {"byteOffset", 0}, {"byteLength", t}},
                       {{"buffer", 0}, {"byteOffset", t}, {"byteLength", v}}}},
      {"accessors", {{{"bufferView", 0}, {"componentType", 5126}, {"count", times.size()}, {"type", "SCALAR"}},
                     {{"bufferView", 1}, {"componentType", 5126}, {"count", times.size()}, {"type", "VEC3"}}}},
      {"animations", {{{"samplers", {{{"input", 0}, {"output", 1}}}},
                       {"channels", {{{"sampler", 0}, {"target", {{"node", 0}, {"path", "translation"}}}}}}}}},
  };
  return {std::move(json), std::move(bin)};
}

std::string glb_bytes(const GlbModel& model) {
  tinygltf::Model m;
  m.asset.version = "2.0";
  m.asset.generator = "movelta tests";
  // The views added further down all append to this buffer, so it has to exist first.
  m.buffers.resize(1);
  tinygltf::Scene scene;
  for (size_t i = 0; i < model.nodes.size(); ++i) {
    const GlbNode& g = model.nodes[i];
    tinygltf::Node n;
    n.name = g.name;
    // glTF allows a node either a matrix or separate translation, rotation and scale, not both.
    if (g.matrix) {
      n.matrix.assign(g.matrix->begin(), g.matrix->end());
    } else {
      n.translation = {g.rest.translation.x, g.rest.translation.y, g.rest.translation.z};
      n.rotation = {g.rest.rotation.x, g.rest.rotation.y, g.rest.rotation.z, g.rest.rotation.w};
      n.scale = {g.rest.scale.x, g.rest.scale.y, g.rest.scale.z};
    }
    m.nodes.push_back(n);
  }
  // Children are linked in a second pass because a parent may come later in the list than its
  // child. Nodes without a parent become roots of the scene.
  for (size_t i = 0; i < model.nodes.size(); ++i) {
    const int parent = model.nodes[i].parent;
    if (parent >= 0) m.nodes[static_cast<size_t>(parent)].children.push_back(static_cast<int>(i));
    else scene.nodes.push_back(static_cast<int>(i));
  }
  for (const auto& joints : model.skins) {
    tinygltf::Skin skin;
    skin.joints = joints;
    skin.skeleton = joints.empty() ? -1 : joints[0];
    m.skins.push_back(skin);
    // The node that carries the mesh is appended after the model's own nodes, so the node indices
    // in skins and tracks stay valid.
    tinygltf::Node holder;
    holder.name = "body" + std::to_string(m.skins.size());
    // An empty skin is passed as one joint, because vertices are assigned by a modulo of this
    // count.
    holder.mesh = add_skinned_mesh(m, model.mesh_vertices, std::max<size_t>(joints.size(), 1));
    holder.skin = static_cast<int>(m.skins.size()) - 1;
    m.nodes.push_back(holder);
    scene.nodes.push_back(static_cast<int>(m.nodes.size()) - 1);
  }
  for (const GlbClip& clip : model.clips) {
    tinygltf::Animation anim;
    anim.name = clip.name;
    for (const GlbTrack& track : clip.tracks) {
      tinygltf::AnimationSampler sampler;
      sampler.interpolation = track.interpolation;
      sampler.input = add_accessor(m, track.times, TINYGLTF_TYPE_SCALAR, TINYGLTF_COMPONENT_TYPE_FLOAT, 0, true);
      sampler.output = add_accessor(m, track.values, track.path == "rotation" ? TINYGLTF_TYPE_VEC4 : TINYGLTF_TYPE_VEC3,
                                    TINYGLTF_COMPONENT_TYPE_FLOAT);
      anim.samplers.push_back(sampler);
      tinygltf::AnimationChannel channel;
      channel.sampler = static_cast<int>(anim.samplers.size()) - 1;
      channel.target_node = track.node;
      channel.target_path = track.path;
      anim.channels.push_back(channel);
    }
    m.animations.push_back(anim);
  }
  m.scenes.push_back(scene);
  m.defaultScene = 0;
  // Rounds the length up to a multiple of 4: 10 bytes become (13 / 4) * 4 = 12.
  m.buffers[0].data.resize((m.buffers[0].data.size() + 3) / 4 * 4);

  tinygltf::TinyGLTF writer;
  std::ostringstream out;
  // The two flags turn pretty printing off and binary output on.
  if (!writer.WriteGltfSceneToStream(&m, out, false, true)) throw std::runtime_error("tinygltf could not write the GLB");
  return out.str();
}

void write_glb(const fs::path& path, const GlbModel& model) {
  std::ofstream(path, std::ios::binary) << glb_bytes(model);
}

GlbModel read_glb_model(const fs::path& path) {
  tinygltf::TinyGLTF loader;
  tinygltf::Model m;
  std::string err, warn;
  if (!loader.LoadBinaryFromFile(&m, &err, &warn, path.string())) throw std::runtime_error("cannot read " + path.string() + ": " + err);
  GlbModel model;
  for (const auto& n : m.nodes) {
    GlbNode g;
    g.name = n.name;
    // tinygltf leaves these vectors empty when the file does not give them, so the size checks let
    // absent parts keep their defaults.
    if (n.matrix.size() == 16) {
      g.matrix.emplace();
      std::copy(n.matrix.begin(), n.matrix.end(), g.matrix->begin());
    }
    if (n.translation.size() == 3) g.rest.translation = {n.translation[0], n.translation[1], n.translation[2]};
    if (n.rotation.size() == 4) g.rest.rotation = {n.rotation[0], n.rotation[1], n.rotation[2], n.rotation[3]};
    if (n.scale.size() == 3) g.rest.scale = {n.scale[0], n.scale[1], n.scale[2]};
    model.nodes.push_back(g);
  }
  // glTF lists children on the parent; this inverts that into a parent index per node. A node that
  // no list names keeps its default parent.
  for (size_t i = 0; i < m.nodes.size(); ++i) {
    for (int c : m.nodes[i].children) model.nodes[static_cast<size_t>(c)].parent = static_cast<int>(i);
  }
  // Only the first skin is kept. Nodes that carry a mesh stay in the node list, so a model written
  // with one skin comes back with one node more.
  if (!m.skins.empty()) model.skins.push_back(m.skins[0].joints);
  for (const auto& anim : m.animations) {
    GlbClip clip{anim.name, {}};
    for (const auto& ch : anim.channels) {
      // Morph weights move no node and have neither three nor four components per key, so they
      // would not fit a GlbTrack as it is sampled here.
      if (ch.target_path == "weights") continue;
      const auto& sampler = anim.samplers.at(static_cast<size_t>(ch.sampler));
      clip.tracks.push_back({ch.target_node, ch.target_path, sampler.interpolation, floats(m, sampler.input),
                             floats(m, sampler.output)});
    }
    model.clips.push_back(clip);
  }
  return model;
}

std::vector<Vec3> world_positions_at(const GlbModel& model, const GlbClip& clip, double t,
                                     const std::vector<int>& nodes) {
  // Works on a copy. A track replaces the part of the rest pose it targets, while parts without a
  // track keep their rest value.
  std::vector<GlbNode> posed = model.nodes;
  for (const GlbTrack& track : clip.tracks) {
    const auto v = evaluate(track, t);
    Transform& x = posed[static_cast<size_t>(track.node)].rest;
    if (track.path == "translation") x.translation = {v[0], v[1], v[2]};
    if (track.path == "rotation") x.rotation = {v[0], v[1], v[2], v[3]};
    if (track.path == "scale") x.scale = {v[0], v[1], v[2]};
  }
  std::vector<Vec3> out;
  for (int node : nodes) {
    Vec3 p;  // the node's origin, carried up through each node above it
    // Each step takes the point from a node's own space into its parent's, up to the root. Parents
    // must not form a loop, or this never ends.
    for (int at = node; at != -1; at = posed[static_cast<size_t>(at)].parent) {
      const GlbNode& g = posed[static_cast<size_t>(at)];
      if (g.matrix) {
        // The matrix is stored column by column, so the translation is in 12 to 14. A node with a
        // matrix ignores its rest values here, and so also what tracks wrote into them.
        const auto& c = *g.matrix;
        p = {c[0] * p.x + c[4] * p.y + c[8] * p.z + c[12], c[1] * p.x + c[5] * p.y + c[9] * p.z + c[13],
             c[2] * p.x + c[6] * p.y + c[10] * p.z + c[14]};
      } else {
        // glTF's order is scale, then rotation, then translation; another order would move the
        // point elsewhere.
        const Vec3 scaled{p.x * g.rest.scale.x, p.y * g.rest.scale.y, p.z * g.rest.scale.z};
        p = rotate(g.rest.rotation, scaled) + g.rest.translation;
      }
    }
    out.push_back(p);
  }
  return out;
}

int skeleton_node_named(const GlbModel& model, const std::string& name) {
  if (model.skins.empty()) return -1;
  for (int joint : model.skins[0]) {
    // Climbing from each joint also finds nodes above the skeleton, such as an armature, but not
    // nodes that are neither a joint nor above one.
    for (int at = joint; at != -1; at = model.nodes[static_cast<size_t>(at)].parent) {
      if (model.nodes[static_cast<size_t>(at)].name == name) return at;
    }
  }
  return -1;
}

double clip_start(const GlbClip& clip) {
  // A clip without tracks gives infinity. Each track must have at least one time, since front() on
  // an empty vector is undefined.
  double start = std::numeric_limits<double>::infinity();
  for (const GlbTrack& track : clip.tracks) start = std::min(start, static_cast<double>(track.times.front()));
  return start;
}

Quat quat_about(Vec3 axis, double degrees) {
  const double n = length(axis);
  // Dividing by 360 converts to radians and halves in one step, as a quaternion uses half the
  // angle. 90 degrees about y gives (0, 0.707, 0, 0.707). The axis may have a length other than 1,
  // but not 0.
  const double half = degrees * std::numbers::pi / 360;
  return {axis.x / n * std::sin(half), axis.y / n * std::sin(half), axis.z / n * std::sin(half), std::cos(half)};
}

void append(std::vector<float>& values, Vec3 v) {
  values.insert(values.end(), {static_cast<float>(v.x), static_cast<float>(v.y), static_cast<float>(v.z)});
}

void append(std::vector<float>& values, Quat q) {
  values.insert(values.end(),
                {static_cast<float>(q.x), static_cast<float>(q.y), static_cast<float>(q.z), static_cast<float>(q.w)});
}

GlbModel smpl_like_model(int frames, int fps, int vertices) {
  struct Joint {
    const char* name;
    int parent;
    Vec3 at;  // rest position in the scene
  };
  // Parents stand before their children, because the loop below looks up a parent's node index
  // while adding the child. `parent` is an index into this table, not a node index.
  static const Joint kJoints[] = {
      {"Pelvis", -1, {0, 0.95, 0}},       {"L_Hip", 0, {0.09, 0.88, 0}},      {"R_Hip", 0, {-0.09, 0.88, 0}},
      {"Spine1", 0, {0, 1.06, 0}},        {"L_Knee", 1, {0.1, 0.5, 0.01}},    {"R_Knee", 2, {-0.1, 0.5, 0.01}},
      {"Spine2", 3, {0, 1.19, 0}},        {"L_Ankle", 4, {0.1, 0.08, -0.02}}, {"R_Ankle", 5, {-0.1, 0.08, -0.02}},
      {"Spine3", 6, {0, 1.3, 0}},         {"L_Foot", 7, {0.1, 0.03, 0.1}},    {"R_Foot", 8, {-0.1, 0.03, 0.1}},
      {"Neck", 9, {0, 1.46, 0}},          {"L_Collar", 9, {0.07, 1.41, 0}},   {"R_Collar", 9, {-0.07, 1.41, 0}},
      {"Head", 12, {0, 1.55, 0.01}},      {"L_Shoulder", 13, {0.19, 1.42, 0}}, {"R_Shoulder", 14, {-0.19, 1.42, 0}},
      {"L_Elbow", 16, {0.23, 1.14, -0.02}}, {"R_Elbow", 17, {-0.23, 1.14, -0.02}},
      {"L_Wrist", 18, {0.25, 0.9, 0.01}}, {"R_Wrist", 19, {-0.25, 0.9, 0.01}},
  };
  GlbModel model;
  model.mesh_vertices = vertices;
  const int armature = model.add("Armature");
  std::vector<int> joints;
  for (const Joint& j : kJoints) {
    // The table holds scene positions while nodes need offsets from their parent: L_Hip becomes
    // (0.09, 0.88 - 0.95, 0) = (0.09, -0.07, 0).
    const Vec3 local = j.parent < 0 ? j.at : j.at - kJoints[j.parent].at;
    joints.push_back(model.add(j.name, j.parent < 0 ? armature : joints[static_cast<size_t>(j.parent)], {local, {}, {1, 1, 1}}));
  }
  model.skins.push_back(joints);

  GlbClip clip{"SMPLAnimation", {}};
  std::vector<float> times;
  // Frame i is at i / fps, so 30 frames at 30 fps end at 29/30 s, not at 1 s.
  for (int i = 0; i < frames; ++i) times.push_back(static_cast<float>(i) / static_cast<float>(fps));
  GlbTrack root{joints[0], "translation", "LINEAR", times, {}};
  for (int i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / fps;
    // The rest position is added in because a translation track replaces the node's own
    // translation. The root moves 0.8 units per second along z, bobs twice a second and sways
    // slowly in x.
    append(root.values, kJoints[0].at + Vec3{0.3 * std::sin(0.5 * t), 0.02 * std::cos(4 * std::numbers::pi * t), 0.8 * t});
  }
  clip.tracks.push_back(root);
  for (size_t j = 0; j < joints.size(); ++j) {
    GlbTrack track{joints[j], "rotation", "LINEAR", times, {}};
    for (int i = 0; i < frames; ++i) {
      // Each limb's swing is shifted by its index in radians, so the joints are out of step. The
      // pelvis reaches 360 degrees exactly on the last frame; the max() avoids dividing by zero
      // when there is only one frame.
      const double t = static_cast<double>(i) / fps;
      // The pelvis turns round once over the clip; the limbs swing.
      const double degrees = j == 0 ? 360.0 * i / std::max(frames - 1, 1)
                                    : 25 * std::sin(2 * std::numbers::pi * t + static_cast<double>(j));
      // The y part cycles through 0, 0.2 and 0.4, varying the swing axis between joints. These
      // axes are not unit length; quat_about normalises them.
      const Vec3 axis = j == 0 ? Vec3{0, 1, 0} : Vec3{1, 0.2 * static_cast<double>(j % 3), 0.1};
      append(track.values, quat_about(axis, degrees));
    }
    clip.tracks.push_back(track);
  }
  model.clips.push_back(clip);
  return model;
}

}  // namespace movelta::testing
