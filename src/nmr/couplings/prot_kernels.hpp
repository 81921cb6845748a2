// The proton-shift kernels' pair terms as plain data, and the entry points of their wide build (prot_avx2.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

#include "energy/etor.hpp"

namespace zeb::prot_unit {

using V = TorsionVec;

// What the per-proton loop reads of a bond: its centre and its anisotropy
// as the symmetric M = 3k (chi1 n n' / |n|^2 + chi2 q q' / |q|^2) - k (chi1
// + chi2) I, k = c / 3, whose trace is 0: Mzz = -(Mxx + Myy) is left out, so
// that a bond is one line of the cache, two blocks of four.  The words hold
// 2 M (exactly twice): the derivative wants 2 M r, the term halves r.2M.r.
enum : std::size_t { BX, BY, BZ, MXX, MXY, MXZ, MYY, MYZ, BOND_WORDS };
struct alignas(64) AnisBond {
  double v[BOND_WORDS];
};

// Derivative records of one proton set: gradients of the set's summed
// shift by atoms, and by the centre, normal and perpendicular of bonds.
// Room for them is made without clearing it (the kernels write every field).
struct AtomRec {
  AtomRec() {}
  std::int64_t atom;
  V g;
};
// A bond's term at r = x(p) - m is r.M.r / |r|^5; its record
// keeps r, 1 / |r|^5 and the derivative by r, from which apply forms the
// derivatives by M and by the centre m.
struct BondRec {
  BondRec() {}
  std::int64_t bond;  // position in the cell order of the bonds
  double inv5;
  V r, gr;
};

// The records of four bond terms as the wide loop writes them, lane by
// lane; lane l without a term names spare + l (spare one past the last
// bond), whose sums are never read: one spare line a lane, so that the
// empty lanes' additions do not queue on a single line.
struct alignas(32) BondBlock {
  BondBlock() {}
  std::int64_t bond[4];
  double inv5[4], rx[4], ry[4], rz[4], grx[4], gry[4], grz[4];
};
// What a bond's terms sum to over an evaluation, each term weighted by its
// set: the derivative G by M less Gzz I (xx, xy, xz, yy, yz: M enters
// through its axes only, which an isotropic part of G does not move) and
// the derivative by the centre; one line of the cache.
struct alignas(64) BondSums {
  double v[8];
};

// Likewise the field's derivatives by four charges (positions in the
// charges' order, the spares past the last), and a charge's sum.
struct alignas(32) ChargeBlock {
  ChargeBlock() {}
  std::int64_t charge[4];
  double gx[4], gy[4], gz[4];
};
struct alignas(32) ChargeSums {
  double v[4];  // x, y, z, unused
};

// A charge as the field loop reads it: position and 0.6 q; its atom and
// residue beside it.
struct alignas(32) FieldCharge {
  double x, y, z, kq;
};
struct FieldChargeList {
  const FieldCharge* q;
  const std::int64_t* atom;
  const double* res;
};

// A ring's atoms and bonds as the ring loop reads them, atom and bond j in
// lane j (lanes past the ring's size unused), all relative to the ring's
// centre g: the atom y = xj - g, and of the bond from j to k = j + 1 with the
// local normal n (1 / |n| its length's inverse) c = n . (yj x yk) and d = n x
// (xj - xk), so that n . (rj x rk) = c - q . d at q = p - g (rj = yj - q), and
// kl = kr / |n| (kr the ring's factor).
enum : std::size_t { RYX, RYY, RYZ, RC, RDX, RDY, RDZ, RKL, RING_WORDS };
struct alignas(32) RingLanes {
  double v[RING_WORDS][8];
};
// What a ring's slot keeps for the derivatives by the ring's atoms, in rows
// of a block's four slots: per bond b, A = kl (1 / |rj|^3 + 1 / |rk|^3), per
// atom a, Q = 3 (kl pn of the two bonds it ends) / |ra|^5; then slot l's
// (1, q) (q = p - g) in row RING_SLOT + l, so that finish reads it whole.
// The atoms' derivatives are linear in q at given A and Q, so that the
// slots' weighted sums of A, A q, Q and Q q carry them (at finish).
enum : std::size_t { RING_A = 0, RING_Q = 6, RING_SLOT = 12, RING_ROWS = 16 };

// The points k in [b, e) with (sx, sy, sz)[k] within sqrt(limit2) of (x, y,
// z) (or not finite) written to o from position count on; the new count.
// The arrays have room for a block of four read past e, o for four more
// entries than the points.
std::size_t scan_avx2(const double* sx, const double* sy, const double* sz, std::int64_t b, std::int64_t e, double x,
                      double y, double z, double limit2, std::int64_t* o, std::size_t count);

// The terms of the candidates near[0, c) four at a time (the candidates
// that the proton's residue does not leave out), c the count returned (a
// multiple of four; the caller does the rest): the summed term
// into sum, the derivatives into gp (and gw), and with deriv a record per
// contributing candidate into out (room for `to` of them), their number
// into made.  As the plain loops, term for term.  The anisotropy writes a
// block of records per four candidates (room for to / 4, spare the first
// of the four spare lines).  A record's r and 1 / |r|^5 are finite
// where |r|^2 is (it lies in [1e-12, 144]); a lane whose |r|^2 is not
// finite is kept and leaves its derivative, and so gp, not finite: gp
// tells whether the records are.
std::size_t anis_avx2(const AnisBond* bonds, const std::int64_t* near, std::size_t to, V xp, bool deriv,
                      std::int64_t spare, double& sum, V& gp, BondBlock* out, std::size_t& made);
// The blocks' terms, weighted by w, added to the sums of their bonds.
void apply_blocks_avx2(const BondBlock* blocks, std::size_t count, double w, BondSums* sums);
// The field writes a block of records per four candidates as the anisotropy.
std::size_t field_avx2(const FieldChargeList& l, const std::int64_t* near, std::size_t to, V xp, V u, double wl,
                       bool deriv, std::int64_t spare, double& sum, V& gp, V& gw, ChargeBlock* out,
                       std::size_t& made);
void apply_charge_blocks_avx2(const ChargeBlock* blocks, std::size_t count, double w, ChargeSums* sums);

// The current of one ring of n bonds (5 or 6) at four protons (one a lane),
// the ring's atom-1-3-5 centre at centre: per lane the summed term and, with
// deriv, the derivative by the proton, the slot's rows (RING_ROWS of four
// lanes) into rec, and a check that is 0 when the rows are all finite (NaN
// otherwise).  Lanes out of the ring's reach get zeros.  As the plain loop
// of the fast model, term for term.
struct RingOut {
  double value[4], gx[4], gy[4], gz[4], check[4];
  double* rec;
};
// A ring's slots four at a time as above, from the entries' protons (the
// spare entry out of reach): each slot's term, derivative by the proton and
// check added to its entry's; with deriv its rows into rec (a block's rows
// after the last's).
struct RingSlots {
  const std::size_t* entry;
  std::size_t count;  // a multiple of four
  const double *ex, *ey, *ez;
  double* value;
  V* gp;
  double* check;
  double* rec;
};
void ring_slots_avx2(const RingLanes& ring, std::size_t n, const double* centre, bool deriv, const RingSlots& s);
// The slots' rows of one ring (blocks of four, rec as ring_slots_avx2
// writes them), each slot weighted by w (lanes of weight 0 left out: their
// rows may not be finite), summed into sums: per row i of the first n A and
// Q rows, (sum w r, sum w r q) at sums + 4 i (rows past n untouched).
void ring_sums_avx2(const double* rec, const double* w, std::size_t blocks, std::size_t n, double* sums);

}  // namespace zeb::prot_unit
