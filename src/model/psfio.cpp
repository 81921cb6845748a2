// The PSF form of the molecular structure: fixed columns, written whole and read by appending.
#include "model/psfio.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "interpreter/parser.hpp"
#include "interpreter/seams.hpp"
#include "interpreter/util.hpp"
#include "model/parmio.hpp"
#include "model/structure_reader.hpp"
#include "services/fformat.hpp"
#include "services/machine_f.hpp"
#include "services/output.hpp"
#include "services/report.hpp"
#include "store/mtf.hpp"

namespace zeb {

namespace {

// ---- fixed-column fields ----

std::string column(const std::string& line, std::size_t first, std::size_t width) {
  // A line that ends before or inside the field is read as if padded with blanks, so the result
  // has exactly width characters and a short line gives blank fields, not an error. Line "ab" with
  // first 0 and width 4 gives "ab" and two blanks.
  if (first >= line.size()) return std::string(width, ' ');
  std::string s = line.substr(first, width);
  s.resize(width, ' ');
  return s;
}

// Iw input: blanks ignored, an all-blank field is 0.
bool int_field(const std::string& f, std::int64_t& v) {
  std::string s;
  for (char c : f)
    if (c != ' ') s.push_back(c);
  if (s.empty()) {
    v = 0;
    return true;
  }
  // k is the index of the first digit. A sign with nothing after it counts as 0, like a blank
  // field.
  std::size_t k = (s[0] == '+' || s[0] == '-') ? 1 : 0;
  if (k == s.size()) {
    v = 0;
    return true;
  }
  for (std::size_t j = k; j < s.size(); ++j)
    if (s[j] < '0' || s[j] > '9') return false;
  // Nothing but digits follows the optional sign here, so strtoll takes the whole string. A number
  // too large for 64 bits is set to the nearest limit and still returns true.
  v = std::strtoll(s.c_str(), nullptr, 10);
  return true;
}

// Gw.d input: blanks ignored; without a decimal point the last d digits are decimals.
bool real_field(const std::string& f, int d, double& v) {
  std::string s;
  for (char c : f)
    if (c != ' ') s.push_back(c);
  if (s.empty()) {
    v = 0.0;
    return true;
  }
  std::size_t k = 0;
  std::string mant;
  // The mantissa is copied up to the first character that cannot belong to it. A second point
  // stops the copy too, and is then refused below because it starts no exponent.
  if (s[k] == '+' || s[k] == '-') mant.push_back(s[k++]);
  bool point = false, digit = false;
  for (; k < s.size(); ++k) {
    if (s[k] >= '0' && s[k] <= '9') {
      mant.push_back(s[k]);
      digit = true;
    } else if (s[k] == '.' && !point) {
      mant.push_back('.');
      point = true;
    } else {
      break;
    }
  }
  if (!digit) return false;
  long exp10 = 0;
  if (k < s.size()) {
    // The exponent may follow a letter or start directly with its sign, so "1.5D3" and "1.5+3"
    // both give 1500. In the second form the sign is not skipped, since int_field has to see it.
    if (s[k] == 'E' || s[k] == 'e' || s[k] == 'D' || s[k] == 'd' || s[k] == 'Q' || s[k] == 'q') ++k;
    else if (s[k] != '+' && s[k] != '-') return false;
    std::int64_t e = 0;
    // int_field would take a lone sign as 0, so an exponent of only "+" or "-" is refused here by
    // hand.
    if (k == s.size() || !int_field(s.substr(k), e) || s.substr(k) == "+" || s.substr(k) == "-") return false;
    // The clamp keeps the cast and the subtraction of d within range. An exponent that large still
    // makes strtod overflow, which the isfinite test turns into a failure.
    exp10 = static_cast<long>(std::clamp<std::int64_t>(e, -100000, 100000));
  }
  // The implied decimals also apply when an exponent is given. With d = 6, "123456" becomes
  // 123456E-6 = 0.123456, and "15E2" becomes 15E-4 = 0.0015.
  if (!point) exp10 -= d;
  const std::string text = mant + "E" + std::to_string(exp10);
  v = std::strtod(text.c_str(), nullptr);
  return std::isfinite(v);
}

// Parses the sections in file order into a StructureImage and leaves the stored structure alone;
// psfrdr commits the image only after read() returned true. Every section has to consume exactly
// its own lines, because the next count is found by position and not by its "!" label.
class PsfReader : public StructureReader {
 public:
  using StructureReader::StructureReader;
  bool read(StructureImage& img);
  bool capacity = false;  // stopped by a capacity report

 private:
  bool line(std::string& text) {
    if (!src_.next(text)) return fail("end of file");
    return true;
  }
  // An empty line, then a count in columns 1-8.
  bool count(std::int64_t& n) {
    std::string s;
    if (!line(s) || !line(s)) return false;
    if (!int_field(column(s, 0, 8), n)) return fail("count expected in columns 1-8");
    if (n < 0) return fail("negative count");
    return true;
  }
  // n integers, `per` to a line; a list of none still takes one line.
  bool ints(std::int64_t n, int per, std::vector<std::int64_t>* out, std::vector<std::int64_t>* lines, int group) {
    // A new line is fetched whenever k reaches a multiple of per. For each group of integers,
    // lines receives the source line of its first member, so a later check can point at the line
    // that holds a bad entry.
    std::string s;
    if (n == 0) return line(s);
    for (std::int64_t k = 0; k < n; ++k) {
      if (k % per == 0 && !line(s)) return false;
      std::int64_t v = 0;
      if (!int_field(column(s, static_cast<std::size_t>(8 * (k % per)), 8), v))
        return fail("integer expected in columns " + std::to_string(8 * (k % per) + 1) + "-" +
                    std::to_string(8 * (k % per) + 8));
      if (out) out->push_back(v);
      if (lines && k % group == 0) lines->push_back(src_.line);
    }
    return true;
  }
  bool skip_ints(std::int64_t n, int per) {
    std::string s;
    // Rounds up to whole lines: 10 integers at 8 to a line take (10 + 7) / 8 = 2 lines. The fields
    // are not parsed, so their content cannot make the read fail.
    const std::int64_t nlines = n == 0 ? 1 : (n + per - 1) / per;
    for (std::int64_t k = 0; k < nlines; ++k)
      if (!line(s)) return false;
    return true;
  }
  // Tests the entries already stored plus those of this file, since the file is appended. It runs
  // before the list is read, and capacity tells psfrdr that the message is already out.
  bool room(std::int64_t old, std::int64_t add, std::int64_t cap, const char* message) {
    if (old + add <= cap) return true;
    wrndie(-5, "PSFRDR", message);
    capacity = true;
    return false;
  }
};

bool PsfReader::read(StructureImage& img) {
  const Mtf& m = mtf();
  std::string s;
  // Title block: one line skipped, the count, the lines.
  std::int64_t nt = 0;
  if (!line(s) || !line(s)) return false;
  if (!int_field(column(s, 0, 8), nt)) return fail("title count expected in columns 1-8");
  // A title count below 1 still has one line in its place, which must be consumed to stay in step.
  if (nt < 1) {
    if (!line(s)) return false;
  }
  for (std::int64_t k = 0; k < nt; ++k) {
    if (!line(s)) return false;
    std::string t = s.substr(0, std::min<std::size_t>(s.size(), 264));
    while (!t.empty() && t.back() == ' ') t.pop_back();
    // Title lines beyond MXTITL are read, to keep the position in the file, but not kept.
    if (k < MXTITL) img.title.push_back(t);
  }
  img.replace_title = true;
  for (const std::string& l : img.title) wrout(l.empty() ? std::string(" ") : l);

  std::int64_t n = 0;
  if (!count(n)) return false;
  if (!room(m.NATOM, n, MAXA, "exceeded MAXA parameter --> recompile program")) return false;
  // Without atoms there is still one line in their place; psfwrt writes it as an empty line.
  if (n == 0 && !line(s)) return false;
  img.atoms.reserve(static_cast<std::size_t>(n));
  for (std::int64_t k = 0; k < n; ++k) {
    if (!line(s)) return false;
    // The atom number and the last integer must be readable, but their values are dropped: an
    // atom's place in the list is what counts.
    std::int64_t ignored = 0;
    StructureImage::Atom a;
    if (!int_field(column(s, 0, 8), ignored)) return fail("atom number expected in columns 1-8");
    a.segid = column(s, 9, 4);
    a.resid = column(s, 14, 4);
    a.resname = column(s, 19, 4);
    a.name = column(s, 24, 4);
    a.chemical = column(s, 29, 4);
    if (!real_field(column(s, 34, 14), 6, a.charge)) return fail("charge expected in columns 35-48");
    if (!real_field(column(s, 48, 14), 6, a.mass)) return fail("mass expected in columns 49-62");
    if (!int_field(column(s, 62, 8), ignored)) return fail("integer expected in columns 63-70");
    img.atoms.push_back(std::move(a));
  }

  // In each section the short-circuit order matters: the count is read, then checked for room, and
  // only then is the list read. Angles go 9 integers to a line, three whole angles; the other
  // terms go 8, so no term is split over two lines.
  std::int64_t c = 0;
  if (!count(c) || !room(m.NBOND, c, MAXB, "exceeded MAXB parameter --> recompile program") ||
      !ints(2 * c, 8, &img.bonds, &img.bond_line, 2))
    return false;
  if (!count(c) || !room(m.NTHETA, c, MAXT, "exceeded MAXT parameter --> recompile program") ||
      !ints(3 * c, 9, &img.angles, &img.angle_line, 3))
    return false;
  if (!count(c) || !room(m.NPHI, c, MAXP, "exceeded MAXP parameter --> recompile program") ||
      !ints(4 * c, 8, &img.dihedrals, &img.dihedral_line, 4))
    return false;
  if (!count(c) || !room(m.NIMPHI, c, MAXIMP, "exceeded NIMPHI parameter --> recompile program") ||
      !ints(4 * c, 8, &img.impropers, &img.improper_line, 4))
    return false;
  // Donor and acceptor pairs are only stepped over; nothing of them reaches the image.
  for (int k = 0; k < 2; ++k)  // donors, acceptors
    if (!count(c) || !skip_ints(2 * c, 8)) return false;
  if (!count(c) || !room(m.NNB, c, MAXNB, "exceeded MAXNB parameter --> recompile program") ||
      !ints(c, 8, &img.inb, &img.inb_line, 1))
    return false;
  // This list has no count of its own: it follows the previous list directly and holds one integer
  // per atom.
  if (!ints(n, 8, &img.iblo, &img.iblo_line, 1)) return false;
  img.iblo_end_line = src_.line;
  if (!count(c) || !room(m.NGRP, c, MAXGRP, "exceeded MAXGRP parameter --> recompile program")) return false;
  std::vector<std::int64_t> triples;
  std::vector<std::int64_t> tline;
  if (!ints(3 * c, 9, &triples, &tline, 3)) return false;
  // Only the first integer of each triple, the group base, is kept.
  for (std::int64_t g = 0; g < c; ++g) img.groups.push_back(triples[static_cast<std::size_t>(3 * g)]);
  img.group_line = tline;
  img.group_end_line = src_.line;
  if (!img.validate(bad_line, why)) return fail(why, bad_line);
  return true;
}

}  // namespace

void psfrdr() {
  Reader& r = rdr();
  r.INPUT_EOF = false;
  r.ERROR_FLAG = false;
  const RecordsInput input("PSFRDR");
  if (!input.ok()) return;
  PsfReader reader(input.unit());
  StructureImage img;
  // A failed read leaves img uncommitted, so nothing of a partly read file is appended.
  if (reader.read(img)) {
    img.commit();
    return;
  }
  if (reader.capacity) reader.drain();
  else reader.report_failure("PSFRDR");
}

void psfwrt(const std::string& file) {
  std::int64_t unit = 0;
  bool err = false;
  assfil(file, unit, "WRITE", "FORMATTED", err);
  if (err) {
    wrout(" %PSFWRT-ERR: ERROR DURING WRITE");
    return;
  }
  const Mtf& m = mtf();
  bool ok = true;
  // After the first failed write all later calls do nothing, so the result needs testing only
  // once, at the end.
  auto put = [&](std::string_view s) {
    if (ok && !wrline(unit, s)) ok = false;
  };
  std::string buf;
  // `per` numbers to a line; none still makes one (empty) line.
  auto list = [&](std::int64_t count, int per, auto&& value) {
    if (count == 0) {
      put("");
      return;
    }
    buf.clear();
    // value receives a running index from 0 over all numbers of the list, not an entry number. The
    // line is put out when full or at the last number: 10 numbers at 8 to a line give lines of 8
    // and 2.
    for (std::int64_t k = 0; k < count && ok; ++k) {
      buf += ff::I(value(k), 8);
      if ((k + 1) % per == 0 || k + 1 == count) {
        put(buf);
        buf.clear();
      }
    }
  };
  put("PSF ");
  wrtitl(unit, 2);
  put("");
  put(ff::I(m.NATOM, 8) + " !NATOM");
  if (m.NATOM == 0) put("");
  for (std::int64_t i = 1; i <= m.NATOM && ok; ++i) {
    // The widths and single blanks must match the columns cut out in PsfReader::read, and the 6
    // decimals match the d that real_field gets there.
    put(ff::I(i, 8) + " " + pad4(m.SEGID(i)) + " " + pad4(m.RESID(i)) + " " + pad4(m.RESNAME(i)) + " " +
        pad4(m.NAME(i)) + " " + pad4(m.CHEMICAL(i)) + " " + ff::G(m.CHARGE(i), 14, 6) + ff::G(m.MASS(i), 14, 6) +
        ff::I(0, 8));
  }
  put("");
  put(ff::I(m.NBOND, 8) + " !NBOND: bonds");
  list(2 * m.NBOND, 8, [&](std::int64_t k) { return k % 2 == 0 ? m.BOND_I(k / 2 + 1) : m.BOND_J(k / 2 + 1); });
  put("");
  put(ff::I(m.NTHETA, 8) + " !NTHETA: angles");
  list(3 * m.NTHETA, 9, [&](std::int64_t k) {
    const std::int64_t e = k / 3 + 1;
    return k % 3 == 0 ? m.ANGLE_I(e) : k % 3 == 1 ? m.ANGLE_J(e) : m.ANGLE_K(e);
  });
  put("");
  put(ff::I(m.NPHI, 8) + " !NPHI: dihedrals");
  list(4 * m.NPHI, 8, [&](std::int64_t k) {
    const std::int64_t e = k / 4 + 1;
    switch (k % 4) {
      case 0: return m.DIHEDRAL_I(e);
      case 1: return m.DIHEDRAL_J(e);
      case 2: return m.DIHEDRAL_K(e);
      default: return m.DIHEDRAL_L(e);
    }
  });
  put("");
  put(ff::I(m.NIMPHI, 8) + " !NIMPHI: impropers");
  list(4 * m.NIMPHI, 8, [&](std::int64_t k) {
    const std::int64_t e = k / 4 + 1;
    switch (k % 4) {
      case 0: return m.IMPROPER_I(e);
      case 1: return m.IMPROPER_J(e);
      case 2: return m.IMPROPER_K(e);
      default: return m.IMPROPER_L(e);
    }
  });
  put("");
  put(ff::I(0, 8) + " !NDON: donors");
  // The first empty line stands for the empty list, the second is the separator that the reader
  // expects before the next count.
  put("");
  put("");
  put(ff::I(0, 8) + " !NACC: acceptors");
  put("");
  put("");
  put(ff::I(m.NNB, 8) + " !NNB");
  list(m.NNB, 8, [&](std::int64_t k) { return m.INB(k + 1); });
  // No empty line or count goes in between, as the reader takes this list straight after the one
  // above.
  list(m.NATOM, 8, [&](std::int64_t k) { return m.IBLO(k + 1); });
  put("");
  put(ff::I(m.NGRP, 8) + ff::I(0, 8) + " !NGRP");
  list(3 * m.NGRP, 9, [&](std::int64_t k) { return k % 3 == 0 ? m.GROUP_BASE(k / 3 + 1) : std::int64_t{0}; });
  bool cerr = false;
  if (!ok) wrout(" %PSFWRT-ERR: ERROR DURING WRITE");
  // Closed in both cases: the file layer removes a file not written completely.
  vclose(unit, "KEEP", cerr);
  // A close error is reported only if no write error was, so the message appears once.
  if (cerr && ok) wrout(" %PSFWRT-ERR: ERROR DURING WRITE");
}

namespace {
// Runs during static initialisation and puts psfwrt into the hook table, so it can be called
// through dispatch_hooks().
const bool registered = [] {
  dispatch_hooks().psfwrt = psfwrt;
  return true;
}();
}  // namespace

}  // namespace zeb
