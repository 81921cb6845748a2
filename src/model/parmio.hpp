// Force-field parameters: the type-based tables and pair tables, PARAmeter, its writer, REDUce and LEARn.
#pragma once

// Usual usage (a parameter file is a script of PARAmeter sub-statements):
//   PARAmeter @params.inp END      -> parrdr fills the tables and sorts them
//   energy terms / writers         -> the look-ups (parm_services()) copy the
//                                     type-based values into the structure
//   WRITe PARAmeter OUTPut=f END   -> parwtr writes the tables back as a script
// Type names are held like the structure's names: cut to 4 characters,
// trailing blanks dropped; every comparison is that of the blank-padded
// 4-character fields (cmp4).

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "services/vec1.hpp"

namespace zeb {

// Compiled capacities (named so in the messages).
constexpr std::int64_t MAXCB = 2000;
constexpr std::int64_t MAXCT = 20000;
constexpr std::int64_t MAXCP = 100000;
constexpr std::int64_t MAXCI = 2000;
constexpr std::int64_t MAXCN = 1000;

// The kT that turns a variance into a force constant (REDUce, LEARn) and
// back (the sd= comments of the writer).
constexpr double kKT = 0.296091459;

// A MAXCN x MAXCN table of pair values, readable at every (i, j) in 1..MAXCN
// (0 where nothing was written).  Stored dense and column-major with leading
// dimension MAXCN; the memory is zero pages until rows are written, so only
// the type numbers in use cost memory.
class PairTable {
 public:
  PairTable();
  ~PairTable();
  PairTable(const PairTable&) = delete;
  PairTable& operator=(const PairTable&) = delete;
  double operator()(std::int64_t i, std::int64_t j) const { return v_[at(i, j)]; }
  // Writes (i, j) and (j, i).
  void set(std::int64_t i, std::int64_t j, double x) { v_[at(i, j)] = x, v_[at(j, i)] = x; }
  const double* data() const { return v_; }

 private:
  static std::size_t at(std::int64_t i, std::int64_t j) {
    return static_cast<std::size_t>((i - 1) + (j - 1) * MAXCN);
  }
  double* v_;
};

// Record `ipara`.
struct Ipara {
  std::int64_t NCB = 0;
  std::int64_t NCT = 0;
  std::int64_t NCP = 0;
  Vec1<std::int64_t> CP_PERIODICITY;
  std::int64_t NCI = 0;
  Vec1<std::int64_t> CI_PERIODICITY;
  std::int64_t NCN = 0;       // type-based non-bonded types 1..NCN
  std::int64_t NCN_ATOM = 0;  // atom-based slots 1001-NCN_ATOM..1000
};
Ipara& ipara();

// Record `para` (angles and phases in radians).
struct Para {
  Vec1<double> CB_MINIMUM_DISTANCE, CB_ENERGY_CONSTANT;
  Vec1<double> CT_MINIMUM_ANGLE, CT_ENERGY_CONSTANT, CT_UB_MINIMUM_DISTANCE, CT_UB_ENERGY_CONSTANT;
  Vec1<double> CP_MINIMUM_ANGLE, CP_ENERGY_CONSTANT;
  Vec1<double> CI_MINIMUM_ANGLE, CI_ENERGY_CONSTANT;
  PairTable NB_A, NB_B, NB_A14, NB_B14, NB_RMIN, NB_RMIN14;
};
Para& para();

// Record `cpara`: the stored (canonical) type names of each entry.
struct Cpara {
  Vec1<std::array<std::string, 2>> CB_TYPES;
  Vec1<std::array<std::string, 3>> CT_TYPES;
  Vec1<std::array<std::string, 4>> CP_TYPES, CI_TYPES;
  Vec1<std::string> CN_TYPES;
};
Cpara& cpara();

// Table kinds as `ordpar` numbers them.
enum class ParKind : int { Bond = 1, Angle = 2, Dihedral = 3, Improper = 4 };

// Storage of entry n of a bonded table (every parallel array); below the capacity.
void reserve_entries(ParKind kind, std::int64_t n);
// Storage of non-bonded type n (CN_TYPES).
void reserve_nonbonded_types(std::int64_t n);

// ---- Names and keys ----

// Byte comparison of two names as blank-padded 4-character fields: <0, 0, >0.
int cmp4(std::string_view a, std::string_view b);
// A name cut to 4 characters with its trailing blanks dropped.
std::string trim4(std::string_view s);
// A name as its 4-character blank-padded field.
std::string pad4(std::string_view s);
// A name as a word of a written file that reads back as itself: as it is,
// or without its trailing blanks in double quotes when it holds a blank,
// lower case or a character the reader takes apart (a name with a double
// quote, which quoted text cannot hold, stays as it is).
std::string name_word(std::string_view s);
// Put names into the canonical order of their kind (a term and its reverse share one key).
void canon_bond(std::array<std::string, 2>& t);
void canon_angle(std::array<std::string, 3>& t);
void canon_dihedral(std::array<std::string, 4>& t);
void canon_improper(std::array<std::string, 4>& t);
// Compares the concatenated keys of n names each.
int cmp_key(const std::string* a, const std::string* b, int n);

// ---- Table services ----

// Start-up initialiser: every count 0.
void parini();
// A = 4 eps sigma^12, B = 4 eps sigma^6.
void ljabes(double& a, double& b, double eps, double sigma);
// eps and sigma of a pair's coefficients; both 0 outside the domain.
void ljesab(double& eps, double& sigma, double a, double b);
// The ordering call-back of parsort: key of entry i <= key of entry j, ties by entry number.
[[nodiscard]] bool ordpar(std::int64_t i, std::int64_t j, ParKind kind);
// Sort the four bonded tables by key (stable) and report duplicates.
void parsort();
// 2^(-5/6), the factor of the minimum-energy distances.
double rmin_factor();
// Pair-table updates after type t (or atom-based slot s) got its parameters.
void nbtype_update(std::int64_t t, double eps, double sigma, double eps14, double sigma14, double f56);
void nbslot_update(std::int64_t s, double eps, double sigma, double eps14, double sigma14, double f56);
// The pair (g, h) follows the combination rule (normal and 1-4) within 0.0001.
[[nodiscard]] bool pair_follows_rule(std::int64_t g, std::int64_t h);

// ---- Services of the energy layer, registered by it ----
struct ParmServices {
  std::function<void()> nbdset_parse;   // NBONds sub-statement (mode "PARSE")
  std::function<void()> set_nb_lookup;  // non-bonded types must be looked up again
  std::function<void()> nbupda;         // non-bonded type of every type-based atom
  // Type-based look-ups over the whole structure.
  std::function<void()> codbon, codang, coddih, codimp;
};
ParmServices& parm_services();

// ---- Statements ----

// PARAmeter statement entry.
void parrdr();
// Writer: style "NORMAL" (statements) or any other word (listing); file "OUTPUT" is standard output.
void parwtr(const std::string& file, const std::string& style);
// REDUce sub-statement: selection flags (NATOM), term map, counters (MAXCP).
void parredu(std::span<std::int64_t> flags, std::span<std::int64_t> map, std::span<std::int64_t> counters);

// Records `qlearn` and `ilearn` of LEARn.
struct Qlearn {
  bool LEARN_UNINITIALISED = true;
  bool LEARN_STATISTICS = true;
};
Qlearn& qlearn();
struct Ilearn {
  std::int64_t LEARN_SELECTION = 0;  // heap index of NATOM integer flags, 0 when none
  std::int64_t LEARN_SELECTION_LENGTH = 0;
  std::int64_t LEARN_COUNT = 0;
  std::int64_t LEARN_NSEL = 0;
};
Ilearn& ilearn();

// LEARn sub-statement (qualifier and block from the input).
void parlear();
// One learning step: mode "INIT", "ACCU" or "TERM".
void parlea2(std::string_view mode);
void prtini();
void prtfre();

}  // namespace zeb
