// Torsion-angle dynamics: rigid-body properties, the recursive sweeps over the tree, temperature control, removal of overall motion and the Runge-Kutta-Nystroem integrator.
#pragma once

// Usual usage: nothing here is called by hand in a run.  The module fills
// torsion_integrator_hooks() (dynamics/dtorsion_top.hpp): the set-up driver
// prepares every body with grprop in tree order and hands the run to tormd3.
// Tests follow a run step by step with
//   torsion_integrator_hooks().tormd3 = [&](TorsionRun& r) { tormd3(r, observer); };
// and reach the sweeps (torsion_accelerations), the kinetic energy and the
// motion removal directly on the tree left in dtorsn().
//
// Units are internal: Angstrom, amu, kcal/mol, the AKMA time unit; angles
// in radians.  3 x 3 matrices are nine reals by columns, element (i, j) at
// m[(i-1) + 3 (j-1)]; quaternions are (q0, q1, q2, q3), q0 the scalar part.
// The orientation matrix of a body maps lab-frame vectors to body-frame
// coordinates; its transpose places the body's atoms.

#include <cstdint>

#include "dynamics/dcartesian.hpp"
#include "dynamics/dtorsion_top.hpp"

namespace zeb {

// ---- Orientation ----

// m = lab-to-body matrix of q (scaled by |q|^2 when q is not of unit length).
void q2rot(double q0, double q1, double q2, double q3, double m[9]);
// m = transpose of q2rot: for q = (cos(d/2), sin(d/2) u) the rotation by d about u.
void tq2rot(double q0, double q1, double q2, double q3, double m[9]);
// c = a-transpose b;  c = a b;  c = b a-transpose.  c must be neither a nor b.
void rotmul1(const double a[9], const double b[9], double c[9]);
void rotmul2(const double a[9], const double b[9], double c[9]);
void rotmul3(const double a[9], const double b[9], double c[9]);
// qv = dq/dt for the lab-frame angular velocity w[3..5] (w is a spatial vector).
void av2q(double q0, double q1, double q2, double q3, const double w[6], double qv[4]);
// qa = d2q/dt2 from w[3..5], the angular acceleration wd[3..5] and qv = dq/dt.
void aa2q(double q0, double q1, double q2, double q3, const double w[6], const double wd[6], const double qv[4],
          double qa[4]);
// w = lab-frame angular velocity of the unit quaternion q with derivative p (the inverse of av2q).
void qv2av(const double q[4], const double p[4], double w[3]);
// q = the unit quaternion of the lab-to-body matrix m, its candidates q0^2
// .. q3^2 tried in this order; the first above 1e-4 gives its component.
// A negative candidate (a matrix that is no rotation) is passed over rather
// than rooted; false (q untouched) when none is left.
[[nodiscard]] bool rot2q(const double m[9], double q[4]);

// ---- Bodies ----

// grprop: mass, centre, inertia, orientation and body-frame atoms of one
// body; its velocity variables from the atom velocities (a base body keeps
// its translation and rotation, any other body the rotation about its
// hinge); its atoms rewritten to follow them; NDOF raised.
void grprop(const TorsionBody& body);

// ---- Accelerations ----

// sweepout1, sweepin, sweepout2 over the tree of dtorsn() at the current
// coordinates, velocities, gradient and GAMMA: ALPHA of every body and
// THETADDOT of every hinge.
void torsion_accelerations();

// ---- Temperature and overall motion ----

// tdynkin: TOTK, TOTE and TEMP of RENR and their $symbols, the temperature
// over NDOF degrees of freedom (0 when NDOF is 0).
void tdynkin();
// tscvel: every velocity of the tree and of the atoms times sqrt(TBATH / TEMP);
// false, with nothing changed, when TEMP is at most 1e-10.
[[nodiscard]] bool tscvel();
// rtstop: the overall translation and rotation of the free atoms taken out of
// every body velocity, the atom velocities rebuilt from them (with both
// CENMAS reports and the ROTSTP line).
void rtstop();

// ---- The run ----

// tormd3: NSTEp steps of the run from the state of the tree; observer (may
// be empty) after every step with the step number.
void tormd3(TorsionRun& run, const StepObserver& observer = nullptr);

}  // namespace zeb
