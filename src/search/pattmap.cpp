// The two Patterson maps of the rotation search read from map files of the own format: the header, then the brick.
#include "search/pattmap.hpp"

#include <string>

#include "interpreter/parser.hpp"
#include "interpreter/util.hpp"
#include "services/fformat.hpp"
#include "services/machine_f.hpp"
#include "services/output.hpp"
#include "services/report.hpp"
#include "services/string.hpp"

namespace zeb {
namespace {

// Fields of a fixed width; false when one is not a number.
template <class T, class Decode>
bool fields(const std::string& line, std::size_t width, std::span<T> out, Decode decode) {
  // Numbers are cut by column and not by blanks, so neighbours that touch are still split
  // correctly: with width 12, field 1 is characters 12 to 23. A line that ends early yields an
  // empty field, which counts as a failure just as a blank one does. Entries decoded before the
  // failure stay in out.
  for (std::size_t k = 0; k < out.size(); ++k) {
    const std::string f = k * width < line.size() ? line.substr(k * width, width) : std::string();
    if (f.find_first_not_of(' ') == std::string::npos) return false;
    bool ok = false;
    out[k] = decode(f, ok);
    if (!ok) return false;
  }
  return true;
}

}  // namespace

bool read_patterson_header(const std::string& file, bool formatted, bool debug, std::int64_t& unit, MapBrick& box,
                           std::array<double, 9>& cell) {
  Reader& r = rdr();
  // Both flags are cleared first because they steer the rest of the function: each later step runs
  // only while neither is set, and a flag left from earlier input would stop the reading.
  r.ERROR_FLAG = false;
  r.INPUT_EOF = false;
  if (!formatted) {
    // Only the text form is read here.
    wrout(" %RMAP1-ERR: error during read");
    r.ERROR_FLAG = true;
    return false;
  }
  assfil(file, unit, "READ", "FORMATTED", r.ERROR_FLAG);
  if (r.ERROR_FLAG) {
    wrout(" %RMAP1-ERR: error during read");
    return false;
  }
  // The title block precedes the grid line, so it has to be consumed before the first
  // unit_read_line.
  rdtitb(unit, "FORMATTED");
  std::string line;
  bool eof = false;
  std::array<std::int64_t, 9> g{};
  std::array<double, 6> c{};
  if (!r.ERROR_FLAG && !r.INPUT_EOF) {
    // The conditional picks which flag to raise: end of file sets INPUT_EOF, another read failure
    // sets ERROR_FLAG, and the two get different messages below.
    if (!unit_read_line(unit, line, eof)) (eof ? r.INPUT_EOF : r.ERROR_FLAG) = true;
    else if (!fields<std::int64_t>(line, 8, g, [](const std::string& f, bool& ok) { return decodi(f, ok); }))
      r.ERROR_FLAG = true;
  }
  if (!r.ERROR_FLAG && !r.INPUT_EOF) {
    if (!unit_read_line(unit, line, eof)) (eof ? r.INPUT_EOF : r.ERROR_FLAG) = true;
    else if (!fields<double>(line, 12, c, [](const std::string& f, bool& ok) { return decodf(f, ok); }))
      r.ERROR_FLAG = true;
  }
  // Filled by position, so the order of the nine numbers on the grid line must match the member
  // order of MapBrick.
  box = {g[0], g[1], g[2], g[3], g[4], g[5], g[6], g[7], g[8]};
  if (!r.ERROR_FLAG && !r.INPUT_EOF && (box.na < 1 || box.nb < 1 || box.nc < 1 || box.amax < box.amin ||
                                        box.bmax < box.bmin))
    r.ERROR_FLAG = true;
  for (std::size_t k = 0; k < 6; ++k) cell[k] = c[k];
  if (!r.ERROR_FLAG && !r.INPUT_EOF && debug) {
    std::string gl, cl;
    for (std::int64_t v : g) gl += ff::I(v, 8);
    for (double v : c) cl += ff::E(v, 12, 5);
    wrout(gl);
    wrout(cl);
  }
  if (r.ERROR_FLAG) wrout(" %RMAP1-ERR: error during read");
  if (r.INPUT_EOF) wrout(" %RMAP2-ERR: EOF during read");
  // The caller owns the open unit only after a true return; on failure it is closed here.
  if (r.ERROR_FLAG || r.INPUT_EOF) {
    bool err = false;
    vclose(unit, "KEEP", err);
    return false;
  }
  return true;
}

bool read_patterson_brick(std::int64_t unit, const MapBrick& box, std::span<double> values, bool formatted) {
  Reader& r = rdr();
  (void)formatted;
  std::string line;
  bool eof = false;
  // Reads eof at the moment of the call, so it must follow directly after the read that failed.
  auto fail = [&] {
    (eof ? r.INPUT_EOF : r.ERROR_FLAG) = true;
  };
  if (!unit_read_line(unit, line, eof)) {
    fail();
  } else if (line.substr(0, 3) != "ZYX") {
    // The flag is raised as well, so the section loop is skipped even if wrndie returns.
    wrndie(-5, "RMAP", "error in matrix mode");
    r.ERROR_FLAG = true;
  }
  const std::int64_t per = box.nx() * box.ny();
  std::size_t at = 0;
  // A break in the inner loop leaves only the current section; the flags in this condition then
  // end the outer loop.
  for (std::int64_t k = 0; k < box.nz() && !r.ERROR_FLAG && !r.INPUT_EOF; ++k) {
    // One line stands before the values of each section; it is consumed and its content is not
    // used.
    if (!unit_read_line(unit, line, eof)) {
      fail();
      break;
    }
    std::int64_t left = per;
    while (left > 0) {
      if (!unit_read_line(unit, line, eof)) {
        fail();
        break;
      }
      // Six values to a line, with a shorter last one: a section of 14 points takes lines of 6, 6
      // and 2. The next section starts on a new line.
      const std::int64_t n = std::min<std::int64_t>(6, left);
      std::array<double, 6> v{};
      if (!fields<double>(line, 12, std::span<double>(v.data(), static_cast<std::size_t>(n)),
                          [](const std::string& f, bool& ok) { return decodf(f, ok); })) {
        r.ERROR_FLAG = true;
        break;
      }
      // The index at runs on across sections, so values needs room for all the points of the box.
      for (std::int64_t j = 0; j < n; ++j) values[at++] = v[static_cast<std::size_t>(j)];
      left -= n;
    }
  }
  bool err = false;
  vclose(unit, "KEEP", err);
  if (r.ERROR_FLAG) wrout(" %RMAP2-ERR: error during read");
  if (r.INPUT_EOF) wrout(" %RMAP2-ERR: EOF during read");
  return !r.ERROR_FLAG && !r.INPUT_EOF;
}

}  // namespace zeb
