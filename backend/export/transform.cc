#include "backend/export/transform.h"

#include <algorithm>

namespace movelta {

Quat slerp(Quat a, Quat b, double t) {
  double d = dot(a, b);
  if (d < 0) {  // the same rotation as -b, reached along the shorter arc
    b = {-b.x, -b.y, -b.z, -b.w};
    d = -d;
  }
  double wa = 1 - t, wb = t;
  if (d < 0.9995) {  // otherwise the arc is so short that a blend is exact enough
    const double angle = std::acos(std::min(d, 1.0));
    const double s = std::sin(angle);
    wa = std::sin((1 - t) * angle) / s;
    wb = std::sin(t * angle) / s;
  }
  return normalized({wa * a.x + wb * b.x, wa * a.y + wb * b.y, wa * a.z + wb * b.z, wa * a.w + wb * b.w});
}

Vec3 rotated(Quat q, Vec3 v) {
  // v + 2w(u×v) + 2u×(u×v), with u the quaternion's vector part.
  const Vec3 u{q.x, q.y, q.z};
  const Vec3 uv{u.y * v.z - u.z * v.y, u.z * v.x - u.x * v.z, u.x * v.y - u.y * v.x};
  const Vec3 uuv{u.y * uv.z - u.z * uv.y, u.z * uv.x - u.x * uv.z, u.x * uv.y - u.y * uv.x};
  return v + (uv * q.w + uuv) * 2;
}

Mat3 operator*(const Mat3& a, const Mat3& b) {
  Mat3 r;
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) r.m[i][j] = a.m[i][0] * b.m[0][j] + a.m[i][1] * b.m[1][j] + a.m[i][2] * b.m[2][j];
  }
  return r;
}

Vec3 operator*(const Mat3& a, Vec3 v) {
  return {a.m[0][0] * v.x + a.m[0][1] * v.y + a.m[0][2] * v.z, a.m[1][0] * v.x + a.m[1][1] * v.y + a.m[1][2] * v.z,
          a.m[2][0] * v.x + a.m[2][1] * v.y + a.m[2][2] * v.z};
}

Mat3 transposed(const Mat3& a) {
  Mat3 r;
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) r.m[i][j] = a.m[j][i];
  }
  return r;
}

Quat quat_from_rotation(const Mat3& r) {
  const auto& m = r.m;
  const double trace = m[0][0] + m[1][1] + m[2][2];
  Quat q;
  // Divides by the largest of the four candidates, so no precision is lost.
  if (trace > 0) {
    const double s = std::sqrt(trace + 1) * 2;
    q = {(m[2][1] - m[1][2]) / s, (m[0][2] - m[2][0]) / s, (m[1][0] - m[0][1]) / s, s / 4};
  } else if (m[0][0] > m[1][1] && m[0][0] > m[2][2]) {
    const double s = std::sqrt(1 + m[0][0] - m[1][1] - m[2][2]) * 2;
    q = {s / 4, (m[0][1] + m[1][0]) / s, (m[0][2] + m[2][0]) / s, (m[2][1] - m[1][2]) / s};
  } else if (m[1][1] > m[2][2]) {
    const double s = std::sqrt(1 + m[1][1] - m[0][0] - m[2][2]) * 2;
    q = {(m[0][1] + m[1][0]) / s, s / 4, (m[1][2] + m[2][1]) / s, (m[0][2] - m[2][0]) / s};
  } else {
    const double s = std::sqrt(1 + m[2][2] - m[0][0] - m[1][1]) * 2;
    q = {(m[0][2] + m[2][0]) / s, (m[1][2] + m[2][1]) / s, s / 4, (m[1][0] - m[0][1]) / s};
  }
  return normalized(q);
}

Affine to_affine(const Transform& t) {
  Affine a;
  a.linear = rotation_matrix(t.rotation);
  const double s[3] = {t.scale.x, t.scale.y, t.scale.z};
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) a.linear.m[i][j] *= s[j];
  }
  a.translation = t.translation;
  return a;
}

Transform compose_uniform(const Transform& parent, const Transform& child) {
  const double s = parent.scale.x;
  return {parent.translation + rotated(parent.rotation, child.translation * s), parent.rotation * child.rotation,
          child.scale * s};
}

Affine operator*(const Affine& a, const Affine& b) {
  return {a.linear * b.linear, a.linear * b.translation + a.translation};
}

namespace {

Vec3 column(const Mat3& m, int j) { return {m.m[0][j], m.m[1][j], m.m[2][j]}; }
void set_column(Mat3& m, int j, Vec3 v) {
  m.m[0][j] = v.x;
  m.m[1][j] = v.y;
  m.m[2][j] = v.z;
}
double dot3(Vec3 a, Vec3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
Vec3 cross(Vec3 a, Vec3 b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }
Vec3 unit(Vec3 v, Vec3 fallback) {
  const double n = length(v);
  return n > 1e-12 ? v * (1 / n) : fallback;
}
double determinant(const Mat3& a) { return dot3(column(a, 0), cross(column(a, 1), column(a, 2))); }

}  // namespace

Mat3 rotation_of(const Mat3& linear) {
  // Gram-Schmidt on the columns: exact for a rotation times any scale along
  // its own axes, the nearest rotation when a parent's uneven scale shears.
  const Vec3 x = unit(column(linear, 0), {1, 0, 0});
  const Vec3 y = unit(column(linear, 1) - x * dot3(x, column(linear, 1)),
                     unit(cross(x, std::abs(x.x) < 0.9 ? Vec3{1, 0, 0} : Vec3{0, 1, 0}), {0, 1, 0}));
  const Vec3 z = cross(x, y);
  Mat3 r;
  set_column(r, 0, x);
  set_column(r, 1, y);
  set_column(r, 2, z);
  return r;
}

Transform decompose(const double c[16]) {
  Mat3 linear;
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) linear.m[i][j] = c[j * 4 + i];
  }
  Transform t;
  t.translation = {c[12], c[13], c[14]};
  const double sign = determinant(linear) < 0 ? -1 : 1;  // a mirror becomes a negative x scale
  t.scale = {sign * length(column(linear, 0)), length(column(linear, 1)), length(column(linear, 2))};
  Mat3 unscaled = linear;
  if (sign < 0) set_column(unscaled, 0, column(linear, 0) * -1);
  t.rotation = quat_from_rotation(rotation_of(unscaled));
  return t;
}

}  // namespace movelta
