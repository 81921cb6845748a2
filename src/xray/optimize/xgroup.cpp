// OPTImize GROUp: one shift per group of atoms of their B factors or occupancies, or of f' or f'' of one scattering class.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "dynamics/powell.hpp"
#include "interpreter/parser.hpp"
#include "interpreter/util.hpp"
#include "selection/selrpn.hpp"
#include "services/fformat.hpp"
#include "services/heap_array.hpp"
#include "services/output.hpp"
#include "services/report.hpp"
#include "services/state.hpp"
#include "store/coord.hpp"
#include "store/mtf.hpp"
#include "xray/database/xparse.hpp"
#include "xray/database/xray.hpp"
#include "xray/optimize/xropti.hpp"
#include "xray/database/xtarg.hpp"

namespace zeb {

namespace {

// Kinds of group, in the order of the checks.
enum Kind : std::int64_t { KIND_B = 1, KIND_Q = 2, KIND_FP = 3, KIND_FDP = 4 };

// What the target function reaches beyond (n, x, f, g): the X-ray atom list
// with its classes (positions from 1 at index 0), the group tables, and the
// start and best arrays (per atom at atom-1, per class at class-1).
struct GRun {
  std::vector<std::int64_t> xatoms, xclass;
  // Members are reached in two steps: gatoms holds positions into xatoms and xclass, not atom
  // numbers, and gptr tells where each group begins in gatoms. With gptr = 0, 3, 5 the first group
  // owns entries 0 to 2 and the second 3 to 4, so there is one pointer more than there are groups.
  std::span<const std::int64_t> gatoms, gptr, gtype;  // OPT_GROUP_ATOMS, OPT_GROUP_POINTER, OPT_GROUP_TYPE
  // These spans own nothing. They view arrays local to xgrup2 and may be used only while it runs.
  std::span<double> bstart, qstart, fpstart, fdpstart, bbest, qbest, fpbest, fdpbest;
};
GRun& grun() {
  static GRun r;
  return r;
}

// Empties the run's record when the statement leaves, a stop of the run included.
struct GRunReset {
  GRunReset() = default;
  GRunReset(const GRunReset&) = delete;
  GRunReset& operator=(const GRunReset&) = delete;
  // Assigning an empty record frees the two vectors and drops the spans, so the next statement
  // starts without views of released arrays.
  ~GRunReset() { grun() = GRun(); }
};

// The model value a member of a group of kind `kind` shifts.
double& member_value(std::int64_t kind, std::int64_t atom, std::int64_t cls) {
  // Returns a reference, so the same call reads and writes the model. B and Q belong to the atom,
  // f' and f'' to the class: the members of an FP group all reach one shared number, and writing
  // it once per member is harmless because the value is the same.
  ScatCoef& sc = xtarg().SCATCOEF;
  switch (kind) {
    case KIND_B: return coord().B(atom);
    case KIND_Q: return coord().Q(atom);
    case KIND_FP: return sc.fp(cls);
    default: return sc.fdp(cls);
  }
}

void bounds_of(std::int64_t kind, double& lo, double& hi) {
  // The limits are read afresh at each call from the settings the parser filled, so both the
  // clamping and the gradient test in xgfun2 see the same pair.
  const XrOpt& r = xropt();
  switch (kind) {
    case KIND_B: lo = r.BMIN, hi = r.BMAX; break;
    case KIND_Q: lo = r.QMIN, hi = r.QMAX; break;
    case KIND_FP: lo = r.FPMIN, hi = r.FPMAX; break;
    default: lo = r.FDPMIN, hi = r.FDPMAX; break;
  }
}

// Visits every member of every group: f(group index from 0, kind, atom, class).
template <class F>
void each_member(const GRun& s, std::int64_t ng, F&& f) {
  for (std::int64_t g = 0; g < ng; ++g) {
    const auto gi = static_cast<std::size_t>(g);
    for (std::int64_t i = s.gptr[gi]; i < s.gptr[gi + 1]; ++i) {
      // Positions count from 1 while the vectors count from 0: an entry of 5 reads xatoms[4] and
      // xclass[4].
      const auto p = static_cast<std::size_t>(s.gatoms[static_cast<std::size_t>(i)] - 1);
      f(g, s.gtype[gi], s.xatoms[p], s.xclass[p]);
    }
  }
}

// The start or best array entry of a member of kind `kind`.
double& slot(std::span<double> per_atom_b, std::span<double> per_atom_q, std::span<double> per_class_fp,
             std::span<double> per_class_fdp, std::int64_t kind, std::int64_t atom, std::int64_t cls) {
  // Pass either the four start spans or the four best spans; the kind picks among them exactly as
  // member_value picks the model value, so the two switches must stay in step.
  switch (kind) {
    case KIND_B: return per_atom_b[static_cast<std::size_t>(atom - 1)];
    case KIND_Q: return per_atom_q[static_cast<std::size_t>(atom - 1)];
    case KIND_FP: return per_class_fp[static_cast<std::size_t>(cls - 1)];
    default: return per_class_fdp[static_cast<std::size_t>(cls - 1)];
  }
}

// xgfun2: one evaluation of E(XREF) and its gradient per group shift.
void xgfun2(std::int64_t n, std::span<double> x, double& f, std::span<double> g) {
  const GRun& s = grun();
  XrOpt& r = xropt();
  XTarg& t = xtarg();
  // The shift is added to the start value, not to the current one, so evaluations do not
  // accumulate. The result is clamped: a B that starts at 95 with a shift of 10 and BMAX 100
  // becomes 100.
  each_member(s, n, [&](std::int64_t gi, std::int64_t kind, std::int64_t a, std::int64_t c) {
    double lo = 0, hi = 0;
    bounds_of(kind, lo, hi);
    const double start = slot(s.bstart, s.qstart, s.fpstart, s.fdpstart, kind, a, c);
    member_value(kind, a, c) = std::min(std::max(start + x[static_cast<std::size_t>(gi)], lo), hi);
  });
  // Zeroed before the calculation because the member loop below adds to g, and because a failed
  // calculation returns early with these zeros, leaving the cycle count and the best record alone.
  std::fill(g.begin(), g.begin() + n, 0.0);
  f = 0.0;
  double e = 0.0;
  const bool done = xcalcs(false, true, e);
  t.XRAYRECOMP = true;  // the model changed: the next XREF energy is a full one
  if (!done) return;
  t.XRAYE0 = e;
  // Decided once, before BEST_TARGET changes, since both the saving of the values here and the
  // bookkeeping at the end depend on it.
  const bool best = e < r.BEST_TARGET;
  if (best)
    each_member(s, n, [&](std::int64_t, std::int64_t kind, std::int64_t a, std::int64_t c) {
      // Saves the clamped model value rather than the shift, so xgrup3 can write it back without
      // applying the bounds again.
      slot(s.bbest, s.qbest, s.fpbest, s.fdpbest, kind, a, c) = member_value(kind, a, c);
    });
  f = e;
  const std::span<const double> db = std::as_const(t.XRAYGRADB).span(), dq = std::as_const(t.XRAYGRADQ).span(),
                                dfp = std::as_const(t.XRAYGRADFP).span(),
                                dfdp = std::as_const(t.XRAYGRADFDP).span();
  each_member(s, n, [&](std::int64_t gi, std::int64_t kind, std::int64_t a, std::int64_t c) {
    double lo = 0, hi = 0;
    bounds_of(kind, lo, hi);
    const double v = member_value(kind, a, c);
    // A member sitting on or beyond a bound does not follow the shift any further, so it adds
    // nothing to its group's gradient. The test is strict: B exactly equal to BMAX is left out.
    if (!(v > lo && v < hi)) return;
    const auto k = static_cast<std::size_t>(a - 1);
    // One shift moves the whole group, so by the chain rule its derivative is the sum over the
    // members. All four derivative arrays are indexed by atom, also those for f' and f'', although
    // the values themselves are kept per class.
    g[static_cast<std::size_t>(gi)] += kind == KIND_B ? db[k] : kind == KIND_Q ? dq[k] : kind == KIND_FP ? dfp[k] : dfdp[k];
  });
  // A negative count, set by xgdebg, switches off both the counting and the printing.
  if (r.OPT_CYCLE >= 0) {
    double g2 = 0.0;
    for (std::int64_t i = 0; i < n; ++i) g2 += g[static_cast<std::size_t>(i)] * g[static_cast<std::size_t>(i)];
    // Root mean square over the groups: components 3 and 4 give sqrt(25 / 2), about 3.54.
    const double rms = n > 0 ? std::sqrt(g2 / static_cast<double>(n)) : 0.0;
    r.OPT_CYCLE += 1;
    wrout(" --------------- cycle=" + ff::I(r.OPT_CYCLE, 6) + " --------------------------------------------------");
    wrout(" | Target=E(XREF)=" + ff::E(e, 10, 3) + "  grad(E)=" + ff::E(rms, 10, 3) +
          "                               |");
    wrout(std::string(" --------------------------------------------") + "-----------------------------------");
  }
  // Comes after the count has advanced, so BEST_CYCLE carries the number printed for this
  // evaluation; the first one is cycle 1.
  if (best) {
    r.BEST_CYCLE = r.OPT_CYCLE;
    r.BEST_TARGET = e;
  }
}

// The start values: every atom's B and Q, f' and f'' of the classes of the X-ray atom list.
void fill_starts(GRun& s) {
  const Coord& c = coord();
  const ScatCoef& sc = xtarg().SCATCOEF;
  for (std::size_t a = 0; a < s.bstart.size(); ++a) {
    s.bstart[a] = c.B(static_cast<std::int64_t>(a + 1));
    s.qstart[a] = c.Q(static_cast<std::int64_t>(a + 1));
  }
  // Only classes that occur in the atom list are filled. Group members take their class from the
  // same list, so no other entry is read. A class met several times is simply stored again.
  for (std::int64_t cls : s.xclass) {
    s.fpstart[static_cast<std::size_t>(cls - 1)] = sc.fp(cls);
    s.fdpstart[static_cast<std::size_t>(cls - 1)] = sc.fdp(cls);
  }
}

// xgdebg: central differences of step `step` against the analytic gradient, group by group.
void xgdebg(std::span<double> x, std::span<double> g, double step, std::int64_t n) {
  XrOpt& r = xropt();
  // Keeps xgfun2 silent during the test.
  r.OPT_CYCLE = -1;
  fill_starts(grun());
  std::fill(x.begin(), x.end(), 0.0);
  // The step is the divisor of the difference quotient below, so zero is refused before any
  // evaluation.
  if (step == 0.0) {
    wrndie(-5, "XGDEBG", "DROP must not be zero.");
    return;
  }
  for (std::int64_t i = 0; i < n; ++i) {
    const auto k = static_cast<std::size_t>(i);
    double ep = 0, em = 0, e0 = 0;
    // Each group costs three evaluations, with the other shifts held at zero. For a step of 10,
    // energies of 12 and 8 give (12 - 8) / 20 = 0.2.
    x[k] = step;
    xgfun2(n, x, ep, g);
    x[k] = -step;
    xgfun2(n, x, em, g);
    const double fd = (ep - em) / (2.0 * step);
    // The third evaluation must come last: it puts the group back to zero shift before the next
    // one is tested, and it leaves in g the analytic gradient at the point the difference is
    // centred on.
    x[k] = 0.0;
    xgfun2(n, x, e0, g);
    wrout(" XGDEBUG: group # " + ff::I(i + 1, 6) + " analyt.=" + ff::F(g[k], 12, 5) + " finite=" + ff::F(fd, 12, 5));
  }
}

// xgrup3: the minimiser from zero shifts, the best evaluation written back.
void xgrup3(std::int64_t nstep, double drop, double tol, std::int64_t ng, std::span<double> x, std::span<double> g,
            const std::string& method) {
  XrOpt& r = xropt();
  GRun& s = grun();
  // The tolerance enters squared: the default 1e-6 gives 6e-12.
  const double accuracy = 6.0 * tol * tol;
  std::fill(x.begin(), x.end(), 0.0);
  fill_starts(s);
  // Zero, not negative, turns on the counting and printing in xgfun2.
  r.OPT_CYCLE = 0;
  // Seeds the best values with the starting model, so the write-back below restores the start if
  // no evaluation ever improves on BEST_TARGET.
  each_member(s, ng, [&](std::int64_t, std::int64_t kind, std::int64_t a, std::int64_t c) {
    slot(s.bbest, s.qbest, s.fpbest, s.fdpbest, kind, a, c) = member_value(kind, a, c);
  });
  const auto target = [](std::int64_t n, std::span<double> xx, double& ff, std::span<double> gg) {
    xgfun2(n, xx, ff, gg);
  };
  // The outcome is only reported. Whatever the code, the best values are written back afterwards.
  switch (opt_minimise(method, target, ng, accuracy, nstep, drop, x, g, 10)) {
    case cgcode::CONVERGED: wrout(" ZXCGR: gradient converged"); break;
    case cgcode::LINE_SEARCH: wrout(" ZXCGR: Line search terminated"); break;
    case cgcode::UPHILL: wrout(" %ZXCGR-ERR: Search direction uphill"); break;
    case cgcode::CALL_LIMIT: wrout(" ZXCGR: NSTEP limit reached"); break;
    case cgcode::NO_REDUCTION: wrout(" %ZXCGR-ERR: failure to reduce E"); break;
    case OPT_UNKNOWN_METHOD: wrndie(-5, "XGROUP", "unknown minimization method."); break;
    default: break;
  }
  // The last evaluation may have been a poorer trial point, so the model cannot be left as the
  // minimiser dropped it.
  each_member(s, ng, [&](std::int64_t, std::int64_t kind, std::int64_t a, std::int64_t c) {
    member_value(kind, a, c) = slot(s.bbest, s.qbest, s.fpbest, s.fdpbest, kind, a, c);
  });
  // The structure factors of the written-back model, when the last evaluation was another one.
  if (r.BEST_CYCLE > 0 && r.BEST_CYCLE != r.OPT_CYCLE) {
    double e = 0.0;
    if (xcalcs(false, false, e)) xtarg().XRAYE0 = e;
    xtarg().XRAYRECOMP = true;
  }
  wrout(" XGROUP: using the parameters (at cycle " + ff::I(r.BEST_CYCLE, 6) + ") which produce the minimum target. ");
}

// The "?" block.
void group_block(std::int64_t nstep, double drop, double tol, std::int64_t ng, const std::string& method) {
  const XrOpt& r = xropt();
  wrout(std::string(" ---------------------------") + "GROUP-B-factor-refinement-parameters----------------");
  wrout(" | NSTEp=" + ff::I(nstep, 6) + " DROP=" + ff::F(drop, 12, 5) + " TOLErance=" + ff::F(tol, 12, 5));
  wrout(" | BMIN=" + ff::F(r.BMIN, 12, 5) + " BMAX=" + ff::F(r.BMAX, 12, 5) + " QMIN=" + ff::F(r.QMIN, 12, 5) +
        " QMAX=" + ff::F(r.QMAX, 12, 5));
  wrout(" | FPMIN=" + ff::F(r.FPMIN, 12, 5) + " FPMAX=" + ff::F(r.FPMAX, 12, 5) + " FDPMIN=" + ff::F(r.FDPMIN, 12, 5) +
        " FDPMAX=" + ff::F(r.FDPMAX, 12, 5));
  wrout(" | number of B-factor and occupancy groups=" + ff::I(ng, 6));
  wrout(" | METHod=" + method);
  wrout(std::string(" ---------------------------") + std::string(52, '-'));
}

// The overlap check of one kind (counter: NATOM zeros on entry and on return).
bool overlaps(const GRun& s, std::int64_t ng, std::int64_t kind, std::span<std::int64_t> counter) {
  // Indexed directly by kind, which starts at 1; the empty first entry keeps the numbering
  // aligned, so the order must follow the Kind enumeration.
  static const char* const kMessage[] = {"", " %XGROUP-ERR: B-GROUP definition overlap for ( ",
                                         " %XGROUP-ERR: Q-GROUP definition overlap for ( ",
                                         " %XGROUP-ERR: FP definition overlap for ( ",
                                         " %XGROUP-ERR: FDP-GROUP definition overlap for ( "};
  // Only groups of the same kind are compared. An atom may belong to one B group and one Q group,
  // but two B groups bring its count to 2 and it is reported.
  each_member(s, ng, [&](std::int64_t, std::int64_t k, std::int64_t a, std::int64_t) {
    if (k == kind) counter[static_cast<std::size_t>(a - 1)] += 1;
  });
  bool found = false;
  for (std::size_t a = 0; a < counter.size(); ++a)
    if (counter[a] > 1) {
      wrout(kMessage[kind] + opt_atom_label(static_cast<std::int64_t>(a + 1)) + " )");
      found = true;
    }
  // The array is shared by all the checks, and the next one relies on finding zeros.
  std::fill(counter.begin(), counter.end(), 0);
  return found;
}

// The SCATter check of the FP or FDP groups: a group holds exactly the atoms
// of the crystallographic term of its first member's class.
bool scatter_mismatch(const GRun& s, std::int64_t ng, std::int64_t kind, std::span<std::int64_t> counter) {
  // Classes count from 1, so a negative mark cannot be confused with a class number.
  constexpr std::int64_t kBad = -9999;
  for (std::int64_t g = 0; g < ng; ++g) {
    const auto gi = static_cast<std::size_t>(g);
    if (s.gtype[gi] != kind || s.gptr[gi + 1] == s.gptr[gi]) continue;  // no member: no class to take
    // The first member decides which class the whole group stands for.
    const std::int64_t c = s.xclass[static_cast<std::size_t>(s.gatoms[static_cast<std::size_t>(s.gptr[gi])] - 1)];
    for (std::int64_t i = s.gptr[gi]; i < s.gptr[gi + 1]; ++i) {
      const auto p = static_cast<std::size_t>(s.gatoms[static_cast<std::size_t>(i)] - 1);
      std::int64_t& cnt = counter[static_cast<std::size_t>(s.xatoms[p] - 1)];
      // A bad mark is never overwritten, so a fault found in one group survives the passes over
      // later groups.
      if (cnt != kBad) cnt = c;
      if (s.xclass[p] != c) cnt = kBad;
    }
    // Looks for atoms the group left out. f' and f'' are shared by a class, so shifting them for
    // part of it would move the rest too. If class 2 has four atoms and the group names three, the
    // fourth still holds 0 instead of 2 and is marked.
    for (std::size_t q = 0; q < s.xatoms.size(); ++q) {
      std::int64_t& cnt = counter[static_cast<std::size_t>(s.xatoms[q] - 1)];
      if (s.xclass[q] == c && cnt != c) cnt = kBad;
    }
  }
  const char* msg = kind == KIND_FP ? " %XGROUP-ERR: FP-GROUP incompatible with SCATter for ( "
                                    : " %XGROUP-ERR: FDP-GROUP incompatible with SCATter for ( ";
  bool found = false;
  for (std::size_t a = 0; a < counter.size(); ++a)
    if (counter[a] < 0) {
      wrout(msg + opt_atom_label(static_cast<std::int64_t>(a + 1)) + " )");
      found = true;
    }
  std::fill(counter.begin(), counter.end(), 0);
  return found;
}

// xgrup2: the parser, the checks, the optimisation arrays, the DEBUg test or the minimiser.
void xgrup2(std::span<std::int64_t> flags, std::span<std::int64_t> selpos, std::span<std::int64_t> gatoms,
            std::span<std::int64_t> gptr, std::span<std::int64_t> gtype) {
  Reader& rd = rdr();
  XrOpt& r = xropt();
  GRun& s = grun();
  const Coord& co = coord();
  const std::int64_t natom = mtf().NATOM;
  const auto cap = static_cast<std::int64_t>(gatoms.size());
  std::int64_t nstep = 0, ng = 0, nmem = 0;
  double drop = 10.0, tol = 1e-6;
  bool debug = false;
  std::string method = "POWELL";
  // The limits live in the shared settings but are reset here, so values given in an earlier GROUp
  // statement do not carry over.
  r.BMIN = 2.0;
  r.BMAX = 100.0;
  r.QMIN = 0.01;
  r.QMAX = 10.0;
  r.FPMIN = -100.0;
  r.FPMAX = 100.0;
  r.FDPMIN = -100.0;
  r.FDPMAX = 100.0;
  gptr[0] = 0;
  // Taken once, before any group is defined, because the group tables store positions in this
  // list; rebuilding it later would make them point at other atoms.
  s.xatoms = xray_atom_list();
  s.xclass = xray_atom_classes(s.xatoms);
  const auto nx = static_cast<std::int64_t>(s.xatoms.size());
  // One group of `kind` from an atom selection; false when the statement is abandoned.
  const auto define = [&](std::int64_t kind) {
    std::int64_t count = 0;
    if (!selcta(flags, count, co.X.span(natom), co.Y.span(natom), co.Z.span(natom), true)) {
      selection_refused("GROUp", "the statement is abandoned");
      return false;
    }
    // With an empty X-ray list the selection is still read and accepted, but no group is made.
    if (nx <= 0) return true;
    std::int64_t nsel = 0;
    // Keeps only selected atoms that are in the X-ray list and stores their position there, not
    // their atom number.
    for (std::int64_t p = 1; p <= nx; ++p)
      if (flags[static_cast<std::size_t>(s.xatoms[static_cast<std::size_t>(p - 1)] - 1)] == 1)
        selpos[static_cast<std::size_t>(nsel++)] = p;
    // An empty selection uses up no group number, so the numbers printed by xgdebg count only
    // groups that have members.
    if (nsel == 0) return true;
    // The closing pointer of the new group goes to index ng + 1, which must lie inside gptr.
    if (ng + 1 >= cap) {
      wrout(" %GROUP-ERR: too many groups specified");
      return false;
    }
    ++ng;
    for (std::int64_t i = 0; i < nsel; ++i) {
      // With 4 * NATOM + 8 slots, running out means more than four memberships per atom on
      // average. With four kinds, some atom is then twice in one kind, and the overlap check
      // refuses the statement.
      if (nmem < cap) gatoms[static_cast<std::size_t>(nmem++)] = selpos[static_cast<std::size_t>(i)];
      else wrout(" %GROUP-ERR: too many atoms selected--check for group overlaps");
    }
    // Closes this group and opens the next. After groups of 3 and 2 members the pointers read 0,
    // 3, 5.
    gptr[static_cast<std::size_t>(ng)] = nmem;
    gtype[static_cast<std::size_t>(ng - 1)] = kind;
    return true;
  };
  bool abandoned = false;
  pusend("GROUP>");
  while (!rd.PARSER_DONE && !abandoned) {
    nextwd("GROUP>");
    bool used = false;
    miscom("GROUP>", used);
    if (used) continue;
    // Four letters cannot tell FDPMIN from FDPMAX, so the limits and the group kinds are tested
    // with word_is instead.
    const std::string k = word_key(4);
    if (k == "HELP") zebhelp("zeb-xray-optimize-group");
    else if (k == "NSTE") nexti("Number of steps= ", nstep);
    else if (k == "DROP") nextf("DROP=", drop);
    else if (k == "TOLE") nextf("TOLErance=", tol);
    else if (k == "DEBU") nextlo("DEBUg=", debug);
    else if (k == "METH") {
      nextst("METHod=", method, 160);
      method = opt_method_word(method);
    } else if (word_is("BMIN") || k == "BFMI") nextf("BMIN=", r.BMIN);
    else if (word_is("BMAX") || k == "BFMA") nextf("BMAX=", r.BMAX);
    else if (word_is("QMIN")) nextf("QMIN=", r.QMIN);
    else if (word_is("QMAX")) nextf("QMAX=", r.QMAX);
    else if (word_is("FPMIN")) nextf("FPMIN=", r.FPMIN);
    else if (word_is("FPMAX")) nextf("FPMAX=", r.FPMAX);
    else if (word_is("FDPMIN")) nextf("FDPMIN=", r.FDPMIN);
    else if (word_is("FDPMAX")) nextf("FDPMAX=", r.FDPMAX);
    else if (word_is("B")) abandoned = !define(KIND_B);
    else if (word_is("FP")) abandoned = !define(KIND_FP);
    else if (word_is("FDP")) abandoned = !define(KIND_FDP);
    else if (word_is("Q")) abandoned = !define(KIND_Q);
    else if (word_is("?")) group_block(nstep, drop, tol, ng, opt_method_word(method));
    else chkend("GROUP>", rd.PARSER_DONE);
  }
  if (abandoned) {
    // The rest of the statement is dropped (its words never run as XRAY keywords); its END closes the level.
    skip_to_end();
    chkend("GROUP>", rd.PARSER_DONE);
    rd.PARSER_DONE = false;
    return;
  }
  // Hands control back to the enclosing level, and clears the error flag so that afterwards it
  // reflects only the checks below.
  rd.PARSER_DONE = false;
  rd.ERROR_FLAG = false;
  // Also covers the default, which has not passed through opt_method_word; a name given by METHod
  // passes twice, so the function must accept its own result.
  method = opt_method_word(method);
  // From here the run sees only the filled part of each table; xatoms and xclass are already in
  // the record.
  s.gatoms = gatoms.first(static_cast<std::size_t>(nmem));
  s.gptr = gptr.first(static_cast<std::size_t>(ng + 1));
  s.gtype = gtype.first(static_cast<std::size_t>(ng));

  // The selection flags now serve as the zeroed counter that the checks expect.
  std::fill(flags.begin(), flags.end(), 0);
  bool error = false;
  // Runs through all kinds without stopping at the first hit, so one attempt lists every conflict.
  for (std::int64_t kind : {KIND_B, KIND_Q, KIND_FP, KIND_FDP})
    if (overlaps(s, ng, kind, flags)) error = true;
  for (std::int64_t kind : {KIND_FP, KIND_FDP})
    if (scatter_mismatch(s, ng, kind, flags)) error = true;
  if (error) rd.ERROR_FLAG = true;
  // Nothing in the model has been changed up to this point.
  if (error || ng == 0 || natom == 0) return;

  // High enough for an ordinary first target value to count as an improvement; cycle 0 stands for
  // none recorded yet.
  r.BEST_TARGET = 1e10;
  r.BEST_CYCLE = 0;
  const std::int64_t ncls = xtarg().NSCATCLASS;
  HeapArray<double> x(ng), g(ng);
  // Sized by atom for B and Q and by class for f' and f'', matching the indexing in slot.
  HeapArray<double> bstart(natom), qstart(natom), fpstart(ncls), fdpstart(ncls);
  HeapArray<double> bbest(natom), qbest(natom), fpbest(ncls), fdpbest(ncls);
  s.bstart = bstart.span();
  s.qstart = qstart.span();
  s.fpstart = fpstart.span();
  s.fdpstart = fdpstart.span();
  s.bbest = bbest.span();
  s.qbest = qbest.span();
  s.fpbest = fpbest.span();
  s.fdpbest = fdpbest.span();
  // DROP has two uses: the finite-difference step of the test, or a setting passed to the
  // minimiser. The test does not use NSTEp or go on to minimise.
  if (debug) xgdebg(x.span(), g.span(), drop, ng);
  else xgrup3(nstep, drop, tol, ng, x.span(), g.span(), method);
}

}  // namespace

void xgroup() {
  const std::int64_t natom = mtf().NATOM;
  // Room for each atom once in each of the four kinds. The extra 8 keeps the tables usable when
  // there are no atoms, since xgrup2 writes gptr[0] at once.
  const std::int64_t cap = 4 * natom + 8;
  // Declared before the arrays and therefore destroyed after them; its destructor only overwrites
  // the spans and never reads through them.
  const GRunReset reset;
  HeapArray<std::int64_t> flags(natom), selpos(natom), gatoms(cap), gptr(cap), gtype(cap);
  xgrup2(flags.span(), selpos.span(), gatoms.span(), gptr.span(), gtype.span());
}

namespace {
// Built at program start, it ties the word GROU of the OPTImize statement to xgroup.
const XrayWordRegistrar group_word(XrayWords::Optimize, "GROU", xgroup);
}  // namespace

}  // namespace zeb
