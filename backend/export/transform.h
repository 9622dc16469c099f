// Translation, rotation and scale of the nodes of a glTF scene, and the few
// operations on them that the exports need: composing a node's transform
// with its parents', rotations as quaternions and as 3×3 matrices.
#pragma once

#include <cmath>

namespace movelta {

struct Vec3 {
  double x = 0, y = 0, z = 0;
};

inline Vec3 operator+(Vec3 a, Vec3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
inline Vec3 operator-(Vec3 a, Vec3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
inline Vec3 operator*(Vec3 a, double s) { return {a.x * s, a.y * s, a.z * s}; }
inline double length(Vec3 a) { return std::sqrt(a.x * a.x + a.y * a.y + a.z * a.z); }

// A unit quaternion as glTF stores it: x, y, z, then w.
struct Quat {
  double x = 0, y = 0, z = 0, w = 1;
};

inline Quat operator*(Quat a, Quat b) {
  return {a.w * b.x + a.x * b.w + a.y * b.z - a.z * b.y, a.w * b.y - a.x * b.z + a.y * b.w + a.z * b.x,
          a.w * b.z + a.x * b.y - a.y * b.x + a.z * b.w, a.w * b.w - a.x * b.x - a.y * b.y - a.z * b.z};
}
inline double dot(Quat a, Quat b) { return a.x * b.x + a.y * b.y + a.z * b.z + a.w * b.w; }
inline Quat normalized(Quat q) {
  const double n = std::sqrt(dot(q, q));
  if (n == 0) return {};
  // One division, not four: every keyframe of a clip comes through here.
  const double inverse = 1 / n;
  return {q.x * inverse, q.y * inverse, q.z * inverse, q.w * inverse};
}
// A rotation of `radians` about a unit axis.
inline Quat axis_angle(Vec3 axis, double radians) {
  const double s = std::sin(radians / 2);
  return {axis.x * s, axis.y * s, axis.z * s, std::cos(radians / 2)};
}
// Spherical interpolation along the shorter arc, as glTF's LINEAR rotations are.
Quat slerp(Quat a, Quat b, double t);
// The inverse of a unit quaternion's rotation.
inline Quat conjugate(Quat q) { return {-q.x, -q.y, -q.z, q.w}; }
// `v` turned by the unit quaternion `q`.
Vec3 rotated(Quat q, Vec3 v);

// A row-major 3×3 matrix.
struct Mat3 {
  double m[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
};

Mat3 operator*(const Mat3& a, const Mat3& b);
Vec3 operator*(const Mat3& a, Vec3 v);
Mat3 transposed(const Mat3& a);
// Inline: the BVH export makes one for every joint in every frame and uses
// only some of its entries.
inline Mat3 rotation_matrix(Quat q) {
  const double x = q.x, y = q.y, z = q.z, w = q.w;
  Mat3 r;
  r.m[0][0] = 1 - 2 * (y * y + z * z);
  r.m[0][1] = 2 * (x * y - z * w);
  r.m[0][2] = 2 * (x * z + y * w);
  r.m[1][0] = 2 * (x * y + z * w);
  r.m[1][1] = 1 - 2 * (x * x + z * z);
  r.m[1][2] = 2 * (y * z - x * w);
  r.m[2][0] = 2 * (x * z - y * w);
  r.m[2][1] = 2 * (y * z + x * w);
  r.m[2][2] = 1 - 2 * (x * x + y * y);
  return r;
}
// The quaternion of a rotation matrix (the matrix must be orthonormal).
Quat quat_from_rotation(const Mat3& r);

// A node's local transform: scale first, then rotation, then translation.
struct Transform {
  Vec3 translation;
  Quat rotation;
  Vec3 scale{1, 1, 1};
};

// An affine map: a linear part and a translation.
struct Affine {
  Mat3 linear;
  Vec3 translation;
};

Affine to_affine(const Transform& t);
// `child` placed in `parent`, for a parent whose scale is the same on all
// three axes: any other scale would shear the child, which a Transform
// cannot hold.
Transform compose_uniform(const Transform& parent, const Transform& child);
Affine operator*(const Affine& a, const Affine& b);
// Splits a column-major 4×4 matrix (glTF's node matrix) into translation,
// rotation and scale. A matrix with shear loses its shear.
Transform decompose(const double column_major[16]);
// The rotation of an affine map's linear part with its scale taken out; the
// rotation of a transform whose scale is uniform, or the nearest one otherwise.
Mat3 rotation_of(const Mat3& linear);

}  // namespace movelta
