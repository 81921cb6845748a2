// The XT1D statement: paramagnetic relaxation rates of atom pairs turned into distance restraints in the NOE statement's ASSIgn syntax.
#include "nmr/paramagnetic/xt1dist.hpp"

#include <cmath>
#include <filesystem>
#include <limits>
#include <map>
#include <utility>
#include <vector>

#include "interpreter/parser.hpp"
#include "interpreter/util.hpp"
#include "interpreter/zeb.hpp"
#include "nmr/common/nmr_restraints.hpp"
#include "nmr/paramagnetic/tessofit.hpp"
#include "services/fformat.hpp"
#include "services/machine_f.hpp"
#include "services/output.hpp"
#include "services/report.hpp"
#include "services/state.hpp"
#include "services/string.hpp"

namespace zeb {
namespace {

// Turns a table of relaxation rates R into NOE ASSIgn lines by one of two routes, picked by the
// keyword that xt1dist reads. KINPut takes K from the user and writes (K / R)^(1/6) + 1; STRUcture
// takes K as the largest R d^6 over the atom pairs of a PDB model and writes (K / R)^(1/6). Both
// read the rates whole, convert them through data_lines and read_t1_line, format them with
// t1_assign_line and write the output last. An unusable rate line costs only itself, while a pair
// that the model cannot settle ends the STRUcture route before the output is opened.
constexpr double kSixth = 0.1666666716337204;  // 1/6 in single precision
constexpr std::int64_t kMaxLines = 10000;

constexpr std::string_view kHelp[] = {
    " XT1D {<T1-STATEMENT>} END ",  " <T1-STATEMENT>:== ",
    " KINPut <NAME> <REAL> <NAME>", " * InputFile Kvalue OutputFile *",
    " STRUcture <NAME> <NAME> <NAME>", " * PDBfile InputFile OutputFile *",
};

// Cuts n characters from the zero-based offset and pads them with blanks, so a line that ends
// early yields blank fields instead of an out-of-range error; the number readers then turn those
// into 0.
std::string column(std::string_view line, std::size_t from, std::size_t n) {
  std::string s(from < line.size() ? line.substr(from, n) : std::string_view{});
  s.resize(n, ' ');
  return s;
}

// An integer field: blanks are ignored, an all-blank field is 0.
std::optional<std::int64_t> read_int(std::string_view field) {
  // Blanks go even from between digits, so "1 2" reads as 12.
  std::string s;
  for (char c : field)
    if (c != ' ') s += c;
  if (s.empty()) return 0;
  std::size_t k = 0;
  if (s[0] == '+' || s[0] == '-') k = 1;
  if (k == s.size()) return std::nullopt;
  for (std::size_t i = k; i < s.size(); ++i)
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
  // Only digits after an optional sign get this far, so what is caught here is a number too large
  // for the integer type.
  try {
    return std::stoll(s);
  } catch (...) {
    return std::nullopt;
  }
}

// The lines of a text file (at most kMaxLines; a read error ends them).
std::vector<std::string> read_lines(const std::string& name) {
  std::vector<std::string> out;
  std::int64_t unit = 0;
  bool error = false;
  assfil(name, unit, "READ", "FORMATTED", error);
  // A file that cannot be opened gives an empty list, which the callers handle like a file without
  // data.
  if (error) return out;
  while (static_cast<std::int64_t>(out.size()) < kMaxLines) {
    std::string line;
    std::int64_t len = 0;
    bool eof = false, err = false;
    getlin(unit, line, 1024, len, eof, err);
    if (eof || err) break;
    out.push_back(line);
  }
  bool cerr = false;
  vclose(unit, "KEEP", cerr);
  return out;
}

bool missing(const std::string& name, std::string_view tail) {
  // The error-code form reports a failed lookup as "not a regular file" instead of throwing; a
  // directory therefore counts as missing too.
  std::error_code ec;
  if (std::filesystem::is_regular_file(name, ec)) return false;
  wrout(" The file:" + pad_name(name, 132) + std::string(tail));
  return true;
}

void skipped(std::int64_t number, const std::string& line, std::string_view why) {
  wrout(" %XT1D-warning: line " + std::to_string(number) + " skipped (" + std::string(why) + "): " + line);
}

// The data lines (those beginning with prefix) with their line numbers, converted; unusable ones skipped with a warning.
std::vector<std::pair<std::int64_t, T1Datum>> data_lines(const std::vector<std::string>& lines, std::string_view prefix) {
  std::vector<std::pair<std::int64_t, T1Datum>> out;
  for (std::size_t k = 0; k < lines.size(); ++k) {
    const std::string& l = lines[k];
    if (l.compare(0, prefix.size(), prefix) != 0) continue;
    const std::optional<T1Datum> d = read_t1_line(l);
    // Counted from 1 over the whole file, other lines included, so that kt1typecalc can fetch the
    // text again as lines[number - 1].
    const auto number = static_cast<std::int64_t>(k + 1);
    // R is a divisor under a sixth root later on, so it must be above 0; a blank R field converts
    // to 0 and is turned away by the second test.
    if (!d) skipped(number, l, "a field cannot be converted");
    else if (!(d->r > 0.0)) skipped(number, l, "R is not above 0");
    else out.emplace_back(number, *d);
  }
  return out;
}

// Writes lines to name through assfil; false (wrndie -5 naming it) when it cannot be opened.
void write_file(const std::string& name, const std::vector<std::string>& lines) {
  FitFile f;
  if (!f.open("XT1D", name)) return;
  for (const std::string& l : lines) f.line(l);
  f.close("XT1D");
}

}  // namespace

// Follows Fortran's rule that the implied decimals apply only when the mantissa has no point, and
// before the exponent. With decimals = 2, "15E1" is 0.15 x 10 = 1.5, while "1.5" stays 1.5. A
// blank field is 0; a lone sign or point, a second point, or an exponent letter without digits is
// refused.
std::optional<double> read_implied_real(std::string_view field, int decimals) {
  std::string s;
  for (char c : field)
    if (c != ' ') s += c;
  if (s.empty()) return 0.0;
  std::size_t e = s.find_first_of("EeDd");
  std::string mant = s.substr(0, e), expo = e == std::string::npos ? "" : s.substr(e + 1);
  if (e != std::string::npos && expo.empty()) return std::nullopt;
  if (mant.empty() || mant == "+" || mant == "-" || mant == "." || mant == "+." || mant == "-.") return std::nullopt;
  std::size_t k = (mant[0] == '+' || mant[0] == '-') ? 1 : 0;
  int points = 0;
  for (std::size_t i = k; i < mant.size(); ++i) {
    if (mant[i] == '.') ++points;
    else if (mant[i] < '0' || mant[i] > '9') return std::nullopt;
  }
  if (points > 1) return std::nullopt;
  std::int64_t x = 0;
  if (!expo.empty()) {
    // The bound keeps the power of ten within reason but lies beyond the range of a double, so the
    // isfinite test below is still needed for overflow; a result that is too small simply becomes
    // 0.
    const std::optional<std::int64_t> v = read_int(expo);
    if (!v || std::abs(*v) > 400) return std::nullopt;
    x = *v;
  }
  double m = std::strtod(mant.c_str(), nullptr);
  if (points == 0) m /= std::pow(10.0, decimals);
  const double v = m * std::pow(10.0, static_cast<double>(x));
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

std::optional<T1Datum> read_t1_line(std::string_view line) {
  T1Datum d;
  // Offsets are zero-based, one less than the columns given in the header. A blank residue number
  // passes as 0, since only a field that fails to convert makes the line unusable.
  const std::optional<std::int64_t> a = read_int(column(line, 4, 4)), b = read_int(column(line, 14, 4));
  const std::optional<double> r = read_implied_real(column(line, 24, 6), 2);
  if (!a || !b || !r) return std::nullopt;
  d.res1 = *a;
  d.res2 = *b;
  // Names keep their blanks because kt1pdb looks them up against the four raw characters of the
  // ATOM lines; t1_assign_line trims them for output.
  d.name1 = column(line, 9, 4);
  d.name2 = column(line, 19, 4);
  d.r = *r;
  return d;
}

std::string t1_assign_line(const T1Datum& d, double distance, int w, int decimals) {
  // Names from an outside file are written so that the NOE statement reads them as names.
  auto name = [](const std::string& n) {
    const std::size_t a = n.find_first_not_of(' '), b = n.find_last_not_of(' ');
    return quote_name(a == std::string::npos ? std::string() : n.substr(a, b - a + 1));
  };
  const std::string dist = ff::F_wide(distance, w, decimals);
  // The three numbers are the distance, the margin below it and the margin above it. Repeating the
  // distance as the lower margin and giving 0 as the upper one allows everything from 0 up to the
  // distance.
  return " assign (resid " + ff::I(d.res1, 4) + " and name " + name(d.name1) + ") (resid " + ff::I(d.res2, 4) +
         " and name " + name(d.name2) + ") " + dist + dist + " 0";
}

void kt1typecalc(const std::string& input, double k, const std::string& output) {
  begin_fit_files();
  if (missing(input, "does not exist...")) return;
  const std::vector<std::string> lines = read_lines(input);
  std::vector<std::string> out;
  for (const auto& [number, datum] : data_lines(lines, "KT1")) {
    // With K = 64 and R = 1.00 the sixth root is 2 and the line gets 3.0.
    const double d = std::pow(k / datum.r, kSixth) + 1.0;
    // A negative K puts a negative number under a fractional power, which gives NaN; such a line
    // is dropped so that it never reaches the restraint file.
    if (!std::isfinite(d)) {
      skipped(number, lines[static_cast<std::size_t>(number - 1)], "the distance is not a finite number");
      continue;
    }
    out.push_back(t1_assign_line(datum, d, 5, 1));
  }
  write_file(output, out);
}

// Needs two passes over the data: K depends on all pairs, so no distance can be written before the
// first pass has found the largest product.
void kt1pdb(const std::string& input, const std::string& pdb, const std::string& output) {
  begin_fit_files();
  if (missing(input, " does not exist...")) return;
  std::vector<T1Datum> data;
  for (auto& [number, datum] : data_lines(read_lines(input), "KT1 ")) data.push_back(std::move(datum));
  if (missing(pdb, " does not exist...")) return;
  // The ATOM lines, read once, by residue number and name as they stand.
  struct Seen {
    // Counts how often a residue number and name occur. Chain and alternate-location columns are
    // not part of the key, so an atom present twice reaches 2 and is refused below as ambiguous.
    std::int64_t count = 0;
    double x = 0.0, y = 0.0, z = 0.0;
  };
  std::map<std::pair<std::int64_t, std::string>, Seen> atoms;
  const std::vector<std::string> lines = read_lines(pdb);
  for (std::size_t k = 0; k < lines.size(); ++k) {
    const std::string& l = lines[k];
    if (l.compare(0, 4, "ATOM") != 0) continue;
    const std::optional<std::int64_t> res = read_int(column(l, 22, 4));
    const std::optional<double> x = read_implied_real(column(l, 30, 8), 3), y = read_implied_real(column(l, 38, 8), 3),
                                z = read_implied_real(column(l, 46, 8), 3);
    if (!res || !x || !y || !z) {
      wrout(" %XT1D-warning: line " + std::to_string(k + 1) + " of " + pdb + " skipped (a field cannot be converted): " + l);
      continue;
    }
    Seen& s = atoms[{*res, column(l, 12, 4)}];
    ++s.count;
    // Coordinates are held in single precision.
    s.x = static_cast<float>(*x), s.y = static_cast<float>(*y), s.z = static_cast<float>(*z);
  }
  std::int64_t kmax = 0;
  for (std::size_t j = 0; j < data.size(); ++j) {
    const auto a = atoms.find({data[j].res1, data[j].name1}), b = atoms.find({data[j].res2, data[j].name2});
    // Both atoms must occur exactly once. The number reported is the position among the accepted
    // data, which differs from the file's line number when other or skipped lines come before it.
    if (a == atoms.end() || b == atoms.end() || a->second.count != 1 || b->second.count != 1) {
      wrout(" %T1DIST-ERR: Mismatch in PDB file at line: " + std::to_string(j + 1));
      wrndie(-5, "T1DIST", "Mismatch in PDB file at line " + std::to_string(j + 1));
      return;
    }
    const double dx = a->second.x - b->second.x, dy = a->second.y - b->second.y, dz = a->second.z - b->second.z;
    const double d2 = dx * dx + dy * dy + dz * dz;
    // The cube of the squared distance gives d^6 without a square root, and the product is cut to
    // a whole number: R = 1.50 at d = 2 gives 1.5 x 64 = 96.
    const double p = std::trunc(data[j].r * d2 * d2 * d2);
    // Keeps the cast to a 64-bit integer in range; the negated test would also stop a NaN. A pair
    // left out here still gets its restraint, from the K of the others.
    if (!(p < 9.0e18)) {
      wrout(" %XT1D-warning: data line " + std::to_string(j + 1) + " left out of KMAX (R d^6 too large)");
      continue;
    }
    kmax = std::max(kmax, static_cast<std::int64_t>(p));
  }
  wrout(" Value of KMAX:" + free_item(kmax));
  // The pair that set K gets back about its own model distance, as 96 / 1.50 = 64 gives 2.000;
  // pairs with a smaller R d^6 get an upper limit longer than their distance in the model.
  std::vector<std::string> out;
  for (const T1Datum& d : data)
    out.push_back(t1_assign_line(d, std::pow(static_cast<double>(kmax) / d.r, kSixth), 8, 3));
  write_file(output, out);
}

void xt1dist() {
  parse_block("XT1D>", [] {
    if (word_key(4) == "HELP") {
      for (std::string_view l : kHelp) put_line(units().DISPLAY_UNIT, std::string(10, ' ') + std::string(l));
    } else if (word_key(4) == "KINP") {
      std::string input, output;
      double k = 0.0;
      nextfi("Input file for T1 =", input);
      wrout(" Using as input file for T1:" + pad_name(input, 132));
      nextf("Value of K =", k);
      wrout(" Using as value of K:" + free_item(k));
      nextfi("Output NOE-like file for T1 =", output);
      wrout(" Using as output NOE-like file for T1:" + pad_name(output, 132));
      kt1typecalc(input, k, output);
    } else if (word_key(4) == "STRU") {
      std::string pdb, input, output;
      nextfi("Input PDB file for T1 =", pdb);
      wrout(" Using as input PDB file for T1:" + pad_name(pdb, 132));
      nextfi("Input file for T1 =", input);
      wrout(" Using as input file for T1:" + pad_name(input, 132));
      nextfi("Output NOE-like file for T1 =", output);
      wrout(" Using as output NOE-like file for T1:" + pad_name(output, 132));
      // The statement reads the PDB name first, but kt1pdb takes the rate file first; both are
      // strings, so a swap would compile unnoticed.
      kt1pdb(input, pdb, output);
    } else {
      // Returning false tells parse_block that the word is not one of this statement's.
      return false;
    }
    return true;
  });
}

namespace {
// Constructing this object at program start is what ties the XT1D keyword to xt1dist.
const StatementRegistrar xt1d_stmt("XT1D", reading_data([] { xt1dist(); }));  // relaxation tables
}  // namespace

}  // namespace zeb
