// Non-bonded distance analysis between two atom sets over the pair lists of the energy (DISTance).
#include "analysis/distan.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "energy/enbkern.hpp"
#include "energy/enbond.hpp"
#include "energy/energy.hpp"
#include "energy/nblist.hpp"
#include "energy/ncs.hpp"
#include "energy/pig.hpp"
#include "interpreter/parser.hpp"
#include "interpreter/seams.hpp"
#include "interpreter/util.hpp"
#include "interpreter/zeb.hpp"
#include "model/parmio.hpp"
#include "model/read_selection.hpp"
#include "services/fformat.hpp"
#include "services/heap_array.hpp"
#include "services/machine_f.hpp"
#include "services/output.hpp"
#include "services/report.hpp"
#include "services/sort.hpp"
#include "services/string.hpp"
#include "services/vfynum.hpp"
#include "store/coord.hpp"
#include "store/mtf.hpp"
#include "store/pickc.hpp"

namespace zeb {

namespace {

// What the statement hands to the callback (records picki, picks, pickc).
struct DistSettings {
  // Set only while distan() runs its enbond loop. At other times enbanl returns at once and the
  // pointers below must not be followed.
  bool active = false;
  std::int64_t unit = 6;
  std::int64_t nset1 = 0, nset2 = 0;
  const std::int64_t* from = nullptr;  // flags, atom i at [i-1]
  const std::int64_t* to = nullptr;
  const std::int64_t* rank_from = nullptr;  // MATR: rank among the set, 0 for others
  const std::int64_t* rank_to = nullptr;
  double* matrix = nullptr;  // (a, b) at [(a-1) + nset1 (b-1)]
  // -1 means not given. For the two residue limits 0 is a real value: RESDelta=0 accepts only
  // pairs with equal residue numbers in one segment. NDIStance takes effect only above 0.
  std::int64_t resdelta = -1, reslow = -1, ndistance = -1;
  std::string disposition = "PRIN";
};
// One shared record carries the settings from distan() to enbanl(), whose parameters are fixed by
// the hook and leave no room for them.
DistSettings& settings() {
  static DistSettings s;
  return s;
}

std::string atom_text(std::int64_t i) {
  const Mtf& m = mtf();
  return pad4(m.SEGID(i)) + "-" + pad4(m.RESID(i)) + "-" + pad4(m.RESNAME(i)) + "-" + pad4(m.NAME(i));
}

std::string den_atom(std::int64_t i) {
  const Mtf& m = mtf();
  return quote_name(m.SEGID(i)) + " " + quote_name(m.RESID(i)) + " " + quote_name(m.NAME(i));
}

// A distance as F7.4; wider when it does not fit, so that the restraint stays readable.
std::string den_distance(double d) { return ff::F_wide(d, 7, 4); }

// Handles one pass over a pair list: it recomputes each listed distance, filters it, and sends
// accepted pairs to the chosen output. With NDIStance the list is walked twice, first to count and
// draw the sample and then to report it. The settings, including the two distance limits in pickc,
// must have been stored by distan() beforehand.
void enbanl(const NbPass& pass, NbWork& work, std::int64_t op) {
  const DistSettings& st = settings();
  if (!st.active) return;
  const Mtf& m = mtf();
  const Coord& c = coord();
  Cnstd& cn = cnstd();
  const Pickc& pk = pickc();
  const double cuton = pk(7), cutoff = pk(8);
  const std::int64_t natom = pass.n;
  const bool image = pass.minimage;

  // Each form begins with the quote that closes the second atom's text and is 12 characters wide,
  // so the distances line up whichever kind of pass prints them.
  std::string label;
  if (image) label = "\"(XSYM#" + ff::I(op, 3) + ") ";
  else if (ncs().NCS_STRICT && op > 1) label = "\"(NCS#" + ff::I(op, 3) + ")  ";
  else label = "\"" + std::string(11, ' ');

  // Residue numbers are parsed once per atom and not once per pair. This happens even when no
  // residue limit was given, so one identifier that can't be read ends the pass before any pair is
  // reported. The insertion character is not used, so 27A and 27B count as zero residues apart.
  HeapArray<std::int64_t> resno(natom);
  for (std::int64_t i = 1; i <= natom; ++i) {
    char ins = ' ';
    std::int64_t v = 0;
    if (!spliti(m.RESID(i), v, ins)) {
      wrndie(-5, "DISTAN", " Non-standard resids (must be integer or hybrid36).");
      return;
    }
    resno[i - 1] = v;
  }

  // The number of listed pairs is an upper bound for the accepted ones, and so a sufficient size
  // for the marks.
  std::int64_t total = 0;
  for (std::int64_t i = 0; i < natom; ++i) total += pass.counts[i];
  const bool choose = st.ndistance > 0;
  const NbKernelOptions opts = image ? NbKernelOptions::current() : NbKernelOptions{};
  std::int64_t* part = work.partners.data();
  double* ux = work.w[0].data();
  double* uy = work.w[1].data();
  double* uz = work.w[2].data();

  auto accepted = [&](std::int64_t i, std::int64_t j, double d) {
    // Both limits are inclusive: a distance equal to CUTOn or CUTOff is accepted.
    if (d < cuton || d > cutoff) return false;
    const std::int64_t dr = std::abs(resno[i - 1] - resno[j - 1]);
    const bool same_segment = m.SEGID(i) == m.SEGID(j);
    // Either residue limit also demands the same segment. Residues 10 and 13 differ by 3, which
    // passes both RESDelta=3 and RESLow=3, but in different segments the pair fails if either
    // limit is set.
    if (st.resdelta >= 0 && !(dr <= st.resdelta && same_segment)) return false;
    if (st.reslow >= 0 && !(dr >= st.reslow && same_segment)) return false;
    // The pair is tried in both orientations, since the list fixes which atom comes as i and which
    // as j, regardless of the sets.
    return (st.from[i - 1] == 1 && st.to[j - 1] == 1) || (st.to[i - 1] == 1 && st.from[j - 1] == 1);
  };
  // One pass over the list; report(i, j, d) for each accepted pair.
  auto walk = [&](auto&& report) {
    for (std::int64_t i = 1; i <= natom; ++i) {
      const std::int64_t n = pass.counts[i - 1];
      if (n <= 0) continue;
      // No atom number is passed: the list hands out the next n partners in sequence. Atoms must
      // therefore be visited in order, and a second walk needs the list rewound.
      getnb({part, static_cast<std::size_t>(n)}, *pass.list);
      for (std::int64_t k = 0; k < n; ++k) {
        // Partners are numbered from 1 while the coordinates in pass start at 0.
        const std::int64_t j = part[k] - 1;
        ux[k] = pass.xj[j], uy[k] = pass.yj[j], uz[k] = pass.zj[j];
      }
      if (image) {
        nb_minimum_image(c.X(i), c.Y(i), c.Z(i), n, ux, uy, uz, opts);
      } else {
        // The scratch arrays change meaning here, from partner coordinates to difference vectors.
        // Their sign is irrelevant, as only the length is used.
        for (std::int64_t k = 0; k < n; ++k) ux[k] = c.X(i) - ux[k], uy[k] = c.Y(i) - uy[k], uz[k] = c.Z(i) - uz[k];
      }
      for (std::int64_t k = 0; k < n; ++k) {
        const double d = std::sqrt(ux[k] * ux[k] + uy[k] * uy[k] + uz[k] * uz[k]);
        if (accepted(i, part[k], d)) report(i, part[k], d);
      }
    }
  };

  HeapArray<std::int64_t> marked;
  if (choose) {
    marked = HeapArray<std::int64_t>(total);
    std::int64_t n = 0;
    // Counts the accepted pairs, because the sample has to be drawn from those and not from the
    // whole list.
    walk([&](std::int64_t, std::int64_t, double) { ++n; });
    // Asking for 100 pairs when 40 were accepted marks the 40. The limit applies to this pass;
    // another pass draws its own sample.
    const std::int64_t keep = std::min(st.ndistance, n);
    HeapArray<double> key(n);
    HeapArray<std::int64_t> perm(n);
    // Each pair gets a random key and the smallest keys win. With keys 0.7, 0.2, 0.5 and two to
    // keep, perm is 2,3,1, and pairs 2 and 3 are marked.
    for (std::int64_t k = 0; k < n; ++k) key[k] = ggubfs();
    sortp(n, perm.span(), orderr{key.span(), 1});  // ascending keys, ties in list order
    std::fill(marked.span().begin(), marked.span().end(), 0);
    for (std::int64_t k = 0; k < keep; ++k) marked[perm[k] - 1] = 1;
    // The counting walk has read the list to its end, so it is reset for the reporting walk.
    resnb(*pass.list);
  }

  std::int64_t number = 0;
  const std::string& disp = st.disposition;
  walk([&](std::int64_t i, std::int64_t j, double d) {
    // The number advances for skipped pairs too. It matches the marks because both walks accept
    // the same pairs in the same order.
    const std::int64_t k = number++;
    if (choose && marked[k] == 0) return;
    if (disp == "RMSD") {
      // Both atoms are updated without asking which set they are in: an atom outside FROM starts
      // at 0 and no distance can lower that.
      cn.RMSD(i) = std::min(cn.RMSD(i), d);
      cn.RMSD(j) = std::min(cn.RMSD(j), d);
    } else if (disp == "PRIN") {
      put_line(st.unit, " atoms \"" + atom_text(i) + "\" and \"" + atom_text(j) + label + ff::F(d, 7, 4) + " A apart");
    } else if (disp == "DEN ") {
      put_line(st.unit, " ASSIgn ( KNOWn and ATOM " + den_atom(i) + " ) ( KNOWn and ATOM " + den_atom(j) + " ) " +
                          den_distance(d) + " 0. 0.");
    } else if (disp == "MATR") {
      // a is the rank within FROM and b the rank within TO, whichever way round the list holds the
      // pair. If both orientations fit, the first branch is taken and one cell is written.
      std::int64_t a = 0, b = 0;
      if (st.to[i - 1] == 1 && st.from[j - 1] == 1) a = st.rank_from[j - 1], b = st.rank_to[i - 1];
      else if (st.from[i - 1] == 1 && st.to[j - 1] == 1) a = st.rank_from[i - 1], b = st.rank_to[j - 1];
      // The FROM rank runs fastest: with nset1 = 3, a = 2 and b = 4 go to element 1 + 3 * 3 = 10.
      // A later pass that finds the same pair replaces the value.
      if (a > 0 && b > 0) st.matrix[(a - 1) + st.nset1 * (b - 1)] = d;
    }
  });
}

void settings_block(const DistSettings& s, double cuton, double cutoff) {
  wrout(std::string(" --------nonbonded-distance-analysis---") + "--------------------");
  wrout(" No. of selected atoms: \"FROM\" set=" + ff::I(s.nset1, 6) + " \"TO\" set" + ff::I(s.nset2, 6));
  wrout(" CUTOn=" + ff::F(cuton, 8, 3) + " CUTOff=" + ff::F(cutoff, 8, 3));
  if (s.resdelta > 0) wrout(" RESDelta=" + ff::I(s.resdelta, 10));
  if (s.reslow > 0) wrout(" RESLow=" + ff::I(s.reslow, 10));
  if (s.ndistance > 0) wrout(" NDIStance=" + ff::I(s.ndistance, 10));
  wrout(" DISPosition=" + s.disposition);
  wrout(std::string(" --------------------------------------") + "--------------------");
}

void matrix_line(std::int64_t unit, std::int64_t i) {
  const Mtf& m = mtf();
  put_line(unit, " " + ff::I(i, 6) + "=(" + pad4(m.SEGID(i)) + " " + pad4(m.RESID(i)) + " " + pad4(m.RESNAME(i)) + " " +
                   pad4(m.NAME(i)) + ")");
}

}  // namespace

// Parses the statement, prepares the storage its disposition needs, and then has the nonbonded
// energy routine walk its pair lists with enbanl switched on. Pairs are therefore limited to those
// on the energy's lists, however large CUTOff is. RMSD and MATR gather values during the passes
// and are completed afterwards, while PRIN and DEN write their lines as pairs are found.
void distan() {
  Reader& r = rdr();
  const Mtf& m = mtf();
  const std::int64_t natom = m.NATOM;
  DistSettings& st = settings();
  // Starting from defaults drops the options of the previous statement and also its pointers,
  // whose arrays ended with that call.
  st = DistSettings{};
  HeapArray<std::int64_t> from(natom), to(natom);
  std::fill(from.span().begin(), from.span().end(), 1);
  std::fill(to.span().begin(), to.span().end(), 1);
  st.nset1 = st.nset2 = natom;
  double cuton = 0.0, cutoff = 9999.0;
  std::string file = "OUTPUT";
  bool whole = true;

  constexpr const char* prompt = "DISTANCE>";
  pusend(prompt);
  r.PARSER_DONE = false;
  while (!r.PARSER_DONE) {
    nextwd(prompt);
    const std::string key = word_key(4);
    if (key == "HELP") zebhelp("zeb-distance");
    else if (r.CURRENT_WORD == "?") settings_block(st, cuton, cutoff);
    else if (key == "FROM") read_atom_selection("DISTAN", from.span(), st.nset1).note(whole);
    else if (key.compare(0, 2, "TO") == 0) read_atom_selection("DISTAN", to.span(), st.nset2).note(whole);
    else if (word_key(5) == "CUTON") nextf("CUTON=", cuton);
    else if (word_key(5) == "CUTOF") nextf("CUTOFf=", cutoff);
    else if (key == "RESD") nexti("RESDelta=", st.resdelta);
    else if (key == "RESL") nexti("RESLow=", st.reslow);
    else if (key == "NDIS") nexti("NDIStance=", st.ndistance);
    else if (key == "DISP") nexta4("disposition=", st.disposition);
    else if (key == "OUTP") nextfi("OUTPut=", file, 132);
    else chkend(prompt, r.PARSER_DONE);
  }
  // Clears the end flag this loop finished on, so that it isn't carried back to the calling
  // parser.
  r.PARSER_DONE = false;
  if (!whole) {
    selection_refused("DISTance", "nothing computed");
    return;
  }

  bool error = false;
  // The file is opened before the sets are checked for being empty, so an empty selection can
  // still leave an opened output behind.
  assfil(file, st.unit, "WRITE", "FORMATTED", error);
  if (error) {
    wrout(" %DISTAN-ERR: the OUTPut file could not be opened; nothing is written.");
    return;
  }
  if (st.nset1 == 0 || st.nset2 == 0) return;
  const std::string& disp = st.disposition;
  if (disp == "PRIN") wrout(" DISTAN: nonbonded distances printed");
  else if (disp == "DEN ") wrout(" DISTAN: DEN distance assignments generated");
  else if (disp == "RMSD") wrout(" DISTAN: minimum nonbonded distances copied to RMSD array");
  else if (disp == "MATR") wrout(" DISTAN: distances written into matrix ");

  Cnstd& cn = cnstd();
  if (disp == "RMSD") {
    cn.RMSD.ensure(natom);
    // 9999 marks a FROM atom that has no distance yet, and any smaller distance replaces it. The
    // others start at 0 and stay there.
    for (std::int64_t i = 1; i <= natom; ++i) cn.RMSD(i) = from[i - 1] == 1 ? 9999.0 : 0.0;
  }
  HeapArray<double> matrix;
  HeapArray<std::int64_t> rank_from, rank_to;
  if (disp == "MATR") {
    matrix = HeapArray<double>(st.nset1 * st.nset2);
    // Cells that no accepted pair reaches are printed as 0.
    std::fill(matrix.span().begin(), matrix.span().end(), 0.0);
    rank_from = HeapArray<std::int64_t>(natom);
    rank_to = HeapArray<std::int64_t>(natom);
    std::int64_t a = 0, b = 0;
    for (std::int64_t i = 0; i < natom; ++i) {
      // Flags 0,1,1 give ranks 0,1,2. The ranks follow atom order, the same order in which the
      // atom lists are printed above the matrix.
      rank_from[i] = from[i] == 1 ? ++a : 0;
      rank_to[i] = to[i] == 1 ? ++b : 0;
    }
    st.matrix = matrix.data();
    st.rank_from = rank_from.data();
    st.rank_to = rank_to.data();
  }
  // These point into local arrays, so they hold only until this function returns.
  st.from = from.data();
  st.to = to.data();
  Pickc& pk = pickc();
  pk(7) = cuton;
  pk(8) = cutoff;

  st.active = true;
  // The guard clears active even if an exception leaves the loop. It is declared after the arrays
  // and so is destroyed before them, which means enbanl is off by the time their memory goes.
  struct Deactivate {
    DistSettings& s;
    ~Deactivate() { s.active = false; }
  } deactivate{st};
  const InteractionGroups& g = igroups();
  const std::int64_t npig = g.NPIG;
  for (std::int64_t p = 1; p <= npig; ++p) {
    const std::span<std::int64_t> member = igroups().membership(p);
    if (atmchk(member)) continue;
    // The eight energies are discarded; the call is made for the pair passes, in which enbanl does
    // the work.
    double e[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    enbond(e[0], e[1], e[2], e[3], e[4], e[5], e[6], e[7], p, npig, "ANAL");
  }
  st.active = false;

  // FROM atoms still at the starting value found no pair, and they are set to 0. A result of 0 in
  // RMSD thus means no accepted distance.
  if (disp == "RMSD")
    for (std::int64_t i = 1; i <= natom; ++i)
      if (from[i - 1] == 1 && cn.RMSD(i) >= 9998.9999999999) cn.RMSD(i) = 0.0;
  if (disp == "MATR") {
    const std::int64_t u = st.unit;
    wrtitl(u, 0);
    put_line(u, " ");
    put_line(u, " DISTANCE MATRIX");
    put_line(u, " NSET1=" + ff::I(st.nset1, 10));
    // These lines translate matrix ranks back into atoms: the first line printed is rank 1, the
    // next rank 2. The number on the line is the atom number, not the rank.
    for (std::int64_t i = 1; i <= natom; ++i)
      if (from[i - 1] == 1) matrix_line(u, i);
    put_line(u, " ");
    put_line(u, " NSET2=" + ff::I(st.nset2, 10));
    for (std::int64_t i = 1; i <= natom; ++i)
      if (to[i - 1] == 1) matrix_line(u, i);
    put_line(u, " ");
    for (std::int64_t a = 1; a <= st.nset1; ++a) {
      // One value per line with the TO rank running fastest, and an empty line after each FROM
      // atom. Two FROM and three TO atoms give two blocks of three values.
      for (std::int64_t b = 1; b <= st.nset2; ++b) put_line(u, " " + ff::G(matrix[(a - 1) + st.nset1 * (b - 1)], 15, 8));
      put_line(u, "");
    }
  }
  if (st.unit != 6) flush_kept(st.unit);
}

namespace {
const StatementRegistrar dist_stmt("DIST", distan);
// Evaluated during static initialisation for its side effect, installing enbanl as the callback of
// the nonbonded routines. It stays installed, which is why the active flag is needed.
const bool registered = [] {
  nb_hooks().enbanl = enbanl;
  return true;
}();
}  // namespace

}  // namespace zeb
