// Rotation conventions shared by every statement: matrices from angles and back, reading, printing, declaring.
#pragma once

// Usual usage:
//   Mat3 rot;                      // element (i, j) at (i-1) + 3 (j-1)
//   matpar(word_key(4), rot);      // a statement met MATR, EULE, LATT, SPHE, AXIS or QUAT
//   matpri(rot); matdcl(rot);      // show it, hand it to the script
// Rotations act on column vectors: x' = ROT x.  Angles are degrees at the
// interface and are converted with the program's DEGRAD (services/constants.hpp).

#include <array>
#include <string_view>

namespace zeb {

// 3 x 3 matrix stored by columns.
using Mat3 = std::array<double, 9>;
inline double& m3(Mat3& m, int i, int j) { return m[static_cast<std::size_t>((i - 1) + 3 * (j - 1))]; }
inline double m3(const Mat3& m, int i, int j) { return m[static_cast<std::size_t>((i - 1) + 3 * (j - 1))]; }
inline Mat3 mat3_identity() { return {1, 0, 0, 0, 1, 0, 0, 0, 1}; }

using Quat = std::array<double, 4>;
using Vec3 = std::array<double, 3>;

// rotmat: ROT from the parameters of mode "EULE", "LATT", "SPHE", "AXIS" or
// "QUAT" (other modes leave ROT).  "AXIS" normalises axis in place and
// returns psi in t1 and phi in t2; a zero axis is an error (identity and
// zero angles when the run goes on).
void rotmat(Mat3& rot, double& t1, double& t2, double& t3, Quat& q, Vec3& axis, std::string_view mode);
// matrot: the parameters of mode for ROT, proved by rebuilding the matrix.
// A determinant off 1 by more than 0.01 leaves every parameter unchanged.
void matrot(const Mat3& rot, double& t1, double& t2, double& t3, Quat& q, Vec3& axis, std::string_view mode);

// matpar: reads one rotation in the form named by mode (the first four
// characters of the keyword just read: MATR, EULE, LATT, SPHE, AXIS, QUAT).
void matpar(std::string_view mode, Mat3& rot);
// matpri: prints ROT with its Eulerian, spherical polar, axis and quaternion forms.
void matpri(const Mat3& rot);
// matdcl: declares $ROT_i_j and, for an orthonormal ROT, $THETA1..3, $AXIS_*, $PSI, $PHI, $KAPPA, $Q0..3.
void matdcl(const Mat3& rot);

// The six row tests of matpri and matdcl (sums of squares within 1e-4 of 1,
// products within 1e-4 of 0).
[[nodiscard]] bool rows_orthonormal(const Mat3& rot);
double det3(const Mat3& m);

}  // namespace zeb
