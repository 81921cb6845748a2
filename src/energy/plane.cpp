// Planarity restraints: groups of atoms held to their own least-squares plane (RESTraints PLANar).
#include "energy/plane.hpp"

#include <algorithm>

#include "energy/energy.hpp"
#include "interpreter/define.hpp"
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
#include "store/coord.hpp"
#include "store/initia.hpp"
#include "store/mtf.hpp"

namespace zeb {

// Reads groups of atoms from the PLANar statement and computes the energy that holds each group to
// its best-fit plane. plnpar passes each GROUp to plane_group, which stores the atom list, count
// and weight in the shared Planes record. At each evaluation enepln walks that record, has enepl2
// work out one group at a time, and sums the energies while the gradients build up in the
// derivative arrays. Groups are numbered without gaps from 1 to PLANE_GROUPS, and entries above
// that are ignored.
Planes& planes() {
  static Planes p;
  return p;
}

void plninr() {
  Planes& p = planes();
  p.PLANE_GROUPS = 0;
  // Lists are released by plnfin first; one left over would only leak.
  for (auto& l : p.lists) l.reset();
}

// Frees the atom lists but leaves PLANE_GROUPS alone, so plninr has to follow before the groups
// are evaluated or extended again.
void plnfin() {
  for (auto& l : planes().lists) l.reset();
}

// Finds the centroid, builds the moment matrix about it and takes the eigenvector of the smallest
// eigenvalue as the normal. Holding the plane fixed still gives the true gradient when that
// eigenvalue is distinct: the best-fit plane already minimises the sum, so small shifts of normal
// and centroid change nothing to first order. The gradient is added to g, not assigned.
PlaneResult enepl2(std::span<const std::int64_t> atoms, double w, const Positions& r, const Gradient& g) {
  PlaneResult out;
  const std::size_t n = atoms.size();
  // An empty group returns zero energy and a zero normal, and avoids the division by n below.
  if (n == 0) return out;
  double c[3] = {0, 0, 0};
  for (std::int64_t a : atoms) {
    const std::size_t i = static_cast<std::size_t>(a - 1);
    c[0] += r.x[i], c[1] += r.y[i], c[2] += r.z[i];
  }
  for (double& v : c) v /= static_cast<double>(n);
  std::array<double, 9> t{};  // column-major
  for (std::int64_t a : atoms) {
    const std::size_t i = static_cast<std::size_t>(a - 1);
    const double d[3] = {r.x[i] - c[0], r.y[i] - c[1], r.z[i] - c[2]};
    for (int p = 0; p < 3; ++p)
      for (int q = 0; q < 3; ++q) t[static_cast<std::size_t>(p + 3 * q)] += d[p] * d[q];
  }
  std::array<double, 9> vec{};
  std::array<double, 3> val{};
  diagsq(3, 3, t, vec, val);
  // The search does not rely on any order of the eigenvalues. For val = {5, 0.2, 3}, m becomes 1
  // and stays there, and the normal is read from vec[3] to vec[5], the matching column.
  std::size_t m = 0;
  if (val[1] < val[0]) m = 1;
  if (val[2] < val[m]) m = 2;
  const double nx = vec[3 * m], ny = vec[3 * m + 1], nz = vec[3 * m + 2];
  // A sum of squares: a negative value is rounding of a planar group.
  out.energy = w * std::max(0.0, val[m]);
  out.normal = {nx, ny, nz};
  // The plane's offset along the normal, so that n·r - nc is the signed distance of an atom from
  // the plane.
  const double nc = nx * c[0] + ny * c[1] + nz * c[2];
  for (std::int64_t a : atoms) {
    const std::size_t i = static_cast<std::size_t>(a - 1);
    // The derivative of w times the squared distance. With w = 300 and an atom 0.1 off the plane,
    // the atom adds 3 to the energy and f is 60, directed along the normal.
    const double f = 2.0 * w * (nx * r.x[i] + ny * r.y[i] + nz * r.z[i] - nc);
    g.dx[i] += f * nx, g.dy[i] += f * ny, g.dz[i] += f * nz;
  }
  return out;
}

void enepln(double& energy) {
  Planes& p = planes();
  energy = 0.0;
  const std::size_t na = static_cast<std::size_t>(mtf().NATOM);
  const Coord& c = coord();
  Deriv& d = deriv();
  // These spans view the first NATOM entries of the stores without copying, so enepl2 writes
  // straight into DX, DY and DZ.
  const Positions r{{c.X.data(), na}, {c.Y.data(), na}, {c.Z.data(), na}};
  const Gradient g{{d.DX.data(), na}, {d.DY.data(), na}, {d.DZ.data(), na}};
  for (std::int64_t grp = 1; grp <= p.PLANE_GROUPS; ++grp) {
    const PlaneResult res = enepl2(p.atoms(grp), p.PLANE_WEIGHT[static_cast<std::size_t>(grp)], r, g);
    energy += res.energy;
    // The same three names are declared for each group in turn, not one set per group.
    declar_real("PLANX", res.normal[0]);
    declar_real("PLANY", res.normal[1]);
    declar_real("PLANZ", res.normal[2]);
  }
  declar_real("NUMBER", static_cast<double>(p.PLANE_GROUPS));
}

namespace {

// One GROUp sub-statement.  When the table is full the sub-statement is
// still read, so that its words do not run on as statements, and dropped.
void plane_group(std::span<std::int64_t> flags, std::span<std::int64_t> list) {
  Planes& p = planes();
  std::int64_t g = 0;
  if (p.PLANE_GROUPS >= MAXPGR) {
    wrndie(-5, "PLANe", "MAXPGR (max. no. of PLANe groups) exceeded");
  } else {
    // The slot is claimed before the sub-statement is read, so each later rejection has to give it
    // back by lowering PLANE_GROUPS. That works because the new group is always the last one.
    g = ++p.PLANE_GROUPS;
    p.PLANE_COUNT[static_cast<std::size_t>(g)] = 0;
    p.PLANE_WEIGHT[static_cast<std::size_t>(g)] = 300.0;
  }
  std::int64_t count = 0;
  double weight = 300.0;
  bool whole = true;
  parse_block("PLANe-GROUp>", [&] {
    const std::string key = word_key(4);
    if (key == "HELP") {
      zebhelp("zeb-restraints-plane-group");
    } else if (key == "SELE") {
      std::int64_t n = 0;
      std::fill(flags.begin(), flags.end(), 0);  // no stale index list as PREVious
      read_atom_selection("PLANe", flags, n).note(whole);
      // makind turns the flags into atom numbers in place and returns how many there are. They are
      // copied to `list` because a further SELEction clears `flags`; with several selections the
      // last one replaces the earlier ones.
      count = makind(flags);
      std::copy_n(flags.begin(), count, list.begin());
    } else if (key == "WEIG") {
      nextf("WEIGht=", weight);
    } else {
      return false;
    }
    return true;
  });
  if (g == 0) return;
  if (!whole) {
    selection_refused("PLANe GROUp", "no group defined");
    --p.PLANE_GROUPS;
    return;
  }
  p.PLANE_COUNT[static_cast<std::size_t>(g)] = count;
  p.PLANE_WEIGHT[static_cast<std::size_t>(g)] = weight;
  // Three atoms always lie in a plane and would give no energy, so four is the least that
  // restrains anything. A GROUp without a SELEction arrives here with count 0 and is dropped as
  // well.
  if (count < 4) {
    wrndie(-1, "PLANe", "Fewer than 4 atoms selected!");
    --p.PLANE_GROUPS;
    return;
  }
  HeapArray<std::int64_t>& l = p.lists[static_cast<std::size_t>(g)];
  // The group gets its own array of exactly `count` entries, since `list` is scratch space reused
  // by the next GROUp.
  l = HeapArray<std::int64_t>(count);
  std::copy_n(list.begin(), count, l.data());
}

void plane_listing() {
  const Planes& p = planes();
  if (p.PLANE_GROUPS == 0) {
    wrout(" No PLANe groups are defined!!!");
    return;
  }
  for (std::int64_t g = 1; g <= p.PLANE_GROUPS; ++g) {
    wrout("");
    wrout(" PLANe GROUP NO. " + ff::I(g, 4) + ":");
    wrout(" Number of atoms = " + ff::I(p.PLANE_COUNT[static_cast<std::size_t>(g)], 6));
    wrout(" Effective force constant for PLANe positional restraints =" +
          ff::F(p.PLANE_WEIGHT[static_cast<std::size_t>(g)], 10, 2) + " Kcal/mol-A**2");
    wrout("");
  }
}

}  // namespace

void plnpar() {
  const std::int64_t natom = mtf().NATOM;
  // One entry per atom is enough for any selection, and both arrays are shared by all the GROUps
  // of this statement.
  HeapArray<std::int64_t> flags(natom), list(natom);
  parse_block("PLANe>", [&] {
    const std::string key = word_key(4);
    if (key == "HELP") {
      zebhelp("zeb-restraints-plane");
    } else if (key == "INIT") {
      plnfin();
      plninr();
    } else if (key == "GROU") {
      plane_group(flags.span(), list.span());
    } else if (rdr().CURRENT_WORD == "?") {
      plane_listing();
    } else {
      return false;
    }
    return true;
  });
}

namespace {
const bool registered = [] {
  register_global_term(slot::PLAN, [](double& e) { enepln(e); });
  // The first function tells whether there is anything to reset, and the second frees the lists
  // before setting the group count to zero.
  register_scratc(ScratcStep::Planes, {[] { return planes().PLANE_GROUPS > 0; }, [] {
                                         plnfin();
                                         plninr();
                                       }});
  return true;
}();
const RoutineRegistrar plninr_routine("plninr", [] { plninr(); });
const RoutineRegistrar plnfin_routine("plnfin", [] { plnfin(); });
}  // namespace

}  // namespace zeb
