// The crystallographic target state: stored target expressions, atom associations, per-atom results and set flags.
#pragma once

// Usual usage:
//   XTarg& t = xtarg();
//   ExprSlot& target = t.EXPRSLOT(SLOT_TARGET);      // target.count commands of target.rpn
//   for (std::int64_t e = 1; e <= t.NASSOC; ++e) use(t.ASSOCNAME(e), t.ASSOCFLAGS(e).span());
//   xexprdef(t.EXPRSLOT(SLOT_TSELECTION), "TSELection-expression>", "SELE");   // reads "=( ... )"
// Per-atom arrays have XRAYNATOM entries, indexed from 0 for atom 1; they
// are sized by xraatm (xray.hpp) when ATOMSCHANGED is set.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "services/heap_array.hpp"
#include "services/vec1.hpp"
#include "xray/database/expression.hpp"

namespace zeb {

constexpr std::int64_t MAXHPFLAG = 9;       // ASSOciate entries
constexpr std::int64_t XRSM = 400;          // scattering classes
constexpr std::int64_t TARGET_RPNMX = 800;  // commands of a stored target expression

// The thirteen expression slots: TARGet, DTARget of ASSOciate entry 1..9,
// TSELection, CVSElection, MONItor.
constexpr std::int64_t SLOT_TARGET = 1;
constexpr std::int64_t SLOT_TSELECTION = 11;
constexpr std::int64_t SLOT_CVSELECTION = 12;
constexpr std::int64_t SLOT_MONITOR = 13;
constexpr std::int64_t slot_dtarget(std::int64_t entry) { return 1 + entry; }

struct ExprSlot {
  RpnBuffer rpn = RpnBuffer(TARGET_RPNMX);
  std::int64_t count = 0;  // commands in use, 0 = no expression
  std::int64_t depth = 0;  // evaluation depth
};

// The scattering-factor table as parallel columns: a[j](c) and b[j](c) for
// j = 0..3, c(c), fp(c), fdp(c) of class c (1..XRSM).
struct ScatCoef {
  std::array<Vec1<double>, 4> a{Vec1<double>(XRSM, 0.0), Vec1<double>(XRSM, 0.0), Vec1<double>(XRSM, 0.0),
                                Vec1<double>(XRSM, 0.0)};
  std::array<Vec1<double>, 4> b{Vec1<double>(XRSM, 0.0), Vec1<double>(XRSM, 0.0), Vec1<double>(XRSM, 0.0),
                                Vec1<double>(XRSM, 0.0)};
  Vec1<double> c = Vec1<double>(XRSM, 0.0), fp = Vec1<double>(XRSM, 0.0), fdp = Vec1<double>(XRSM, 0.0);
};

// Records `ixtarg`, `dxtarg`, `sxtarg`, `lxtarg`.
struct XTarg {
  Vec1<ExprSlot> EXPRSLOT = Vec1<ExprSlot>(13);
  std::int64_t XRAYNATOM = 0;  // atom count the per-atom arrays were sized for
  std::int64_t NSCATATOM = 0;  // entries of the SCATter assignment list
  HeapArray<std::int64_t> SCATATOMPTR, SCATCLASSPTR;  // atom number and class of each entry
  HeapArray<double> XRAYGRADX, XRAYGRADY, XRAYGRADZ;  // derivatives of the last full evaluation
  HeapArray<double> XRAYGRADB, XRAYGRADQ;
  HeapArray<double> XRAYGRADFP, XRAYGRADFDP;          // f' and f'' derivatives (B-mode calls)
  HeapArray<double> XRAYREFX, XRAYREFY, XRAYREFZ;     // coordinates of the last full evaluation
  HeapArray<std::int64_t> ASELFLAGS;                  // ASELection flags
  std::int64_t NASSOC = 0;
  Vec1<HeapArray<std::int64_t>> ASSOCFLAGS = Vec1<HeapArray<std::int64_t>>(MAXHPFLAG);  // 1: contributes
  std::int64_t NSCATCLASS = 0;
  HeapArray<std::int64_t> TESTFLAGS;  // reflection column: +1 working, -1 test, 0 not selected
  double XRAYWA = 1.0;   // WA, weight of the crystallographic term
  double XRAYE0 = 0.0;   // the term at the last full evaluation
  double XRAYTOL = 0.5;  // TOLErance in Angstrom
  ScatCoef SCATCOEF;
  Vec1<std::string> ASSOCNAME = Vec1<std::string>(MAXHPFLAG);  // object of each entry (up to 20 characters)
  bool ASELSET = false;       // an ASELection= was given
  bool HASTESTSET = false;    // the last set flags found a test set
  bool TARGSTALE = true;      // the set flags must be rebuilt
  bool ATOMSCHANGED = true;   // the per-atom arrays must be sized again
  bool XRAYRECOMP = true;     // full evaluation at the next energy call
};
XTarg& xtarg();

// xtarmoin: the default TARGet, DTARget of entry 1 and MONItor.
void xtarmoin();
// xexprdef: reads "=( expression )" and compiles it into one slot with the
// reflection call-backs, "( )" (no expression) or "?" (the listing); mode
// "EXPR" wants a real or complex expression, "SELE" a logical one.  A
// refused expression leaves the slot empty with depth 1.
void xexprdef(ExprSlot& slot, std::string_view prompt, std::string_view mode);

}  // namespace zeb
