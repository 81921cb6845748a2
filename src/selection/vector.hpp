// Atom-property and $symbol expressions: property table, compiler, evaluator, per-atom stores, DO, SHOW, IDENtify, EVALuate.
#pragma once

// Usual usage (what DO does):
//   bool err = false;
//   hier("REAL", err);                    // compile "( target = value )"
//   selcta(...);                          // read the selection
//   for each selected atom i, k = 1, 2, ...:
//     k == 1 ? (prepare_store_target(), save_table()) : restore_table();
//     sctbvl("REAL", i, k, err); evaltb("REAL", i, k, err); scassn(i, "REAL", k, err);
// EVALuate compiles in mode "EVAL" and reduces once.

#include <array>
#include <complex>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace zeb {

// ---- Property table ----

struct PropertyRow {
  std::string_view name;  // PROP_NAME
  std::string_view type;  // PROP_TYPE: "DP", "ST" or "VT"
  std::int64_t minlen;    // PROP_MINLEN
  std::int64_t id;        // PROP_ID; aliases share it
};
constexpr std::int64_t PROP_COUNT = 69;
std::span<const PropertyRow> property_table();

// Identities the evaluator treats specially.
constexpr std::int64_t PROP_SHOW = 29;
constexpr std::int64_t PROP_STORE1 = 30;  // STORE1..STORE9 are 30..38
constexpr std::int64_t PROP_STORE9 = 38;

// ---- Operation table ----

constexpr std::int64_t OP_MAX = 40;        // entries
constexpr std::int64_t OP_TEXT_MAX = 160;  // characters of OP_NAME and OP_STRING

// OP_TYPE of an entry.
enum class OpType : std::uint8_t { None, DP, DC, ST, LO, VT, FX };
std::string_view op_type_text(OpType t);  // "  ", "DP", "DC", "ST", "LO", "VT", "FX"

struct OpEntry {
  char code = ' ';            // OP_CODE
  std::int64_t level = 0;     // OP_LEVEL
  std::string name;           // OP_NAME
  OpType type = OpType::None;  // OP_TYPE
  double real = 0.0;          // OP_REAL
  std::complex<double> cplx;  // OP_COMPLEX
  std::string str;            // OP_STRING; OP_LENGTH = str.size()
};

// Records `scblck` and `scblc2`.  Entries are 1-based ([0] unused).
// OP_PROPERTY is kept apart from the entries because removing an entry
// moves every field but it.
struct OpTable {
  std::array<OpEntry, OP_MAX + 2> e;  // one spare so that entry count + 1 can always be read
  std::array<std::int64_t, OP_MAX + 2> property{};
  std::int64_t count = 0;          // OP_COUNT
  std::int64_t string_limit = 4;  // STRING_LIMIT
  OpTable();
  OpEntry& operator()(std::int64_t k) { return e[static_cast<std::size_t>(k)]; }
  std::int64_t& prop(std::int64_t k) { return property[static_cast<std::size_t>(k)]; }
};
OpTable& op_table();

// ---- Function names ----

struct FunctionRow {
  std::string_view name;
  std::int64_t minlen;
  char code;
  bool not_in_eval;  // MAXWELL, S, H, K, L
};
std::span<const FunctionRow> function_table();

// ---- Compiler services ----

// vinit: empty all entries (the property table is constant).
void vinit();
// schvar / xchvar: look OP_NAME(k) up in the property table (xchvar: only the
// row SHOW); on a match OP_NAME, OP_TYPE and OP_PROPERTY of entry k are set.
[[nodiscard]] bool schvar(std::int64_t k);
[[nodiscard]] bool xchvar(std::int64_t k);
// xrchfx: look OP_NAME(k) up in the function names (rows 1..5 only outside
// mode "EVAL"); on a match OP_NAME(k) becomes the full name and the code goes
// into OP_CODE(k + 1).  Needs k < OP_MAX.
[[nodiscard]] bool xrchfx(std::string_view mode, std::int64_t k);
// hier: compile "( ... )" from the input in mode "REAL", "SHOW" or "EVAL".
void hier(std::string_view mode, bool& error);
// tbpack: remove entry k (entries after it move down, OP_PROPERTY stays).
void tbpack(std::int64_t k);
// tabmgt: mode 1 prepares a store target and saves the table; any other mode restores it.
void tabmgt(std::int64_t mode, bool& error);
void save_table();
void restore_table();
// tbout: diagnostic dump of the table on unit 19.
void tbout();
// True when the compiled table assigns: entry 2 is "=".
[[nodiscard]] bool table_assigns();

// ---- Evaluation and per-atom access ----

// evaltb: reduce the table once; entry 1 then holds the value.
void evaltb(std::string_view mode, std::int64_t item, std::int64_t counter, bool& error);
// sctbvl: fetch atom i's values of the property operands of entries 2..OP_COUNT.
void sctbvl(std::string_view mode, std::int64_t atom, std::int64_t counter, bool& error);
// scassn: store entry 1 into the target property of atom i (or print it for SHOW).
void scassn(std::int64_t atom, std::string_view mode, std::int64_t counter, bool& error);
// Values of the STORE arrays (n = 1..9, atom i 1-based); errors under "PUTSTO".
void putsto(double value, std::int64_t i, std::int64_t n, bool& error);
void getsto(double& value, std::int64_t i, std::int64_t n, bool& error);
// Create store n with NATOM zeros unless it exists with NATOM values.
void prepare_store(std::int64_t n);
// prepare_store for a STORE target in entry 1.
void prepare_store_target();

// The scattering definitions of the crystallographic term as the SCATTER_
// properties reach them.  The crystallographic module installs a provider;
// until then the definitions are empty ("SCATTer database undefined.").
struct ScatterView {
  std::span<const std::int64_t> atoms;        // atom numbers that have a class
  std::span<const std::int64_t> classes;      // class number at each position
  std::array<std::span<double>, 11> columns;  // A1..A4, B1..B4, C, FP, FDP; element c-1 is class c
  std::span<const std::int64_t> class_of;     // optional: class of atom i at i-1 (0 none), its last entry
};
std::function<ScatterView()>& scatter_provider();
// putsca: coefficient "A1".."A4", "B1".."B4", "C", "FP" or "FDP" of atom i's
// class, put ("PUT") or read ("GET").
void putsca(std::string_view coefficient, std::string_view mode, double& value, std::int64_t atom, bool& error);

// ---- Statements ----

void scdo();
void scpars(std::span<std::int64_t> flags);
void scshow();
void scsho2(std::span<std::int64_t> flags);
void sciden();
void scide2(std::span<std::int64_t> flags);
void eval();

}  // namespace zeb
