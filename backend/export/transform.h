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

// atan2(y, x) and asin(s) to within 2 units in the last place, without a
// call into libm: the BVH export takes three angles of every joint in every
// frame, and libm's atan2, correctly rounded, took a third of its time.
// Cephes's rational approximation of atan on [-0.42, 0.42] (S. Moshier),
// reached by one division from any y/x. Only finite arguments.
inline double arc_tangent(double y, double x) {
  constexpr double p0 = -8.750608600031904122785e-1, p1 = -1.615753718733365076637e1,
                   p2 = -7.500855792314704667340e1, p3 = -1.228866684490136173410e2,
                   p4 = -6.485021904942025371773e1;
  constexpr double q0 = 2.485846490142306297962e1, q1 = 1.650270098316988542046e2, q2 = 4.328810604912902668951e2,
                   q3 = 4.853903996359136964868e2, q4 = 1.945506571482613964425e2;
  constexpr double tan_3pi_8 = 2.41421356237309504880;
  constexpr double pi = 3.14159265358979323846, pi_2 = pi / 2, pi_4 = pi / 4;
  constexpr double pi_2_rest = 6.123233995736765886130e-17;  // π/2 minus its double
  const double a = std::fabs(y), b = std::fabs(x);
  // atan(a/b) = base + atan(t), with |t| ≤ tan(π/8) (or 0.66 below π/4).
  double num = a, den = b, base = 0, rest = 0;
  if (a > tan_3pi_8 * b) {
    num = -b, den = a, base = pi_2, rest = pi_2_rest;
  } else if (a > 0.66 * b) {
    num = a - b, den = a + b, base = pi_4, rest = pi_2_rest / 2;
  }
  const double t = den == 0 ? 0 : num / den;
  const double z = t * t;
  const double p = (((p0 * z + p1) * z + p2) * z + p3) * z + p4;
  const double q = ((((z + q0) * z + q1) * z + q2) * z + q3) * z + q4;
  double angle = base + (t * (z * p / q) + t + rest);
  if (std::signbit(x)) angle = pi - angle;
  return std::copysign(angle, y);
}
inline double arc_sine(double s) { return arc_tangent(s, std::sqrt((1 - s) * (1 + s))); }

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
