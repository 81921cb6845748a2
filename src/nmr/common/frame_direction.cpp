// The direction of a vector in a frame of pseudo-atom axes: the axes' lengths and unit vectors, cos theta from the z axis, the projections on x and y and the azimuth's cos 2phi and sin 2phi.
#include "nmr/common/frame_direction.hpp"

#include <algorithm>
#include <cmath>

namespace zeb {

FrameAxes frame_axes(TorsionVec z, TorsionVec x, TorsionVec y) {
  FrameAxes f;
  f.z = z, f.x = x, f.y = y;
  f.lz = std::sqrt(dot(z, z));
  f.lx = std::sqrt(dot(x, x));
  f.ly = std::sqrt(dot(y, y));
  if (!(f.lz > 0.0 && f.lx > 0.0 && f.ly > 0.0)) return f;
  f.defined = true;
  f.zh = (1.0 / f.lz) * z;
  f.xh = (1.0 / f.lx) * x;
  f.yh = (1.0 / f.ly) * y;
  return f;
}

FrameDirection frame_direction(const FrameAxes& a, TorsionVec v) {
  FrameDirection f;
  f.r = std::sqrt(dot(v, v));
  if (!(a.defined && f.r > 0.0)) return f;
  f.defined = true;
  f.cos_theta = std::clamp(dot(a.z, v) / (a.lz * f.r), -1.0, 1.0);
  f.p = dot(a.x, v) / a.lx;
  f.q = dot(a.y, v) / a.ly;
  const double h = f.p * f.p + f.q * f.q;
  if (h > 0.0) {
    f.cos_2phi = (f.p * f.p - f.q * f.q) / h;
    f.sin_2phi = 2.0 * f.p * f.q / h;
  }
  return f;
}

}  // namespace zeb
