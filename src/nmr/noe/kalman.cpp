// KALO DO: one per-restraint array of the NOE store computed from an expression over the six restraint arrays.
#include "nmr/noe/kalman.hpp"

#include <array>
#include <cmath>
#include <string>
#include <string_view>

#include "interpreter/parser.hpp"
#include "interpreter/util.hpp"
#include "nmr/noe/noe.hpp"
#include "selection/vector.hpp"
#include "services/fformat.hpp"
#include "services/output.hpp"
#include "services/report.hpp"

namespace zeb {
namespace {

// The six arrays by their names in the property table, in this order.
constexpr std::array<std::string_view, 6> kArrays = {"NOE_DISTANCE", "NOE_LOWER-ERROR", "NOE_HIGHER-ERROR",
                                                     "NOE_VOLUME",   "NOE_WEIGHT",      "NOE_TEST"};
constexpr int kTest = 5;

// The array of a property identity, -1 for every other property.
int array_of(std::int64_t id) {
  static const std::array<std::int64_t, 6> ids = [] {
    std::array<std::int64_t, 6> v{};
    v.fill(-1);
    for (const PropertyRow& p : property_table())
      for (std::size_t k = 0; k < kArrays.size(); ++k)
        if (p.name == kArrays[k]) v[k] = p.id;
    return v;
  }();
  if (id == 0) return -1;
  for (std::size_t k = 0; k < ids.size(); ++k)
    if (ids[k] == id) return static_cast<int>(k);
  return -1;
}

double* array_data(NoeStore& s, int a) {
  switch (a) {
    case 0: return s.NOE_DISTANCE.data();
    case 1: return s.NOE_LOWER_ERROR.data();
    case 2: return s.NOE_HIGHER_ERROR.data();
    case 3: return s.NOE_VOLUME.data();
    case 4: return s.NOE_WEIGHT.data();
    default: return nullptr;
  }
}

double value_of(NoeStore& s, int a, std::int64_t r) {
  return a == kTest ? static_cast<double>(s.NOE_TEST[r]) : array_data(s, a)[r];
}

// Every operand names one of the six arrays, the target included; a number,
// a $symbol or a function is fine.  Reported under the statement's name.
bool operands_known() {
  OpTable& t = op_table();
  const std::string names = "NOE_DISTANCE, NOE_LOWER-ERROR, NOE_HIGHER-ERROR, NOE_VOLUME, NOE_WEIGHT or NOE_TEST";
  if (!table_assigns()) {
    dsperr("KALO-DO>", "( array = expression ) expected, the array one of " + names);
    return false;
  }
  for (std::int64_t k = 1; k <= t.count; ++k) {
    const OpEntry& x = t(k);
    const bool other_property = t.prop(k) != 0 && array_of(t.prop(k)) < 0;
    const bool no_array = k == 1 && array_of(t.prop(k)) < 0;
    if (other_property || no_array || x.type == OpType::ST) {
      dsperr("KALO-DO>", "operand " + x.name + " is none of " + names + "; nothing computed");
      return false;
    }
  }
  return true;
}

// The aborted evaluation of restraint r: the ones before it keep their values.
void aborted(std::int64_t r) {
  dsperr("NOEMAN>", "Assignment aborted");
  wrout(" Starting with reflection index: " + ff::I(r, 7));
}

}  // namespace

void kalman() {
  nextql("KALO-DO>");
  if (word_key(4) == "HELP") {
    zebhelp("zeb-kalo-do");
    return;
  }
  if (rdr().QUOTED || !word_is("(")) {
    dsperr("KALO-DO>", "Illegal computational mode");
    return;
  }
  savewd();
  const OpenGroups groups("KALO-DO>");
  bool error = false;
  hier("REAL", error);
  if (error) {
    groups.pass_over();  // the rest of a refused expression is not read as KALO words
    return;
  }
  if (!operands_known()) return;
  NoeStore& s = noe_store();
  OpTable& t = op_table();
  const int target = array_of(t.prop(1));
  for (std::int64_t r = 1; r <= s.NOE_COUNT; ++r) {
    tabmgt(r == 1 ? 1 : 2, error);
    for (std::int64_t k = 1; k <= t.count; ++k) {
      const int a = array_of(t.prop(k));
      if (a < 0) continue;
      t(k).real = value_of(s, a, r);
      t(k).type = OpType::DP;
    }
    evaltb("REAL", r, r, error);
    const double v = t(1).real;
    if (!error && !std::isfinite(v)) {
      dsperr("NOEMAN>", "the value is not a finite number");
      error = true;
    } else if (!error && target == kTest && std::abs(v) >= 1e15) {
      dsperr("NOEMAN>", "the value does not fit NOE_TEST");
      error = true;
    }
    if (error) return aborted(r);
    if (target == kTest) s.NOE_TEST[r] = static_cast<std::int64_t>(std::trunc(v));
    else array_data(s, target)[r] = v;
  }
}

}  // namespace zeb
