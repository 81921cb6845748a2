// MODEs: quasi-harmonic vibrational modes of atom groups from the positional fluctuations along a trajectory.
#include "dynamics/modes.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "dynamics/dynhelp.hpp"
#include "dynamics/dynio.hpp"
#include "interpreter/parser.hpp"
#include "interpreter/seams.hpp"
#include "interpreter/util.hpp"
#include "interpreter/zeb.hpp"
#include "model/read_selection.hpp"
#include "services/array.hpp"
#include "services/fformat.hpp"
#include "services/matrix.hpp"
#include "services/output.hpp"
#include "services/report.hpp"
#include "store/mtf.hpp"

namespace zeb {

// The static vector outlives each statement, so counts given by NMODes carry over to the next one;
// modes() resets just the entry of group 1. A later entry that NMODes never set is 0, and modes3
// then writes no modes for that group.
std::vector<std::int64_t>& mode_counts() {
  static std::vector<std::int64_t> n(25, 0);
  return n;
}

// Keeps a reference to groups, so the caller's object must outlive this one and stay unchanged.
// The blocks are sized once, here: a group of 10 atoms gets 30 shifts and a 30 x 30 product
// matrix. d_ is scratch shared by the groups and therefore as long as the largest needs.
QuasiHarmonic::QuasiHarmonic(const ModeGroups& groups) : groups_(groups) {
  const std::int64_t ng = groups.ngroup();
  std::size_t biggest = 0;
  for (std::int64_t g = 1; g <= ng; ++g) {
    const std::size_t n3 = 3 * groups.atoms(g).size();
    ref_.emplace_back(n3, 0.0);
    sum_.emplace_back(n3, 0.0);
    prod_.emplace_back(static_cast<std::int64_t>(n3 * n3));
    std::fill_n(prod_.back().data(), n3 * n3, 0.0);
    biggest = std::max(biggest, n3);
  }
  d_.assign(biggest, 0.0);
}

void QuasiHarmonic::add_frame(std::span<const double> x, std::span<const double> y, std::span<const double> z) {
  const std::int64_t ng = groups_.ngroup();
  for (std::int64_t g = 1; g <= ng; ++g) {
    const std::span<const std::int64_t> atoms = groups_.atoms(g);
    const std::size_t n3 = 3 * atoms.size();
    std::vector<double>& ref = ref_[static_cast<std::size_t>(g - 1)];
    std::vector<double>& sum = sum_[static_cast<std::size_t>(g - 1)];
    for (std::size_t k = 0; k < atoms.size(); ++k) {
      const auto a = static_cast<std::size_t>(atoms[k] - 1);
      // The first frame serves as the reference, so its own shifts are zero. A constant shift
      // leaves the covariance unchanged, and analyse adds it back to the means.
      if (nframes_ == 0) {
        ref[3 * k] = x[a], ref[3 * k + 1] = y[a], ref[3 * k + 2] = z[a];
      }
      d_[3 * k] = x[a] - ref[3 * k];
      d_[3 * k + 1] = y[a] - ref[3 * k + 1];
      d_[3 * k + 2] = z[a] - ref[3 * k + 2];
    }
    double* p = prod_[static_cast<std::size_t>(g - 1)].data();
    // Upper triangle, column by column.
    for (std::size_t c = 0; c < n3; ++c) {
      const double dc = d_[c];
      sum[c] += dc;
      double* col = p + c * n3;
      for (std::size_t r = 0; r <= c; ++r) col[r] += d_[r] * dc;
    }
  }
  // Counted after the loop over the groups, because each group must still see nframes_ == 0 during
  // the first frame to take its reference.
  ++nframes_;
}

// Works in place on the group's product block: the sums become the covariance, then its inverse,
// then the weighted force constants. Call it once per group, after the last add_frame. The means
// are filled before the early return, so they are valid for a massless group too.
GroupModes QuasiHarmonic::analyse(std::int64_t g, std::span<const double> mass, double tref) {
  GroupModes out;
  const std::span<const std::int64_t> atoms = groups_.atoms(g);
  const std::size_t n3 = 3 * atoms.size();
  const auto N = static_cast<std::int64_t>(n3);
  const std::vector<double>& ref = ref_[static_cast<std::size_t>(g - 1)];
  const std::vector<double>& sum = sum_[static_cast<std::size_t>(g - 1)];
  // Without frames the divisor is 1, which gives zero means instead of 0/0.
  const double nf = static_cast<double>(std::max<std::int64_t>(nframes_, 1));
  std::vector<double> md(n3);
  out.mean.resize(n3);
  for (std::size_t k = 0; k < n3; ++k) {
    md[k] = sum[k] / nf;
    out.mean[k] = ref[k] + md[k];
  }
  // The negated comparison also catches a NaN mass. One such atom stops the whole group, because
  // the root masses are divisors further down.
  for (const std::int64_t a : atoms)
    if (!(mass[static_cast<std::size_t>(a - 1)] > 0.0)) out.massless = true;
  if (out.massless || n3 == 0) return out;
  // The covariance, made symmetric, in place of the sums of products.
  double* a = prod_[static_cast<std::size_t>(g - 1)].data();
  for (std::size_t c = 0; c < n3; ++c) {
    for (std::size_t r = 0; r <= c; ++r) {
      // Mean of the product minus product of the means. For one coordinate with shifts 0 and 2 the
      // sums are 2 and 4, so the variance is 4/2 - 1*1 = 1. The mirrored value lands in the lower
      // triangle, which this loop never reads as a sum.
      const double v = a[r + c * n3] / nf - md[r] * md[c];
      a[r + c * n3] = v;
      a[c + r * n3] = v;
    }
  }
  // The 1-norm is the largest column sum of absolute values. It must be taken before minvv, which
  // replaces the covariance by its inverse.
  double norm_c = 0.0;
  for (std::size_t c = 0; c < n3; ++c) {
    double s = 0.0;
    for (std::size_t r = 0; r < n3; ++r) s += std::abs(a[r + c * n3]);
    norm_c = std::max(norm_c, s);
  }
  std::vector<std::int64_t> l(n3), m(n3);
  double det = 0.0;
  // A singular matrix does not end the analysis; the flag lets modes3 print a warning next to the
  // results.
  out.singular = !minvv(std::span<double>(a, n3 * n3), N, det, l, m);
  double norm_i = 0.0;
  for (std::size_t c = 0; c < n3; ++c) {
    double s = 0.0;
    for (std::size_t r = 0; r < n3; ++r) s += std::abs(a[r + c * n3]);
    norm_i = std::max(norm_i, s);
  }
  out.condition = norm_c * norm_i;
  const double kt = KBOLTZ * tref;
  std::vector<double> rootm(n3);
  // k / 3 is the atom's place in the group: k = 3, 4 and 5 are x, y and z of its second atom.
  for (std::size_t k = 0; k < n3; ++k) rootm[k] = std::sqrt(mass[static_cast<std::size_t>(atoms[k / 3] - 1)]);
  // Dividing by both root masses keeps the matrix symmetric and makes its eigenvalues squared
  // angular frequencies, hence the square root in modes3.
  for (std::size_t c = 0; c < n3; ++c)
    for (std::size_t r = 0; r < n3; ++r) a[r + c * n3] *= kt / (rootm[r] * rootm[c]);
  out.values.assign(n3, 0.0);
  out.vectors = HeapArray<double>(N * N);
  diagsq(N, N, std::span<const double>(a, n3 * n3), out.vectors.span(), out.values);
  return out;
}

namespace {

std::string e14(double v) { return " " + ff::E(v, 14, 8); }

// Unit 0 means that no file was asked for, and modes3 skips that output. fout is not tested:
// frequencies go to unit 6 unless FOUTput names a file.
struct ModeUnits {
  std::int64_t eout = 0, fout = 6, cout = 0, mout = 0;
};

// modes3: the frames, then group by group the analysis and its files.
void modes3(const ModeUnits& u, std::int64_t natom, TrajInput& in, const ModeGroups& groups, double tref,
            const std::string& frunit, std::span<const double> mass) {
  const std::int64_t ngroup = groups.ngroup();
  QuasiHarmonic qh(groups);
  if (in.NUNIT == 0) wrndie(-5, "MODES", "PLEASE SPECIFY A TRAJECTORY FILE");
  HeapArray<double> xf(natom), yf(natom), zf(natom);
  TrajReading rd;
  // A frame delivered together with DONE is still added; one flagged with end of file or an error
  // is not.
  do {
    readdc(natom, xf.span(), yf.span(), zf.span(), rd, in);
    if (!rd.EOF_FLAG && !rd.ERROR) qh.add_frame(xf.span(), yf.span(), zf.span());
  } while (!rd.DONE && !rd.EOF_FLAG && !rd.ERROR);
  const std::int64_t nframes = qh.frames();
  // Results need a trajectory read through to DONE. If reading stopped on end of file or an error,
  // nothing is written, even though frames have been summed.
  if (!rd.DONE || nframes < 1 || ngroup < 1) return;
  std::vector<std::int64_t>& nmod = mode_counts();
  if (static_cast<std::int64_t>(nmod.size()) < ngroup) nmod.resize(static_cast<std::size_t>(ngroup), 0);
  double last = 0.0;
  for (std::int64_t g = 1; g <= ngroup; ++g) {
    const std::span<const std::int64_t> atoms = groups.atoms(g);
    const auto n3 = static_cast<std::int64_t>(3 * atoms.size());
    const std::int64_t want = nmod[static_cast<std::size_t>(g - 1)];
    GroupModes gm = qh.analyse(g, mass, tref);
    // A massless group gets no modes, but its means and mode count are still written below, so
    // those files keep an entry for each group.
    if (gm.massless) {
      wrndie(-5, "MODES", "there are atomic masses <= 0 in group " + std::to_string(g));
    } else {
      // Removing the mean costs one degree of freedom, so nframes frames give a covariance of rank
      // nframes - 1 at most. A group of 10 atoms has 30 coordinates and needs at least 31 frames.
      if (gm.singular || nframes <= n3) {
        wrout(" %MODES-warning: the covariance matrix of group" + ff::I(g, 5) + " is singular (" +
              ff::I(nframes, 0) + " frames for " + ff::I(n3, 0) + " coordinates); its modes are not reliable");
      } else if (!(gm.condition < 1e12)) {
        // The test is a negated less-than, so a NaN condition number is reported here as well.
        wrout(" %MODES-warning: the covariance matrix of group" + ff::I(g, 5) + " is ill-conditioned (condition " +
              ff::E(gm.condition, 10, 3) + "); its modes are not reliable");
      }
      // The eigenvalues ascend, so those without a real frequency stand at the front. Exact zeros
      // are counted with the negative ones.
      std::int64_t zcount = 0;
      while (zcount < n3 && gm.values[static_cast<std::size_t>(zcount)] <= 0.0) ++zcount;
      // With 30 coordinates and 6 values skipped, a request for 50 modes gives 24 and a request
      // for 10 gives 10; a negative request gives none.
      const std::int64_t nout = std::max<std::int64_t>(0, std::min(want, n3 - zcount));
      if (zcount < n3) {
        wrout(" " + std::string(33, '-') + " MODE SUMMARY " + std::string(33, '-'));
        wrout(" MODES: There are " + ff::I(zcount, 5) + " negative eigenvalues for group " + ff::I(g, 5));
        wrout(" MODES: " + ff::I(n3 - zcount, 5) + " positive eigenvalues remain.");
        wrout(" " + std::string(80, '-'));
        for (std::int64_t k = 0; k < nout; ++k) {
          const double w = std::sqrt(gm.values[static_cast<std::size_t>(zcount + k)]);
          // The unit names are compared with their padding to four characters, as modes() stores
          // them.
          if (frunit == "AKMA") last = w;
          else if (frunit == "PS  ") last = w / AKMA_PS;
          else if (frunit == "CM  ") last = w * AKMA_TO_WAVENUMBER;
          put_line(u.fout, e14(last));
        }
        if (u.eout != 0) {
          const double* v = gm.vectors.data();
          for (std::int64_t k = 0; k < nout; ++k) {
            // Column zcount + k belongs to the k-th frequency written above, so both files list
            // the modes in the same order.
            const double* col = v + (zcount + k) * n3;
            for (std::size_t a = 0; a < atoms.size(); ++a) {
              // Dividing by the root mass turns the mass-weighted eigenvector back into Cartesian
              // displacements.
              const double rm = std::sqrt(mass[static_cast<std::size_t>(atoms[a] - 1)]);
              for (std::size_t c = 0; c < 3; ++c) put_line(u.eout, e14(col[3 * a + c] / rm));
            }
          }
        }
      }
    }
    if (u.cout != 0)
      for (const double v : gm.mean) put_line(u.cout, e14(v));
    if (u.mout != 0) put_line(u.mout, " " + ff::I(want, 5));
  }
}

// Trailing blanks are dropped so that "ps  " and "PS" compare equal. The cast is needed because
// toupper is undefined for negative char values.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

}  // namespace

void modes() {
  Reader& r = rdr();
  const Mtf& mt = mtf();
  const std::int64_t natom = mt.NATOM;
  ModeGroups groups;
  // One entry per atom is enough for any set of groups, since overlapping atoms are taken out
  // before a group is stored.
  groups.index.resize(static_cast<std::size_t>(natom));
  for (std::int64_t i = 0; i < natom; ++i) groups.index[static_cast<std::size_t>(i)] = i + 1;
  groups.ptr = {0, natom};
  bool default_group = true;
  HeapArray<std::int64_t> flags(natom);
  ModeUnits u;
  double tref = 298.0;
  bool qprint = false, whole = true;
  std::string frunit = "AKMA";
  std::vector<std::int64_t>& nmod = mode_counts();
  nmod[0] = 10;
  TrajInput in(20);
  bool used = false;
  dynset("INIT", used, in);
  r.ERROR_FLAG = false;

  const char* prompt = "MODES>";
  pusend(prompt);
  r.PARSER_DONE = false;
  // The unit changes only after a successful open; an empty name or a failed open leaves the
  // earlier choice in force.
  auto open_output = [&](const char* name, std::int64_t& unit) {
    std::string file;
    nextfi(name, file, 132);
    if (file.empty()) return;
    std::int64_t un = unit;
    assfil(file, un, "WRITE", "FORMATTED", r.ERROR_FLAG);
    if (!r.ERROR_FLAG) unit = un;
  };
  while (!r.PARSER_DONE) {
    nextwd(prompt);
    dynset("PARSE", used, in);
    if (used) continue;
    const std::string k = word_key(4);
    if (k == "HELP") {
      zebhelp("zeb-modes");
    } else if (k == "EOUT") {
      open_output("EOUTPut=", u.eout);
    } else if (k == "FOUT") {
      open_output("FOUTput=", u.fout);
    } else if (k == "MOUT") {
      open_output("MOUTput=", u.mout);
    } else if (k == "COUT") {
      open_output("COUTput=", u.cout);
    } else if (k == "GROU") {
      // The first GROUp drops the default group of all atoms, even if its own selection turns out
      // empty or is refused.
      if (default_group) {
        default_group = false;
        groups.ptr.assign(1, 0);
      }
      std::int64_t count = 0;
      std::span<std::int64_t> f = flags.span();
      fill4(f, 0);  // the last group's index list is no selection
      if (!read_atom_selection("MODES", f, count)) {
        whole = false;  // no group; the statement is refused
        continue;
      }
      const std::int64_t used_atoms = groups.ptr.back();
      for (std::int64_t e = 0; e < used_atoms; ++e) {
        const std::int64_t a = groups.index[static_cast<std::size_t>(e)];
        if (f[static_cast<std::size_t>(a - 1)] != 1) continue;
        auto f4 = [](std::string s) {
          s.resize(4, ' ');
          return s;
        };
        wrout(" MODES-ERR: selection overlap for atom " + f4(mt.SEGID(a)) + " " + f4(mt.RESID(a)) + " " +
              f4(mt.RESNAME(a)) + " " + f4(mt.NAME(a)));
        wrout(" The GROUp statements select at least one atom to be ");
        wrout(" in two or more groups.  Please check your GROUp ");
        wrout(" selections with respect to overlapping definitions.");
        wrndie(-1, "MODES", "GROUp definition overlap --> change GROUp selections");
        // The atom stays with the earlier group and leaves the new one.
        f[static_cast<std::size_t>(a - 1)] = 0;
      }
      // makind packs the selected atom numbers into the front of the same array: flags 0 1 0 1
      // become 2 4, with n = 2.
      const std::int64_t n = makind(f);
      // An empty selection makes no group and takes no number.
      if (n > 0) {
        if (groups.ngroup() < natom) {
          std::copy_n(f.begin(), n, groups.index.begin() + used_atoms);
          groups.ptr.push_back(used_atoms + n);
        } else {
          wrndie(-5, "MODES", "NGROUP exceeds NATOM");
        }
      }
    } else if (k == "QPRI") {
      nextlo("QPRInt=", qprint);
    } else if (k == "NMOD") {
      std::int64_t v = 0;
      // The count goes to the group defined last. Before any GROUp that is the default group,
      // whose entry then passes to the first group defined.
      const std::int64_t g = groups.ngroup();
      if (g >= 1 && static_cast<std::int64_t>(nmod.size()) < g) nmod.resize(static_cast<std::size_t>(g), 0);
      if (g >= 1) v = nmod[static_cast<std::size_t>(g - 1)];
      nexti("NMODes=", v);
      if (g >= 1) nmod[static_cast<std::size_t>(g - 1)] = v;
      else dsperr("MODES", "NMODes given before any group with atoms");
    } else if (k == "TEMP") {
      nextf("TEMPerature=", tref);
    } else if (k == "FQUN") {
      std::string v = frunit;
      nextst("FQUNit=", v, 4);
      const std::string t = upper(v);
      if (t == "AKMA" || t == "PS" || t == "CM") {
        frunit = t;
        frunit.resize(4, ' ');
      } else {
        dsperr("MODES", "unknown FQUNit (AKMA, PS or CM)");
      }
    } else if (k == "?   ") {
      wrout("MODES: Reference Temperature=" + ff::F(tref, 6, 2));
      wrout("MODES: Frequency Output Units=" + frunit);
    } else {
      chkend(prompt, r.PARSER_DONE);
    }
  }
  // The flag lives in the shared reader, so it is cleared again for the parsing that follows this
  // block.
  r.PARSER_DONE = false;
  if (!whole) {
    selection_refused("MODES", "nothing computed");
    return;
  }
  if (r.ERROR_FLAG) return;
  modes3(u, natom, in, groups, tref, frunit, mt.MASS.span(natom));
}

namespace {
// Constructing this static object registers the statement during program start-up.
const StatementRegistrar mode_stmt("MODE", [] { modes(); });
}  // namespace

}  // namespace zeb
