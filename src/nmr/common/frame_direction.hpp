// The direction of a vector in a frame of pseudo-atom axes: the axes' lengths and unit vectors, cos theta from the z axis, the projections on x and y and the azimuth's cos 2phi and sin 2phi.
#pragma once

// Usual usage (an anisotropy or tensor term of an origin O and its
// pseudo-atoms on the z, x and y axes):
//   const FrameAxes a = frame_axes(Z - O, X - O, Y - O);
//   const FrameDirection f = frame_direction(a, v);   // v: the bond or the vector to the atom
//   if (!f.defined) ...                               // an axis or v of length 0
//   the term in f.cos_theta, f.p, f.q, f.cos_2phi; its gradient through a.zh, a.xh, a.yh and the lengths.

#include "energy/etor.hpp"

namespace zeb {

// The frame of an origin and its pseudo-atoms on the z, x and y axes: z, x
// and y from the origin, none orthogonalised; their lengths and directions.
// Undefined when an axis has length 0.
struct FrameAxes {
  bool defined = false;
  double lz = 0.0, lx = 0.0, ly = 0.0;
  TorsionVec zh{}, xh{}, yh{};  // z / |z|, x / |x|, y / |y|
  TorsionVec z{}, x{}, y{};     // as given
};
FrameAxes frame_axes(TorsionVec z, TorsionVec x, TorsionVec y);

// Direction of a vector v in a frame: cos theta = z.v / (|z| |v|), clamped
// to [-1, 1]; with the projections p = x.v / |x| and q = y.v / |y| (each
// formed so from the axes as given, the one rounding every term sees),
// cos 2phi = (p^2 - q^2) / (p^2 + q^2) and sin 2phi = 2pq / (p^2 + q^2),
// both 0 where p = q = 0 (on the z axis of an orthogonal frame, where the
// azimuth term vanishes).  Undefined (defined = false) when v or an axis has
// length 0.
struct FrameDirection {
  bool defined = false;
  double r = 0.0;                   // |v|
  double cos_theta = 0.0;
  double cos_2phi = 0.0, sin_2phi = 0.0;
  double p = 0.0, q = 0.0;          // x.v / |x|, y.v / |y|
};
FrameDirection frame_direction(const FrameAxes& f, TorsionVec v);
inline FrameDirection frame_direction(TorsionVec v, TorsionVec z, TorsionVec x, TorsionVec y) {
  return frame_direction(frame_axes(z, x, y), v);
}

}  // namespace zeb
