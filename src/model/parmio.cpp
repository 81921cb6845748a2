// The parameter records, names and keys, the sort of the bonded tables and the Lennard-Jones pair tables.
#include "model/parmio.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <new>
#include <vector>

#include "interpreter/seams.hpp"
#include "interpreter/zeb.hpp"
#include "services/array.hpp"
#include "services/cstack.hpp"
#include "services/heap.hpp"
#include "services/heap_array.hpp"
#include "services/output.hpp"
#include "services/sort.hpp"
#include "services/state.hpp"

namespace zeb {

// Keeps the force-field parameter records as function-local singletons and supplies the services
// that name, order and combine them. trim4 and the canon_ functions turn names into keys, cmp4 and
// cmp_key compare them, and parsort uses ordpar to bring the parallel arrays of each bonded table
// into key order. The non-bonded side stores A and B coefficients instead of eps and sigma, so
// nbtype_update and nbslot_update write the new diagonal, then recover the other diagonals through
// ljesab to fill the mixed pairs. The registrars at the end connect the PARA statement and the
// writer during static initialisation.
PairTable::PairTable() {
  // calloc of this size maps zero pages: untouched rows cost nothing.
  v_ = static_cast<double*>(std::calloc(static_cast<std::size_t>(MAXCN * MAXCN), sizeof(double)));
  // Para owns six of these tables, 8 MB each, so a failed allocation surfaces as an exception from
  // para(); v_ is never null in a constructed table.
  if (v_ == nullptr) throw std::bad_alloc();
}
PairTable::~PairTable() { std::free(v_); }

// Built on the first call, like the records below, so static initialisers of other source files
// can use it in whatever order they run.
Ipara& ipara() {
  static Ipara r;
  return r;
}
Para& para() {
  static Para r;
  return r;
}
Cpara& cpara() {
  static Cpara r;
  return r;
}
ParmServices& parm_services() {
  static ParmServices s;
  return s;
}

// The arrays of one kind share the entry number as index, so they are extended together; parsort
// takes span(count) of each. An array added to a kind belongs both in this switch and in parsort.
void reserve_entries(ParKind kind, std::int64_t n) {
  Para& p = para();
  Cpara& c = cpara();
  Ipara& ip = ipara();
  switch (kind) {
    case ParKind::Bond:
      c.CB_TYPES.ensure(n);
      for (auto* v : {&p.CB_MINIMUM_DISTANCE, &p.CB_ENERGY_CONSTANT}) v->ensure(n, 0.0);
      break;
    case ParKind::Angle:
      c.CT_TYPES.ensure(n);
      for (auto* v : {&p.CT_MINIMUM_ANGLE, &p.CT_ENERGY_CONSTANT, &p.CT_UB_MINIMUM_DISTANCE, &p.CT_UB_ENERGY_CONSTANT})
        v->ensure(n, 0.0);
      break;
    case ParKind::Dihedral:
      c.CP_TYPES.ensure(n);
      ip.CP_PERIODICITY.ensure(n, 0);
      for (auto* v : {&p.CP_MINIMUM_ANGLE, &p.CP_ENERGY_CONSTANT}) v->ensure(n, 0.0);
      break;
    case ParKind::Improper:
      c.CI_TYPES.ensure(n);
      ip.CI_PERIODICITY.ensure(n, 0);
      for (auto* v : {&p.CI_MINIMUM_ANGLE, &p.CI_ENERGY_CONSTANT}) v->ensure(n, 0.0);
      break;
  }
}

void reserve_nonbonded_types(std::int64_t n) { cpara().CN_TYPES.ensure(n); }

// ---- Names and keys ----

int cmp4(std::string_view a, std::string_view b) {
  for (std::size_t k = 0; k < 4; ++k) {
    // Positions past the end count as blanks, so "CA" equals "CA  ", and characters past the
    // fourth are ignored. The unsigned cast sorts bytes above 127 after ASCII whether or not char
    // is signed.
    const unsigned char ca = k < a.size() ? static_cast<unsigned char>(a[k]) : ' ';
    const unsigned char cb = k < b.size() ? static_cast<unsigned char>(b[k]) : ' ';
    if (ca != cb) return ca < cb ? -1 : 1;
  }
  return 0;
}

std::string trim4(std::string_view s) {
  // The cut comes before the blanks are dropped: "AB  X" becomes "AB", while the other order would
  // leave "AB  ".
  s = s.substr(0, std::min<std::size_t>(s.size(), 4));
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return std::string(s);
}

std::string pad4(std::string_view s) {
  std::string r(s.substr(0, std::min<std::size_t>(s.size(), 4)));
  r.resize(4, ' ');
  return r;
}

std::string name_word(std::string_view s) {
  std::string_view name = s;
  while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
  bool plain = true;
  for (char ch : name) {
    const auto u = static_cast<unsigned char>(ch);
    if (ch == '"') return std::string(s);
    const bool special = std::string_view("!():;=@\\{}").find(ch) != std::string_view::npos;
    if (u <= ' ' || u >= 127 || (ch >= 'a' && ch <= 'z') || special) plain = false;
  }
  // A plain name comes back exactly as passed, padding included: "CA  " is unchanged, but "Ca  "
  // loses its blanks and gains the quotes.
  return plain ? std::string(s) : "\"" + std::string(name) + "\"";
}

int cmp_key(const std::string* a, const std::string* b, int n) {
  for (int k = 0; k < n; ++k) {
    const int c = cmp4(a[k], b[k]);
    if (c != 0) return c;
  }
  return 0;
}

void canon_bond(std::array<std::string, 2>& t) {
  if (cmp4(t[0], t[1]) > 0) std::swap(t[0], t[1]);
}

// Only the ends are swapped; the middle name is the vertex and reads the same from both sides.
void canon_angle(std::array<std::string, 3>& t) {
  if (cmp4(t[0], t[2]) > 0) std::swap(t[0], t[2]);
}

namespace {
// Reverses the whole chain, since swapping only the deciding pair would describe a different term.
void reverse4(std::array<std::string, 4>& t) {
  std::swap(t[0], t[3]);
  std::swap(t[1], t[2]);
}
}  // namespace

void canon_dihedral(std::array<std::string, 4>& t) {
  // The central pair decides first: T2 T1 against T3 T4.
  int c = cmp4(t[1], t[2]);
  // The ends matter only when the central names are equal: X B A Y becomes Y A B X, and D A A C
  // becomes C A A D.
  if (c == 0) c = cmp4(t[0], t[3]);
  if (c > 0) reverse4(t);
}

void canon_improper(std::array<std::string, 4>& t) {
  // The outer pair decides first: T1 T2 against T4 T3.
  int c = cmp4(t[0], t[3]);
  // B C D A is reversed to A D C B because B follows A; canon_dihedral would leave it alone, as C
  // precedes D.
  if (c == 0) c = cmp4(t[1], t[2]);
  if (c > 0) reverse4(t);
}

// ---- Table services ----

void parini() {
  Ipara& p = ipara();
  // Only the counts are reset. Names, values and pair tables keep their contents, so loops must go
  // by the counts.
  p.NCB = p.NCT = p.NCP = p.NCI = p.NCN = p.NCN_ATOM = 0;
}

void ljabes(double& a, double& b, double eps, double sigma) {
  const double s2 = sigma * sigma;
  const double s4 = s2 * s2;
  const double s8 = s4 * s4;
  // eps 0.1 and sigma 2 give A = 0.4 * 4096 = 1638.4 and B = 0.4 * 64 = 25.6.
  a = (4.0 * eps) * (s8 * s4);
  b = (4.0 * eps) * (s4 * s2);
}

void ljesab(double& eps, double& sigma, double a, double b) {
  // NaN from a negative or undefined coefficient fails both tests as well.
  if (std::fabs(std::pow(a, 1.0 / 12.0)) > 0.01 && std::fabs(std::pow(b, 1.0 / 6.0)) > 0.01) {
    // A / B is sigma^6 and B^2 / A is 4 eps: 1638.4 and 25.6 return sigma = 64^(1/6) = 2 and eps =
    // 0.25 * 0.4 = 0.1. The test above keeps a zero or vanishing coefficient out of both
    // divisions.
    sigma = std::pow(a / b, 1.0 / 6.0);
    eps = 0.25 * b * b / a;
  } else {
    eps = 0.0;
    sigma = 0.0;
  }
}

// Multiplied by 2 sigma this gives 2^(1/6) sigma, the distance of the Lennard-Jones minimum: about
// 2.245 for sigma 2.
double rmin_factor() { return 1.0 / std::pow(2.0, 0.8333333333333334); }

bool ordpar(std::int64_t i, std::int64_t j, ParKind kind) {
  const Cpara& c = cpara();
  int r = 0;
  switch (kind) {
    case ParKind::Bond: r = cmp_key(c.CB_TYPES(i).data(), c.CB_TYPES(j).data(), 2); break;
    case ParKind::Angle: r = cmp_key(c.CT_TYPES(i).data(), c.CT_TYPES(j).data(), 3); break;
    case ParKind::Dihedral: r = cmp_key(c.CP_TYPES(i).data(), c.CP_TYPES(j).data(), 4); break;
    case ParKind::Improper: r = cmp_key(c.CI_TYPES(i).data(), c.CI_TYPES(j).data(), 4); break;
  }
  if (r != 0) return r < 0;
  // The entry number makes the order total, so entries with equal keys keep their input order
  // whatever method the sorter uses.
  return i <= j;
}

namespace {

template <class T>
void permute(std::span<const std::int64_t> perm, Vec1<T>& v, std::int64_t n, std::vector<T>& work) {
  work.resize(static_cast<std::size_t>(n));
  aind(perm, v.span(n), std::span<T>(work));
}

template <std::size_t N>
std::string names_text(const std::array<std::string, N>& t) {
  std::string s;
  for (std::size_t k = 0; k < N; ++k) {
    if (k > 0) s += ' ';
    s += pad4(t[k]);
  }
  return s;
}

}  // namespace

void parsort() {
  Ipara& ip = ipara();
  Para& p = para();
  Cpara& c = cpara();
  // The scratch arrays are sized for the largest count, so one set serves all four sorts; each
  // block then uses only the first part.
  const std::int64_t n = std::max({ip.NCB, ip.NCT, ip.NCP, ip.NCI, ip.NCN});

  HeapArray<std::int64_t> index(n);
  const std::int64_t name_cells = callst(ichar4(n));
  HeapArray<double> reals(n);
  std::span<std::int64_t> perm = index.span();
  std::span<double> work = reals.span();
  std::vector<std::int64_t> iwork;
  std::vector<std::array<std::string, 2>> w2;
  std::vector<std::array<std::string, 3>> w3;
  std::vector<std::array<std::string, 4>> w4;
  std::vector<std::int64_t> stack;

  auto sort_kind = [&](ParKind kind, std::int64_t count) {
    // An empty table must skip its block, because perm may still hold the order of the kind sorted
    // before.
    if (count < 1) return false;
    sortp2(count, perm, [kind](std::int64_t i, std::int64_t j) { return ordpar(i, j, kind); }, stack);
    return true;
  };
  const std::span<const std::int64_t> cperm = perm;
  if (sort_kind(ParKind::Bond, ip.NCB)) {
    const auto pk = cperm.first(static_cast<std::size_t>(ip.NCB));
    // The names and each value array must move by the same pk; one left out would attach its
    // values to other entries without any message.
    permute(pk, c.CB_TYPES, ip.NCB, w2);
    aindr8(pk, p.CB_MINIMUM_DISTANCE.span(ip.NCB), work);
    aindr8(pk, p.CB_ENERGY_CONSTANT.span(ip.NCB), work);
  }
  if (sort_kind(ParKind::Angle, ip.NCT)) {
    const auto pk = cperm.first(static_cast<std::size_t>(ip.NCT));
    permute(pk, c.CT_TYPES, ip.NCT, w3);
    for (auto* v : {&p.CT_MINIMUM_ANGLE, &p.CT_ENERGY_CONSTANT, &p.CT_UB_MINIMUM_DISTANCE, &p.CT_UB_ENERGY_CONSTANT})
      aindr8(pk, v->span(ip.NCT), work);
  }
  if (sort_kind(ParKind::Dihedral, ip.NCP)) {
    const auto pk = cperm.first(static_cast<std::size_t>(ip.NCP));
    permute(pk, c.CP_TYPES, ip.NCP, w4);
    aindr8(pk, p.CP_MINIMUM_ANGLE.span(ip.NCP), work);
    aindr8(pk, p.CP_ENERGY_CONSTANT.span(ip.NCP), work);
    permute(pk, ip.CP_PERIODICITY, ip.NCP, iwork);
  }
  if (sort_kind(ParKind::Improper, ip.NCI)) {
    const auto pk = cperm.first(static_cast<std::size_t>(ip.NCI));
    permute(pk, c.CI_TYPES, ip.NCI, w4);
    aindr8(pk, p.CI_MINIMUM_ANGLE.span(ip.NCI), work);
    aindr8(pk, p.CI_ENERGY_CONSTANT.span(ip.NCI), work);
    permute(pk, ip.CI_PERIODICITY, ip.NCI, iwork);
  }
  // Scratch space is given back in reverse order of acquisition. perm and work point into it and
  // must not be used from here on.
  reals.reset();
  if (name_cells != 0) cfrest(ichar4(n));
  index.reset();

  // Equal keys are neighbours after the sort, so comparing i with i + 1 finds them; a key held
  // three times gives two lines.
  for (std::int64_t i = 1; i < ip.NCB; ++i)
    if (cmp_key(c.CB_TYPES(i).data(), c.CB_TYPES(i + 1).data(), 2) == 0)
      wrout(" %PARRDR-info: duplication of bond " + names_text(c.CB_TYPES(i)));
  for (std::int64_t i = 1; i < ip.NCT; ++i)
    if (cmp_key(c.CT_TYPES(i).data(), c.CT_TYPES(i + 1).data(), 3) == 0)
      wrout(" %PARRDR-info: duplication of angle " + names_text(c.CT_TYPES(i)));
  if (timer().MESSAGE_LEVEL >= 10) {
    for (std::int64_t i = 1; i < ip.NCP; ++i)
      if (cmp_key(c.CP_TYPES(i).data(), c.CP_TYPES(i + 1).data(), 4) == 0)
        wrout(" PARRDR-info: multiple dihedral entry for " + names_text(c.CP_TYPES(i)));
    for (std::int64_t i = 1; i < ip.NCI; ++i)
      if (cmp_key(c.CI_TYPES(i).data(), c.CI_TYPES(i + 1).data(), 4) == 0)
        wrout(" PARRDR-info: multiple improper entry for " + names_text(c.CI_TYPES(i)));
  }
  // Non-bonded types are not sorted, as their numbers index the pair tables, so each is compared
  // with all earlier ones; a name held three times gives three lines.
  for (std::int64_t i = 2; i <= ip.NCN; ++i)
    for (std::int64_t j = 1; j < i; ++j)
      if (cmp4(c.CN_TYPES(i), c.CN_TYPES(j)) == 0)
        wrout(" %PARRDR-info: duplication of nonbonded entry " + pad4(c.CN_TYPES(i)));
}

namespace {

// Combination of the new diagonal (eps, sigma) with the diagonal of u into
// the pair (u, t) of one set of tables.
void combine(PairTable& a, PairTable& b, PairTable& rmin, std::int64_t t, std::int64_t u, double eps, double sigma,
             double f56) {
  double eu = 0, su = 0;
  // The diagonal of u must already be set. eps 0.1 with 0.4 and sigma 3 with 4 combine to
  // sqrt(0.04) = 0.2 and 3.5.
  ljesab(eu, su, a(u, u), b(u, u));
  const double etu = std::sqrt(eu * eps);
  const double stu = (su + sigma) * 0.5;
  double au = 0, bu = 0;
  ljabes(au, bu, etu, stu);
  a.set(u, t, au);
  b.set(u, t, bu);
  // su + sigma is already twice the mean sigma, which matches the 2 sigma used on the diagonal.
  rmin.set(u, t, (su + sigma) * f56);
}

void diagonal(std::int64_t t, double eps, double sigma, double eps14, double sigma14, double f56) {
  Para& p = para();
  double a = 0, b = 0;
  p.NB_RMIN.set(t, t, (2.0 * sigma) * f56);
  p.NB_RMIN14.set(t, t, (2.0 * sigma14) * f56);
  ljabes(a, b, eps, sigma);
  p.NB_A.set(t, t, a);
  p.NB_B.set(t, t, b);
  ljabes(a, b, eps14, sigma14);
  p.NB_A14.set(t, t, a);
  p.NB_B14.set(t, t, b);
}

void combine_both(std::int64_t t, std::int64_t u, double eps, double sigma, double eps14, double sigma14,
                  double f56) {
  Para& p = para();
  combine(p.NB_A, p.NB_B, p.NB_RMIN, t, u, eps, sigma, f56);
  combine(p.NB_A14, p.NB_B14, p.NB_RMIN14, t, u, eps14, sigma14, f56);
}

}  // namespace

void nbtype_update(std::int64_t t, double eps, double sigma, double eps14, double sigma14, double f56) {
  const Ipara& ip = ipara();
  diagonal(t, eps, sigma, eps14, sigma14, f56);
  for (std::int64_t u = 1; u < t; ++u) combine_both(t, u, eps, sigma, eps14, sigma14, f56);
  // Atom-based slots fill the table from MAXCN downwards: NCN_ATOM = 2 visits 999 and 1000, and 0
  // visits none.
  for (std::int64_t u = MAXCN + 1 - ip.NCN_ATOM; u <= MAXCN; ++u) combine_both(t, u, eps, sigma, eps14, sigma14, f56);
}

void nbslot_update(std::int64_t s, double eps, double sigma, double eps14, double sigma14, double f56) {
  const Ipara& ip = ipara();
  // This has to come first: when s lies among the counted slots, the last loop also reaches u = s
  // and reads this diagonal back.
  diagonal(s, eps, sigma, eps14, sigma14, f56);
  for (std::int64_t u = 1; u <= ip.NCN; ++u) combine_both(s, u, eps, sigma, eps14, sigma14, f56);
  for (std::int64_t u = MAXCN + 1 - ip.NCN_ATOM; u <= MAXCN; ++u) combine_both(s, u, eps, sigma, eps14, sigma14, f56);
}

bool pair_follows_rule(std::int64_t g, std::int64_t h) {
  const Para& p = para();
  // Compares eps and sigma recovered from the coefficients, not A and B themselves, whose sizes
  // differ by many orders of magnitude.
  auto rule = [&](const PairTable& a, const PairTable& b) {
    double egh = 0, sgh = 0, eg = 0, sg = 0, eh = 0, sh = 0;
    ljesab(egh, sgh, a(g, h), b(g, h));
    ljesab(eg, sg, a(g, g), b(g, g));
    ljesab(eh, sh, a(h, h), b(h, h));
    return std::fabs(sgh - (sg + sh) * 0.5) < 0.0001 && std::fabs(egh - std::sqrt(eg * eh)) < 0.0001;
  };
  return rule(p.NB_A, p.NB_B) && rule(p.NB_A14, p.NB_B14);
}

namespace {

const RoutineRegistrar parini_reg("parini", parini);
const RoutineRegistrar prtini_reg("prtini", prtini);
const RoutineRegistrar prtfre_reg("prtfre", prtfre);
const StatementRegistrar para_reg("PARA", parrdr);

// The bool exists only so that the lambda runs once during static initialisation and installs the
// writer hook.
const bool hooks_registered = [] {
  dispatch_hooks().parwtr = [](const std::string& file, const std::string& mode) { parwtr(file, mode); };
  return true;
}();

}  // namespace
}  // namespace zeb
