#pragma once

// Points and image-plane orientations in 3-D.

struct Vec3f {
  float x = 0, y = 0, z = 0;
};
struct PlaneOrientation {
  Vec3f row, column;
};
float distance_squared(const Vec3f &a, const Vec3f &b);
float distance(const Vec3f &a, const Vec3f &b);
float plane_normal_dot(const PlaneOrientation *a, const PlaneOrientation *b);
// Degrees, 0 to 90; 0 when a record is missing or has no normal.
float plane_normal_angle(const PlaneOrientation *a, const PlaneOrientation *b);
