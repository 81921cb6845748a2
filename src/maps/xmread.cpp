// Map files of the own format: the header and section readers rmap1 and rmap2 that other statements share, and READ MAP.
#include "maps/xmread.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <system_error>
#include <vector>

#include "geometry/xsymm.hpp"
#include "interpreter/parser.hpp"
#include "interpreter/util.hpp"
#include "services/fformat.hpp"
#include "services/heap_array.hpp"
#include "services/machine_f.hpp"
#include "services/machvar.hpp"
#include "services/output.hpp"
#include "services/report.hpp"
#include "services/state.hpp"
#include "xray/database/xobjects.hpp"
#include "xray/database/xparse.hpp"
#include "xray/database/xray.hpp"
#include "xray/fft/xasymm.hpp"

namespace zeb {

namespace {
// An object name as its 20-character field shows it.
std::string name20(std::string s) {
  // resize pads a short name with blanks and cuts a longer one at 20 characters, so the printed
  // column keeps its width.
  s.resize(20, ' ');
  return s;
}
}  // namespace

// ---- Fields of the text form ----

namespace {
// Carriage returns count as blanks here, so the last field of a line with CR LF ends still parses.
// The view returned points into the caller's text.
std::string_view trim_field(std::string_view f) {
  auto blank = [](char c) { return c == ' ' || c == '\r' || c == '\t'; };
  while (!f.empty() && blank(f.front())) f.remove_prefix(1);
  while (!f.empty() && blank(f.back())) f.remove_suffix(1);
  return f;
}
}  // namespace

// The whole trimmed field must be one integer: "  12 " gives 12, while "1 2", "12x" and an empty
// field are refused. On false, v may already hold the leading digits ("12x" stores 12), so a
// caller must test the result before using v.
bool map_int_field(std::string_view field, std::int64_t& v) {
  std::string_view f = trim_field(field);
  // from_chars takes a minus sign but no plus sign, so the plus has to go first.
  if (!f.empty() && f.front() == '+') f.remove_prefix(1);
  if (f.empty()) return false;
  auto [p, ec] = std::from_chars(f.data(), f.data() + f.size(), v);
  return ec == std::errc() && p == f.data() + f.size();
}

namespace {
// Any Fortran spelling of a real, NaN and Infinity included.
bool real_field(std::string_view field, double& v) {
  std::string_view f = trim_field(field);
  if (f.empty()) return false;
  // The plain spelling is tried first and serves the usual E fields without building a string.
  // from_chars stops at the first character it can't use, so "1.5D+05" ends at the D, fails the
  // full-length test and goes on to the respelling below.
  if (f.front() != '+') {
    auto [p, ec] = std::from_chars(f.data(), f.data() + f.size(), v, std::chars_format::general);
    if (ec == std::errc() && p == f.data() + f.size()) return true;
  }
  // The other spellings of a Fortran real: a leading +, a D or Q exponent,
  // an exponent without its letter (0.12345+100).
  std::string s;
  s.reserve(f.size() + 1);
  // Respells the field for from_chars. "1.5D+05" becomes "1.5E+05": the D turns into E, and the +
  // follows a letter, so it is copied as it is. "0.12345+100" becomes "0.12345E+100", because its
  // + follows a digit. A minus at the start has nothing before it and stays a sign.
  for (std::size_t i = 0; i < f.size(); ++i) {
    const char c = f[i];
    if (c == '+' && i == 0) continue;
    if (c == 'd' || c == 'D' || c == 'q' || c == 'Q') {
      s += 'E';
    } else if ((c == '+' || c == '-') && i > 0 && (std::isdigit(static_cast<unsigned char>(f[i - 1])) || f[i - 1] == '.')) {
      s += 'E';
      s += c;
    } else {
      s += c;
    }
  }
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  // A number too large for a double also ends here as false, since from_chars reports it as out of
  // range.
  return ec == std::errc() && p == s.data() + s.size();
}
}  // namespace

// A NaN compares false and an infinity exceeds the limit, so both are refused without a test of
// their own.
bool fits_single(double v) { return std::abs(v) <= static_cast<double>(std::numeric_limits<float>::max()); }

bool map_real_field(std::string_view field, double& v) {
  // Parsing goes into a local, so v keeps its old value when the field is refused, unlike in
  // map_int_field.
  double r = 0.0;
  if (!real_field(field, r) || !std::isfinite(r)) return false;
  v = r;
  return true;
}

namespace {

// ---- The body of a map file ----

// The mode word, the sections and the trailer, read on from the cell.
class MapBodyReader {
 public:
  // Error and Eof stay apart because the callers report a damaged line and an early end with
  // different messages.
  enum Status { Ok, Error, Eof };
  // The reader starts wherever the unit stands, which must be just after the cell. It keeps no
  // count of its position, so the caller has to ask in file order: mode, one section call per c,
  // then trailer. It neither opens nor closes the unit.
  MapBodyReader(std::int64_t unit, bool formatted);
  Status mode(std::string& word);
  // The section number (not used) and the section's values.
  Status section(std::span<double> values);
  Status trailer(double& average, double& sigma);

 private:
  Status next_line();
  Status next_record();
  std::int64_t unit_;
  bool formatted_;
  // line_ serves the text form and rec_ the record form. Each read replaces the contents, so a
  // view into them holds only until the next read.
  std::string line_;
  std::vector<std::byte> rec_;
};

MapBodyReader::MapBodyReader(std::int64_t unit, bool formatted) : unit_(unit), formatted_(formatted) {}

MapBodyReader::Status MapBodyReader::next_line() {
  bool eof = false;
  if (unit_read_line(unit_, line_, eof)) return Ok;
  return eof ? Eof : Error;
}

MapBodyReader::Status MapBodyReader::next_record() {
  bool eof = false;
  if (unit_read_record(unit_, rec_, eof)) return Ok;
  return eof ? Eof : Error;
}

MapBodyReader::Status MapBodyReader::mode(std::string& word) {
  if (Status s = formatted_ ? next_line() : next_record(); s != Ok) return s;
  if (formatted_) {
    // A line shorter than three characters is padded, so it simply fails the comparison with "ZYX"
    // in the callers.
    word = line_.substr(0, 3);
    word.resize(3, ' ');
    return Ok;
  }
  RecordParser p(rec_);
  return p.get_text(word, 3) ? Ok : Error;
}

// Fills values with one section and reads exactly as many lines or records as that takes, so the
// next call starts at the next section. The size of the span decides this: a span that does not
// match the file's box would put the following reads out of step. After a failure the span may be
// partly overwritten.
MapBodyReader::Status MapBodyReader::section(std::span<double> values) {
  if (formatted_) {
    if (Status s = next_line(); s != Ok) return s;
    std::int64_t k = 0;
    // The section number must be a readable integer even though its value is dropped, which
    // catches a file that has slipped out of step.
    if (!map_int_field(std::string_view(line_).substr(0, std::min<std::size_t>(8, line_.size())), k)) return Error;
    std::size_t i = 0;
    while (i < values.size()) {
      if (Status s = next_line(); s != Ok) return s;
      const std::string_view l(line_);
      // Six fields of 12 characters make a line, and the last line of a section may be shorter: 8
      // values take one line of 6 and one of 2. The test of i in both loops stops at the last
      // value.
      for (std::size_t j = 0; j < 6 && i < values.size(); ++j, ++i) {
        const std::size_t at = 12 * j;
        // Testing the start column first matters: substr throws when its start lies past the end
        // of the line. A line with too few fields thus becomes an Error.
        if (at >= l.size() || !map_real_field(l.substr(at, 12), values[i])) return Error;
      }
    }
    return Ok;
  }
  if (Status s = next_record(); s != Ok) return s;
  std::int64_t k = 0;
  if (!RecordParser(rec_).get_i8(k)) return Error;
  if (Status s = next_record(); s != Ok) return s;
  // A record longer than the section is accepted and its tail ignored; a shorter one must be
  // refused before the copy, which would otherwise read past the end of rec_.
  if (rec_.size() < values.size() * sizeof(double)) return Error;
  // The copy goes byte by byte, as the record buffer need not be aligned for doubles.
  std::copy_n(reinterpret_cast<const char*>(rec_.data()), values.size() * sizeof(double),
              reinterpret_cast<char*>(values.data()));
  // NaN and Infinity are no density, as in the text form.
  return std::all_of(values.begin(), values.end(), [](double x) { return std::isfinite(x); }) ? Ok : Error;
}

// The marker before the two numbers has to parse as an integer, but its value is not compared with
// anything.
MapBodyReader::Status MapBodyReader::trailer(double& average, double& sigma) {
  std::int64_t marker = 0;
  if (formatted_) {
    if (Status s = next_line(); s != Ok) return s;
    if (!map_int_field(std::string_view(line_).substr(0, std::min<std::size_t>(8, line_.size())), marker))
      return Error;
    if (Status s = next_line(); s != Ok) return s;
    const std::string_view l(line_);
    // AVERAGE fills columns 0 to 11, column 12 is the blank between the fields, and SIGMA starts
    // at 13. The length test keeps both substr calls inside the line.
    if (l.size() <= 13 || !map_real_field(l.substr(0, 12), average) || !map_real_field(l.substr(13, 12), sigma))
      return Error;
    return Ok;
  }
  if (Status s = next_record(); s != Ok) return s;
  if (!RecordParser(rec_).get_i8(marker)) return Error;
  if (Status s = next_record(); s != Ok) return s;
  RecordParser p(rec_);
  return p.get_r8(average) && p.get_r8(sigma) ? Ok : Error;
}

// ---- rmap1, rmap2 ----

// Limits a box may use: the folding arithmetic stays far from overflow.
constexpr std::int64_t MAP_LIMIT = std::int64_t{1} << 31;

// Has to pass before nx(), ny() and nz() are used: with the bounds held to 2^31 either way, the
// differences inside them can't overflow.
bool header_sound(const MapFileBox& b) {
  for (std::int64_t n : {b.na, b.nb, b.nc})
    if (n < 1 || n > MAP_LIMIT) return false;
  for (std::int64_t v : {b.amin, b.amax, b.bmin, b.bmax, b.cmin, b.cmax})
    if (v < -MAP_LIMIT || v > MAP_LIMIT) return false;
  // The c range is not tested, since nz() turns CMAX < CMIN into zero sections, while an empty a
  // or b range would leave a section without points.
  return b.amax >= b.amin && b.bmax >= b.bmin;
}

// The file is long enough for the values of its box: every value takes 12
// characters as text and 8 bytes as a record.  A shorter file ends inside
// its sections, found before the callers size their arrays by the box.
bool file_holds_box(const MapFileBox& b, std::int64_t unit, bool formatted) {
  const std::string path = unit_path(unit);
  // With no path, or no readable size, the test is skipped; a file that is too short is then
  // noticed when its sections are read.
  if (path.empty()) return true;
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return true;
  // The product is taken in long double because three extents near 2^32 would overflow a 64-bit
  // integer. Titles, section numbers and line ends are not counted, so this is a lower bound: 100
  // x 100 x 100 points need at least 12,000,000 bytes as text and 8,000,000 as records.
  const long double points = static_cast<long double>(b.nx()) * static_cast<long double>(b.ny()) *
                             static_cast<long double>(b.nz());
  return points * (formatted ? 12.0L : 8.0L) <= static_cast<long double>(size);
}

void report(bool error, bool eof, std::string_view who) {
  if (error) wrout(std::string(" %") + std::string(who) + "-ERR: error during read");
  if (eof) wrout(" %RMAP2-ERR: EOF during read");
}

}  // namespace

void refuse_damaged_file(std::string_view routine, std::string_view kind, std::string_view file) {
  wrndie(-5, routine,
         std::string(kind) + " file " + std::string(file) + " could not be read; the object keeps its values.");
}

// Unit 0 stands for a file that was never opened, and then nothing happens. An error from the
// close is dropped, so it can't disturb the flags the caller is about to test.
void rmap_abandon(std::int64_t unit) {
  bool e = false;
  if (unit > 0) vclose(unit, "KEEP", e);
}

void rmap1(std::string_view file, std::int64_t& unit, bool& error, bool& eof, MapFileBox& box,
           std::array<double, 6>& cell, bool echo, bool formatted, bool* damaged) {
  error = false;
  eof = false;
  if (damaged) *damaged = false;
  // The caller's unit is set only once the file is open; after a failed open it keeps its old
  // value and damaged stays false.
  std::int64_t u = 0;
  assfil(file, u, "READ", formatted ? "FORMATTED" : "UNFORMATTED", error);
  if (error) {
    wrout(" %RMAP1-ERR: error during read");
    return;
  }
  unit = u;
  // rdtitb reports through the reader's flags; they are this call's own.
  Reader& r = rdr();
  const bool e0 = r.ERROR_FLAG, f0 = r.INPUT_EOF;
  r.ERROR_FLAG = false;
  r.INPUT_EOF = false;
  rdtitb(u, formatted ? "FORMATTED" : "BINARY");
  // error and eof may be the reader's own flags, as they are when xmread calls. The results are
  // therefore taken into te and tf, the saved flags put back, and only then error and eof
  // assigned; assigning before the restore would wipe out the result.
  const bool te = r.ERROR_FLAG, tf = r.INPUT_EOF;
  r.ERROR_FLAG = e0;
  r.INPUT_EOF = f0;
  error = te;
  eof = tf;

  // The pointers stand in the order of the grid line, so the text form, the record form and the
  // echo share one list and can't disagree on it.
  std::int64_t* grid[9] = {&box.na, &box.amin, &box.amax, &box.nb, &box.bmin, &box.bmax, &box.nc, &box.cmin, &box.cmax};
  auto fail = [&](bool at_end) {
    if (at_end) eof = true;
    else error = true;
  };
  if (!error && !eof) {
    if (formatted) {
      std::string line;
      bool at_end = false;
      if (!unit_read_line(u, line, at_end)) {
        fail(at_end);
      } else {
        for (int i = 0; i < 9 && !error; ++i) {
          const std::size_t at = 8 * static_cast<std::size_t>(i);
          // Field i starts at column 8 x i, so AMAX (i = 2) is read from columns 16 to 23. The
          // first bad field sets error and ends the loop, leaving the later members of box
          // untouched.
          if (at >= line.size() || !map_int_field(std::string_view(line).substr(at, 8), *grid[i])) fail(false);
        }
      }
      if (!error && !eof) {
        if (!unit_read_line(u, line, at_end)) {
          fail(at_end);
        } else {
          for (int i = 0; i < 6 && !error; ++i) {
            const std::size_t at = 12 * static_cast<std::size_t>(i);
            if (at >= line.size() || !map_real_field(std::string_view(line).substr(at, 12), cell[static_cast<std::size_t>(i)]))
              fail(false);
          }
        }
      }
    } else {
      std::vector<std::byte> rec;
      bool at_end = false;
      if (!unit_read_record(u, rec, at_end)) {
        fail(at_end);
      } else {
        RecordParser p(rec);
        for (int i = 0; i < 9 && !error; ++i)
          if (!p.get_i8(*grid[i])) fail(false);
      }
      if (!error && !eof) {
        if (!unit_read_record(u, rec, at_end)) {
          fail(at_end);
        } else {
          RecordParser p(rec);
          for (int i = 0; i < 6 && !error; ++i)
            if (!p.get_r8(cell[static_cast<std::size_t>(i)])) fail(false);
        }
      }
    }
  }
  // The order of these checks counts: the bounds must hold before file_holds_box multiplies the
  // extents.
  if (!error && !eof && !header_sound(box)) error = true;
  // The file's cell passes the crystal's rule before anyone computes with it.
  if (!error && !eof) {
    // This path reports through wrndie itself and returns with damaged still false, so the caller
    // does not refuse the same file a second time.
    if (const std::string fault = cell_fault(cell); !fault.empty()) {
      rmap_abandon(u);
      error = true;
      wrndie(-5, "RMAP1", "map file " + std::string(file) + ": " + fault);
      return;
    }
  }
  // A file too small for its box is treated as an early end, the same outcome as running out of
  // data inside the sections.
  if (!error && !eof && !file_holds_box(box, u, formatted)) eof = true;
  if (!error && !eof && echo) {
    std::string g, c;
    for (std::int64_t* v : grid) g += ff::I(*v, 8);
    for (double v : cell) c += ff::E(v, 12, 5);
    wrout(g);
    wrout(c);
  }
  // Shared exit for the failures after the open, apart from the cell's: it prints, closes the unit
  // and sets damaged, which tells the caller that a refusal is still due.
  if (error || eof) {
    report(error, eof, "RMAP1");
    rmap_abandon(u);
    if (damaged) *damaged = true;
  }
}

void rmap2(std::int64_t unit, bool& error, bool& eof, const MapFileBox& box, std::span<double> values,
           bool formatted) {
  MapBodyReader body(unit, formatted);
  // Turns a status into the caller's flags and tells whether to go on. It only ever sets a flag,
  // so the caller must bring both in cleared, as they are after a successful rmap1.
  auto mark = [&](MapBodyReader::Status s) {
    if (s == MapBodyReader::Eof) eof = true;
    else if (s == MapBodyReader::Error) error = true;
    return s == MapBodyReader::Ok;
  };
  std::string word;
  if (mark(body.mode(word))) {
    if (word != "ZYX") {
      wrndie(-5, "RMAP", "error in matrix mode");
      error = true;
    } else if (static_cast<std::int64_t>(values.size()) < box.points()) {
      wrndie(-5, "RMAP", "fatal coding error");
      error = true;
    } else {
      // Section k fills values from k x n on: with nx = 10 and ny = 5, n is 50 and the third
      // section (k = 2) starts at 100. The size test above keeps each subspan within values. A box
      // without sections reads nothing more.
      const auto n = static_cast<std::size_t>(box.section_points());
      for (std::int64_t k = 0; k < box.nz(); ++k)
        if (!mark(body.section(values.subspan(static_cast<std::size_t>(k) * n, n)))) break;
    }
  }
  rmap_abandon(unit);
  report(error, eof, "RMAP2");
}

// ---- READ MAP ----

namespace {

// The first operator whose image of (a, b, c) is a point of the asymmetric
// unit gives its brick entry (-1 when none does); the identity's image is
// the point's own value, any other operator's that of a symmetry mate.
struct Spot {
  std::int64_t entry = -1;
  bool own = false;
};
// A snapshot of the crystal's grid for placing points. brick holds the lower bounds of a, b, c and
// then the upper ones, both inclusive. mask and symmop are views of the crystal's data, so the
// crystal must not be prepared anew while a Placement is in use.
struct Placement {
  std::int64_t n[3];
  std::array<std::int64_t, 6> brick;
  std::int64_t ext[3];
  std::span<const std::int64_t> mask;
  std::int64_t nsym, den;
  std::span<const std::int64_t> symmop;

  static std::int64_t floor_mod(std::int64_t x, std::int64_t m) {
    // The % operator keeps the sign of x, and an operator can give negative coordinates: -1 on a
    // grid of 100 gives r = -1 and becomes 99.
    const std::int64_t r = x % m;
    return r < 0 ? r + m : r;
  }
  std::int64_t entry(std::int64_t a, std::int64_t b, std::int64_t c) const {
    // Only valid inside the brick. With lower bounds 0 and ext = {4, 3, ...}, point (1, 2, 1) is
    // entry 1 + 4 x (2 + 3 x 1) = 21.
    return (a - brick[0]) + ext[0] * ((b - brick[1]) + ext[1] * (c - brick[2]));
  }
  std::int64_t direct(std::int64_t a, std::int64_t b, std::int64_t c) const {
    // The bounds come before the mask: outside the brick, entry() would give the index of some
    // other point or one beyond the array.
    if (a < brick[0] || a > brick[3] || b < brick[1] || b > brick[4] || c < brick[2] || c > brick[5]) return -1;
    const std::int64_t e = entry(a, b, c);
    return mask[static_cast<std::size_t>(e)] > 0 ? e : -1;
  }
  std::int64_t image(std::int64_t s, std::int64_t a, std::int64_t b, std::int64_t c) const {
    const std::int64_t x[3] = {a, b, c};
    std::int64_t y[3];
    for (int i = 0; i < 3; ++i) {
      // Operators count from 1 and their index runs fastest in the table, followed by the row i
      // and the column k. Columns 0 to 2 are the rotation, column 3 the translation.
      auto op = [&](int k) { return symmop[static_cast<std::size_t>((s - 1) + XRMSYM * (i + 3 * k))]; };
      // The translation is held in parts of den: with den = 24, op(3) = 12 on a grid of 96 moves
      // the point by 12 x 96 / 24 = 48 steps. The integer division drops a remainder, so the
      // translation has to fall on a grid point.
      const std::int64_t m = op(0) * x[0] + op(1) * x[1] + op(2) * x[2] + (op(3) * n[i]) / den;
      // Wraps the image into the one cell that starts at the brick's lower bound, so only the
      // upper bound is left to test. With lower bound -2 and 10 steps, m = 9 gives floor_mod(11,
      // 10) - 2 = -1, the same point one cell back.
      y[i] = floor_mod(m - brick[static_cast<std::size_t>(i)], n[i]) + brick[static_cast<std::size_t>(i)];
      if (y[i] > brick[static_cast<std::size_t>(i + 3)]) return -1;
    }
    const std::int64_t e = entry(y[0], y[1], y[2]);
    return mask[static_cast<std::size_t>(e)] > 0 ? e : -1;
  }
  Spot place(std::int64_t a, std::int64_t b, std::int64_t c) const {
    // The untouched point is tried before any operator, which spares most of the arithmetic for a
    // box inside the asymmetric unit. A point one or more whole cells away is found by operator 1
    // and still counts as its own, which relies on the identity being first in the table.
    if (std::int64_t e = direct(a, b, c); e >= 0) return {e, true};
    for (std::int64_t s = 1; s <= nsym; ++s)
      if (std::int64_t e = image(s, a, b, c); e >= 0) return {e, s == 1};
    return {};
  }
};

Placement placement() {
  const XCrystI& x = ixcryst();
  Placement p{};
  p.n[0] = x.NA;
  p.n[1] = x.NB;
  p.n[2] = x.NC;
  p.brick = x.ASUBRICK;
  // Both bounds belong to the brick, hence the + 1.
  for (int i = 0; i < 3; ++i) p.ext[i] = p.brick[static_cast<std::size_t>(i + 3)] - p.brick[static_cast<std::size_t>(i)] + 1;
  p.mask = x.RHOMASK.span();
  p.nsym = x.NSYMOP;
  p.den = 24;
  p.symmop = x.SYMMOP;
  return p;
}

// A section's values fit the single-precision map; the first that does not
// is reported with its grid point.
[[nodiscard]] bool section_fits_single(std::span<const double> v, const MapFileBox& box, std::int64_t c) {
  // Must run before the section's values are cast to float, because casting a double beyond
  // float's range is undefined.
  const auto bad = std::find_if_not(v.begin(), v.end(), fits_single);
  if (bad == v.end()) return true;
  const auto i = static_cast<std::int64_t>(bad - v.begin());
  // The index is taken apart with a running fastest: with nx = 10, i = 23 is AMIN + 3 and BMIN +
  // 2.
  wrout(" %XMREAD2-ERR: value " + ff::E(*bad, 12, 5) + " at grid point (" + std::to_string(box.amin + i % box.nx()) +
        "," + std::to_string(box.bmin + i / box.nx()) + "," + std::to_string(c) + ") is beyond single precision");
  return false;
}

// value x SIGMA + AVERAGE at every point; false when one leaves single precision.
[[nodiscard]] bool scale_into_single(std::span<float> out, double sigma, double average) {
  // Works in place, so on false the points before the bad one are already scaled. That is harmless
  // to the object because xmread2 passes its copy and then drops it.
  for (float& p : out) {
    const double d = static_cast<double>(p) * sigma + average;
    if (!fits_single(d)) return false;
    p = static_cast<float>(d);
  }
  return true;
}

// xmread2: from the mode word to the trailer, into a copy of the object's
// real part that replaces it only when the whole file was read (a file that
// fails is refused, once).
void xmread2(std::int64_t unit, bool formatted, const MapFileBox& box, RhoParts& target, std::string_view file) {
  const XCrystI& x = ixcryst();
  const Placement where = placement();
  HeapArray<double> buffer(box.section_points());
  HeapArray<float> copy(x.NRHO);
  // Starting from the present values means that points the file does not reach have a defined
  // value in the copy. target.re must already hold NRHO values, which xmread sees to.
  std::copy_n(target.re.data(), x.NRHO, copy.data());
  const bool timing = timer().TIMING_LEVEL > 0;
  const double t0 = timing ? vcpu() : 0.0;
  MapBodyReader body(unit, formatted);
  MapBodyReader::Status st = MapBodyReader::Ok;
  std::string word;
  st = body.mode(word);
  bool refused = false;  // reported through wrndie already
  if (st == MapBodyReader::Ok && word != "ZYX") {
    wrndie(-5, "XMREAD2", "error in matrix mode");
    st = MapBodyReader::Error;
    refused = true;
  }
  std::span<double> v = buffer.span();
  std::span<float> out = copy.span();
  // A point's own value outranks its mates': a brick written with
  // EXTEnd=ASYM holds 0 at the points outside the asymmetric unit, and
  // those must not overwrite the density of their mates inside it.
  HeapArray<bool> own_block(x.NRHO);
  const std::span<bool> own = own_block.span();
  std::fill(own.begin(), own.end(), false);
  // c is counted from CMIN by position in the file, whatever number a section carries. If CMAX <
  // CMIN the loop is skipped and the trailer is read next.
  for (std::int64_t c = box.cmin; st == MapBodyReader::Ok && c <= box.cmax; ++c) {
    st = body.section(v);
    if (st != MapBodyReader::Ok) break;
    if (!section_fits_single(v, box, c)) {
      st = MapBodyReader::Error;
      break;
    }
    std::size_t i = 0;
    for (std::int64_t b = box.bmin; b <= box.bmax; ++b)
      for (std::int64_t a = box.amin; a <= box.amax; ++a, ++i) {
        const Spot p = where.place(a, b, c);
        if (p.entry < 0) {
          // The object keeps its values: the copy is dropped.
          rmap_abandon(unit);
          return refuse_asu_misfit("XMREAD", {a, b, c});
        }
        const auto e = static_cast<std::size_t>(p.entry);
        // A mate may fill a point only until the point's own value arrives. If mates bring 0 and
        // then the point itself 1.2, the 1.2 replaces the 0, and a later mate is skipped. Between
        // two values of the same rank the later one stays.
        if (!p.own && own[e]) continue;
        out[e] = static_cast<float>(v[i]);
        if (p.own) own[e] = true;
      }
  }
  double average = 0.0, sigma = 1.0;
  if (st == MapBodyReader::Ok) st = body.trailer(average, sigma);
  rmap_abandon(unit);
  // st is tested first, so nothing is scaled by a trailer that was not read.
  if (st == MapBodyReader::Ok && !scale_into_single(out, sigma, average)) {
    wrout(" %XMREAD2-ERR: AVERAGE=" + ff::E(average, 12, 4) + " and SIGMA=" + ff::E(sigma, 12, 4) +
          " of the trailer take the map beyond single precision");
    st = MapBodyReader::Error;
  }
  if (st != MapBodyReader::Ok) {
    wrout(st == MapBodyReader::Eof ? " %XMREAD2-ERR: EOF during read" : " %XMREAD2-ERR: error during read");
    // A wrong mode word has already gone through wrndie, so refused keeps this to one refusal per
    // file.
    if (!refused) refuse_damaged_file("XMREAD2", "map", file);
    return;
  }
  // The swap hands the finished block to the object and leaves the old one to be released with
  // copy. Up to here target was only read, which is why the returns above need no undoing.
  std::swap(target.re, copy);
  if (timing) wrout(" XMREAD2: CPU-time: expansion=" + ff::F(vcpu() - t0, 10, 4));
}

void parameter_block(const std::string& input, bool formatted, const std::string& to) {
  wrout(" ---------------------------" + std::string("-----MAP-parameters---------------------------------"));
  wrout(" | INPUt-file=" + input + " FORMatted=" + (formatted ? "T" : "F") + " TO=" + name20(to));
  wrout(" ---------------------------" + std::string(52, '-'));
}

}  // namespace

void xmread() {
  const DataReading reading;
  XObjects& o = xobjects();
  Reader& r = rdr();
  std::string input;
  bool formatted = true;
  std::int64_t to = 1;
  bool undeclared = false;
  // to starts at 1 even when no object is declared, so the slot is checked and an empty name
  // returned instead of reading past the table.
  auto name_of = [&](std::int64_t slot) { return slot >= 1 && slot <= o.NRHOOBJ ? o.RHOOBJNAME(slot) : std::string(); };
  parse_block("READ MAP>", [&] {
    const std::string k = word_key(4);
    if (k == "HELP") {
      zebhelp("zeb-xray-read-map");
    } else if (k == "INPU") {
      nextfi("INPUt=", input, 132);
    } else if (k == "FORM") {
      nextlo("FORMatted=", formatted);
    } else if (k == "TO  ") {
      nextwd("TO=");
      // The equals sign is optional: if the first word is "=", the name is the next one.
      if (r.CURRENT_WORD == "=") nextwd("TO=");
      if (r.CURRENT_WORD == "?") {
        wrout(" TO=" + name20(name_of(to)));
      } else {
        std::int64_t found = 0;
        // The search has no early exit, so of two objects with the same name the last would be
        // taken.
        for (std::int64_t i = 1; i <= o.NRHOOBJ; ++i)
          if (o.RHOOBJNAME(i) == r.CURRENT_WORD) found = i;
        if (found == 0) {
          wrout(" %XMREAD-ERR: real space object " + r.CURRENT_WORD + " not declared.");
          wrndie(-5, "XMREAD", "object undeclared.");
          // Parsing goes on so that the rest of the block is still consumed; the statement stops
          // after it. A later valid TO= does not clear the flag.
          undeclared = true;
        } else {
          to = found;
        }
      }
    } else if (k == "?   ") {
      parameter_block(input, formatted, name_of(to));
    } else {
      return false;
    }
    return true;
  });

  if (undeclared) return;
  // Tested only after the block, so HELP and ? work before any object is declared.
  if (o.NRHOOBJ < 1) {
    wrout(" %XMREAD-ERR: no real space object declared.");
    wrndie(-5, "XMREAD", "object undeclared.");
    return;
  }
  if (input.empty()) {
    wrndie(-5, "XMREAD", " no input file specified.");
    return;
  }
  xray_map_prepare();
  XCrystI& x = ixcryst();
  // Without a current asymmetric unit and its mask there is no brick to place points in, so the
  // statement ends before the file is opened.
  if (lxcryst().ASUSTALE || !x.RHOMASK.allocated()) return;
  RhoParts& target = o.RHOOBJPTR(to);
  // An object without values yet gets its storage here, because xmread2 begins by copying
  // target.re.
  if (!target.re.allocated()) xmapal(target, lxcryst().HERMFLAG, x.NRHO, x.NRHOIM);

  r.ERROR_FLAG = false;
  r.INPUT_EOF = false;
  MapFileBox box;
  std::array<double, 6> cell{};
  std::int64_t unit = 0;
  bool damaged = false;
  rmap1(input, unit, r.ERROR_FLAG, r.INPUT_EOF, box, cell, false, formatted, &damaged);
  if (r.ERROR_FLAG || r.INPUT_EOF) {
    if (damaged) refuse_damaged_file("XMREAD", "map", input);
    return;
  }
  // The grids must be equal, since file coordinates are used directly as crystal grid points with
  // no interpolation. This refusal and the ones below have to close the unit rmap1 left open.
  if (box.na != x.NA || box.nb != x.NB || box.nc != x.NC) {
    wrout(" XREAD: map NA,NB,NC: " + ff::I(box.na, 4) + ff::I(box.nb, 4) + ff::I(box.nc, 4) +
          "; expected NA,NB,NC: " + ff::I(x.NA, 4) + ff::I(x.NB, 4) + ff::I(x.NC, 4));
    rmap_abandon(unit);
    wrndie(-5, "XMREAD", " sectioning of map incompatible with resolution.");
    return;
  }
  if (!cell_usable("XMREAD")) {
    rmap_abandon(unit);
    return;
  }
  const std::array<double, 9>& now = dxcryst().CELL;
  bool same = true;
  // Written as not (difference <= limit), so a NaN on either side counts as different. Only the
  // first six of the nine CELL values, the lengths and angles, are compared.
  for (std::size_t i = 0; i < 6; ++i)
    if (!(std::abs(cell[i] - now[i]) <= 1e-10)) same = false;
  if (!same) {
    auto line = [](std::string head, const double* c) {
      const char* label[6] = {" a=", ", b=", ", c=", ", alpha=", ", beta=", ", gamma="};
      for (int i = 0; i < 6; ++i) head += label[i] + ff::F(c[i], 9, 4);
      return head;
    };
    wrout(line(" Map:", cell.data()));
    wrout(line(" Expected:", now.data()));
    rmap_abandon(unit);
    wrndie(-5, "XMREAD", " unit cell parameters incompatible.");
    return;
  }
  wrout(" XREADX: extend NA=(" + ff::I(box.na, 4) + ff::I(box.amin, 4) + ff::I(box.amax, 4) + ") NB=(" +
        ff::I(box.nb, 4) + ff::I(box.bmin, 4) + ff::I(box.bmax, 4) + ") NC=(" + ff::I(box.nc, 4) +
        ff::I(box.cmin, 4) + ff::I(box.cmax, 4) + ") ");
  // From here xmread2 owns the open unit and closes it on each of its paths.
  xmread2(unit, formatted, box, target, input);
}

namespace {
// Constructing this object at program start enters MAP among the READ words, so xmread needs no
// direct call.
const XrayWordRegistrar read_map_word(XrayWords::Read, "MAP", xmread);
}  // namespace

}  // namespace zeb
