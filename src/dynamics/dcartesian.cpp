// The DYNAmics statement, Cartesian dynamics (DYNAmics CARTesian) and the leap-frog integrator with its output.
#include "dynamics/dcartesian.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "dynamics/dynio.hpp"
#include "interpreter/define.hpp"
#include "interpreter/parser.hpp"
#include "interpreter/seams.hpp"
#include "interpreter/util.hpp"
#include "interpreter/zeb.hpp"
#include "model/read_selection.hpp"
#include "services/array.hpp"
#include "services/fformat.hpp"
#include "services/heap_array.hpp"
#include "services/machine_f.hpp"
#include "services/matrix.hpp"
#include "services/output.hpp"
#include "services/report.hpp"
#include "services/string.hpp"
#include "store/coord.hpp"
#include "store/mtf.hpp"

namespace zeb {
namespace {

// Reads the DYNAmics statement and integrates the free atoms by leap-frog. dynmcs picks the
// branch, dcart collects options until the parser is done, and dcart2 runs the steps. A step
// changes velocities with the gradient left by the previous energy call, moves positions with the
// new velocities, then evaluates the energy and kinetic terms. The functions share the global
// atom, gradient and energy stores, so getkin has to run after a velocity change before TEMP is
// read again. A temperature at or below kTempFloor counts as zero, which keeps the bath from
// dividing by it.
constexpr double kTempFloor = 1e-10;

// The velocity factor of weak coupling; a negative radicand (a strong
// coupling rate over a long step) stops the atoms instead of giving NaN.
double coupling_factor(double delta, double fbeta, double tref, double t) {
  // delta * AKMA_PS is the step in ps, so fbeta is a rate per ps. With a step of 0.001 ps, fbeta
  // 100, tref 300 and t 150 the radicand is 1 + 0.1 * (2 - 1) = 1.1 and the factor about 1.049.
  // The caller keeps t above zero.
  return std::sqrt(std::max(0.0, 1.0 + delta * AKMA_PS * fbeta * (tref / t - 1.0)));
}

// t is the temperature measured before the call. RENR is not updated here, so the caller runs
// getkin again to see the effect.
void scale_or_couple(const DcartOptions& o, std::span<const std::int64_t> free, double t) {
  Deriv& d = deriv();
  if (o.vscale) {
    // One common factor brings the temperature to tref in a single step: tref 300 and t 75 give 2.
    // Atoms at rest have no velocity to scale and keep the factor 1.
    const double lambda = t <= kTempFloor ? 1.0 : std::sqrt(o.tref / t);
    for (const std::int64_t i : free) {
      d.VX(i) *= lambda;
      d.VY(i) *= lambda;
      d.VZ(i) *= lambda;
    }
  }
  if (o.tcoupl && t > kTempFloor) {
    const Cnstd& c = cnstd();
    for (const std::int64_t i : free) {
      // The rate is per atom, so factors can differ; an atom with FBETA 0 gets exactly 1 and keeps
      // its velocity.
      const double lambda = coupling_factor(o.delta, c.FBETA(i), o.tref, t);
      d.VX(i) *= lambda;
      d.VY(i) *= lambda;
      d.VZ(i) *= lambda;
    }
  }
}

// F10.3 within its range, else E10.2, leading blanks removed, 11 characters.
std::string dyn_value(double v) {
  // Both limits just fill the ten columns, as 999999.000 and -99999.000 do. NaN fails the
  // comparisons and takes the E format.
  std::string t = (v >= -99999.0 && v <= 999999.0) ? ff::F(v, 10, 3) : ff::E(v, 10, 2);
  triml(t);
  t.resize(11, ' ');
  return t;
}

// Also cuts longer text, so the closing bar stands in column 60, level with the end of the dashed
// lines that dcart prints.
std::string boxed(std::string s) {
  s.resize(59, ' ');
  return s + "|";
}

bool write_frame(const DcartOptions& o, std::span<const std::int64_t> sellist, bool& first, std::int64_t unit,
                 std::int64_t step) {
  const Mtf& m = mtf();
  const Coord& c = coord();
  const TrajOutput out{unit, o.ascii, o.form, o.scale, o.offset, o.delta, o.nsavc};
  return writtc(out, "CORD", m.NATOM, c.X.span(m.NATOM), c.Y.span(m.NATOM), c.Z.span(m.NATOM), sellist, step, first);
}

// The leap-frog's two halves over the free atoms: the velocities from the
// gradient, then the positions from the velocities; and both in one pass,
// atom by atom the same operations.
void kick(const AtomArrays& a, std::span<const std::int64_t> free, std::span<const double> step_by_mass) {
  const Deriv& d = deriv();
  for (std::size_t k = 0; k < free.size(); ++k) {
    // Atom lists are 1-based while the spans and the [] access of the stores are 0-based; the
    // stores' () access takes the atom number itself.
    const auto i = static_cast<std::size_t>(free[k] - 1);
    // step_by_mass runs parallel to the list, so it is indexed by k and not by atom.
    const double f = step_by_mass[k];
    // DX, DY and DZ are the energy gradient; the force is its negative, hence the subtraction.
    a.vx[i] -= d.DX[i] * f, a.vy[i] -= d.DY[i] * f, a.vz[i] -= d.DZ[i] * f;
  }
}

void drift(const AtomArrays& a, std::span<const std::int64_t> free, double delta) {
  for (const std::int64_t atom : free) {
    const auto i = static_cast<std::size_t>(atom - 1);
    a.x[i] += delta * a.vx[i], a.y[i] += delta * a.vy[i], a.z[i] += delta * a.vz[i];
  }
}

void kick_and_drift(const AtomArrays& a, std::span<const std::int64_t> free, std::span<const double> step_by_mass,
                    double delta) {
  const Deriv& d = deriv();
  for (std::size_t k = 0; k < free.size(); ++k) {
    const auto i = static_cast<std::size_t>(free[k] - 1);
    const double f = step_by_mass[k];
    // The position update needs the new velocities. Since an atom reads only its own values, one
    // pass gives the same numbers as kick followed by drift.
    const double vx = a.vx[i] - d.DX[i] * f, vy = a.vy[i] - d.DY[i] * f, vz = a.vz[i] - d.DZ[i] * f;
    a.vx[i] = vx, a.vy[i] = vy, a.vz[i] = vz;
    a.x[i] += delta * vx, a.y[i] += delta * vy, a.z[i] += delta * vz;
  }
}

}  // namespace

void getkin(std::span<const std::int64_t> atoms) {
  const Mtf& m = mtf();
  const Deriv& d = deriv();
  double kin = 0.0;
  for (const std::int64_t i : atoms) kin += m.MASS(i) * (d.VX(i) * d.VX(i) + d.VY(i) * d.VY(i) + d.VZ(i) * d.VZ(i));
  // Three degrees of freedom per listed atom, whether or not overall motion was removed.
  const double ndf = 3.0 * static_cast<double>(atoms.size());
  EnergyArray& e = dener().RENR;
  e[slot::TOTK] = 0.5 * kin;
  // ENER is whatever the last energy call stored, so TOTE fits the present positions only if
  // energy ran on them first.
  e[slot::TOTE] = e[slot::ENER] + 0.5 * kin;
  // kin is still twice the kinetic energy here, so T = 2 Ekin / (ndf k) needs no factor 2. An
  // empty list gives 0 instead of 0/0.
  e[slot::TEMP] = ndf > 0.0 ? kin / (ndf * KBOLTZ) : 0.0;
  declar_real("TOTK", e[slot::TOTK]);
  declar_real("TOTE", e[slot::TOTE]);
  declar_real("TEMP", e[slot::TEMP]);
}

void printd(const EnergyArray& renr) {
  // With 11 characters per value the line is 19 + 11 + 12 + 11 + 15 + 11 + 1 = 80 characters long,
  // as wide as the dashed line.
  wrout(" | E(kin)+E(total)=" + dyn_value(renr[slot::TOTE]) + "     E(kin)=" + dyn_value(renr[slot::TOTK]) +
        "   temperature=" + dyn_value(renr[slot::TEMP]) + "|");
  printe(renr);
  wrout(" " + std::string(79, '-'));
}

void stoprt(std::span<const std::int64_t> atoms, bool qprint) {
  const Mtf& m = mtf();
  const Coord& c = coord();
  Deriv& d = deriv();
  // Evaluated anew at each call, so the second report shows the corrected velocities.
  auto com = [&] {
    return cenmas_list(atoms, c.X.vec(), c.Y.vec(), c.Z.vec(), d.VX.vec(), d.VY.vec(), d.VZ.vec(), m.MASS.vec());
  };
  const CenterOfMass g = com();
  if (qprint) print_cenmas(g);
  if (g.mass > 0.0) {
    double sxx = 0, syy = 0, szz = 0, sxy = 0, sxz = 0, syz = 0;
    for (const std::int64_t i : atoms) {
      const double w = m.MASS(i), rx = c.X(i) - g.x, ry = c.Y(i) - g.y, rz = c.Z(i) - g.z;
      sxx += w * rx * rx, syy += w * ry * ry, szz += w * rz * rz;
      sxy += w * rx * ry, sxz += w * rx * rz, syz += w * ry * rz;
    }
    // The inertia tensor follows from the second moments: a mass of 2 displaced by 1 along x adds
    // 0 to the xx element and 2 to yy and zz.
    const double tcm[9] = {syy + szz, -sxy, -sxz, -sxy, sxx + szz, -syz, -sxz, -syz, sxx + syy};
    const double l[3] = {g.ax, g.ay, g.az};
    double w[3];
    pseudo_solve3(tcm, l, w);
    for (const std::int64_t i : atoms) {
      const double rx = c.X(i) - g.x, ry = c.Y(i) - g.y, rz = c.Z(i) - g.z;
      // Subtracts the centre's velocity plus w x r, the velocity a rigid rotation gives the atom.
      // Positions stay as they are.
      d.VX(i) -= g.vx + (w[1] * rz - w[2] * ry);
      d.VY(i) -= g.vy + (w[2] * rx - w[0] * rz);
      d.VZ(i) -= g.vz + (w[0] * ry - w[1] * rx);
    }
  }
  wrout(" ROTSTP: CM translation and rotation removed.");
  if (qprint) print_cenmas(com());
}

void dcart2(const DcartOptions& o, std::span<const std::int64_t> sellist, bool& first, std::int64_t unit,
            std::span<std::int64_t> freelist, const StepObserver& observer) {
  Mtf& m = mtf();
  Coord& c = coord();
  Deriv& d = deriv();
  reserve_coord_atoms(m.NATOM);
  cnstd().FBETA.ensure(m.NATOM, 0.0);
  std::int64_t nfree = mkfrat(m.FIXED.span(m.NATOM), freelist);
  if (nfree == 0) return;
  bool nonpositive = false;
  for (std::int64_t k = 0; k < nfree; ++k) {
    const double mass = m.MASS(freelist[static_cast<std::size_t>(k)]);
    if (mass <= 0.0) {
      wrndie(-5, "DCART2", "there are atomic masses <= 0");
      nonpositive = true;
    }
    if (mass >= 9999.0) wrndie(-5, "DCART2", "there are very large (>= 9999) or undefined atomic masses");
  }
  if (nonpositive) {
    // The run goes on (aborts are off): atoms without a positive mass stay where they are.
    std::int64_t kept = 0;
    // Compacts the list in place; kept never passes k, so no unread entry is overwritten. Atoms 3,
    // 5, 8 with a massless 5 become 3, 8.
    for (std::int64_t k = 0; k < nfree; ++k) {
      const std::int64_t i = freelist[static_cast<std::size_t>(k)];
      if (m.MASS(i) > 0.0) freelist[static_cast<std::size_t>(kept++)] = i;
    }
    nfree = kept;
    if (nfree == 0) return;
  }
  const std::span<const std::int64_t> free = freelist.first(static_cast<std::size_t>(nfree));
  EnergyArray& e = dener().RENR;

  if (o.cmremove) stoprt(free, true);
  // Supplies the gradient that the kick of step 1 uses.
  energy();
  getkin(free);
  scale_or_couple(o, free, e[slot::TEMP]);
  getkin(free);
  wrout(" -------------------------- Cartesian dynamics start ---------------------------");
  printd(e);

  // These spans point into the global arrays for the whole run, so nothing called in the loop may
  // reallocate them.
  const AtomArrays atoms{c.X.span(m.NATOM), c.Y.span(m.NATOM), c.Z.span(m.NATOM),
                         d.VX.span(m.NATOM), d.VY.span(m.NATOM), d.VZ.span(m.NATOM)};
  StepStart start;
  double reached = e[slot::TEMP];
  // The time step over each free atom's mass, formed once for the run.
  std::vector<double> step_by_mass(free.size());
  for (std::size_t k = 0; k < free.size(); ++k) step_by_mass[k] = o.delta / m.MASS(free[k]);
  const bool bath = o.vscale || o.tcoupl;
  for (std::int64_t n = 1; n <= o.nstep; ++n) {
    // Saved before the periodic removal of overall motion, so that a restore undoes the complete
    // step.
    start.save(atoms, free);
    if (o.cmperiod > 0 && n % o.cmperiod == 0) stoprt(free, true);
    if (bath) {
      kick(atoms, free, step_by_mass);
      // The temperature of the half-step velocities matters only to the bath;
      // getkin after the energy sets TOTK, TOTE and TEMP of the step.
      getkin(free);
      // Scaling comes between kick and drift: the positions must move with the velocities the bath
      // has corrected.
      scale_or_couple(o, free, e[slot::TEMP]);
      drift(atoms, free, o.delta);
    } else {
      kick_and_drift(atoms, free, step_by_mass, o.delta);
    }
    // Unsound positions are caught before energy gets to see them.
    const bool placed = sound_atoms(atoms, free);
    if (placed) energy();
    getkin(free);
    if (!placed || !std::isfinite(e[slot::ENER]) || !std::isfinite(e[slot::TOTK])) {
      if (std::isfinite(e[slot::TEMP])) reached = e[slot::TEMP];
      // After going back to the start of the step, energy and getkin run again so that RENR
      // describes the restored atoms and not the failed ones.
      start.restore(atoms, free);
      energy();
      getkin(free);
      report_blowup("DCART2", n, reached);
      break;
    }
    reached = e[slot::TEMP];
    // The tests short-circuit, so a frame is written only when it is due; a failed write ends the
    // run.
    if (o.nsavc > 0 && unit > 0 && n % o.nsavc == 0 && !write_frame(o, sellist, first, unit, n)) {
      report_lost_trajectory("DCART2", n);
      break;
    }
    // The last step is printed even when it is no multiple of nprint, but nprint 0 silences it
    // too.
    if (o.nprint > 0 && (n == o.nstep || n % o.nprint == 0)) {
      const std::string t = ff::F(static_cast<double>(n) * o.delta * AKMA_PS, 12, 5);
      const bool last = n == o.nstep;
      wrout((last ? " ----------------- final step=" : " -------------------- step=") + ff::I(n, 9) + " at " + t +
            (last ? " ps ---------------------" : " ps ------------------------"));
      printd(e);
    }
    // Reached only by completed steps; a blow-up or a lost trajectory leaves the loop before it.
    if (observer) observer(n);
  }
  print_cenmas(cenmas_list(free, c.X.vec(), c.Y.vec(), c.Z.vec(), d.VX.vec(), d.VY.vec(), d.VZ.vec(), m.MASS.vec()));
}

void dcart() {
  Reader& r = rdr();
  const std::int64_t natom = mtf().NATOM;
  DcartOptions o;
  std::string cfile;
  HeapArray<std::int64_t> crdind(natom);
  // All flags start at 1, so without CSELection the trajectory holds every atom.
  fill4(crdind.span(), 1);
  std::int64_t nsel = natom;
  bool whole = true;
  const char* prompt = "Cartesian Dynamics>";
  pusend(prompt);
  r.PARSER_DONE = false;
  while (!r.PARSER_DONE) {
    nextwd(prompt);
    bool used = false;
    miscom(prompt, used);
    if (used) continue;
    const std::string k = word_key(4);
    if (k == "HELP") {
      zebhelp("zeb-dynamics-cartesian");
    } else if (k == "NSTE") {
      nexti("NSTEp=", o.nstep);
    } else if (k == "TIME") {
      // The user works in ps and the option is kept in internal units, so the value is converted
      // on the way in and out.
      double ps = o.delta * AKMA_PS;
      nextf("TIMEstep=", ps);
      o.delta = ps / AKMA_PS;
    } else if (k == "TEMP") {
      nextf("TEMPerature=", o.tref);
    } else if (k == "TCOU") {
      nextlo("TCOUpling=", o.tcoupl);
      if (o.tcoupl) {
        wrout(" DCART: temperature coupling (TCOUpling) enabled");
        // The two thermostats exclude each other and the one enabled last wins; switching one off
        // does not bring the other back.
        if (o.vscale) {
          o.vscale = false;
          wrout(" DCART: velocity rescaling (VSCAling) disabled");
        }
      }
    } else if (k == "VSCA") {
      nextlo("VSCAling=", o.vscale);
      if (o.vscale) {
        wrout(" DCART: velocity rescaling (VSCAling) enabled");
        if (o.tcoupl) {
          o.tcoupl = false;
          wrout(" DCART: temperature coupling (TCOUpling) disabled");
        }
      }
    } else if (k == "NPRI") {
      nexti("NPRInt=", o.nprint);
    } else if (k == "CMRE") {
      nextlo("CMREmove=", o.cmremove);
    } else if (k == "CMPE") {
      nexti("CMPEriodic=", o.cmperiod);
    } else if (k == "NTRF") {
      // An integer form of CMREmove: any value above 0 switches the removal on.
      std::int64_t v = o.cmremove ? 1 : 0;
      nexti("NTRFrq=", v);
      o.cmremove = v > 0;
    } else if (word_key(5) == "NSAVC") {
      nexti("NSAVC=", o.nsavc);
    } else if (k == "FORM") {
      // Read into a copy so that a refused format leaves the option as it was.
      std::string f = o.form;
      nextst("FORMat=", f, 10);
      if (check_traj_format("DCART", f)) o.form = f;
    } else if (k == "SCAL") {
      nextf("SCALe=", o.scale);
    } else if (k == "OFFS") {
      nextf("OFFSet=", o.offset);
    } else if (k == "TRAJ") {
      nextfi("TRAJectory-file=", cfile, 264);
    } else if (k == "CSEL") {
      read_atom_selection("Cartesian Dynamics", crdind.span(), nsel).note(whole);
    } else if (k == "ASCI") {
      nextlo("ASCIi=", o.ascii);
    } else if (!r.CURRENT_WORD.empty() && r.CURRENT_WORD[0] == '?') {
      const bool named = trimm(cfile) > 0;
      wrout(" " + std::string(59, '-'));
      wrout(" | NSTEp= " + ff::I(o.nstep, 10) + " TIMEstep= " + ff::F(o.delta * AKMA_PS, 8, 5) + " NPRInt= " +
            ff::I(o.nprint, 10) + " |");
      wrout(boxed(std::string(" | CMREmove=") + (o.cmremove ? "true" : "false") + "  CMPEriodic= " +
                  ff::I(o.cmperiod, 10)));
      if (o.tcoupl) wrout(boxed(" | TCOUpling=true  TEMPerature= " + ff::F(o.tref, 10, 4)));
      if (o.vscale) wrout(boxed(" | VSCAling=true  TEMPerature= " + ff::F(o.tref, 10, 4)));
      if (named) {
        wrout(boxed(" | NSAVC=" + ff::I(o.nsavc, 10) + (o.ascii ? " ASCIi=true" : " ASCIi=false")));
        std::string f = o.form;
        f.resize(10, ' ');
        wrout(" | FORMat= " + f + " OFFSet= " + ff::F(o.offset, 10, 4) + " SCALE= " + ff::F(o.scale, 10, 4) + " |");
      }
      wrout(" " + std::string(59, '-'));
      if (named) {
        wrout(" Trajectory will be written to file:");
        wrout("   " + cfile.substr(0, static_cast<std::size_t>(trimm(cfile))));
      }
    } else {
      chkend(prompt, r.PARSER_DONE);
    }
  }
  // The flag belongs to the shared reader, so it is cleared again for the loop that reads next.
  r.PARSER_DONE = false;
  if (!whole) {
    selection_refused("DYNAmics CARTesian", "no step taken");
    return;
  }

  std::int64_t unit = 0;
  if (trimm(cfile) > 0) {
    std::int64_t u = 0;
    assfil(cfile, u, "WRITE", o.ascii ? "FORMATTED" : "UNFORMATTED", r.ERROR_FLAG);
    // If the file could not be opened, unit stays 0 and the run goes on without a trajectory.
    if (!r.ERROR_FLAG) unit = u;
  }
  // Turns the flags into a list of atom numbers in the same array; only its first ncsel entries
  // are passed on.
  const std::int64_t ncsel = makind(crdind.span());
  bool first = true;
  {
    HeapArray<std::int64_t> freelist(natom);
    dcart2(o, crdind.span().first(static_cast<std::size_t>(ncsel)), first, unit, freelist.span());
  }
  if (unit > 0 && unit != 6) {
    bool err = false;
    vclose(unit, "KEEP", err);
  }
}

DynamicsHooks& dynamics_hooks() {
  // A function-local static exists from the first call, so a module can fill the hook during
  // static initialisation in whatever order that happens.
  static DynamicsHooks h;
  return h;
}

void dynmcs() {
  nextwd("DYNAmics-qualifier=");
  const std::string k = word_key(4);
  if (k == "HELP") {
    zebhelp("zeb-dynamics");
  } else if (k == "TORS") {
    // An empty std::function tests false, which means that no torsion module has registered.
    if (dynamics_hooks().torsion) dynamics_hooks().torsion();
    else dsperr("DYNAMICS", "TORSion dynamics is not available");
  } else if (k == "CART") {
    dcart();
  } else if (k == "MERG") {
    trjmerge();
  } else {
    dsperr("DYNAMICS", "unknown qualifier");
  }
}

namespace {
const StatementRegistrar dyna_stmt("DYNA", [] { dynmcs(); });
}  // namespace

}  // namespace zeb
