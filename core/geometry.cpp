/*
 * Computes distances between points and compares two image planes, each given by its row and
 * column directions. A plane's normal is the cross product of the two.
 */
#include "core/geometry.h"

#include <cmath>

namespace {
Vec3f cross(const Vec3f &a, const Vec3f &b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
float dot(const Vec3f &a, const Vec3f &b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
} // namespace

float distance_squared(const Vec3f &a, const Vec3f &b) {
  const float dx = a.x - b.x, dy = a.y - b.y, dz = a.z - b.z;
  return dx * dx + dy * dy + dz * dz;
}

float distance(const Vec3f &a, const Vec3f &b) { return std::sqrt(distance_squared(a, b)); }

// The normals are not scaled to length 1, so the result is their cosine only when row and column
// are perpendicular unit vectors.
float plane_normal_dot(const PlaneOrientation *a, const PlaneOrientation *b) {
  if (!a || !b)
    return 0;
  return dot(cross(a->row, a->column), cross(b->row, b->column));
}

float plane_normal_angle(const PlaneOrientation *a, const PlaneOrientation *b) {
  if (!a || !b)
    return 0;
  const Vec3f na = cross(a->row, a->column), nb = cross(b->row, b->column);
  // A degenerate orientation has no plane, so no angle to speak of.
  if (dot(na, na) == 0 || dot(nb, nb) == 0)
    return 0;
  // fabs makes opposite normals count as the same plane. Normals (0,0,1) and (0,-1,0) give c = 0,
  // thus 90 degrees.
  const float c = std::fabs(dot(na, nb)) / (std::sqrt(dot(na, na)) * std::sqrt(dot(nb, nb)));
  // Rounding can lift c just above 1, where acos would return NaN.
  if (c >= 1.0f)
    return 0;
  return float(std::acos(c) * 180.0 / M_PI);
}
