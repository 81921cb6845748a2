// Non-bonded options (NBONds), the per-pair list bookkeeping and rebuild flags, and the van der Waals type look-up.
#include "energy/nbonds.hpp"

#include <algorithm>
#include <string>

#include "interpreter/parser.hpp"
#include "interpreter/util.hpp"
#include "interpreter/zeb.hpp"
#include "model/parmio.hpp"
#include "services/fformat.hpp"
#include "services/output.hpp"
#include "services/report.hpp"
#include "services/state.hpp"
#include "store/initia.hpp"
#include "store/mtf.hpp"

namespace zeb {

// Holds the non-bonded options and the per-pair list bookkeeping in three records created on first
// use and shared by reference. nbdset is the entry point: INIT restores the defaults and PARSE
// reads a statement and then repairs inconsistent values; both end with the pairs flagged for a
// rebuild, which happens later, outside this code. nbupda is a separate step, requested through
// NB_LOOKUP, that turns chemical names into indices of the van der Waals type table. The
// registrations at the end connect these routines to start-up, parameter parsing and the erasure
// that follows an atom-list change.
Nbnd& nbnd() {
  static Nbnd r;
  return r;
}
Ibnd& ibnd() {
  static Ibnd r;
  return r;
}
Lbnd& lbnd() {
  static Lbnd r;
  return r;
}

// Raises flags only: lists and their storage stay as they are until a search runs. The range is
// inclusive and not checked, so it must lie within 1..NPIGMAX; first > last does nothing.
void nbd_rebuild_all(std::int64_t first, std::int64_t last) {
  Lbnd& l = lbnd();
  for (std::int64_t p = first; p <= last; ++p) l.REBUILD_INTRA(p) = l.REBUILD_IMAGE(p) = l.REBUILD_ALL(p) = true;
}

namespace {

// The heap indices are overwritten with 0 and nothing is released, so the pairs must hold no list
// storage when this runs.
void init_options() {
  const Nbnd defaults;
  Nbnd& n = nbnd();
  const auto rot = n.IMAGE_ROT;  // not an option: kept
  // This replaces the whole record, which is why IMAGE_ROT is put aside first and restored after.
  n = defaults;
  n.IMAGE_ROT = rot;
  Ibnd& b = ibnd();
  b.NBXMOD = 5;
  b.REXP = 2;
  b.IREXP = 2;
  for (std::int64_t p = 1; p <= NPIGMAX; ++p) {
    b.INTRA_COUNT(p) = b.INTRA_ATOMPTR(p) = 0;
    b.IMAGE_COUNT(p) = b.IMAGE_ATOMPTR(p) = 0;
    b.ONE4_COUNT(p) = b.ONE4_ATOMPTR(p) = 0;
    b.EXCL_ATOMPTR(p) = b.EXCL_COUNT(p) = b.EXCL_PTR(p) = 0;
    b.INTRA_LIST(p).FIRST_BLOCK = b.IMAGE_LIST(p).FIRST_BLOCK = b.ONE4_LIST(p).FIRST_BLOCK = 0;
    b.INNER(p) = InnerList{};
    // A pruned copy remembers the write count of the list it came from (InnerList::source).
    // Raising the count makes a copy taken earlier recognisable as out of date.
    ++b.INTRA_WRITES(p);
  }
  // Lbnd has a reference member and so cannot be assigned as a whole like Nbnd; an option added
  // there needs its own line here. Setting NB_LOOKUP writes through that reference to
  // upcod().nonbonded.
  Lbnd& l = lbnd();
  l.SHFORCE = false;
  l.GROUP = false;
  l.CDIE = true;
  l.SHIFT = true;
  l.VSHIFT = false;
  l.TRUNC = false;
  l.NB_LOOKUP = true;
  nbd_rebuild_all();
}

// The statement loop of NBONds; the statement marks all pair lists for a
// full rebuild.
void parse_options() {
  Reader& r = rdr();
  Nbnd& n = nbnd();
  Ibnd& b = ibnd();
  Lbnd& l = lbnd();
  // Values a statement may not leave behind; see the checks after the loop.
  const double old_eps = n.EPS, old_cutnb = n.CUTNB, old_ctofnb = n.CTOFNB, old_ctonnb = n.CTONNB;
  parse_block("NBDSET>", [&] {
    const std::string k = word_key(4);
    if (k == "HELP") zebhelp("zeb-parameter-nbonds");
    else if (k == "TOLE") nextf("TOLErance=", n.TOLE);
    else if (k == "ATOM") l.GROUP = false;
    else if (k == "GROU") l.GROUP = true;
    else if (k == "CDIE") l.CDIE = true;
    else if (k == "RDIE") l.CDIE = false;
    else if (k == "SWIT") l.SHIFT = false, l.TRUNC = false;
    else if (k == "SHIF") l.SHIFT = true, l.SHFORCE = false, l.TRUNC = false;
    else if (k == "SHFO") {
      // Force shifting and plain shifting exclude each other: SHFO clears SHIFT, and SHIF clears
      // SHFORCE.
      l.SHFORCE = true;
      l.SHIFT = false;
      wrout(" Electrostatic force shifting selected.");
    } else if (k == "BSHF") nextf("BSHFo=", n.BSHFO);
    else if (k == "VSWI") l.VSHIFT = false, l.TRUNC = false;
    else if (word_key(3) == "EPS") nextf("EPS=", n.EPS);
    else if (k == "E14F") nextf("E14Fac=", n.E14FAC);
    else if (word_key(5) == "CUTNB") nextf("CUTNB=", n.CUTNB);
    else if (word_key(6) == "CTOFNB") nextf("CTOFNB=", n.CTOFNB);
    else if (word_key(6) == "CTONNB") nextf("CTONNB=", n.CTONNB);
    else if (k == "WMIN") nextf("WMIN=", n.WMIN);
    else if (k == "NBXM") nexti("NBXMode=", b.NBXMOD);
    else if (k == "TRUN") l.TRUNC = true;
    else if (k == "REPE") nextf("REPEl-factor=", n.REPEL);
    else if (k == "INHI") nextf("INHIbit-factor=", n.INHIBIT);
    else if (k == "REXP") nexti("REXPonent=", b.REXP);
    else if (k == "IREX") nexti("IREXponent=", b.IREXP);
    else if (k == "RCON") nextf("RCONstant=", n.RCON);
    else if (k == "RATT") nextf("RATTractive=", n.RATT);
    else if (word_key(5) == "DEPTH") nextf("DEPTHofwell=", n.DEPTH);
    else if (k == "SPEC") nextf("SPECial=", n.SPEC);
    else if (r.CURRENT_WORD == "?") nbdpri();
    else return false;
    return true;
  });
  // Old and new values are not compared, so a statement that merely prints also costs a rebuild.
  // The repairs below may still change the cut-offs, which is harmless because only flags are set
  // here.
  nbd_rebuild_all();

  // A dielectric constant or cut-off of zero or below has no meaning (a
  // division by zero or an empty list): refused, the old value kept.
  auto refuse = [](double& v, double old, const char* what) {
    wrout(std::string(" %NBDSET-ERR: ") + what + " must be positive; " + ff::G(v, 12, 5) +
          " refused, the old value kept.");
    v = old;
  };
  // Written as !(v > 0) so that a NaN is refused too. These refusals come first because the
  // repairs after them calculate with the values.
  if (!(n.EPS > 0.0)) refuse(n.EPS, old_eps, "EPS");
  if (!(n.CUTNB > 0.0)) refuse(n.CUTNB, old_cutnb, "CUTNB");
  if (!(n.CTOFNB > 0.0)) refuse(n.CTOFNB, old_ctofnb, "CTOFNB");
  if (!(n.CTONNB >= 0.0)) {
    wrout(" %NBDSET-ERR: CTONNB must not be negative; " + ff::G(n.CTONNB, 12, 5) + " refused, the old value kept.");
    n.CTONNB = old_ctonnb;
  }
  // With CTOFNB = 7.5, a CTONNB of 8 becomes 6.5; with CTOFNB = 0.6 it becomes 0, since 0.6 - 1
  // would be negative.
  if (n.CTONNB > n.CTOFNB - 0.0001) {
    wrout(" %NBDSET-ERR: inconsistent CTONNB, CTOFNB given. Reset.");
    // Never below zero: the switching function needs CTONNB < CTOFNB.
    n.CTONNB = std::max(0.0, n.CTOFNB - 1.0);
  }
  // Two atoms may each move by TOLE before a rebuild, so a pair can come 2 TOLE closer than when
  // it was listed; CUTNB must cover that margin. The defaults fit exactly, 7.5 + 2 * 0.5 = 8.5,
  // and the 1e-10 keeps rounding from rejecting such a match. With TOLE = 1, CUTNB is raised to
  // 9.5.
  if (n.CTOFNB - 1e-10 + 2.0 * n.TOLE > n.CUTNB && !l.TRUNC && !(n.REPEL > 0.0)) {
    wrout(std::string(" %NBDSET-ERR: inconsistent CUTNB, TOLErance, CTOFNB given. ") + " Reset.");
    n.CUTNB = n.CTOFNB + 2.0 * n.TOLE;
  }
  if (l.SHFORCE && n.BSHFO == 0.0) {
    wrout(std::string(" %NBDSET-ERR: inconsistent force shifting constant, BSHFO ") + " Reset to ONE.");
    n.BSHFO = 1.0;
  }
}

// Also cuts a string longer than w, so the columns of the listing keep their width.
std::string padded(std::string s, std::size_t w) {
  s.resize(w, ' ');
  return s;
}

}  // namespace

void nbdpri() {
  const Nbnd& n = nbnd();
  const Ibnd& b = ibnd();
  const Lbnd& l = lbnd();
  auto R = [](double v) { return ff::F(v, 8, 3); };
  auto N = [](std::int64_t v) { return ff::I(v, 4); };
  const std::string dashes(20, '-');
  const std::string group = padded(l.GROUP ? "GROUp" : "ATOM", 5);
  const std::string diel = l.CDIE ? "CDIElectric" : "RDIElectric";
  std::string scheme = padded(l.SHFORCE || l.SHIFT ? "SHIFt" : "SWITch", 6);
  const std::string force = l.SHFORCE ? "FORCE" : "POTEN";
  std::string vdw = padded(l.VSHIFT ? "VSHIft" : "VSWItch", 7);
  // Truncation overrides both labels, whatever the shift and switch flags say.
  if (l.TRUNC) {
    scheme = padded("TRUNc", 6);
    vdw = padded("TRUNc", 7);
  }
  wrout(" -----nonbonded-list-options-----------" + dashes);
  wrout(" | CUTNb=" + R(n.CUTNB) + " TOLErance=" + R(n.TOLE) + " WMIN=" + R(n.WMIN) + " " + group + "  |");
  wrout(" | INHIbit=" + R(n.INHIBIT) + std::string(39, ' ') + "|");
  // A positive REPEL selects the purely repulsive potential, so the electrostatic and van der
  // Waals options are left out of the listing.
  if (n.REPEL > 0.0) {
    wrout(" -----no electrostatic-----------------" + dashes);
    wrout(" ------------- repulsive potential ----" + dashes);
    wrout(" | REPEl" + R(n.REPEL) + " RCONst=" + R(n.RCON) + " REXPonent=" + N(b.REXP) + std::string(11, ' ') + "|");
    wrout(" | IREXponent=" + N(b.IREXP) + std::string(40, ' ') + "|");
  } else {
    wrout(" -----electrostatic options------------" + dashes);
    wrout(" | EPS=" + R(n.EPS) + " E14Fac=" + R(n.E14FAC) + " " + diel + " " + force + " " + scheme + "  |");
    if (l.SHFORCE) wrout(" | BSHForce=" + R(n.BSHFO) + std::string(32, ' ') + std::string(6, ' ') + "|");
    wrout(" -----van der Waals options------------" + dashes);
    wrout(" | " + vdw + std::string(48, ' ') + "|");
    if (n.CTONNB < 99.0) {
      wrout(" -----switching /shifting parameters---" + dashes);
      wrout(" | CTONNB=" + R(n.CTONNB) + " CTOFNB=" + R(n.CTOFNB) + std::string(24, ' ') + "|");
    }
  }
  wrout(" -----exclusion list options-----------" + dashes);
  wrout(" | NBXMOD=" + N(b.NBXMOD) + std::string(44, ' ') + "|");
  wrout(" --------------------------------------" + dashes);
}

void nbdset(std::string_view action) {
  while (!action.empty() && action.back() == ' ') action.remove_suffix(1);
  if (action == "INIT") init_options();
  else if (action == "PARSE") parse_options();
  else if (action == "PRINT") nbdpri();
}

void nbdini() { nbdset("INIT"); }

// Compares names one by one and takes the first matching type. An atom without a match keeps its
// old NONB_TYPE and is reported; the error is raised once, after the loop, so that one run lists
// all such atoms. NB_LOOKUP is not cleared here: that is the caller's part.
void nbupda() {
  Mtf& m = mtf();
  const Ipara& ip = ipara();
  const Cpara& c = cpara();
  std::int64_t missing = 0;
  for (std::int64_t i = 1; i <= m.NATOM; ++i) {
    if (!m.NONB_TYPE_T(i)) continue;
    std::int64_t found = 0;
    for (std::int64_t k = 1; k <= ip.NCN && found == 0; ++k)
      if (cmp4(m.CHEMICAL(i), c.CN_TYPES(k)) == 0) found = k;
    if (found != 0) {
      m.NONB_TYPE(i) = found;
      continue;
    }
    ++missing;
    wrout(" %NBUPDA-ERR: missing nonbonded Lennard-Jones parameters %%%%%%%");
    wrout("  ATOM: SEGId=\"" + pad4(m.SEGID(i)) + "\",  RESId=\"" + pad4(m.RESID(i)) + "\",  NAME=\"" +
          pad4(m.NAME(i)) + "\",  CHEMical=\"" + pad4(m.CHEMICAL(i)) + "\"");
  }
  if (missing > 0) wrndie(-5, "NBUPDA", "program will be aborted.");
  else if (timer().MESSAGE_LEVEL >= 10) wrout(" NBUPDA: type-based van der Waals parameters retrieved. ");
}

namespace {

const RoutineRegistrar init_reg("nbdset_init", [] { nbdset("INIT"); });

// The constant exists for its initialiser, which runs during static initialisation and installs
// the callbacks.
const bool registered = [] {
  ParmServices& s = parm_services();
  s.nbdset_parse = [] { nbdset("PARSE"); };
  s.set_nb_lookup = [] { lbnd().NB_LOOKUP = true; };
  s.nbupda = [] { nbupda(); };
  // The erasure of an atom-list change: lists and types must be made again.
  register_scratc(ScratcStep::NonbondedLists, {{}, [] {
                                                 nbd_rebuild_all();
                                                 lbnd().NB_LOOKUP = true;
                                               }});
  return true;
}();

}  // namespace
}  // namespace zeb
