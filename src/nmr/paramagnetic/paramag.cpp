// The table every paramagnetic restraint statement keeps (classes, atom roles, values), its statement steps and listing frame, the flat-bottomed potential and the anisotropy tensor of a direction in the pseudo-atom frame.
#include "nmr/paramagnetic/paramag.hpp"

#include <algorithm>

#include "energy/energy.hpp"
#include "interpreter/define.hpp"
#include "interpreter/parser.hpp"
#include "interpreter/zeb.hpp"
#include "model/read_selection.hpp"
#include "services/array.hpp"
#include "services/fformat.hpp"
#include "services/output.hpp"
#include "services/report.hpp"
#include "services/state.hpp"
#include "store/mtf.hpp"

namespace zeb {

// Supplies the non-template steps shared by statements that keep a table of paramagnetic
// restraints: registration, parsing of classes, force constants and atoms, message and listing
// text, and the tensor value with its derivatives. The functions hold no table of their own;
// callers pass in the class runs, the force array or the evaluation result. Atom selection turns a
// scratch flag array into a list of atom numbers, and the tensor code works from a frame and
// direction already prepared by its caller.
void para_display(std::string_view line) { put_line(units().DISPLAY_UNIT, line); }

ParaStatementRegistrar::ParaStatementRegistrar(std::string_view keyword, std::string_view init_name, int term_slot,
                                               void (*init)(), void (*read)(),
                                               void (*term)(double&, std::string_view)) {
  // The lambda copies the function pointer, so it stays usable after the registrar is gone. The
  // mode is padded to seven characters, the width para_is_analyze compares.
  register_global_term(term_slot, [term](double& e) { term(e, "ENERGY "); });
  register_statement(keyword, reading_data(read));  // restraint tables come in through it
  register_routine(init_name, init);
}

// Collects views, not text: the strings behind the parts must outlive the returned vector.
std::vector<std::string_view> para_help(std::initializer_list<std::span<const std::string_view>> parts) {
  std::vector<std::string_view> lines;
  for (std::span<const std::string_view> p : parts) lines.insert(lines.end(), p.begin(), p.end());
  return lines;
}

std::span<const std::string_view> para_help_rows() {
  // Static storage keeps the returned span valid after the call.
  static constexpr std::string_view kRows[] = {
      " FORCeconstant <REAL>",
      " * Force constant for the current class *",
      " NREStraints <INTEGER>",
      " * Number of slots for restraints to allocate *",
      " PRINt THREshold <REAL>",
      " * Prints violations larger than the THREshold *",
      " RESEt",
      " * Erases the restraint table, but keeps NRES *",
  };
  return kRows;
}

void para_term_energy(const ParaEval& ev, std::string_view routine, double& e) {
  ev.beyond.report(routine, para_natom());
  e = ev.energy;
}

// Splits at line feeds, so "a\nb" gives two records. An empty string still prints one blank
// record, and a trailing line feed adds one.
void para_print(std::string_view record) {
  while (true) {
    const std::size_t nl = record.find('\n');
    put_line(units().PRINT_UNIT, record.substr(0, nl));
    if (nl == std::string_view::npos) return;
    record.remove_prefix(nl + 1);
  }
}

std::string para_class_name(const ClassRuns& runs, std::int64_t c) {
  return pad_name(runs.NAME[static_cast<std::size_t>(c)], 8);
}

void para_classification(ClassRuns& runs, const ParaNames& names) {
  std::string name = "    ";
  nexta4("Class name =", name);
  select_class(runs, name, names.routine, names.capacity, names.stop_routine, names.class_limit);
}

void para_force(ClassRuns& runs, ParaClassArray<float>& force, std::string_view echo) {
  // Must come before CURRENT is used as an index, so that a class exists to receive the constant.
  runs.default_current();
  const auto c = static_cast<std::size_t>(runs.CURRENT);
  double k = force[c];
  nextf("Force constant =", k);
  para_display(std::string(echo) + para_class_name(runs, runs.CURRENT) + " to " + ff::F(k, 8, 3));
  // The number is read and echoed in double precision and narrowed when stored.
  force[c] = static_cast<float>(k);
}

void para_allocated(const ParaNames& names, std::int64_t n) {
  para_display(std::string(names.routine) + ": Allocating space for" + ff::I(n, 8) + "number of restraints.");
}

void para_growth_messages(const ParaNames& names) {
  dsperr(names.routine, "Too many assignments.");
  // The 100 is fixed text, while the table grows by PARA_GROWTH; a change to one needs the other.
  dsperr(names.routine, "Increasing NREStraints by 100.");
}

bool para_one_atom(const ParaNames& names, char letter, std::span<std::int64_t> flags, std::int64_t& atom) {
  // A failed selection leaves the caller with atom 0.
  atom = 0;
  std::int64_t count = 0;
  if (!read_atom_selection(names.routine, flags, count) || count < 1) {
    dsperr(names.routine, "Error with atom selection");
    return false;
  }
  // Turns the selection flags into a list of the selected atom numbers in the same array, which is
  // why flags[0] below is an atom and no longer a flag.
  makind(flags);
  if (count > 1) dsperr(names.routine, std::string("More than 1 atom in SEL for atom ") + letter + ". Using first");
  atom = flags[0];
  return true;
}

void BeyondAtoms::report(std::string_view routine, std::int64_t natom) const {
  if (count == 0) return;
  wrout(" %" + std::string(routine) + "-warning: " + std::to_string(count) + (count == 1 ? " restraint names" : " restraints name") +
        " atoms beyond the " + std::to_string(natom) + " of the structure; left out");
}

// Serves both as the size of the selection scratch and as the upper limit for atom numbers, hence
// the floor at zero.
std::int64_t para_natom() { return std::max<std::int64_t>(mtf().NATOM, 0); }

std::string para_atom_line(std::int64_t atom) {
  std::string line(9, ' ');
  for (const std::string& f : atom_fields(atom)) line += " " + f;
  return line;
}

std::string para_value_lines(double calc, double obs, double err, double delta) {
  return "  Calc:  " + ff::F(calc, 8, 3) + "  Obs:  " + ff::F(obs, 8, 3) + "\n  Error:  " + ff::F(err, 8, 3) +
         "  Delta:  " + ff::F(delta, 8, 3);
}

bool para_is_analyze(std::string_view mode) { return pad_name(mode, 7) == "ANALYZE"; }

void para_declare_listed(const ParaListed& got) {
  declar_real("RESULT", got.rms);
  declar_real("VIOLATIONS", got.violations);
}

// ---- The anisotropy tensor of a direction ----

TensorValue tensor_value(const FrameAxes& a, const FrameDirection& f, TorsionVec v, double a1, double a2,
                         bool gradient) {
  TensorValue t;
  // An undefined direction yields a zero value and zero gradients, before any division by its
  // length.
  if (!f.defined) return t;
  const double c = f.cos_theta, s2 = 1.0 - c * c;
  // With a1 = 2 and a2 = 1, a direction along z (c = 1) gives 4; one in the xy plane with cos 2phi
  // = 1 gives -2 + 1.5 = -0.5.
  t.value = a1 * (3.0 * c * c - 1.0) + 1.5 * a2 * s2 * f.cos_2phi;
  if (!gradient) return t;
  // d value / d cos theta and d value / d cos 2phi.
  const double dc = 6.0 * a1 * c - 3.0 * a2 * c * f.cos_2phi;
  const double dc2 = 1.5 * a2 * s2;
  const TorsionVec vh = (1.0 / f.r) * v;
  // d cos theta / d v = (z^ - c v^) / r, / d z = (v^ - c z^) / |z|.
  t.dv = (dc / f.r) * (a.zh - c * vh);
  // Subtracting c times the axis leaves the part perpendicular to z, since stretching the axis
  // does not change the angle.
  t.dz = (dc / a.lz) * (vh - c * a.zh);
  // Squared length of the projection onto the xy plane. It is zero for a direction along z, where
  // phi has no meaning and the divisions by h * h below must be skipped.
  const double h = f.p * f.p + f.q * f.q;
  if (h > 0.0 && dc2 != 0.0) {
    // cos 2phi = (p^2 - q^2) / h: d/dp = 4 p q^2 / h^2, d/dq = -4 p^2 q / h^2;
    // p = x^.v: d/dv = x^, d/dx = (v - p x^) / |x| (q likewise with y).
    const double dp = dc2 * 4.0 * f.p * f.q * f.q / (h * h);
    // For p = q = 1, h is 2 and the derivatives of cos 2phi are 1 by p and -1 by q, each then
    // scaled by dc2.
    const double dq = -dc2 * 4.0 * f.p * f.p * f.q / (h * h);
    // Adds to the cos theta part already in dv, so it has to follow that assignment.
    t.dv = t.dv + dp * a.xh + dq * a.yh;
    t.dx = (dp / a.lx) * (v - f.p * a.xh);
    t.dy = (dq / a.ly) * (v - f.q * a.yh);
  }
  return t;
}

}  // namespace zeb
