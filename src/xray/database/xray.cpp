// The XRAY statement, its settings of the crystal and the reflection set, and the storage of the database.
#include "xray/database/xray.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <string>

#include "geometry/xsymm.hpp"
#include "interpreter/define.hpp"
#include "interpreter/parser.hpp"
#include "interpreter/util.hpp"
#include "interpreter/zeb.hpp"
#include "selection/selrpn.hpp"
#include "selection/selsym.hpp"
#include "services/constants.hpp"
#include "services/fformat.hpp"
#include "services/output.hpp"
#include "services/report.hpp"
#include "services/state.hpp"
#include "store/coord.hpp"
#include "store/initia.hpp"
#include "store/mtf.hpp"
#include "energy/energy.hpp"
#include "energy/nbonds.hpp"
#include "energy/ncs.hpp"
#include "model/parmio.hpp"
#include "services/machvar.hpp"
#include "xray/database/xutil.hpp"
#include "xray/database/xparse.hpp"
#include "xray/database/sfsum.hpp"
#include "xray/database/xsympa.hpp"
#include "xray/database/xtarg.hpp"

namespace zeb {

// Runs the XRAY statement, owns the sizing and release of its reflection, map and per-atom
// storage, and computes structure factors and their derivatives by direct summation. The loop in
// xrefi2 hands each word to xray_dispatch, which finds the handlers registered by the static
// initialisers at the end. The energy term xrener either extrapolates from its last evaluation or
// calls xcalcs, which lists the atoms with xrassoc, sums with xrdrct, takes the target from a hook
// and sums again for derivatives. Everything shares process-wide stores whose flags (REDUCEPEND,
// ASUSTALE, TARGSTALE, ATOMSCHANGED, XRAYRECOMP) say what must be redone before its next use.
XObjects& xobjects() {
  static XObjects o;
  return o;
}

// The object is built at the first call, so static initialisers in other source files can fill its
// entries whatever order they run in.
XrayStores& xray_stores() {
  static XrayStores s;
  return s;
}

namespace {

// Reflection capacity given to an empty database when the statement starts and after a reset;
// xraref raises it on demand.
constexpr std::int64_t kDefaultCapacity = 200;

// Calls the four optional store callbacks with the same flag; an entry nobody has filled is
// skipped. xrafre passes true and xreres passes false.
void stores(bool release) {
  XrayStores& s = xray_stores();
  for (auto* f : {&s.fmap, &s.mapyard, &s.translation, &s.patterson_peaks})
    if (*f) (*f)(release);
}

// Steps 1 to 3 of xrafre: the columns l, k, h, multiplicity, type, set flags, then the objects.
void free_reflection_columns() {
  XCrystI& x = ixcryst();
  x.HKLPTR[2].reset();
  x.HKLPTR[1].reset();
  x.HKLPTR[0].reset();
  x.REFLMULT.reset();
  x.REFLTYPE.reset();
  xtarg().TESTFLAGS.reset();
  XObjects& o = xobjects();
  // The columns of the objects in use are released, but their names, types and NSFOBJ stay, so the
  // objects remain declared without data.
  for (std::int64_t i = 1; i <= o.NSFOBJ; ++i) o.SFOBJPTR(i).reset();
  // Capacity 0 makes the next xraref with a positive size pass its early return and allocate
  // again; without it the columns would be taken as still present.
  x.REFLCAP = 0;
  x.NREFL = 0;
}

// The association "FCALC" over the atoms that are no hydrogen, for the
// per-atom arrays just sized.
void default_association() {
  XTarg& t = xtarg();
  t.NASSOC = 1;
  allocate_cleared(t.ASSOCFLAGS(1), t.XRAYNATOM);
  t.ASSOCNAME(1) = "FCALC";
  // ASELFLAGS must have been sized by xraatm before this, as its span is written here: the
  // anomalous flags are cleared in the same pass that sets the association flags.
  xrinat(t.ASSOCFLAGS(1).span(), t.ASELFLAGS.span(), mtf().NATOM);
}

// A name as the tables keep it: its first 20 characters, trailing blanks dropped.
std::string object_name(const std::string& w) {
  // "FCALC   " becomes "FCALC", and a name of 25 characters keeps its first 20, so two names that
  // differ only after the twentieth character mean the same association. A word of blanks gives an
  // empty name.
  std::string n = w.substr(0, static_cast<std::size_t>(XOBJNAME));
  while (!n.empty() && n.back() == ' ') n.pop_back();
  return n;
}

// The opposite of object_name, for listings in fixed columns: "FCALC" gets 15 trailing blanks.
std::string pad20(const std::string& n) {
  std::string p = n;
  p.resize(static_cast<std::size_t>(XOBJNAME), ' ');
  return p;
}

// The reflections are reduced again now under the new setting.
void reduce_now() {
  // The flag has to be set first, because the reduction does its work only while REDUCEPEND is
  // true.
  lxcryst().REDUCEPEND = true;
  xray_reduce();
}

// False when the selection was refused: the flags are then as they were.
bool read_selection(std::span<std::int64_t> flags) {
  const std::int64_t n = mtf().NATOM;
  const Coord& c = coord();
  std::int64_t count = 0;
  // The number of selected atoms is dropped; callers act on whether the selection was accepted.
  return static_cast<bool>(selcta(flags, count, c.X.span(n), c.Y.span(n), c.Z.span(n), true));
}

}  // namespace

// ---- Storage of the database ----

void xrafre() {
  free_reflection_columns();
  stores(true);
}

// Gives every reflection column room for n entries. Capacity grows but never shrinks, except that
// n = 0 releases all the columns. With a capacity of 200, n = 150 changes nothing and n = 500
// enlarges them all. NREFL is left alone when growing, since room is not content.
void xraref(std::int64_t n) {
  XCrystI& x = ixcryst();
  if (n == 0) {
    free_reflection_columns();
    return;
  }
  if (n <= x.REFLCAP) return;
  // The index, multiplicity, type and flag columns and the object columns below are indexed by the
  // same reflection number, so all of them must be enlarged before REFLCAP announces the new size.
  for (HeapArray<std::int64_t>* c : {&x.HKLPTR[0], &x.HKLPTR[1], &x.HKLPTR[2], &x.REFLMULT, &x.REFLTYPE,
                                      &xtarg().TESTFLAGS})
    grow_cleared(*c, n);
  XObjects& o = xobjects();
  for (std::int64_t i = 1; i <= o.NSFOBJ; ++i) o.SFOBJPTR(i).grow(n);
  x.REFLCAP = n;
}

// Allocates a column of n entries in the element type that belongs to the object type: complex for
// COMP and SF, double for REAL and HL, integer for INTE. Any other type leaves the column as it
// was.
void xsfal(ReflColumn& column, std::int64_t n, std::string_view type) {
  // The type is cut or padded to four characters, so that "SF" and "HL" match the blank-padded
  // literals and a longer word is judged by its first four.
  std::string t(type.substr(0, std::min<std::size_t>(type.size(), 4)));
  t.resize(4, ' ');
  const bool say = timer().MESSAGE_LEVEL >= 5;
  if (t == "COMP" || t == "SF  ") {
    if (say) wrout(" XSFAL: allocating space for complex reciprocal space object.");
    column.allocate<std::complex<double>>(n);
  } else if (t == "REAL" || t == "HL  ") {
    if (say) wrout(" XSFAL: allocating space for real reciprocal space object.");
    column.allocate<double>(n);
  } else if (t == "INTE") {
    if (say) wrout(" XSFAL: allocating space for integer reciprocal space object.");
    column.allocate<std::int64_t>(n);
  }
}

// Allocates both parts of a map. A hermitian map has no imaginary part to store, so that array
// gets one element: nrho = 1000 gives sizes 1000 and 1 when hermitian, 1000 and 1000 otherwise.
// Callers learn the size from nrhoim and must not index the imaginary part beyond it.
void xmapal(RhoParts& map, bool hermitian, std::int64_t nrho, std::int64_t& nrhoim) {
  if (timer().MESSAGE_LEVEL >= 5) wrout(" XMAPAL: allocating space for real space object.");
  nrhoim = hermitian ? 1 : nrho;
  allocate_cleared(map.re, nrho);
  allocate_cleared(map.im, nrhoim);
}

// Drops the mask and the data of every map slot when symmetry, cell or Friedel mode no longer fit
// them. Names and NRHOOBJ stay, so the objects are still declared. The notice appears when a mask
// existed and quiet is false.
void xrmapr(bool quiet) {
  XCrystI& x = ixcryst();
  if (x.RHOMASK.allocated()) {
    if (!quiet) wrout(" XRMAPR: symmetry or unitcell changed. Real space obj. deleted.");
    x.RHOMASK.reset();
  }
  XObjects& o = xobjects();
  for (std::int64_t i = 1; i <= XRHOMX; ++i) {
    o.RHOOBJPTR(i).re.reset();
    o.RHOOBJPTR(i).im.reset();
  }
  x.NRHO = 0;
  x.NASU = 0;
  // Grid and mask belonged to the old crystal; this flag makes the next map preparation define
  // them again.
  lxcryst().ASUSTALE = true;
}

// Releases all per-atom arrays, the scattering assignments and the associations, then allocates
// cleared arrays for n atoms. Nothing is carried over, since atom numbers may mean other atoms
// afterwards. With n <= 0 it is a pure release.
void xraatm(std::int64_t n) {
  XTarg& t = xtarg();
  for (HeapArray<double>* a : {&t.XRAYGRADFDP, &t.XRAYGRADFP, &t.XRAYGRADQ, &t.XRAYGRADB, &t.XRAYGRADZ, &t.XRAYGRADY, &t.XRAYGRADX, &t.XRAYREFZ,
                               &t.XRAYREFY, &t.XRAYREFX})
    a->reset();
  t.SCATCLASSPTR.reset();
  t.SCATATOMPTR.reset();
  // The class index is derived from the assignment list just released, so it has to go with it; a
  // kept index would describe atoms by their old numbers.
  scatter_class_of_release();
  for (std::int64_t e = 1; e <= MAXHPFLAG; ++e) {
    t.ASSOCFLAGS(e).reset();
    t.ASSOCNAME(e).clear();
  }
  t.ASELFLAGS.reset();
  t.NSCATCLASS = 0;
  t.NSCATATOM = 0;
  t.NASSOC = 0;
  // Later allocations, such as a new association, take their size from this count, so a negative n
  // is stored as 0.
  t.XRAYNATOM = std::max<std::int64_t>(n, 0);
  if (n <= 0) return;
  for (HeapArray<std::int64_t>* a : {&t.ASELFLAGS, &t.SCATATOMPTR, &t.SCATCLASSPTR}) allocate_cleared(*a, n);
  for (HeapArray<double>* a : {&t.XRAYREFX, &t.XRAYREFY, &t.XRAYREFZ, &t.XRAYGRADX, &t.XRAYGRADY, &t.XRAYGRADZ,
                               &t.XRAYGRADB, &t.XRAYGRADQ, &t.XRAYGRADFP, &t.XRAYGRADFDP})
    allocate_cleared(*a, n);
}

// Marks each non-hydrogen atom as associated and clears the anomalous flags. Each span is checked
// by its own length, so either may be shorter than natom, or empty, and is then filled as far as
// it reaches.
void xrinat(std::span<std::int64_t> assoc, std::span<std::int64_t> asel, std::int64_t natom) {
  for (std::int64_t i = 1; i <= natom; ++i) {
    const auto k = static_cast<std::size_t>(i - 1);
    if (k < asel.size()) asel[k] = 0;
    if (k < assoc.size()) assoc[k] = hydrog(i) ? 0 : 1;
  }
}

// Puts settings, objects, cell, symmetry, bins and expressions back to their defaults. It leaves
// ATOMSCHANGED set, so the per-atom arrays have to be sized again before an energy can be
// computed: xray() does that at the next statement, reset_all at once.
void xreres() {
  XCrystI& x = ixcryst();
  XCrystL& l = lxcryst();
  XCrystD& d = dxcryst();
  XTarg& t = xtarg();
  XObjects& o = xobjects();
  t.XRAYRECOMP = t.TARGSTALE = t.ATOMSCHANGED = true;
  l.REDUCEPEND = l.ASUSTALE = l.FFTMETHOD = l.LOOKUPFLAG = true;
  t.XRAYTOL = 0.5;
  // The callers have released the storage; nothing is left to free here.
  free_reflection_columns();
  // The loop covers all XSFMX slots rather than the NSFOBJ in use, because names, types and groups
  // must be wiped here, which free_reflection_columns does not do.
  for (std::int64_t i = 1; i <= XSFMX; ++i) {
    o.SFOBJNAME(i).clear();
    o.SFOBJPTR(i).reset();
    o.SFOBJTYPE(i).clear();
    o.SFOBJGROUP(i) = 0;
    o.SFOBJGTYPE(i).clear();
    o.SFOBJGORDER(i) = 0;
  }
  xraatm(0);
  x.NRHO = x.NASU = 0;
  x.RHOMASK.reset();
  o.NSFOBJ = 0;
  for (std::int64_t i = 1; i <= XRHOMX; ++i) {
    o.RHOOBJNAME(i).clear();
    o.RHOOBJPTR(i).re.reset();
    o.RHOOBJPTR(i).im.reset();
  }
  o.NRHOOBJ = 0;
  d.CELL = {1, 1, 1, 90, 90, 90, 1, 1, 1};
  // The conversion matrices are derived from CELL and must follow each change of it; otherwise
  // spacings would still be computed for the old cell.
  set_cell_matrices();
  l.HERMFLAG = true;
  xsymres();
  x.ASULEN = 0;
  t.NSCATCLASS = t.NSCATATOM = 0;
  t.ASELSET = false;
  t.XRAYWA = 1.0;
  x.MBINS = 8;
  // The symbol BIN_NUMBER mirrors MBINS, so the two values must be changed together.
  declar_real("BIN_NUMBER", 8.0);
  x.BINMODE = 1;
  d.BINRESLOW = d.BINRESHIGH = d.MAPRES = 0.0;
  t.EXPRSLOT(SLOT_TSELECTION).count = 0;
  t.EXPRSLOT(SLOT_CVSELECTION).count = 0;
  xtarmoin();
  // The FFT defaults belong to another owner, and a reset may run while no owner has filled the
  // hook.
  if (xray_hooks().xfftin) xray_hooks().xfftin();
  stores(false);
  l.UNEXPOK = l.QUICKUNEX = false;
}

// Splits a complex value into its amplitude and a phase in radians from 0 up to, but not
// including, 2 pi. For (-1, -1) atan2 gives -2.3562, adding 2 pi gives 3.9270, and the amplitude
// is 1.4142.
void xphase(std::complex<double> f, double& amplitude, double& phase) {
  const double a = f.real(), b = f.imag();
  amplitude = std::sqrt(a * a + b * b);
  double theta = 0.0;
  // When both parts are below 1e-10 the direction is mere rounding noise, so the phase is taken as
  // zero.
  if (std::abs(a) < 1e-10 && std::abs(b) < 1e-10) theta = 0.0;
  else if (a == 0.0) theta = b > 0.0 ? 1.5707963267949 : 4.7123889803847;
  else theta = std::atan2(b, a) + TWOPI;
  // The added 1e-10 carries an angle that rounding left just under a full turn past it, so that it
  // comes out near 0 instead of near 2 pi. The price is a phase larger by 1e-10 throughout.
  phase = std::fmod(theta + 1e-10, TWOPI);
}

std::complex<double> xab(double amplitude, double phase) {
  // No phase given (+0): cos and sin are 1 and +0 exactly, without the call.
  if (phase == 0.0 && !std::signbit(phase)) return {amplitude * 1.0, amplitude * 0.0};
  // A phase of -0 also comes this way: sin(-0) is -0, and the shortcut above would lose that sign.
  return {amplitude * std::cos(phase), amplitude * std::sin(phase)};
}

// Returns the squared length of the reciprocal vector, 1/d^2, as the sum of squares of the three
// components of M^T h, with m stored by columns. For a cubic cell of edge 10 the diagonal is 0.1,
// and (1,2,2) gives 0.01 + 0.04 + 0.04 = 0.09, a spacing of 3.33.
double xrssq(std::int64_t h, std::int64_t k, std::int64_t l, const std::array<double, 9>& m) {
  double s2 = 0.0;
  for (std::size_t j = 0; j < 3; ++j) {
    const double s = m[3 * j] * static_cast<double>(h) + m[3 * j + 1] * static_cast<double>(k) +
                     m[3 * j + 2] * static_cast<double>(l);
    s2 += s * s;
  }
  return s2;
}

// ---- Structure factors of the model ----

std::vector<SfOperator> sf_operators(std::int64_t nncs, std::int64_t nsym, std::span<std::int64_t> symmop,
                                     const CellMatrix& orthtofrac) {
  // Combines strict NCS and crystal symmetry into operators that take orthogonal coordinates
  // directly to fractional images: C = R_s M N_k and t = t_s + R_s M t_k. The NCS operator is the
  // outer loop, so operator s of copy k stands at (k - 1) * nsym + s - 1.
  std::vector<SfOperator> ops;
  ops.reserve(static_cast<std::size_t>(std::max<std::int64_t>(nncs, 1) * nsym));
  // Matrices are stored by columns: row i, column j is at i + 3j, counted from zero.
  auto at = [](const CellMatrix& m, int i, int j) { return m[static_cast<std::size_t>(i + 3 * j)]; };
  for (std::int64_t k = 1; k <= std::max<std::int64_t>(nncs, 1); ++k) {
    // NCS operator 1 is read even when nncs is 0, so the list holds nsym entries in that case
    // rather than none.
    const NcsOperator& n = ncs_operator(k);
    // M N_k and M t_k.
    CellMatrix mn{};
    // These products do not depend on the symmetry operator, so they are formed once per NCS copy
    // and reused for all nsym operators.
    std::array<double, 3> mt{};
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) {
        double v = 0.0;
        for (int q = 0; q < 3; ++q) v += at(orthtofrac, i, q) * n.rot[static_cast<std::size_t>(q + 3 * j)];
        mn[static_cast<std::size_t>(i + 3 * j)] = v;
      }
      for (int q = 0; q < 3; ++q) mt[static_cast<std::size_t>(i)] += at(orthtofrac, i, q) * n.trans[static_cast<std::size_t>(q)];
    }
    for (std::int64_t s = 1; s <= nsym; ++s) {
      SfOperator op;
      // The copy number is kept so that a refusal in images_in_reach can name the operator
      // responsible.
      op.ncs = k;
      for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
          double v = 0.0;
          for (int q = 0; q < 3; ++q)
            v += static_cast<double>(symmop_at(symmop, XRMSYM, s, i + 1, q + 1)) * mn[static_cast<std::size_t>(q + 3 * j)];
          op.c[static_cast<std::size_t>(i + 3 * j)] = v;
        }
        // The fourth column holds an integer numerator over SYMMDEN, and the division must be done
        // in floating point, or a fractional shift would be cut to zero.
        double v = static_cast<double>(symmop_at(symmop, XRMSYM, s, i + 1, 4)) / static_cast<double>(SYMMDEN);
        for (int q = 0; q < 3; ++q)
          v += static_cast<double>(symmop_at(symmop, XRMSYM, s, i + 1, q + 1)) * mt[static_cast<std::size_t>(q)];
        op.t[static_cast<std::size_t>(i)] = v;
      }
      ops.push_back(op);
    }
  }
  return ops;
}

namespace {

// The fractional images C x + t of the listed atoms under every operator:
// operator o's x, y, z of position p at 3 n o + p, 3 n o + n + p, 3 n o + 2n + p.
HeapArray<double> operator_images(const DirectSum& in, std::span<const std::int64_t> list) {
  // Each operator's x values lie together, then its y, then its z, so that sf_phases can be given
  // three contiguous runs. With n = 100, the y of position 5 under operator 2, all counted from
  // zero, is at 600 + 100 + 5 = 705.
  const std::size_t n = list.size(), nops = in.ops.size();
  HeapArray<double> frac(static_cast<std::int64_t>(3 * n * nops));
  std::span<double> xf = frac.span();
  for (std::size_t o = 0; o < nops; ++o) {
    const SfOperator& op = in.ops[o];
    double* f = &xf[3 * n * o];
    for (std::size_t p = 0; p < n; ++p) {
      // The list holds atom numbers from 1, while the coordinate spans are indexed from 0.
      const auto i = static_cast<std::size_t>(list[p] - 1);
      const double X = in.x[i], Y = in.y[i], Z = in.z[i];
      for (std::size_t a = 0; a < 3; ++a)
        f[a * n + p] = op.c[a] * X + op.c[a + 3] * Y + op.c[a + 6] * Z + op.t[a];
    }
  }
  return frac;
}

// Every image xf (operator_images) within SF_CELL_LIMIT cells of the
// origin: farther out the phases of an atom carry no digits (and the phase
// reduction no longer holds).  Otherwise refused, naming the first atom and
// strict-NCS operator that leave it.
bool images_in_reach(const DirectSum& in, std::span<const std::int64_t> list, std::span<const double> xf) {
  const std::size_t n = list.size();
  const auto limit = static_cast<double>(SF_CELL_LIMIT);
  for (std::size_t o = 0; o < in.ops.size(); ++o)
    for (std::size_t p = 0; p < n; ++p) {
      const std::array<double, 3> f{xf[3 * n * o + p], xf[3 * n * o + n + p], xf[3 * n * o + 2 * n + p]};
      // The test asks for values inside the limit rather than outside it, so a NaN coordinate, for
      // which every comparison is false, falls through and is refused too.
      if (std::abs(f[0]) <= limit && std::abs(f[1]) <= limit && std::abs(f[2]) <= limit) continue;
      refuse_beyond(f, SF_CELL_LIMIT, "XRDRCT", atom_on_grid_text(list[p], in.ops[o].ncs), "the fractional coordinate");
      return false;
    }
  return true;
}

// For each operator, an earlier one whose images are the negated ones plus
// a translation (C' = -C: a centre of symmetry), or -1.  The phases of such
// a partner follow from its lead's in four operations a atom.
std::vector<std::int64_t> partner_operators(const std::vector<SfOperator>& ops) {
  std::vector<std::int64_t> lead(ops.size(), -1);
  for (std::size_t o = 0; o < ops.size(); ++o)
    for (std::size_t j = 0; j < o && lead[o] < 0; ++j) {
      // An operator that is itself a partner cannot lead, so each lead has its phases computed
      // directly and no chain of derived phases arises. For the identity followed by an inversion
      // the result is {-1, 0}.
      if (lead[j] >= 0) continue;
      bool negated = true;
      // The comparison is exact, which suits matrices built by the same products with opposite
      // signs; +0 and -0 compare equal. A pair missed through rounding costs time, not
      // correctness, as its phases are then computed in full.
      for (std::size_t e = 0; e < 9; ++e) negated = negated && ops[o].c[e] == -ops[j].c[e];
      if (negated) lead[o] = static_cast<std::int64_t>(j);
    }
  return lead;
}

// The form factor at S = s^2 / 4 of every class marked used.
void class_factors(const ScatCoef& sc, const std::vector<char>& used, double S, std::vector<double>& fclass) {
  // Class numbers start at 1, so slot 0 is passed over. Entries of unused classes keep what they
  // held and must not be read.
  for (std::size_t c = 1; c < used.size(); ++c) {
    if (!used[c]) continue;
    const auto ci = static_cast<std::int64_t>(c);
    // This is c + f' plus the four Gaussians a exp(-b S); f'' is kept out, since it enters a
    // quarter turn out of phase and is handled by atom_factors.
    double f = sc.c(ci) + sc.fp(ci);
    for (std::size_t j = 0; j < 4; ++j) f += sc.a[j](ci) * std::exp(-sc.b[j](ci) * S);
    fclass[c] = f;
  }
}

// The B factors of the listed atoms, each value once: exp(-B S) is then
// taken once a value and reflection.
struct DistinctB {
  std::vector<double> value;         // the distinct values
  std::vector<std::uint32_t> index;  // position p's value
  std::vector<double> decay;         // exp(-value S) of the current reflection
};
// For B values 20, 15, 20 the distinct values are {15, 20} and the index is {1, 0, 1}: two
// exponentials per reflection serve three atoms.
DistinctB distinct_b(const DirectSum& in, std::span<const std::int64_t> list) {
  DistinctB d;
  d.value.reserve(list.size());
  for (const std::int64_t a : list) {
    const double b = in.b[static_cast<std::size_t>(a - 1)];
    // b == b is false for a NaN, which must stay out of the sort: std::sort needs a consistent
    // ordering, and a NaN has none.
    if (b == b) d.value.push_back(b);
  }
  std::sort(d.value.begin(), d.value.end());
  d.value.erase(std::unique(d.value.begin(), d.value.end(), [](double u, double v) { return !(u < v) && !(v < u); }),
                d.value.end());
  d.index.reserve(list.size());
  for (const std::int64_t a : list) {
    const double b = in.b[static_cast<std::size_t>(a - 1)];
    const auto it = std::lower_bound(d.value.begin(), d.value.end(), b);
    // A NaN sorts nowhere: its own entry at the end.
    if (it == d.value.end() || *it != b) {
      d.index.push_back(static_cast<std::uint32_t>(d.value.size()));
      // Appending leaves the indices already handed out valid. The binary search also still works
      // for later atoms, because a NaN is never less than the value sought and so counts with the
      // upper end.
      d.value.push_back(b);
    } else {
      d.index.push_back(static_cast<std::uint32_t>(it - d.value.begin()));
    }
  }
  // Sized after the second loop, since NaN entries may have lengthened the value list.
  d.decay.resize(d.value.size());
  return d;
}

// What each listed atom contributes to one reflection, apart from its phase.
struct AtomFactors {
  double* tw;  // exp(-B S) w
  double* fr;  // q f
  double* fi;  // q f''
  double* fa;  // f of the atom
  double* fd;  // f'' of the atom
};

void atom_factors(const DirectSum& in, std::span<const std::int64_t> list, std::span<const std::int64_t> cls, double S,
                  const std::vector<double>& fclass, DistinctB& bs, bool anom, bool fft_complement,
                  const AtomFactors& a) {
  const ScatCoef& sc = *in.scat;
  // The exponentials are refreshed once per reflection, before the atom loop looks them up by
  // index.
  for (std::size_t u = 0; u < bs.value.size(); ++u) bs.decay[u] = std::exp(-bs.value[u] * S);
  for (std::size_t p = 0; p < list.size(); ++p) {
    const auto i = static_cast<std::size_t>(list[p] - 1);
    const auto c = static_cast<std::size_t>(cls[p]);
    // tw leaves out the occupancy on purpose: the derivative by Q needs the term without q, and
    // dividing q out again would fail for an atom of zero occupancy.
    a.tw[p] = bs.decay[bs.index[p]] * in.weight[i];
    const double q = a.tw[p] * in.q[i];
    // In the complement of an FFT sum the real form factor is zero, so only the f'' part is added
    // to what the FFT route has put in the column.
    a.fa[p] = fft_complement ? 0.0 : fclass[c];
    a.fd[p] = anom ? sc.fdp(cls[p]) : 0.0;
    a.fr[p] = q * a.fa[p];
    a.fi[p] = q * a.fd[p];
  }
}

// The derivatives of Re(conj(D) F) by f', f'', B and Q through one
// operator, added for one reflection; D = (da, db).
void add_b_derivs(const DirectSum& in, std::span<const std::int64_t> list, const AtomFactors& a, const double* sn,
                  const double* cs, bool anom, bool fft_complement, double S, double da, double db,
                  const SfDerivs& d) {
  for (std::size_t p = 0; p < list.size(); ++p) {
    const auto i = static_cast<std::size_t>(list[p] - 1);
    // A + iB is this atom's contribution, (fr + i fi) times exp(i phase), so the target derivative
    // is built from da * A + db * B.
    const double A = a.fr[p] * cs[p] - a.fi[p] * sn[p], B = a.fr[p] * sn[p] + a.fi[p] * cs[p];
    const double q = a.tw[p] * in.q[i];
    // Adds to d1 (f'), d2 (f''), d4 (B) and d5 (Q). d3 is never touched, which is why xcalcs can
    // leave it empty for this mode.
    if (!fft_complement) d.d1[i] += q * (da * cs[p] + db * sn[p]);
    if (anom) d.d2[i] += q * (db * cs[p] - da * sn[p]);
    // B occurs only in exp(-B S), so its derivative is the atom's own term times -S.
    d.d4[i] += -S * (da * A + db * B);
    d.d5[i] += a.tw[p] * (da * (a.fa[p] * cs[p] - a.fd[p] * sn[p]) + db * (a.fa[p] * sn[p] + a.fd[p] * cs[p]));
  }
}

}  // namespace

// Sums atoms first..last, positions from 1 in in.list, over all operators. In structure factor
// mode the sums are added to column; with qdxyz or qdb, column holds the target derivatives D, is
// only read, and the results are added to d. The caller must therefore clear its targets first.
// False means that an image was out of reach, and nothing has been changed then.
bool xrdrct(const DirectSum& in, bool qdxyz, bool qdb, std::int64_t first, std::int64_t last,
            std::span<std::complex<double>> column, const SfDerivs& d, bool anom, bool fft_complement) {
  // An empty range is a success: xcalcs passes 1..r and r+1..n without testing whether either half
  // has atoms.
  if (last < first) return true;
  const bool timing = timer().TIMING_LEVEL > 0;
  const double start = timing ? vcpu() : 0.0;
  // Coordinate derivatives take precedence when both modes are asked for, so the two sets are
  // never written in one call.
  if (qdxyz) qdb = false;
  const bool sf_mode = !qdxyz && !qdb;
  const auto n = static_cast<std::size_t>(last - first + 1);
  const std::size_t nops = in.ops.size();
  const std::span<const std::int64_t> list = in.list.subspan(static_cast<std::size_t>(first - 1), n);
  const std::span<const std::int64_t> cls = in.classes.subspan(static_cast<std::size_t>(first - 1), n);
  const HeapArray<double> frac = operator_images(in, list);
  std::span<const double> xf = frac.span();
  if (!images_in_reach(in, list, xf)) return false;
  const std::vector<std::int64_t> lead = partner_operators(in.ops);
  // Operator o's sines and cosines at 2 n o and 2 n o + n.
  HeapArray<double> trig(static_cast<std::int64_t>(2 * n * nops));
  // The sines and cosines of all operators are kept during a reflection, because a partner
  // operator reads those of its lead, which has a lower index and is already filled.
  double* const trig0 = trig.span().data();
  // The classes of the range, and their form factor per reflection.
  std::int64_t maxcls = 0;
  for (std::int64_t c : cls) maxcls = std::max(maxcls, c);
  // One slot more than the highest class number, as classes count from 1.
  std::vector<double> fclass(static_cast<std::size_t>(maxcls + 1), 0.0);
  std::vector<char> used(static_cast<std::size_t>(maxcls + 1), 0);
  for (std::int64_t c : cls) used[static_cast<std::size_t>(c)] = 1;
  DistinctB bs = distinct_b(in, list);
  HeapArray<double> work(static_cast<std::int64_t>(5 * n));
  double* w = work.span().data();
  const AtomFactors a{w, w + n, w + 2 * n, w + 3 * n, w + 4 * n};
  // The coordinate derivatives by list position, added to d at the end.
  HeapArray<double> grad(qdxyz ? static_cast<std::int64_t>(3 * n) : 0);
  double* const gsum = qdxyz ? grad.span().data() : nullptr;
  if (qdxyz) std::fill_n(gsum, 3 * n, 0.0);
  // A null pointer tells the summing kernels that there is no f'' part in this range.
  const double* const fi = anom ? a.fi : nullptr;
  const std::size_t nrefl = column.size();
  for (std::size_t r = 0; r < nrefl; ++r) {
    // Reflections in no set have flag 0 and keep their column value unchanged.
    if (in.testflags[r] == 0) continue;
    // With the real part left to the FFT and no f'' wanted, every factor would be zero, so the
    // reflection is skipped.
    if (sf_mode && fft_complement && !anom) continue;
    const double hh = static_cast<double>(in.h[r]), kk = static_cast<double>(in.k[r]), ll = static_cast<double>(in.l[r]);
    // S is s^2 / 4, the quantity the form factors and B factors use: a spacing of 2 gives s^2 =
    // 0.25 and S = 0.0625.
    const double S = xrssq(in.h[r], in.k[r], in.l[r], in.orthtofrac) * 0.25;
    class_factors(*in.scat, used, S, fclass);
    atom_factors(in, list, cls, S, fclass, bs, anom, fft_complement, a);
    const double da = column[r].real(), db = column[r].imag();
    std::complex<double> acc = column[r];
    for (std::size_t o = 0; o < nops; ++o) {
      double* sn = trig0 + 2 * n * o;
      double* cs = sn + n;
      if (lead[o] < 0) {
        const double* f = &xf[3 * n * o];
        sf_phases(hh, kk, ll, f, f + n, f + 2 * n, n, sn, cs);
      } else {
        const auto j = static_cast<std::size_t>(lead[o]);
        const std::array<double, 3>& tj = in.ops[j].t;
        const std::array<double, 3>& to = in.ops[o].t;
        // With C' = -C the partner image is -x_j + t_j + t_o, so its phase is the negated phase of
        // the lead plus h . (t_j + t_o). One cosine and sine per operator then replace those of
        // every atom.
        double u = hh * (tj[0] + to[0]) + kk * (tj[1] + to[1]) + ll * (tj[2] + to[2]);
        // Whole turns are removed, which changes neither function but keeps the argument small and
        // accurate. With h = 3 and a shift of 0.5 in x, u = 1.5 becomes -0.5.
        u -= std::round(u);
        sf_partner_phases(std::cos(TWOPI * u), std::sin(TWOPI * u), trig0 + 2 * n * j, trig0 + 2 * n * j + n, n, sn, cs);
      }
      if (sf_mode) {
        double part[2];
        sf_operator_sum(a.fr, fi, sn, cs, n, part);
        acc += std::complex<double>(part[0], part[1]);
      } else if (qdxyz) {
        const CellMatrix& c = in.ops[o].c;
        // 2 pi C^T h: the phase gradient in orthogonal coordinates.
        const double gx = TWOPI * (c[0] * hh + c[1] * kk + c[2] * ll);
        const double gy = TWOPI * (c[3] * hh + c[4] * kk + c[5] * ll);
        const double gz = TWOPI * (c[6] * hh + c[7] * kk + c[8] * ll);
        // The kernel adds into contiguous arrays by list position; they reach the atom-numbered
        // arrays once, after the last reflection.
        sf_coordinate_derivs(a.fr, fi, sn, cs, n, da, db, gx, gy, gz, gsum, gsum + n, gsum + 2 * n);
      } else {
        add_b_derivs(in, list, a, sn, cs, anom, fft_complement, S, da, db, d);
      }
    }
    if (sf_mode) column[r] = acc;
  }
  if (qdxyz)
    for (std::size_t p = 0; p < n; ++p) {
      // List position p is turned back into the atom number here, and the sums are added so that
      // other ranges and associations keep their share.
      const auto i = static_cast<std::size_t>(list[p] - 1);
      d.d1[i] += gsum[p];
      d.d2[i] += gsum[n + p];
      d.d3[i] += gsum[2 * n + p];
    }
  if (timing) wrout(" XPRED: CPU-time:  direct structure factor calculation=" + ff::F(vcpu() - start, 10, 4));
  return true;
}

// Lists the selected atoms that have a scattering class, with those scattering anomalously last:
// positions 1..r are without f'' and r+1..n with it, which is how xcalcs divides its sums. It also
// sets weights by atom number to 1/m for special positions. False is returned when coordinates are
// unknown.
bool xrassoc(std::span<std::int64_t> selection, std::span<std::int64_t> list, std::span<std::int64_t> classes,
             std::span<double> weights, std::int64_t& n, std::int64_t& r, std::string_view name) {
  XTarg& t = xtarg();
  const Mtf& m = mtf();
  const Coord& co = coord();
  const XCrystD& d = dxcryst();
  XCrystI& x = ixcryst();
  const bool hermitian = lxcryst().HERMFLAG;
  const std::span<const std::int64_t> atoms = std::as_const(t.SCATATOMPTR).span(),
                                      cls = std::as_const(t.SCATCLASSPTR).span();
  std::span<std::int64_t> anom = t.ASELFLAGS.span();
  const auto ns = static_cast<std::size_t>(t.NSCATATOM);
  auto sel = [&](std::int64_t i) -> std::int64_t& { return selection[static_cast<std::size_t>(i - 1)]; };
  // 1. The anomalous flags from the classes, unless ASELection gave them.
  if (!t.ASELSET)
    for (std::size_t e = 0; e < ns; ++e)
      if (sel(atoms[e]) == 1) anom[static_cast<std::size_t>(atoms[e] - 1)] = t.SCATCOEF.fdp(cls[e]) > 0.1 ? 1 : 0;
  // 2, 3. The atoms without anomalous scattering first.
  n = 0;
  // HERMitian data take one pass, so r equals n and no atom is treated as anomalous. Otherwise
  // pass 0 takes flag 0 and pass 1 takes flag 1: atoms 1 to 4 with flags 0, 1, 0, 1 are listed as
  // 1, 3, 2, 4 with r = 2.
  for (int pass = 0; pass < (hermitian ? 1 : 2); ++pass) {
    for (std::size_t e = 0; e < ns; ++e) {
      const std::int64_t i = atoms[e];
      if (sel(i) != 1) continue;
      const bool a = anom[static_cast<std::size_t>(i - 1)] == 1;
      if (!hermitian && a != (pass == 1)) continue;
      list[static_cast<std::size_t>(n)] = i;
      classes[static_cast<std::size_t>(n)] = cls[e];
      ++n;
      // The mark -1 says the atom is listed. A second assignment entry for it is then ignored, and
      // whatever is still 1 after the passes has no class.
      sel(i) = -1;
    }
    if (pass == 0) r = n;
  }
  // 4. Selected atoms without a class.
  bool missing = false;
  for (std::size_t k = 0; k < selection.size(); ++k) {
    if (selection[k] != 1) continue;
    const auto i = static_cast<std::int64_t>(k + 1);
    wrout(" %XRASSOC-ERR: missing SCATter definition for ( " + pad4(m.SEGID(i)) + " " + pad4(m.RESNAME(i)) + " " +
          pad4(m.RESID(i)) + " " + pad4(m.NAME(i)) + " ) chemical=" + pad4(m.CHEMICAL(i)));
    missing = true;
  }
  if (missing) wrndie(-1, "XRASSOC", "missing SCATter definition for SELEcted atoms.");
  // Turns the marks back into 1. The flags are the stored association, so leaving -1 behind would
  // lose the selection at the next evaluation.
  for (std::int64_t& f : selection) f = std::abs(f);
  // 5, 6. Weights, and atoms without coordinates.
  bool unknown = false;
  for (std::int64_t p = 0; p < n; ++p) {
    const std::int64_t i = list[static_cast<std::size_t>(p)];
    // Reset for each association, since the array is shared by all of them and an atom may still
    // hold the 1/m of an earlier one.
    weights[static_cast<std::size_t>(i - 1)] = 1.0;
    if (!initia(i, co.X, co.Y, co.Z)) {
      wrout(" %XRASSOC-ERR: unknown coordinates for atom \"" + pad4(m.SEGID(i)) + "-" + pad4(m.RESID(i)) + "-" +
            pad4(m.RESNAME(i)) + "-" + pad4(m.NAME(i)) + "\"");
      unknown = true;
    }
  }
  if (unknown) {
    wrndie(-5, "XRASSOC", "Unknown coordinates");
    // With n at 0 the steps below do nothing, and the return further down reports the failure.
    n = 0;
  }
  // 7. Occupancies.
  bool unit_q = true;
  for (std::int64_t p = 0; p < n; ++p)
    if (std::abs(co.Q(list[static_cast<std::size_t>(p)]) - 1.0) >= 1e-10) unit_q = false;
  // 8. Special positions: images within SPECial of the atom itself.
  const double spec = nbnd().SPEC;
  std::span<std::int64_t> ops(x.SYMMOP);
  // Operator 1 is left out: an identity there would count each atom as its own image. The weight
  // counts the atom itself plus each symmetry image that falls on it.
  for (std::int64_t s = 2; s <= x.NSYMOP; ++s) {
    for (std::int64_t p = 0; p < n; ++p) {
      const std::int64_t i = list[static_cast<std::size_t>(p)];
      double f[3];
      trcoor(d.ORTHTOFRAC, co.X(i), co.Y(i), co.Z(i), f[0], f[1], f[2]);
      double dv[3];
      for (int a = 0; a < 3; ++a) {
        double img = static_cast<double>(symmop_at(ops, XRMSYM, s, a + 1, 4)) / static_cast<double>(SYMMDEN);
        for (int b = 0; b < 3; ++b) img += static_cast<double>(symmop_at(ops, XRMSYM, s, a + 1, b + 1)) * f[b];
        double v = f[a] - img;
        // Subtracts the nearest whole number of cells, so that images across a cell edge are
        // found: 0.98 becomes -0.02 and -0.7 becomes 0.3.
        v -= std::copysign(std::floor(std::abs(v) + 0.5), v);
        dv[a] = v;
      }
      double o[3];
      trvec3(d.FRACTOORTH, dv, o);
      // Squared lengths in orthogonal coordinates are compared, which avoids a square root; the
      // fractional difference was converted just before because SPEC is a distance.
      if (o[0] * o[0] + o[1] * o[1] + o[2] * o[2] < spec * spec) weights[static_cast<std::size_t>(i - 1)] += 1.0;
    }
  }
  // 9. The weights 1/m.
  std::int64_t special = 0;
  for (std::int64_t p = 0; p < n; ++p) {
    double& w = weights[static_cast<std::size_t>(list[static_cast<std::size_t>(p)] - 1)];
    // An atom on a twofold axis was counted twice and gets 0.5, so that the sum over all operators
    // adds it once in total.
    w = 1.0 / w;
    if (std::abs(w - 1.0) > 1e-10) ++special;
  }
  if (n == 0) {
    wrout(" %XRASSOC-ERR: number of selected scattering atoms is zero");
    // A selection without atoms is reported but is no failure; the caller skips such an entry.
    // Unknown coordinates are a failure.
    return !unknown;
  }
  if (timer().MESSAGE_LEVEL >= 5) {
    std::string label(name);
    while (!label.empty() && label.back() == ' ') label.pop_back();
    wrout(" " + label + ": #scatt.=" + ff::I(n, 7) + " #anomalous=" + ff::I(n - r, 4) + " #special pos.=" +
          ff::I(special, 3) + (unit_q ? " occupancies=1" : " occupancies <> 1"));
  }
  return true;
}

// Holds the callbacks of the FFT calculation. xcalcs refuses METHod=FFT until both of them are
// filled.
SfFftRoute& xray_fft_route() {
  static SfFftRoute r;
  return r;
}

// Gathers what xrdrct needs. The spans view the live stores and the caller's weights, so the
// result must not outlive them or a resize of the reflection columns. The list and classes are not
// set here; xcalcs sets them for each association in turn.
DirectSum direct_sum_input(std::span<const std::int64_t> testflags, std::span<const double> weight) {
  XCrystI& x = ixcryst();
  const XCrystD& d = dxcryst();
  const XTarg& t = xtarg();
  const Coord& co = coord();
  const std::int64_t natom = mtf().NATOM;
  const auto nrefl = static_cast<std::size_t>(x.NREFL);
  DirectSum in;
  in.testflags = testflags;
  in.h = std::as_const(x.HKLPTR[0]).span().first(nrefl);
  in.k = std::as_const(x.HKLPTR[1]).span().first(nrefl);
  in.l = std::as_const(x.HKLPTR[2]).span().first(nrefl);
  in.weight = weight;
  in.x = co.X.span(natom);
  in.y = co.Y.span(natom);
  in.z = co.Z.span(natom);
  in.b = co.B.span(natom);
  in.q = co.Q.span(natom);
  in.scat = &t.SCATCOEF;
  in.orthtofrac = d.ORTHTOFRAC;
  in.ops = sf_operators(ncs().NCS_NXOP, x.NSYMOP, std::span<std::int64_t>(x.SYMMOP), d.ORTHTOFRAC);
  return in;
}

// Computes the structure factors of every association, the target, and on request its derivatives
// by coordinates (qdxyz) or by B, Q, f' and f'' (qdb). False means that a precondition or a sum
// was refused; energy and the derivative arrays are then not to be used.
bool xcalcs(bool qdxyz, bool qdb, double& energy) {
  XTarg& t = xtarg();
  XCrystI& x = ixcryst();
  XObjects& o = xobjects();
  const bool fft = lxcryst().FFTMETHOD;
  // Must come before the counts and spans are taken below, because a reduction can change the
  // reflection set.
  xray_reduce();
  if (!cell_usable("XCALCS")) return false;
  const SfFftRoute& route = xray_fft_route();
  if (fft && (!route.structure_factors || !route.derivatives)) {
    wrndie(-5, "XCALCS", "METHod=FFT is not available");
    return false;
  }
  // The set flags and the target come from their owners.
  XrayHooks& hooks = xray_hooks();
  if (!hooks.xtselset || !hooks.xtargets) {
    wrndie(-5, "XCALCS", "TARGet is not available");
    return false;
  }
  // Brings the per-reflection flags up to date; xrdrct reads them to decide which reflections to
  // sum.
  hooks.xtselset();
  if (t.NASSOC == 0) {
    wrndie(-5, "XCALCS", "ASSOciate object(s) undefined.");
    return false;
  }
  const std::int64_t nrefl = x.NREFL, natom = mtf().NATOM, nassoc = t.NASSOC;
  // One slice of nrefl derivatives per association, in the same order: with 5000 reflections the
  // second association uses entries 5000 to 9999.
  HeapArray<std::complex<double>> dtdf(nassoc * nrefl);
  if (qdxyz && qdb) wrndie(-5, "XCALCS", "programming error: QDB and QDXYZ true");
  struct Entry {
    HeapArray<std::int64_t> list, classes;
    std::int64_t n = 0, r = 0, object = 0;
    ReflColumn* column = nullptr;
  };
  std::vector<Entry> entries(static_cast<std::size_t>(nassoc));
  for (Entry& e : entries) {
    e.list = HeapArray<std::int64_t>(natom);
    e.classes = HeapArray<std::int64_t>(natom);
  }
  HeapArray<double> weights(natom);
  std::fill(weights.span().begin(), weights.span().end(), 1.0);
  for (std::int64_t j = 1; j <= nassoc; ++j) {
    Entry& e = entries[static_cast<std::size_t>(j - 1)];
    // Structure factors of a model that lacks atoms are no result (the
    // target of zero atoms looks like one).
    if (!xrassoc(t.ASSOCFLAGS(j).span(), e.list.span(), e.classes.span(), weights.span(), e.n, e.r,
                 t.ASSOCNAME(j)))
      return false;
  }
  const SfDerivs derivs{t.XRAYGRADX.span(), t.XRAYGRADY.span(), t.XRAYGRADZ.span(), t.XRAYGRADB.span(),
                        t.XRAYGRADQ.span()};
  // The B mode keeps f' and f'' apart from the coordinate arrays.
  const SfDerivs bderivs{t.XRAYGRADFP.span(), t.XRAYGRADFDP.span(), {}, t.XRAYGRADB.span(), t.XRAYGRADQ.span()};
  // All seven arrays are cleared because the sums below add to them, over several ranges and
  // associations. This waits until every association has been accepted, so a refusal there leaves
  // the previous gradient in place.
  if (qdxyz || qdb)
    for (HeapArray<double>* a : {&t.XRAYGRADX, &t.XRAYGRADY, &t.XRAYGRADZ, &t.XRAYGRADB, &t.XRAYGRADQ, &t.XRAYGRADFP,
                                 &t.XRAYGRADFDP})
      std::fill(a->span().begin(), a->span().end(), 0.0);
  for (std::int64_t j = 1; j <= nassoc; ++j) {
    Entry& e = entries[static_cast<std::size_t>(j - 1)];
    // The results of an association are stored in the reciprocal space object of the same name,
    // which is created here if the name is new.
    std::int64_t f = fndiobj(o.NSFOBJ, o.SFOBJNAME.vec(), t.ASSOCNAME(j));
    if (f == 0 && o.NSFOBJ < XSFMX) {
      f = ++o.NSFOBJ;
      o.SFOBJNAME(f) = t.ASSOCNAME(j);
      o.SFOBJTYPE(f) = "COMP";
      o.SFOBJGROUP(f) = 0;
      o.SFOBJGTYPE(f).clear();
      o.SFOBJGORDER(f) = 0;
      o.SFOBJPTR(f).reset();
    } else if (f == 0) {
      // If the run goes on, f stays 0, the entry gets no column, and the loops below pass it over.
      wrndie(-5, "XCALCS", "exceeded XSFMX parameter --> recompile program");
    }
    if (f > 0) chksftype(f, o.SFOBJNAME.vec(), o.SFOBJTYPE.vec(), "COMP", "XCALCS");
    if (f > 0 && nrefl > 0) {
      ReflColumn& c = o.SFOBJPTR(f);
      // Allocated at the full capacity rather than nrefl, so that the column is as long as the
      // others when reflections are added later.
      if (!c.allocated()) xsfal(c, x.REFLCAP, "COMP");
      std::span<std::complex<double>> z = c.comp();
      // xrdrct and the second range of atoms add to the column, so results of an earlier
      // evaluation have to be cleared first.
      std::fill(z.begin(), z.begin() + nrefl, std::complex<double>{});
      e.object = f;
      e.column = &c;
    }
  }
  DirectSum in = direct_sum_input(std::as_const(t.TESTFLAGS).span().first(static_cast<std::size_t>(nrefl)),
                                  std::as_const(weights).span());
  auto sf_entry = [&](const Entry& e) {
    return SfEntry{std::as_const(e.list).span().first(static_cast<std::size_t>(e.n)),
                   std::as_const(e.classes).span().first(static_cast<std::size_t>(e.n)), e.n, e.r,
                   std::as_const(weights).span()};
  };
  // Structure factors.
  for (Entry& e : entries) {
    if (e.n <= 0 || e.column == nullptr) continue;
    in.list = std::as_const(e.list).span();
    in.classes = std::as_const(e.classes).span();
    std::span<std::complex<double>> col = e.column->comp().first(static_cast<std::size_t>(nrefl));
    if (fft) {
      // The FFT route comes first and the direct sum then adds the f'' part of the anomalous
      // atoms, r+1..n. Without FFT both ranges are summed directly, the first without f''.
      if (!route.structure_factors(sf_entry(e), col)) return false;
      if (!xrdrct(in, false, false, e.r + 1, e.n, col, {}, true, true)) return false;
    } else {
      if (!xrdrct(in, false, false, 1, e.r, col, {}, false, false)) return false;
      if (!xrdrct(in, false, false, e.r + 1, e.n, col, {}, true, false)) return false;
    }
  }
  // The target over the test set, then the working set with the derivatives.
  if (t.HASTESTSET) energy = hooks.xtargets(false, true, -1, dtdf.span(), nassoc, t.XRAYWA);
  energy = hooks.xtargets(qdxyz || qdb, true, 1, dtdf.span(), nassoc, t.XRAYWA);
  if (qdxyz || qdb) {
    const SfDerivs& dv = qdxyz ? derivs : bderivs;
    for (std::int64_t j = 1; j <= nassoc; ++j) {
      Entry& e = entries[static_cast<std::size_t>(j - 1)];
      if (e.n <= 0 || e.column == nullptr) continue;
      in.list = std::as_const(e.list).span();
      in.classes = std::as_const(e.classes).span();
      // This association's part of dT/dF takes the place of the column in the calls below, where
      // it is only read by xrdrct.
      std::span<std::complex<double>> slice =
          dtdf.span().subspan(static_cast<std::size_t>((j - 1) * nrefl), static_cast<std::size_t>(nrefl));
      if (fft) {
        if (!xrdrct(in, qdxyz, qdb, e.r + 1, e.n, slice, dv, true, true)) return false;
        if (!route.derivatives(qdxyz, qdb, sf_entry(e), slice)) return false;
      } else {
        if (!xrdrct(in, qdxyz, qdb, e.r + 1, e.n, slice, dv, true, false)) return false;
        if (!xrdrct(in, qdxyz, qdb, 1, e.r, slice, dv, false, false)) return false;
      }
    }
  }
  return true;
}

// Returns the XRAY energy and adds its gradient to the forces. A full evaluation is made when
// XRAYRECOMP is set or an atom has moved too far; otherwise the energy is extrapolated linearly
// from the last one and the stored gradient is reused.
void xrener(double& energy) {
  XTarg& t = xtarg();
  const std::int64_t natom = mtf().NATOM;
  HeapArray<double> sx(natom), sy(natom), sz(natom);
  // After a change of the atom list the per-atom arrays still have the old size and numbering, so
  // nothing may be read from them until an XRAY statement has sized them again.
  if (t.ATOMSCHANGED) {
    energy = 0.0;
    wrout(" %XRAY-ERR: atom numbers have changed. Information about");
    wrout("            atomic form factors and ASSOciate ");
    wrout("            atom selections has been lost.");
    wrndie(-1, "XENER>", "ASSOciate atom selections lost. ");
    return;
  }
  if (ixcryst().NREFL == 0) {
    energy = 0.0;
    wrout(" XENER-err: number of reflections is zero.");
    wrndie(-5, "XENER", "number of reflections is zero. ");
    return;
  }
  const Coord& co = coord();
  // The atoms with a class, each once (an overlap under ABORT=OFF lists one twice).
  std::vector<std::int64_t> atoms;
  const std::span<const std::int64_t> class_of = scatter_class_of();
  for (std::size_t k = 0; k < class_of.size() && static_cast<std::int64_t>(k) < natom; ++k)
    if (class_of[k] > 0) atoms.push_back(static_cast<std::int64_t>(k + 1));
  std::span<double> x0 = t.XRAYREFX.span(), y0 = t.XRAYREFY.span(), z0 = t.XRAYREFZ.span();
  bool full = t.XRAYRECOMP;
  if (!full) {
    double largest = 0.0;
    for (std::int64_t i : atoms) {
      const auto k = static_cast<std::size_t>(i - 1);
      sx[k] = co.X(i) - x0[k];
      sy[k] = co.Y(i) - y0[k];
      sz[k] = co.Z(i) - z0[k];
      // The largest single component counts, not the length of the shift: with a tolerance of 0.5,
      // a move of 0.4 in both x and y stays below it although the distance is 0.57.
      largest = std::max({largest, std::abs(sx[k]), std::abs(sy[k]), std::abs(sz[k])});
    }
    full = largest >= t.XRAYTOL;
  }
  if (full) {
    energy = 0.0;
    t.XRAYRECOMP = false;
    if (!xcalcs(true, false, t.XRAYE0)) {
      // Nothing was computed: no energy, no gradient, and the next call tries again.
      t.XRAYRECOMP = true;
      return;
    }
    for (std::int64_t i : atoms) {
      const auto k = static_cast<std::size_t>(i - 1);
      // The coordinates of this evaluation become the reference for later shifts. They are stored
      // only after success, so that energy, gradient and reference belong together.
      x0[k] = co.X(i);
      y0[k] = co.Y(i);
      z0[k] = co.Z(i);
      sx[k] = sy[k] = sz[k] = 0.0;
    }
  }
  Deriv& dv = deriv();
  const std::span<const double> gx = std::as_const(t.XRAYGRADX).span(), gy = std::as_const(t.XRAYGRADY).span(),
                                gz = std::as_const(t.XRAYGRADZ).span();
  double e = t.XRAYE0;
  for (std::int64_t i : atoms) {
    const auto k = static_cast<std::size_t>(i - 1);
    // First order expansion: with a stored energy of 100, a gradient of 2 and a shift of 0.1 in x,
    // the energy is 100.2. After a full evaluation the shifts are zero and the stored energy is
    // returned unchanged.
    e += gx[k] * sx[k];
    e += gy[k] * sy[k];
    e += gz[k] * sz[k];
    // Added rather than assigned, because the other energy terms share these arrays.
    dv.DX(i) += gx[k];
    dv.DY(i) += gy[k];
    dv.DZ(i) += gz[k];
  }
  energy = e;
}

// ---- The statement ----

void xray() {
  // Entry of the XRAY statement. When the atom list has changed, the per-atom arrays are rebuilt
  // before any keyword can write to them, and earlier associations give way to the default one.
  XTarg& t = xtarg();
  if (t.ATOMSCHANGED) {
    t.ATOMSCHANGED = false;
    xraatm(mtf().NATOM);
    default_association();
  }
  xrefi2();
}

void xrefi2() {
  // Gives a fresh database its columns before a keyword can need them.
  if (ixcryst().REFLCAP == 0) xraref(kDefaultCapacity);
  Reader& r = rdr();
  pusend("XRAY>");
  while (!r.PARSER_DONE) {
    nextwd("XRAY>");
    ++r.STATEMENTS_READ;
    bool used = false;
    miscom("XRAY>", used);
    // Set for every word, even one that miscom answers, since any of them may change what the
    // energy depends on; the next xrener then evaluates in full.
    xtarg().XRAYRECOMP = true;
    if (used) continue;
    // A word that no row takes must be the END of the statement; chkend decides and sets the flag
    // that stops the loop.
    if (!xray_dispatch()) chkend("XRAY>", r.PARSER_DONE);
  }
  // Cleared again so that the parser that called this statement does not take its END as its own.
  r.PARSER_DONE = false;
}

// Answers "?" with the cell, the Friedel mode, the number of reflections, their resolution range
// and index limits.
void xrquer() {
  const XCrystD& d = dxcryst();
  XCrystI& x = ixcryst();
  // The spacings of the reflections need a cell with a volume.
  if (x.NREFL > 0 && !cell_usable("XRAY")) return;
  auto F = [](double v) { return ff::F(v, 6, 2); };
  // The limits start at 0, so indices h from 2 to 8 print Hmax 8 and Hmin 0.
  std::array<std::int64_t, 3> hi{}, lo{};
  // The starting values lie outside usual spacings so that the first reflection replaces both;
  // without reflections the range prints as 0.00 to 0.00.
  double smallest = x.NREFL != 0 ? 1000.0 : 0.0, largest = x.NREFL != 0 ? -1.0 : 0.0;
  for (std::int64_t r = 0; r < x.NREFL; ++r) {
    std::array<std::int64_t, 3> hkl{};
    for (std::size_t a = 0; a < 3; ++a) {
      hkl[a] = x.HKLPTR[a][r];
      hi[a] = std::max(hi[a], hkl[a]);
      lo[a] = std::min(lo[a], hkl[a]);
    }
    const double s2 = xrssq(hkl[0], hkl[1], hkl[2], d.ORTHTOFRAC);
    // The reflection (0,0,0) has no finite spacing; the test keeps it from causing a division by
    // zero.
    const double spacing = s2 > 1e-10 ? 1.0 / std::sqrt(s2) : s2;
    smallest = std::min(smallest, spacing);
    largest = std::max(largest, spacing);
  }
  wrout(std::string(" ---------------------------") + "diffraction-data-----------------------------------");
  wrout(" | a=" + F(d.CELL[0]) + ", b=" + F(d.CELL[1]) + ", c=" + F(d.CELL[2]) + ", alpha=" + F(d.CELL[3]) +
        ", beta=" + F(d.CELL[4]) + ", gamma=" + F(d.CELL[5]));
  wrout(lxcryst().HERMFLAG ? " | ANOMalous=FALSe" : " | ANOMalous=TRUE");
  wrout(" | Number or unique reflections read=" + ff::I(x.NREFL, 6));
  wrout(" | resolution range covered by these reflections: " + ff::F(largest, 10, 2) + " to " +
        ff::F(smallest, 10, 2));
  wrout(" | Hmax=" + ff::I(hi[0], 5) + " Kmax=" + ff::I(hi[1], 5) + " Lmax=" + ff::I(hi[2], 5) +
        " Hmin=" + ff::I(lo[0], 5) + " Kmin=" + ff::I(lo[1], 5) + " Lmin=" + ff::I(lo[2], 5));
  wrout(" ---------------------------" + std::string(51, '-'));
}

// Reads the value of either keyword and returns it as the hermitian flag, without applying it.
// ANOMalous is the opposite of HERMitian, so its default and its answer are both inverted:
// ANOMalous=TRUE returns false.
bool xray_read_friedel(bool anomalous) {
  bool hermitian = lxcryst().HERMFLAG;
  if (anomalous) {
    bool a = !hermitian;
    nextlo("ANOMalous=", a);
    hermitian = !a;
  } else {
    nextlo("HERMitian=", hermitian);
  }
  return hermitian;
}

// Switches between merged and separate Friedel mates and converts stored reflections to match. The
// order is: reduce under the old mode, convert, change the flag, reduce again, then discard maps
// and set flags.
void xray_set_friedel(bool hermitian) {
  XCrystL& l = lxcryst();
  if (l.HERMFLAG == hermitian) return;
  if (ixcryst().NREFL == 0) {
    // The imaginary part of a map holds one value while HERMitian: the
    // maps go with the mode, as they do when reflections are stored.
    l.HERMFLAG = hermitian;
    xrmapr(false);
    return;
  }
  XrayHooks& h = xray_hooks();
  // The hook for this direction is checked before anything is altered, so a refusal leaves mode
  // and data as they were.
  if (!(hermitian ? static_cast<bool>(h.xavefried) : static_cast<bool>(h.xexpfried))) {
    // Stored reflections never sit unconverted under the other mode.
    wrndie(-5, "XRAY", hermitian ? "HERMitian is not available" : "ANOMalous is not available");
    return;
  }
  // The pending reduction runs under the old setting, so that the Bijvoet
  // links are current when the mates are averaged.
  if (!hermitian) {
    wrout(" XPARSE: expanding data set (h,k,l)->{(h,k,l),(-h,-k,-l)}");
    xray_reduce();
    h.xexpfried();
  } else {
    if (timer().MESSAGE_LEVEL >= 5)
      wrout(std::string(" XPARSE: data will be reduced to hemisphere. ") + "         Anomalous signal will be lost.");
    xray_reduce();
    // The flag still holds the old mode here, since it is changed only after the conversion.
    h.xavefried(l.HERMFLAG);
  }
  l.HERMFLAG = hermitian;
  reduce_now();
  xrmapr(false);
  xtarg().TARGSTALE = true;
  // The saved counts of an earlier EXPAnd no longer describe the reflections, so UNEXpand has to
  // be refused from now on.
  l.UNEXPOK = false;
}

namespace {

// ---- Crystal and diffraction settings ----

// A cell constant: read, and when it changed the matrices, the image
// lists, the reduction, the set flags and the maps follow.
void cell_constant(const char* prompt, std::size_t k) {
  // k is the position in CELL: 0 to 2 for the edges, 3 to 5 for the angles.
  XCrystD& d = dxcryst();
  double v = d.CELL[k];
  // Repeating the present value is no change, so maps and the reduced reflections survive it.
  if (!nextf(prompt, v) || v == d.CELL[k]) return;
  // A value that no other constant can mend is refused and the cell keeps
  // its own; angles that close no cell may still be mended by the next
  // keyword, so they are only noted here and every user refuses them.
  if (const std::string fault = cell_constant_fault(k, v); !fault.empty()) {
    wrndie(-5, "XRAY", fault);
    return;
  }
  // The order matters from here: the matrices follow the constant, CELL_VALID is tested after
  // them, and only then are the dependent lists, flags and maps invalidated.
  d.CELL[k] = v;
  set_cell_matrices();
  if (!d.CELL_VALID)
    wrout(" XRAY: note: " + cell_fault(std::span<const double>(d.CELL.data(), 6)) +
          "; every statement refuses the cell until it is mended");
  crystal_changed();
  xtarg().TARGSTALE = true;
  lxcryst().REDUCEPEND = true;
  xrmapr(false);
}

void method() {
  XCrystL& l = lxcryst();
  // The word starts as the current method. An answer that is neither FFT nor DIREct draws an error
  // and leaves the setting alone.
  std::string m = l.FFTMETHOD ? "FFT " : "DIRE";
  nexta4("METHod=", m);
  if (m == "FFT ") l.FFTMETHOD = true;
  else if (m == "DIRE") l.FFTMETHOD = false;
  else dsperr("XRAY>", "only FFT or DIREct allowed");
}

void map_resolution() {
  double& res = dxcryst().MAPRES;
  const double old = res;
  if (!nextf("MAPResolution=", res)) return;
  if (res < 0.01) {
    dsperr("XRAY", "mapresolution limit too small - set to 0.01. ");
    res = 0.01;
  }
  // Compared after the lower limit was applied: with 0.01 in force, asking for 0.005 ends at 0.01
  // again and the maps are kept.
  if (std::abs(res - old) > 1e-10) xrmapr(false);
}

// ---- Reflection-set modes, expansion and atom associations ----

void nreflections() {
  std::int64_t n = ixcryst().REFLCAP;
  nexti("NREFlections=", n);
  // A smaller number is ignored, so stored reflections are never cut off.
  if (n <= ixcryst().REFLCAP) return;
  wrout(" XRAY: allocating space for " + ff::I(n, 7) + " reflections.");
  xraref(n);
}

// ANOMalous= (anomalous) or HERMitian=.
void friedel_mode(bool anomalous) { xray_set_friedel(xray_read_friedel(anomalous)); }

bool friedel_conversions() {
  // Serves as the availability test of both keywords: without reflections there is nothing to
  // convert, otherwise both conversions must be present.
  return ixcryst().NREFL == 0 || (xray_hooks().xexpfried && xray_hooks().xavefried);
}

void flip() {
  // Replaces each reflection by its Friedel mate (-h,-k,-l), with all data columns unchanged. The
  // new indices may lie outside the asymmetric unit, hence the pending reduction.
  XCrystI& x = ixcryst();
  for (std::int64_t r = 0; r < x.NREFL; ++r)
    for (HeapArray<std::int64_t>& c : x.HKLPTR) c[r] = -c[r];
  lxcryst().REDUCEPEND = true;
}

void expand() {
  XCrystI& x = ixcryst();
  XCrystL& l = lxcryst();
  // Reduced first, so that the counts saved next describe the reduced set that UNEXpand returns
  // to.
  xray_reduce();
  x.SAVEDNREFL = x.NREFL;
  x.SAVEDNSYMOP = x.NSYMOP;
  x.SAVEDASULEN = x.ASULEN;
  xray_hooks().xexpan();
  // The symmetry is reset only after the expansion, which needs the operators; afterwards the data
  // are described by P1.
  xsymres();
  reduce_now();
  xrmapr(false);
  if (timer().MESSAGE_LEVEL >= 5) wrout(" XRAY: data expanded and symmetry reset to P1.");
  // Allows the quick return in unexpand, which relies on the counts saved above.
  l.UNEXPOK = l.QUICKUNEX = true;
  xtarg().TARGSTALE = true;
}

// Undoes EXPAnd by cutting the set back to its saved length: 1000 reflections expanded to 4000
// become 1000 again. It is refused when an intervening change has cleared UNEXPOK or when the
// quick way has been used already.
void unexpand() {
  XCrystI& x = ixcryst();
  XCrystL& l = lxcryst();
  if (!l.UNEXPOK) {
    wrout(" %XRAY-err: Unexpansion impossible (due to intervening ");
    wrout("            SYMMmetry, ASYMmetry or REFL. statements).");
    wrndie(-5, "XRAY", " Unexpansion impossible");
    return;
  }
  if (!l.QUICKUNEX) {
    wrndie(-5, "XRAY", " Diffraction data already reduced. ");
    return;
  }
  // The expansion left the reflections held before it first.
  x.NREFL = x.SAVEDNREFL;
  // The count alone is restored, so the operators themselves must still be in SYMMOP.
  x.NSYMOP = x.SAVEDNSYMOP;
  // Cleared so that a second UNEXpand is refused instead of cutting the set again.
  l.QUICKUNEX = false;
  declar_real("SYMMETRY", static_cast<double>(x.NSYMOP));
  x.ASULEN = x.SAVEDASULEN;
  xrmapr(false);
  if (timer().MESSAGE_LEVEL >= 5) {
    wrout(" XRAY: performing quick unexpansion. ");
    wrout(" XRAY: data reduced and symmetry restored.");
  }
  reduce_now();
  xtarg().TARGSTALE = true;
}

void reset_all() {
  wrout(" XRAY: whole xray database erased and reset");
  // The storage goes first, because xreres expects its callers to have released it.
  xrafre();
  xraatm(0);
  xrmapr(true);
  xreres();
  crystal_changed();
  XTarg& t = xtarg();
  // xreres has just set this flag, but the arrays are sized right here. Left set, it would make
  // the next energy call report lost associations.
  t.ATOMSCHANGED = false;
  xraatm(mtf().NATOM);
  default_association();
  xraref(kDefaultCapacity);
}

void associate() {
  XTarg& t = xtarg();
  Reader& r = rdr();
  nextass("ASSOciate=");
  const std::string name = object_name(r.CURRENT_WORD);
  // Compared by four characters, so a name that begins with RESE cannot be used for an
  // association.
  if (word_key(4) == "RESE") {
    // The DTARget expressions stay in their slots.
    for (std::int64_t e = 1; e <= t.NASSOC; ++e) t.ASSOCFLAGS(e).reset();
    t.NASSOC = 0;
    return;
  }
  if (r.CURRENT_WORD == "?") {
    wrout(" The following ASSOciate definitions are present:");
    std::string line = " ";
    for (std::int64_t e = 1; e <= t.NASSOC; ++e) {
      line += pad20(t.ASSOCNAME(e));
      // Eight names of 20 characters fill a line; the second condition avoids an empty last line
      // when the number is a multiple of eight.
      if (e % 8 == 0 && e < t.NASSOC) {
        wrout(line);
        line = " ";
      }
    }
    wrout(line);
    return;
  }
  std::int64_t found = 0;
  for (std::int64_t e = 1; e <= t.NASSOC; ++e)
    if (t.ASSOCNAME(e) == name) found = e;
  if (found > 0) {
    (void)read_selection(t.ASSOCFLAGS(found).span());  // refused: the association stays as it was
    return;
  }
  if (t.NASSOC < MAXHPFLAG) {
    // The count is raised before the selection is read, since the flags need a slot, and taken
    // back on refusal so that no nameless entry remains.
    const std::int64_t e = ++t.NASSOC;
    allocate_cleared(t.ASSOCFLAGS(e), t.XRAYNATOM);
    if (!read_selection(t.ASSOCFLAGS(e).span())) {
      // Refused: no association is made.
      t.ASSOCFLAGS(e).reset();
      --t.NASSOC;
      return;
    }
    t.ASSOCNAME(e) = name;
    return;
  }
  wrout(" %XRAY-ERR: Too many ASSOciate statements.");
  wrndie(-5, "XRAY", "exceeded MAXHPFLAG parameter --> recompile program");
  // The selection that follows was not read; it is skipped so that its words are not taken as XRAY
  // keywords.
  skip_group();
}

void aselection() {
  XTarg& t = xtarg();
  // ASELSET makes xrassoc keep these flags instead of deriving them from the f'' of each class. A
  // refused selection leaves the earlier choice in force.
  if (read_selection(t.ASELFLAGS.span())) t.ASELSET = true;
}

void symmetry() {
  XCrystI& x = ixcryst();
  const std::int64_t old = x.NSYMOP;
  xsympa();
  // When the number of operators is unchanged, the reflections and set flags are left as they are.
  if (x.NSYMOP == old) return;
  lxcryst().REDUCEPEND = true;
  xtarg().TARGSTALE = true;
  lxcryst().UNEXPOK = false;
}

void expression(std::int64_t slot, const char* prompt, const char* mode, bool selection) {
  xexprdef(xtarg().EXPRSLOT(slot), prompt, mode);
  // The two set selections decide which reflections belong to the test and working sets, so the
  // per-reflection flags have to be made again; target and monitor expressions do not affect them.
  if (selection) xtarg().TARGSTALE = true;
}

// The DTARget slot of the ASSOciate entry named in DTARget(name)= ("FCALC" without one).
void dtarget() {
  Reader& r = rdr();
  XTarg& t = xtarg();
  std::string name = "FCALC";
  nextwd("DTARget=");
  // The name is optional. A quoted "(" is text, not the start of a name.
  if (!r.QUOTED && r.CURRENT_WORD == "(") {
    nextwd("DTARget(ASSOciate_object=");
    name = object_name(r.CURRENT_WORD);
    nextwd("DTARget(ASSOciate_object=");
    if (r.QUOTED || r.CURRENT_WORD != ")") {
      dsperr("DTARget", "\")\" expected.");
      return;
    }
  } else {
    // The word belongs to the expression and is put back for xexprdef to read.
    savewd();
  }
  std::int64_t found = 0;
  for (std::int64_t e = 1; e <= t.NASSOC; ++e)
    if (t.ASSOCNAME(e) == name) found = e;
  if (found == 0) {
    wrout(" %XRAY-ERR: Object " + pad20(name) + " is not ASSOciated.");
    wrndie(-5, "XRAY", "object not associated with atom selection.");
    skip_group();
    return;
  }
  // The slot goes by the number of the association, not its name.
  xexprdef(t.EXPRSLOT(slot_dtarget(found)), "DTARget-expression>", "EXPR");
}

}  // namespace

// Gives other source files access to the handler, which is local to this one.
void xray_symmetry() { symmetry(); }

namespace {

// Registers the handlers during static initialisation. Rows whose handler calls a hook unchecked,
// such as EXPA and FRIE, carry an availability test on that hook, and the loop refuses the keyword
// while it is empty.
const bool rows_registered = [] {
  static const XrayRowRegistrar rows[] = {
      {"HELP",
       [] {
         zebhelp("zeb-xray");
         zebhelp("zeb-xray-expression");
       }},
      {"NREF", nreflections},
      {"EXPA", expand, [] { return static_cast<bool>(xray_hooks().xexpan); }},
      {"UNEX", unexpand},
      {"TARG", [] { expression(SLOT_TARGET, "TARGet-expression>", "EXPR", false); }},
      {"DTAR", dtarget},
      {"MONI", [] { expression(SLOT_MONITOR, "MONItor-expression>", "EXPR", false); }},
      {"TSEL", [] { expression(SLOT_TSELECTION, "TSELection-expression>", "SELE", true); }},
      {"CVSE", [] { expression(SLOT_CVSELECTION, "CVSElection-expression>", "SELE", true); }},
      {"?", xrquer},
      {"FLIP", flip},
      {"METH", method},
      {"LOOK", [] { nextlo("LOOKup=", lxcryst().LOOKUPFLAG); }},
      {"RESE", reset_all},
      {"WA", [] { nextf("WA=", xtarg().XRAYWA); }},
      {"A", [] { cell_constant("A=", 0); }},
      {"B", [] { cell_constant("B=", 1); }},
      {"C", [] { cell_constant("C=", 2); }},
      {"ALPH", [] { cell_constant("ALPHa=", 3); }},
      {"BETA", [] { cell_constant("BETA=", 4); }},
      {"GAMM", [] { cell_constant("GAMMa=", 5); }},
      {"SYMM", symmetry},
      {"ANOM", [] { friedel_mode(true); }, friedel_conversions},
      {"HERM", [] { friedel_mode(false); }, friedel_conversions},
      {"FRIE", [] { xray_hooks().xavefried(lxcryst().HERMFLAG); },
       [] { return static_cast<bool>(xray_hooks().xavefried); }},
      {"MAPR", map_resolution},
      {"ASSO", associate},
      {"ASEL", aselection},
      {"TOLE", [] { nextf("TOLErance=", xtarg().XRAYTOL); }},
  };
  (void)rows;
  return true;
}();

const StatementRegistrar xray_stmt("XRAY", xray);
const RoutineRegistrar xreres_reg("xreres", xreres);
const bool xref_registered = [] {
  // Makes xrener the XREF energy term, so a normal energy evaluation reaches the code above
  // without any XRAY statement.
  register_global_term(slot::XREF, xrener);
  return true;
}();
const RoutineRegistrar xrafre_reg("xrafre", xrafre);
const RoutineRegistrar xraatm_reg("xraatm", [] { xraatm(0); });
const RoutineRegistrar xrmapr_reg("xrmapr", [] { xrmapr(true); });

// An atom-list change: the next XRAY statement sizes the per-atom arrays
// again and the next energy call evaluates in full.
const bool scratc_registered = [] {
  // The step concerns only a database with scattering classes. Nothing is released here; the flags
  // defer that to the next XRAY statement, and xrener refuses to compute until then.
  register_scratc(ScratcStep::Xray, {[] { return xtarg().NSCATCLASS > 0; }, [] {
                                       xtarg().ATOMSCHANGED = true;
                                       xtarg().XRAYRECOMP = true;
                                     }});
  return true;
}();

// The selections by cell and operators (FBOX, SFBOX, SAROund) see the
// crystal (the strict NCS operators come from the NCS module).  Their
// matrices are row-major.
const bool selection_registered = [] {
  // The callbacks read the stores when they are called, so a later change of cell or symmetry is
  // seen without registering again.
  SelectionCrystal& s = selection_crystal();
  s.cell = [](Mat3& frac, Mat3& orth) {
    const XCrystD& d = dxcryst();
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) {
        // The stored matrices run by columns (i + 3j) and the receiver's by rows (3i + j), so this
        // assignment transposes the layout, not the matrix.
        frac[static_cast<std::size_t>(3 * i + j)] = d.ORTHTOFRAC[static_cast<std::size_t>(i + 3 * j)];
        orth[static_cast<std::size_t>(3 * i + j)] = d.FRACTOORTH[static_cast<std::size_t>(i + 3 * j)];
      }
  };
  s.nsymop = [] { return ixcryst().NSYMOP; };
  s.symop = [](std::int64_t op, Mat3& rot, Vec3& trans24) {
    XCrystI& x = ixcryst();
    std::span<std::int64_t> a(x.SYMMOP);
    for (int i = 1; i <= 3; ++i) {
      for (int k = 1; k <= 3; ++k)
        rot[static_cast<std::size_t>(3 * (i - 1) + (k - 1))] = static_cast<double>(symmop_at(a, XRMSYM, op, i, k));
      // The translation is passed as the stored numerator, not divided by SYMMDEN as sf_operators
      // does; the receiver has to scale it.
      trans24[static_cast<std::size_t>(i - 1)] = static_cast<double>(symmop_at(a, XRMSYM, op, i, 4));
    }
  };
  return true;
}();

}  // namespace
}  // namespace zeb
