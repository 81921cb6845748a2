// The one instance of each shared record of the molecular model (structure, coordinates, derivatives, restraint references, stores).
#include "store/coord.hpp"
#include "store/mtf.hpp"
#include "store/stores.hpp"

namespace zeb {

namespace {
// Owns the shared records of the model and grows their arrays. Each record is a function-local
// static, built on the first call, so it can be used during the start-up of other files whatever
// their initialization order. Growth fans out from Mtf::reserve_atoms into the coordinate records,
// which keeps atom-indexed arrays in step, while the term lists grow separately. None of the
// reserve functions changes a count such as NATOM or NBOND; callers set those themselves.
std::uint64_t& text_changes() {
  static std::uint64_t n = 0;
  return n;
}
}  // namespace
// One counter serves all text columns, so write access to CHEMICAL also makes an index built from
// NAME look out of date.
void TextColumn::touch() { ++text_changes(); }
std::uint64_t mtf_text_changes() { return text_changes(); }

Mtf& mtf() {
  static Mtf m;
  return m;
}
Coord& coord() {
  static Coord c;
  return c;
}
CoordC& coordc() {
  static CoordC c;
  return c;
}
Deriv& deriv() {
  static Deriv d;
  return d;
}
Cnstd& cnstd() {
  static Cnstd c;
  return c;
}
StoreArrays& STORE_ARRAYS() {
  static StoreArrays s;
  return s;
}

void reserve_coord_atoms(std::int64_t n) {
  Coord& c = coord();
  // The list holds addresses so that the arrays themselves grow, not copies of them.
  for (auto* v : {&c.X, &c.Y, &c.Z, &c.B, &c.Q}) v->ensure(n, 0.0);
  CoordC& cc = coordc();
  for (auto* v : {&cc.XCOMP, &cc.YCOMP, &cc.ZCOMP, &cc.BCOMP, &cc.QCOMP}) v->ensure(n, 0.0);
  Deriv& d = deriv();
  for (auto* v : {&d.DX, &d.DY, &d.DZ, &d.VX, &d.VY, &d.VZ}) v->ensure(n, 0.0);
  Cnstd& k = cnstd();
  for (auto* v : {&k.HARMONIC, &k.ZHARMONIC, &k.REFX, &k.REFY, &k.REFZ, &k.FBETA, &k.RMSD}) v->ensure(n, 0.0);
}

void Mtf::reserve_atoms(std::int64_t n) {
  for (auto* v : {&NONB_TYPE, &FIXED, &IBLO}) v->ensure(n, 0);
  // Each ensure counts as a possible text change even if nothing grows, so one call of
  // reserve_atoms raises mtf_text_changes by six.
  for (auto* v : {&NAME, &SEGID, &ALTID, &RESNAME, &RESID, &CHEMICAL}) v->ensure(n, std::string());
  for (auto* v : {&CHARGE, &MASS}) v->ensure(n, 0.0);
  NONB_TYPE_T.ensure(n, true);
  reserve_coord_atoms(n);
}
void Mtf::reserve_bonds(std::int64_t n) {
  for (auto* v : {&BOND_I, &BOND_J}) v->ensure(n, 0);
  for (auto* v : {&BOND_MINIMUM_DISTANCE, &BOND_ENERGY_CONSTANT}) v->ensure(n, 0.0);
  // New entries start as taken from the type-based tables; code that sets a bond's own value must
  // clear the matching flag.
  for (auto* v : {&BOND_MINIMUM_DISTANCE_T, &BOND_ENERGY_CONSTANT_T}) v->ensure(n, true);
}
void Mtf::reserve_angles(std::int64_t n) {
  for (auto* v : {&ANGLE_I, &ANGLE_J, &ANGLE_K}) v->ensure(n, 0);
  for (auto* v : {&ANGLE_MINIMUM_ANGLE, &ANGLE_ENERGY_CONSTANT, &UB_MINIMUM_DISTANCE, &UB_ENERGY_CONSTANT})
    v->ensure(n, 0.0);
  for (auto* v : {&ANGLE_MINIMUM_ANGLE_T, &ANGLE_ENERGY_CONSTANT_T, &UB_MINIMUM_DISTANCE_T, &UB_ENERGY_CONSTANT_T})
    v->ensure(n, true);
}
void Mtf::reserve_dihedrals(std::int64_t n) {
  // The periodicity is an integer and grows with the atom numbers, though it has a _T flag like
  // the real parameters.
  for (auto* v : {&DIHEDRAL_I, &DIHEDRAL_J, &DIHEDRAL_K, &DIHEDRAL_L, &DIHEDRAL_PERIODICITY}) v->ensure(n, 0);
  for (auto* v : {&DIHEDRAL_MINIMUM_ANGLE, &DIHEDRAL_ENERGY_CONSTANT}) v->ensure(n, 0.0);
  for (auto* v : {&DIHEDRAL_MINIMUM_ANGLE_T, &DIHEDRAL_ENERGY_CONSTANT_T, &DIHEDRAL_PERIODICITY_T}) v->ensure(n, true);
}
void Mtf::reserve_impropers(std::int64_t n) {
  for (auto* v : {&IMPROPER_I, &IMPROPER_J, &IMPROPER_K, &IMPROPER_L, &IMPROPER_PERIODICITY}) v->ensure(n, 0);
  for (auto* v : {&IMPROPER_MINIMUM_ANGLE, &IMPROPER_ENERGY_CONSTANT}) v->ensure(n, 0.0);
  for (auto* v : {&IMPROPER_MINIMUM_ANGLE_T, &IMPROPER_ENERGY_CONSTANT_T, &IMPROPER_PERIODICITY_T}) v->ensure(n, true);
}
// INB is sized by exclusion entries, unlike IBLO, which has one entry per atom and grows in
// reserve_atoms.
void Mtf::reserve_exclusions(std::int64_t n) { INB.ensure(n, 0); }
// The extra entry closes the last group: for n = 3, group 3 ends at GROUP_BASE(4).
void Mtf::reserve_groups(std::int64_t n) { GROUP_BASE.ensure(n + 1, 0); }

}  // namespace zeb
