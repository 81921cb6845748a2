// The reflection set in its reduced form: asymmetric-unit representatives, absences, multiplicity and centric type, Friedel mates, and the look-up of reflections by index.
#pragma once

// Usual usage (any consumer of the reflection data, e.g. an evaluator over reflections):
//   xray_reduce();                          // the pending reduction (xray/xparse.hpp); nothing when none
//   ReflSet s = refl_set();                 // spans over the NREFL reflections, 0-based
//   for (std::size_t i = 0; i < s.size(); ++i)
//     ... s.h[i], s.k[i], s.l[i], s.mult[i], s.type[i], s.test[i] ...
//   BijvoetLink b = refltype_link(s.type[i], s.nsymop);   // centric? partner reflection and operator
//   HklLookup find = refl_lookup(s);        // reflection number (from 1) of an index, 0 if none
//   std::int64_t n = find.get(h, k, l);
//   const SymOps ops = symops();            // the database's operators, unpacked once
//   HklRep r = xrasym(h, k, l, ops, lxcryst().HERMFLAG);   // representative, operator, Friedel flag
//   std::complex<double> f = carry_value(F, r, ops);        // a value carried to the representative
//   std::size_t j = append_reflection(Hkl{h, k, l});      // a new reflection at the end, its values 0;
//   lxcryst().REDUCEPEND = true;                          // the next consumer reduces
// Object columns are xobjects().SFOBJPTR(i).comp() / .real() / .inte()
// (REFLCAP elements, the first NREFL in use); a column is made at its first
// assignment with xsfal(column, REFLCAP, type) (xray/xray.hpp).
//
// The reduced state (after xreduc ran with REDUCEPEND set): every index is
// the representative of its orbit, no index is systematically absent, no
// two reflections share an index, complex values and Hendrickson-Lattman
// groups carry the phase shifts of the operators that moved them, and
// REFLMULT / REFLTYPE are current.  Statements that change the set
// append at the end and set REDUCEPEND; they never reduce themselves.
//
// REFLMULT(j) = F * NSYMOP * NCENT / S (integers), F = 2 when HERMitian, NCENT
// the operators with the identity rotation, S the operators with M h = h
// (plus, when HERMitian, those with M h = -h): NCENT times the number of
// distinct indices equivalent to h.
// REFLTYPE(j): negative for a centric reflection (some M h = -h), positive
// otherwise; magnitude 1 when no Bijvoet partner is held, else
// ISYM + NSYMOP * m: the first operator ISYM for which the set holds the
// reflection m with index -M_ISYM h.

#include <array>
#include <complex>
#include <cstdint>
#include <span>
#include <vector>

#include "services/heap_array.hpp"

namespace zeb {

// ---- Operators ----

// The operators of the database list as the reflection code uses them:
// m[s] the matrix applied to Miller indices (RECIPROT, row by row), t[s] the
// translation numerators over SYMMDEN (24), r[s] the rotation (row by row).
struct SymOps {
  std::int64_t n = 0;
  std::vector<std::array<std::int64_t, 9>> m, r;
  std::vector<std::array<std::int64_t, 3>> t;
  std::int64_t ncent = 1;  // operators whose rotation is the identity's
};
// The database's operators (ixcryst().SYMMOP and SYMMROTIT).
SymOps symops();

struct Hkl {
  std::int64_t h = 0, k = 0, l = 0;
  bool operator==(const Hkl&) const = default;
};
inline Hkl hkl_image(const std::array<std::int64_t, 9>& m, const Hkl& v) {
  return {m[0] * v.h + m[1] * v.k + m[2] * v.l, m[3] * v.h + m[4] * v.k + m[5] * v.l,
          m[6] * v.h + m[7] * v.k + m[8] * v.l};
}

// xrasym: the representative (the greatest image M_i h in the order of
// cmphkl, each image in the negative hemisphere inverted first when
// hermitian), the first operator (from 1) that gives it and the Friedel
// flag (+1, or -1 for an inverted image).
struct HklRep {
  Hkl hkl;
  std::int64_t isym = 1;
  std::int64_t friedel = 1;
};
HklRep xrasym(const Hkl& v, const SymOps& ops, bool hermitian);
inline HklRep xrasym(std::int64_t h, std::int64_t k, std::int64_t l, const SymOps& ops, bool hermitian) {
  return xrasym(Hkl{h, k, l}, ops, hermitian);
}
// xrsysab: true when an operator that leaves the index in place has a
// translation phase that is not a multiple of 2 pi.
[[nodiscard]] bool xrsysab(const Hkl& v, const SymOps& ops);

// The phase phi0 = 2 pi (h' . t_ISYM) / 24 of a value carried to its representative.
double rep_phase(const HklRep& r, const SymOps& ops);
// F carried to the representative: F exp(i phi0), or conj(F) exp(i phi0) for an inverted image.
std::complex<double> carry_value(std::complex<double> f, const HklRep& r, const SymOps& ops);
// xmaphl: the Hendrickson-Lattman coefficients of element n (0-based) of the
// four columns under the phase shift phi, with B and D multiplied by s_in
// first and the phase reflected (x -> -x) when s_out is -1.
void xmaphl(std::size_t n, std::span<double> a, std::span<double> b, std::span<double> c, std::span<double> d,
            double phi, double s_in, double s_out);

// ---- Miller-index look-up ----

// The largest magnitude of a Miller index the reflection set holds: the
// look-up's keys of three indices then fit 63 bits.  The readers and
// GENErate refuse indices beyond it.
constexpr std::int64_t HKL_INDEX_LIMIT = (std::int64_t{1} << 20) - 1;

// A map from Miller indices inside a box to reflection numbers (0: none).
// It is the dense cube of the reflection code when the box is small enough
// for its number of entries, and a hash table with the same answers
// otherwise (a 300 A cell at 1.5 A would need 0.5 GB per dense cube).
class HklLookup {
 public:
  HklLookup() = default;
  // The box lo..hi (inclusive) on each axis, for about `entries` entries.
  HklLookup(const std::array<std::int64_t, 3>& lo, const std::array<std::int64_t, 3>& hi, std::int64_t entries);
  [[nodiscard]] bool inside(const Hkl& v) const {
    return v.h >= lo_[0] && v.h <= hi_[0] && v.k >= lo_[1] && v.k <= hi_[1] && v.l >= lo_[2] && v.l <= hi_[2];
  }
  // The number at v, 0 when none or outside the box.
  std::int64_t get(const Hkl& v) const {
    if (!inside(v)) return 0;
    return dense_ ? table_[key(v)] : hashed_get(key(v));
  }
  std::int64_t get(std::int64_t h, std::int64_t k, std::int64_t l) const { return get(Hkl{h, k, l}); }
  // Sets the entry (the last write wins); false, changing nothing, outside the box.
  [[nodiscard]] bool set(const Hkl& v, std::int64_t n);
  // Every entry 0 again (the box stays).
  void clear();
  [[nodiscard]] bool dense() const { return dense_; }

 private:
  std::int64_t key(const Hkl& v) const {
    return (v.h - lo_[0]) + ext_[0] * ((v.k - lo_[1]) + ext_[1] * (v.l - lo_[2]));
  }
  void rehash(std::int64_t slots);
  std::int64_t hashed_get(std::int64_t key) const;
  std::array<std::int64_t, 3> lo_{}, hi_{-1, -1, -1}, ext_{};
  bool dense_ = true;
  HeapArray<std::int64_t> table_;  // dense: one entry per index; hashed: (key + 1, number) pairs
  std::int64_t used_ = 0, mask_ = 0;
};

// xrrr3: the largest and smallest h, k, l over the first n reflections (all 0 for none).
struct HklRange {
  std::array<std::int64_t, 3> hi{}, lo{};
};
HklRange xrrr3(std::int64_t n, std::span<const std::int64_t> h, std::span<const std::int64_t> k,
               std::span<const std::int64_t> l);

// ---- The reflection set ----

struct ReflSet {
  std::span<std::int64_t> h, k, l, mult, type, test;
  std::int64_t nsymop = 1;
  std::size_t size() const { return h.size(); }
};
// The database's columns over reflections 1..NREFL.
ReflSet refl_set();
// The look-up of the set's indices over their range (xrfmx: a later
// reflection of the same index wins).
HklLookup refl_lookup(const ReflSet& s);

struct BijvoetLink {
  bool centric = false;
  std::int64_t partner = 0;  // reflection number from 1, 0 when none
  std::int64_t isym = 0;     // the operator of the link
};
BijvoetLink refltype_link(std::int64_t type, std::int64_t nsymop);

// xrfmx: the lookup cleared, then every reflection 1..n entered at its index
// (indices outside the box skipped); xrfmxf also enters each at -h (stopping
// with "fatal coding error" from "XRFMX" for one outside).
void xrfmx(HklLookup& cube, std::int64_t n, std::span<const std::int64_t> h, std::span<const std::int64_t> k,
           std::span<const std::int64_t> l);
void xrfmxf(HklLookup& cube, std::int64_t n, std::span<const std::int64_t> h, std::span<const std::int64_t> k,
            std::span<const std::int64_t> l, bool mates);

// The groups whose four members hold columns, as Hendrickson-Lattman
// quadruples (object positions from 1); every other object goes alone.
struct ObjectPlan {
  std::vector<std::array<std::int64_t, 4>> hl;
  std::vector<std::int64_t> single;  // objects with a column outside those groups
};
ObjectPlan object_plan();

// ---- The operations ----

// A new reflection at the end of the set (when full the capacity grows by
// 10000 or by half, whichever is more): index v, every object column 0 there; the flag columns are the
// caller's.  Returns its position from 0.
std::size_t append_reflection(const Hkl& v);

// xreduc: when REDUCEPEND is set, clears it, checks the operators and the
// cell, and reduces the set under the given HERMitian value.
void xreduc(bool hermitian);
// xexpfried: appends the Friedel mate of every reflection whose mate is not
// represented by a symmetry equivalent (values conjugated, B and D negated).
void xexpfried();
// xavefried: with hermitian false, averages every Bijvoet pair that the
// REFLTYPE links name, on every object at once; true does nothing.
void xavefried(bool hermitian);

}  // namespace zeb
