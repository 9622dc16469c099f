#!/usr/bin/env python3
"""How far a skinned body moves from where it belongs when a viewer skins it
with only the four strongest influences of each vertex (renormalised, as
three.js r174's GLTFLoader does with a second JOINTS/WEIGHTS set) instead of
all eight the file holds.

    python3 bench/skinning_influences.py BODY.glb [--frames 0,37,75,150,299]

For each tracked person (skin) and each frame it prints the largest and the
mean distance in millimetres between the two skinnings, over all vertices
and over the vertices that have more than four influences. The frames are
key frames of the person's animation, sampled exactly (no interpolation).
Morph targets are left out: they move both skinnings alike.
"""

import argparse
import json
import struct
import sys

import numpy as np

COMPONENTS = {5126: np.float32, 5121: np.uint8, 5123: np.uint16, 5125: np.uint32}
WIDTH = {"SCALAR": 1, "VEC2": 2, "VEC3": 3, "VEC4": 4, "MAT4": 16}


def read_glb(path):
    data = open(path, "rb").read()
    json_length = struct.unpack_from("<I", data, 12)[0]
    gltf = json.loads(data[20:20 + json_length])
    binary = data[28 + json_length:]

    def accessor(i):
        a = gltf["accessors"][i]
        view = gltf["bufferViews"][a["bufferView"]]
        dtype = np.dtype(COMPONENTS[a["componentType"]])
        width = WIDTH[a["type"]]
        count = a["count"] if a["type"] != "SCALAR" else view["byteLength"] // dtype.itemsize
        values = np.frombuffer(binary, dtype, count=count * width,
                               offset=view["byteOffset"] + a.get("byteOffset", 0))
        return values.reshape(count, width) if width > 1 else values

    return gltf, accessor


def matrix(t, q, s):
    x, y, z, w = q
    r = np.array([[1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)],
                  [2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)],
                  [2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)]])
    m = np.eye(4)
    m[:3, :3] = r * np.asarray(s)
    m[:3, 3] = t
    return m


def world_matrices(gltf, keyed):
    """Every node's world matrix, with `keyed` {(node, path): value} in place
    of the node's own translation, rotation or scale."""
    nodes = gltf["nodes"]
    parent = {c: i for i, n in enumerate(nodes) for c in n.get("children", [])}
    local = []
    for i, n in enumerate(nodes):
        t = keyed.get((i, "translation"), n.get("translation", [0, 0, 0]))
        q = keyed.get((i, "rotation"), n.get("rotation", [0, 0, 0, 1]))
        s = keyed.get((i, "scale"), n.get("scale", [1, 1, 1]))
        local.append(matrix(np.asarray(t, float), np.asarray(q, float) / np.linalg.norm(q), s))
    world = [None] * len(nodes)

    def resolve(i):
        if world[i] is None:
            world[i] = local[i] if i not in parent else resolve(parent[i]) @ local[i]
        return world[i]

    return [resolve(i) for i in range(len(nodes))]


def skin(positions, joints, weights, joint_matrices):
    """Linear blend skinning: (V, 3) positions, (V, K) joints and weights."""
    p = np.concatenate([positions, np.ones((len(positions), 1))], axis=1)
    out = np.zeros((len(positions), 3))
    for k in range(joints.shape[1]):
        m = joint_matrices[joints[:, k]]                # (V, 4, 4)
        out += weights[:, k:k + 1] * np.einsum("vab,vb->va", m, p)[:, :3]
    return out


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("glb")
    parser.add_argument("--frames", default="0,37,75,150,299")
    args = parser.parse_args(argv)
    gltf, accessor = read_glb(args.glb)
    wanted = [int(f) for f in args.frames.split(",")]
    print(f"{args.glb}: four strongest influences (renormalised) against all of them")
    print(f"{'person':<10}{'frame':>6}{'max mm':>10}{'mean mm':>10}{'max >4':>10}{'mean >4':>10}")
    for node_index, node in enumerate(gltf["nodes"]):
        if "skin" not in node or "mesh" not in node:
            continue
        prim = gltf["meshes"][node["mesh"]]["primitives"][0]
        attrs = prim["attributes"]
        positions = accessor(attrs["POSITION"]).astype(np.float64)
        joints = accessor(attrs["JOINTS_0"]).astype(np.int64)
        weights = accessor(attrs["WEIGHTS_0"]).astype(np.float64)
        if "JOINTS_1" in attrs:
            joints = np.concatenate([joints, accessor(attrs["JOINTS_1"]).astype(np.int64)], axis=1)
            weights = np.concatenate([weights, accessor(attrs["WEIGHTS_1"]).astype(np.float64)], axis=1)
        order = np.argsort(-weights, axis=1, kind="stable")
        joints = np.take_along_axis(joints, order, axis=1)
        weights = np.take_along_axis(weights, order, axis=1)
        four = weights[:, :4] / weights[:, :4].sum(axis=1, keepdims=True)
        many = (weights > 0).sum(axis=1) > 4
        skin_def = gltf["skins"][node["skin"]]
        joint_nodes = skin_def["joints"]
        ibm = accessor(skin_def["inverseBindMatrices"]).reshape(-1, 4, 4).transpose(0, 2, 1).astype(np.float64)
        # The animation that moves this skin's joints.
        joint_set = set(joint_nodes)
        animation = next((a for a in gltf.get("animations", [])
                          if any(c["target"]["node"] in joint_set for c in a["channels"])), None)
        for frame in wanted:
            keyed = {}
            if animation is not None:
                for c in animation["channels"]:
                    if c["target"]["path"] == "weights":
                        continue
                    values = accessor(animation["samplers"][c["sampler"]]["output"])
                    keyed[(c["target"]["node"], c["target"]["path"])] = values[min(frame, len(values) - 1)]
            world = world_matrices(gltf, keyed)
            mesh_inverse = np.linalg.inv(world[node_index])
            joint_matrices = np.stack([mesh_inverse @ world[j] @ ibm[k] for k, j in enumerate(joint_nodes)])
            all_eight = skin(positions, joints, weights, joint_matrices)
            strongest = skin(positions, joints[:, :4], four, joint_matrices)
            d = np.linalg.norm(all_eight - strongest, axis=1) * 1000.0
            dm = d[many] if many.any() else np.zeros(1)
            print(f"{node.get('name', node_index):<10}{frame:>6}{d.max():>10.2f}{d.mean():>10.3f}"
                  f"{dm.max():>10.2f}{dm.mean():>10.3f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
