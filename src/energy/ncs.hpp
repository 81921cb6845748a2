// Non-crystallographic symmetry: restraint groups of equivalent atom sets and the strict NCS operators (NCS).
#pragma once

// Usual usage (scripts): NCS RESTraints GROUp EQUIvalence=(segid A) EQUIvalence=(segid B)
// WEIGht=300 END END, or NCS STRIct SKEW ... END XNCS ROTAtion ... END END.
// Readers of the strict operators (non-bonded images, structure factors,
// masks, selections by distance ...):
//   const Ncs& s = ncs();
//   if (s.NCS_STRICT) for (k = 1..s.NCS_NOP) { ncs_operator(k) ... ncsxyz(...) }
// The crystallographic computations use only the first NCS_NXOP operators.

#include <array>
#include <cstdint>
#include <span>

#include "energy/ebond.hpp"
#include "geometry/rotate.hpp"
#include "services/heap_array.hpp"
#include "services/vec1.hpp"

namespace zeb {

constexpr std::int64_t MAXNGR = 50;  // restraint groups
constexpr std::int64_t MNCSYM = 50;  // strict operators, identity included

// A strict operator: x' = rot x + trans.
struct NcsOperator {
  Mat3 rot = mat3_identity();
  Vec3 trans{};
};

// Records `ncs1`, `ncs2`, `ncs3`; arrays 1-based ([0] unused).
struct Ncs {
  // ncs1
  std::array<double, MAXNGR + 1> NCS_WEIGHT{};
  std::array<double, MAXNGR + 1> NCS_SIGB{};
  std::array<NcsOperator, MNCSYM + 1> NCSOP{};
  // ncs2
  std::array<HeapArray<std::int64_t>, MAXNGR + 1> lists;  // NCS_LIST / NCS_LISTLEN are their handle and length
  std::array<std::int64_t, MAXNGR + 1> NCS_NEQUIV{};
  std::array<std::int64_t, MAXNGR + 1> NCS_NATOM{};
  std::int64_t NCS_NGROUP = 0;
  std::int64_t NCS_NXOP = 1;
  std::int64_t NCS_NOP = 1;
  // ncs3
  bool NCS_RESTRAINTS = false;
  bool NCS_STRICT = false;

  std::int64_t NCS_LIST(std::int64_t g) const { return lists[static_cast<std::size_t>(g)].index(); }
  std::int64_t NCS_LISTLEN(std::int64_t g) const { return lists[static_cast<std::size_t>(g)].size(); }
  // Atom a of set m of group g (all 1-based).
  std::int64_t atom(std::int64_t g, std::int64_t a, std::int64_t m) const {
    return lists[static_cast<std::size_t>(g)][(m - 1) * NCS_NATOM[static_cast<std::size_t>(g)] + (a - 1)];
  }
};
Ncs& ncs();

// The strict operator k (1..NCS_NOP; 1 is the identity).
const NcsOperator& ncs_operator(std::int64_t k);

// ncsxyz: the image of atoms 1..n under operator k; atoms with an unknown
// position get 9999.0.  The inputs are not changed.
void ncsxyz(std::int64_t n, const Vec1<double>& x, const Vec1<double>& y, const Vec1<double>& z, std::int64_t k,
            Vec1<double>& xn, Vec1<double>& yn, Vec1<double>& zn);

// Restraint groups: reset without release, release.
void ncsinr();
void ncsfin();
// Strict operators: back to the identity alone.
void ncsins();

// The NCS energy of one group (n atoms per set, q sets, weight w) on the
// positions; the gradient holds every superposition and the average fixed.
double enencs_group(std::span<const std::int64_t> list, std::int64_t n, std::int64_t q, double w, const Positions& r,
                    const Gradient& g);
// The NCS energy term (slot 16).
void enencs(double& energy);

// Composition of a relation given in the NCS frame with the skew frame:
// rotation S R S^-1, translation S t + s - (S R S^-1) s.
NcsOperator compose_relation(const Mat3& skew, const Mat3& skew_inverse, const Vec3& skew_vector, const Mat3& rot,
                             const Vec3& trans);

// The NCS statement.
void ncspar();

}  // namespace zeb
