// The PREDict sub-statement of XRAY: structure factors, target derivative, FF2 and model density of an atom selection.
#include "xray/xpred.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "energy/ncs.hpp"
#include "geometry/xsymm.hpp"
#include "interpreter/parser.hpp"
#include "interpreter/util.hpp"
#include "selection/selrpn.hpp"
#include "services/fformat.hpp"
#include "services/heap_array.hpp"
#include "services/machvar.hpp"
#include "services/output.hpp"
#include "services/report.hpp"
#include "services/state.hpp"
#include "services/string.hpp"
#include "store/coord.hpp"
#include "store/mtf.hpp"
#include "xray/xdo.hpp"
#include "xray/xfft.hpp"
#include "xray/xobjects.hpp"
#include "xray/xparse.hpp"
#include "xray/xray.hpp"
#include "xray/xsfsele.hpp"
#include "xray/xtarg.hpp"
#include "xray/xtarget.hpp"
#include "xray/xutil.hpp"

namespace zeb {

// Sums weight times occupancy per scattering class first, so the exponentials are worked out per
// class and reflection rather than per atom. Two atoms of one class in the first group, with
// weight 1 and occupancies 1 and 0.5, give 1.5; with f = 6, four operators and no NCS copies the
// result is 4 * 1.5 * 36 = 216. The spans h, k and l must be at least as long as out.
void xrff2(const ScatCoef& sc, std::int64_t nclass, std::span<const std::int64_t> h, std::span<const std::int64_t> k,
           std::span<const std::int64_t> l, std::int64_t nsym, std::int64_t nncs, std::span<double> out,
           std::int64_t r, std::int64_t n, std::span<const std::int64_t> classes, std::span<const double> weights,
           std::span<const double> q, const std::array<double, 9>& o2f, std::span<const std::int64_t> list) {
  // Classes count from 1, so slot 0 stays unused.
  std::vector<double> w1(static_cast<std::size_t>(nclass + 1), 0.0), w2(w1.size(), 0.0);
  for (std::int64_t p = 0; p < n; ++p) {
    // `list` and `classes` go by position p, but weights and q go by atom number, which counts
    // from 1 in the list.
    const auto i = static_cast<std::size_t>(list[static_cast<std::size_t>(p)] - 1);
    (p < r ? w1 : w2)[static_cast<std::size_t>(classes[static_cast<std::size_t>(p)])] += weights[i] * q[i];
  }
  // An NCS count of 0 counts as one copy, or the whole column would vanish.
  const double copies = static_cast<double>(nsym * std::max<std::int64_t>(nncs, 1));
  for (std::size_t e = 0; e < out.size(); ++e) {
    // The form factor exponentials take (sin theta / lambda)^2, a quarter of the squared
    // reciprocal length.
    const double s = xrssq(h[e], k[e], l[e], o2f) * 0.25;
    double sum = 0.0;
    for (std::int64_t c = 1; c <= nclass; ++c) {
      const double a = w1[static_cast<std::size_t>(c)], b = w2[static_cast<std::size_t>(c)];
      // A class without weight in either group adds nothing, so its four exponentials are saved.
      if (!(a > 0.0) && !(b > 0.0)) continue;
      double f = sc.c(c) + sc.fp(c);
      for (std::size_t j = 0; j < 4; ++j) f += sc.a[j](c) * std::exp(-sc.b[j](c) * s);
      if (a > 1e-10) sum += a * f * f;
      else if (b > 1e-10) sum += b * (f * f + sc.fdp(c) * sc.fdp(c));
    }
    out[e] = copies * sum;
  }
}

namespace {

// Works on its own copy; a string of blanks comes back empty, which the name lookup in xpred then
// treats as undeclared.
std::string trimmed(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

void parameter_block(const std::string& mode, const std::string& to) {
  wrout(std::string(" |-----------------------") + "precict-------------------------------------");
  wrout(" |   MODE = " + mode);
  wrout(" |   TO = " + to);
  wrout(std::string(" |--------------------------") + "-----------------------------------------");
}

// The structure factors of positions first..last into `column` at the
// flagged reflections, by METHod.
void predict_sf(const SfEntry& e, std::span<const std::int64_t> flags, std::span<std::complex<double>> column) {
  // Gathers views of the reflection indices and atom arrays for the summation routines. The result
  // is built up in `column` by more than one call, so the caller has to clear it first.
  const XCrystI& x = ixcryst();
  const XCrystD& d = dxcryst();
  const XTarg& t = xtarg();
  const Coord& co = coord();
  const std::int64_t natom = mtf().NATOM;
  const auto nrefl = static_cast<std::size_t>(x.NREFL);
  DirectSum in;
  in.testflags = flags;
  in.h = std::as_const(x.HKLPTR[0]).span().first(nrefl);
  in.k = std::as_const(x.HKLPTR[1]).span().first(nrefl);
  in.l = std::as_const(x.HKLPTR[2]).span().first(nrefl);
  in.list = e.list;
  in.classes = e.classes;
  in.weight = e.weights;
  in.x = co.X.span(natom);
  in.y = co.Y.span(natom);
  in.z = co.Z.span(natom);
  in.b = co.B.span(natom);
  in.q = co.Q.span(natom);
  in.scat = &t.SCATCOEF;
  in.orthtofrac = d.ORTHTOFRAC;
  std::vector<std::int64_t> ops(x.SYMMOP);
  in.ops = sf_operators(ncs().NCS_NXOP, x.NSYMOP, ops, d.ORTHTOFRAC);
  // The FFT route covers positions 1 to n and then visits the anomalous positions r + 1 to n again
  // by direct summation, with the last argument true. The direct route splits the atoms instead: 1
  // to r, then r + 1 to n, each visited once, with that argument false. With n = 10 and r = 8,
  // positions 9 and 10 are the ones treated apart.
  if (lxcryst().FFTMETHOD) {
    FftModel m = fft_route_model(e);
    m.sel = flags;
    xfftup(false, false, 1, e.n, m, column, {});
    if (e.r < e.n) xrdrct(in, false, false, e.r + 1, e.n, column, {}, true, true);
  } else {
    if (e.r > 0) xrdrct(in, false, false, 1, e.r, column, {}, false, false);
    if (e.r < e.n) xrdrct(in, false, false, e.r + 1, e.n, column, {}, true, false);
  }
}

// xrpre8: structure factors into sf, and with `entry` > 0 WA times the
// DTARget of that ASSOciate entry into deriv.
void xrpre8(const SfEntry& e, std::span<const std::int64_t> selection, std::span<std::complex<double>> sf,
            std::int64_t entry, std::span<std::complex<double>> deriv) {
  const std::int64_t nrefl = ixcryst().NREFL;
  // Leaves before anything is cleared, so the output columns keep their old contents; the same
  // holds when no reflection is selected.
  if (nrefl < 1 || e.n < 1) return;
  HeapArray<std::int64_t> flags(nrefl);
  std::span<std::int64_t> f = flags.span();
  std::int64_t count = 0;
  for (std::int64_t r = 0; r < nrefl; ++r) {
    // Any nonzero selection value becomes 1, so that count is the number of selected reflections
    // and not a sum of flag values.
    f[static_cast<std::size_t>(r)] = selection[static_cast<std::size_t>(r)] != 0 ? 1 : 0;
    count += f[static_cast<std::size_t>(r)];
  }
  if (count == 0) {
    wrout(" %XPRED-ERR: zero reflections selected.");
    wrndie(-5, "XPRED", "zero reflections selected.");
    return;
  }
  // Clears all nrefl values, not just the flagged ones, so old values at unselected reflections
  // are lost too.
  std::fill(sf.begin(), sf.begin() + nrefl, std::complex<double>{});
  predict_sf(e, f, sf.first(static_cast<std::size_t>(nrefl)));
  if (entry <= 0) return;
  XTarg& t = xtarg();
  std::fill(deriv.begin(), deriv.begin() + nrefl, std::complex<double>{});
  HeapArray<std::complex<double>> v(nrefl);
  const ExprSlot* dts[1] = {&t.EXPRSLOT(slot_dtarget(entry))};
  double sum = 0.0;
  // Has to follow predict_sf, since the expressions are evaluated over the reflection data that sf
  // is part of. Only the derivative is wanted here; the target value in sum is dropped.
  xtarexpr(true, 1, sum, deriv.first(static_cast<std::size_t>(nrefl)), v.span(), t.EXPRSLOT(SLOT_TARGET), dts,
           t.XRAYWA, refl_view(), f);
}

}  // namespace

// Reads the whole sub-statement first, then checks object, atom selection and type, and only then
// associates atoms and computes. Each failed check reports and returns before any column is
// allocated or changed.
void xpred() {
  Reader& rd = rdr();
  XObjects& o = xobjects();
  XTarg& t = xtarg();
  XCrystI& x = ixcryst();
  const std::int64_t natom = mtf().NATOM, nrefl = x.NREFL;
  std::string mode = "REAL", to = "MAP1", assoc = "FCALC";
  bool mode_ok = true;
  HeapArray<std::int64_t> atoms(natom), refl(nrefl);
  // Without an ATOM selection no atom is chosen, which is an error further down; without SELE
  // every reflection takes part.
  std::fill(atoms.span().begin(), atoms.span().end(), 0);
  std::fill(refl.span().begin(), refl.span().end(), 1);
  std::int64_t selected = 0;
  pusend("PREDict>");
  while (!rd.PARSER_DONE) {
    nextwd("PREDict>");
    bool used = false;
    miscom("PREDict>", used);
    if (used) continue;
    const std::string k = word_key(4);
    if (k == "HELP") {
      zebhelp("zeb-xray-predict");
    } else if (k == "MODE") {
      nexta4("MODE=", mode);
      // Keywords are compared as four characters, hence the blank in "FF2 ".
      if (mode != "REAL" && mode != "RECI" && mode != "FF2 " && mode != "DTAR") {
        wrout(" %XPRED-ERR: unknown mode");
        wrndie(-5, "XPRED", "mode undefined.");
        mode_ok = false;
      } else {
        // A valid MODE later in the same statement makes up for an earlier bad one.
        mode_ok = true;
      }
      if (mode == "DTAR") {
        nextwd("DTARget=");
        if (!word_is("(")) {
          // The word read was not a parenthesis and belongs to the next keyword, so it is put
          // back.
          savewd();
          assoc = "FCALC";
        } else {
          nextst("DTARget(reciprocal-space-object=", assoc, 20);
          nextwd("DTARget=");
          if (!word_is(")")) dsperr("DTARget", "\")\" expected.");
        }
      }
    } else if (k == "TO  ") {
      nextwd("object=");
      if (word_is("=")) nextwd("object=");
      if (word_is("?")) wrout(" TO= " + to);
      else copyst(to, 160, rd.CURRENT_WORD);
    } else if (k == "SELE") {
      xfsele(refl.span());
    } else if (k == "ATOM") {
      const Coord& c = coord();
      selcta(atoms.span(), selected, c.X.span(natom), c.Y.span(natom), c.Z.span(natom), true);
    } else if (word_is("?")) {
      parameter_block(mode, to);
    } else {
      chkend("XPRED>", rd.PARSER_DONE);
    }
  }
  // The flag belongs to the shared reader, so it is cleared to keep the end of this block from
  // ending the caller's parsing too.
  rd.PARSER_DONE = false;
  // The return waits until here so that the rest of the block has been read and is not taken for
  // XRAY keywords.
  if (!mode_ok) return;
  to = trimmed(to);
  // 1. The object and its type.
  const std::string name = to.size() > 20 ? std::string() : to;
  // Object numbers count from 1 and 0 means not found. A name longer than 20 characters was
  // emptied above, so it ends up undeclared, while the message still shows it in full.
  std::int64_t obj = 0;
  if (mode == "REAL") {
    obj = name.empty() ? 0 : fndiobj(o.NRHOOBJ, o.RHOOBJNAME.vec(), name);
    if (obj == 0) {
      wrout(" %XPRED-ERR: real space object " + to + " not declared.");
      wrndie(-5, "XPRED", "object undeclared.");
      return;
    }
  } else {
    obj = name.empty() ? 0 : fndiobj(o.NSFOBJ, o.SFOBJNAME.vec(), name);
    if (obj == 0) {
      wrout(" %XPRED-ERR: reciprocal space object " + to + " not declared.");
      wrndie(-5, "XPRED", "object undeclared.");
      return;
    }
  }
  if (selected == 0) {
    wrout(" %XPRED-ERR: zero atoms selected. ");
    wrndie(-5, "XPRED", "zero atoms selectected.");
    return;
  }
  if (mode != "REAL") {
    const std::string& type = o.SFOBJTYPE(obj);
    const char* wrong = nullptr;
    if (mode == "FF2 " && type != "REAL") wrong = "TYPE must be REAL for MODE=FF2.";
    if (mode == "RECI" && type != "COMP") wrong = "TYPE must be COMPLEX for MODE=RECI.";
    if (mode == "DTAR" && type != "COMP") wrong = "TYPE must be COMPLEX for MODE=DARGET.";
    if (wrong) {
      wrout(std::string(" %XPRED-ERR: object ") + wrong);
      wrndie(-5, "XPRED", "type mismatch.");
      return;
    }
  }
  // 2-4. The association of the selected atoms.
  if (mode == "RECI") assoc = to;
  // RECI associates the atoms under the target object itself. FF2 uses FCALC, unless an earlier
  // MODE=DTARget in the same statement named another object.
  HeapArray<std::int64_t> list(natom), classes(natom);
  HeapArray<double> weights(natom);
  std::fill(weights.span().begin(), weights.span().end(), 1.0);
  std::int64_t n = 0, r = 0;
  xrassoc(atoms.span(), list.span(), classes.span(), weights.span(), n, r, assoc);
  const bool timing = timer().TIMING_LEVEL > 0;
  const double start = timing ? vcpu() : 0.0;
  // Called on both ways out once the clock has started, so the time is printed on failure as well.
  auto finish = [&] {
    if (timing) wrout(" XPRED: CPU-time:  predict-calc=" + ff::F(vcpu() - start, 10, 4));
  };
  // Atoms may have been selected and still none remain here, as the association can come back
  // empty.
  if (n < 1) {
    wrndie(-5, "XPRED2", "Zero atoms selected or form factors missing.");
    finish();
    return;
  }
  // The entry only views the local arrays, which must outlive it. The list and classes are cut to
  // the n associated positions, but the weights keep their full length because they are indexed by
  // atom.
  const SfEntry entry{std::as_const(list).span().first(static_cast<std::size_t>(n)),
                      std::as_const(classes).span().first(static_cast<std::size_t>(n)), n, r,
                      std::as_const(weights).span()};
  if (mode == "REAL") {
    wrndie(-5, "XPRED", "MODE=REAL is not available");
  } else if (mode == "RECI") {
    ReflColumn& c = o.SFOBJPTR(obj);
    // Allocated to the reflection capacity rather than the current count; the computations touch
    // only the first nrefl values.
    if (!c.allocated()) xsfal(c, x.REFLCAP, o.SFOBJTYPE(obj));
    if (cell_usable("XPRED")) xrpre8(entry, refl.span(), c.comp(), 0, {});
  } else if (mode == "DTAR") {
    std::int64_t a = fndiobj(o.NSFOBJ, o.SFOBJNAME.vec(), assoc);
    // A missing structure factor object is declared on the fly, provided the table still has room
    // for it.
    if (a == 0 && o.NSFOBJ >= XSFMX) {
      wrndie(-5, "PREDict", "exceeded XSFMX parameter --> recompile program");
    } else {
      if (a == 0) {
        // The count is raised first, so that a is the new last row, and every attribute of that
        // row is then set.
        a = ++o.NSFOBJ;
        o.SFOBJNAME(a) = assoc;
        o.SFOBJTYPE(a) = "COMP";
        o.SFOBJGROUP(a) = 0;
        o.SFOBJGTYPE(a).clear();
        o.SFOBJGORDER(a) = 0;
        o.SFOBJPTR(a).reset();
      }
      chksftype(a, o.SFOBJNAME.vec(), o.SFOBJTYPE.vec(), "COMP", "PREDict");
      if (a > 0) {
        if (!o.SFOBJPTR(a).allocated()) xsfal(o.SFOBJPTR(a), x.REFLCAP, "COMP");
        if (!o.SFOBJPTR(obj).allocated()) xsfal(o.SFOBJPTR(obj), x.REFLCAP, "COMP");
        std::int64_t e = 0;
        // The search runs to the end, so the last association of that name wins; e also selects
        // the matching derivative expression in xrpre8.
        for (std::int64_t j = 1; j <= t.NASSOC; ++j)
          if (t.ASSOCNAME(j) == assoc) e = j;
        if (e == 0) {
          std::string field = assoc;
          field.resize(160, ' ');
          wrout(" %XOFUNC-ERR: Object " + field + " has no dtarget expression associated.");
          wrndie(-5, "XRAY", "object not associated with dtarget expression.");
        } else if (cell_usable("XPRED")) {
          // The structure factors go into the associated object a and the derivative into the TO
          // object, so this mode overwrites both columns.
          xrpre8(entry, refl.span(), o.SFOBJPTR(a).comp(), e, o.SFOBJPTR(obj).comp());
        }
      }
    }
  } else {
    ReflColumn& c = o.SFOBJPTR(obj);
    if (!c.allocated()) xsfal(c, x.REFLCAP, "REAL");
    const auto nr = static_cast<std::size_t>(nrefl);
    // The reflection selection is not passed on: all nrefl values are computed whatever SELE
    // chose.
    xrff2(t.SCATCOEF, t.NSCATCLASS, std::as_const(x.HKLPTR[0]).span().first(nr),
          std::as_const(x.HKLPTR[1]).span().first(nr), std::as_const(x.HKLPTR[2]).span().first(nr), x.NSYMOP,
          ncs().NCS_NXOP, c.real().first(nr), r, n, entry.classes, entry.weights, coord().Q.span(natom),
          dxcryst().ORTHTOFRAC, entry.list);
  }
  finish();
}

namespace {
// Runs during static initialisation and ties the statement to its keyword; the span handed to the
// row is not used.
const bool registered = [] {
  register_xray_row("PRED", [](std::span<std::int64_t>) { xpred(); });
  return true;
}();
}  // namespace

}  // namespace zeb
