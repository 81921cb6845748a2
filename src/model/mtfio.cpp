// The molecular structure's status report and reset, the STRUcture statement and the tagged structure file.
#include "model/mtfio.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "interpreter/define.hpp"
#include "interpreter/parser.hpp"
#include "interpreter/seams.hpp"
#include "interpreter/util.hpp"
#include "interpreter/zeb.hpp"
#include "model/parmio.hpp"
#include "model/psfio.hpp"
#include "model/structure_reader.hpp"
#include "services/fformat.hpp"
#include "services/machine_f.hpp"
#include "services/output.hpp"
#include "services/report.hpp"
#include "services/state.hpp"
#include "store/initia.hpp"
#include "store/mtf.hpp"

namespace zeb {

// ---- status and reset ----

void mtfres() {
  // Only the counts go to zero; the columns keep their old content, which no longer belongs to the
  // structure. Nothing else is reset here, so a caller that had atoms calls scratc itself, as the
  // RESE branch of mtfprs does.
  Mtf& m = mtf();
  m.NATOM = m.NBOND = m.NTHETA = m.NPHI = m.NIMPHI = m.NNB = m.NGRP = 0;
}

void show() {
  if (timer().MESSAGE_LEVEL < 5) return;
  const Mtf& m = mtf();
  auto I = [](std::int64_t v) { return ff::I(v, 10); };
  wrout(" Status of internal molecular topology database:");
  wrout(" -> NATOM= " + I(m.NATOM) + "(MAXA=  " + I(MAXA) + ")  NBOND= " + I(m.NBOND) + "(MAXB=  " + I(MAXB) + ")");
  wrout(" -> NTHETA=" + I(m.NTHETA) + "(MAXT=  " + I(MAXT) + ")  NGRP=  " + I(m.NGRP) + "(MAXGRP=" + I(MAXGRP) +
        ")");
  wrout(" -> NPHI=  " + I(m.NPHI) + "(MAXP=  " + I(MAXP) + ")  NIMPHI=" + I(m.NIMPHI) + "(MAXIMP=" + I(MAXIMP) +
        ")");
  wrout(" -> NNB=   " + I(m.NNB) + "(MAXNB= " + I(MAXNB) + ") ");
}

// ---- text helpers of the format ----

std::string strcrunch(std::string_view row) {
  // Outside apostrophes a run of blanks shrinks to one and leading blanks go; inside them only
  // trailing blanks are removed. The row "   1 'CA  ' '    '" becomes "1 'CA' ' '". An apostrophe
  // within a name would be taken for its end, so names must have been through strprimesc.
  std::string out;
  out.reserve(row.size());
  bool quoted = false;
  std::size_t open = 0;  // position after the opening apostrophe
  for (char c : row) {
    if (c == '\'') {
      if (!quoted) {
        out.push_back(c);
        open = out.size();
        quoted = true;
      } else {
        std::size_t k = out.size();
        while (k > open && out[k - 1] == ' ') --k;
        if (k == open && out.size() > open) k = open + 1;  // an all-blank name keeps one blank
        out.resize(k);
        out.push_back(c);
        quoted = false;
      }
    } else if (quoted) {
      out.push_back(c);
    } else if (c == ' ') {
      if (!out.empty() && out.back() != ' ') out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  // A row of blanks alone comes back as a single blank, not as an empty line.
  std::size_t n = out.size();
  while (n > 0 && out[n - 1] == ' ') --n;
  out.resize(n == 0 ? 1 : n, ' ');
  return out;
}

std::string strprimesc(std::string_view source, std::size_t dest_len) {
  // An apostrophe becomes a backslash and p, a backslash becomes two, so O5' is written as O5\p. A
  // character grows to two at most: with dest_len twice the name's length nothing is cut off.
  std::string d;
  for (char c : source) {
    if (d.size() >= dest_len) break;
    if (c == '\'') {
      d.push_back('\\');
      if (d.size() < dest_len) d.push_back('p');
    } else if (c == '\\') {
      d.push_back('\\');
      if (d.size() < dest_len) d.push_back('\\');
    } else {
      d.push_back(c);
    }
  }
  d.resize(dest_len, ' ');
  return d;
}

std::string strprimunesc(std::string_view source, std::size_t dest_len) {
  std::string d;
  std::size_t p = 0;
  while (p < source.size() && d.size() < dest_len) {
    const char c = source[p];
    // Pairs are consumed from left to right, which undoes strprimesc: two backslashes and p give
    // one backslash and p, not an apostrophe. A backslash before any other character, or at the
    // end, is copied as it is.
    if (c == '\\' && p + 1 < source.size() && (source[p + 1] == 'p' || source[p + 1] == 'P')) {
      d.push_back('\'');
      p += 2;
    } else if (c == '\\' && p + 1 < source.size() && source[p + 1] == '\\') {
      d.push_back('\\');
      p += 2;
    } else {
      d.push_back(c);
      ++p;
    }
  }
  d.resize(dest_len, ' ');
  return d;
}

namespace {

std::string rtrim(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

}  // namespace

namespace {

// ---- list-directed rows ----

// Values separated by blanks or commas, names between apostrophes, a row
// running on over as many lines as it needs; "/" ends the row (the values
// not reached keep their defaults), as do two commas for one value.
class ListRow {
 public:
  // The rest of a row's last line is not handed on: the next begin starts on a fresh line, so
  // anything after the values wanted is ignored.
  explicit ListRow(LineSource& src) : src_(src) {}
  // Null is a value left out between commas and End a slash; row keeps the caller's default for
  // both. Fail means that the input ended inside the row.
  enum class Kind { Value, Null, End, Fail };
  // Starts a new row on the next line.
  bool begin() {
    ended_ = false;
    separated_ = true;
    pos_ = 0;
    if (!src_.next(line_)) return false;
    first_line_ = src_.line;
    return true;
  }
  std::int64_t first_line() const { return first_line_; }
  Kind next(std::string& value) {
    if (ended_) return Kind::End;
    for (;;) {
      while (pos_ < line_.size() && (line_[pos_] == ' ' || line_[pos_] == '\t')) ++pos_;
      if (pos_ >= line_.size()) {
        // The end of a line does not end a row: a row with too few values takes them from the
        // lines that follow.
        if (!src_.next(line_)) return Kind::Fail;
        pos_ = 0;
        continue;
      }
      const char c = line_[pos_];
      if (c == '/') {
        ended_ = true;
        return Kind::End;
      }
      if (c == ',') {
        ++pos_;
        // One comma after a value merely ends it, a second with nothing in between is a left-out
        // value: "1,,3" gives 1, Null and 3. A comma at the start of a row is a left-out value
        // too.
        if (separated_) return Kind::Null;
        separated_ = true;
        continue;
      }
      break;
    }
    value.clear();
    const char c = line_[pos_];
    // The text ends at the same mark it began with; that mark doubled stands for itself, so 'O5'''
    // gives O5'. Blanks, commas and slashes are ordinary characters inside. Text left open
    // continues on the next line, with nothing added at the join.
    if (c == '\'' || c == '"') {
      ++pos_;
      for (;;) {
        if (pos_ >= line_.size()) {
          if (!src_.next(line_)) return Kind::Fail;
          pos_ = 0;
          continue;
        }
        if (line_[pos_] == c) {
          if (pos_ + 1 < line_.size() && line_[pos_ + 1] == c) {
            value.push_back(c);
            pos_ += 2;
            continue;
          }
          ++pos_;
          break;
        }
        value.push_back(line_[pos_++]);
      }
    } else {
      // A slash stops a bare value without being consumed, so "7/" gives 7 and then End.
      while (pos_ < line_.size() && line_[pos_] != ' ' && line_[pos_] != '\t' && line_[pos_] != ',' &&
             line_[pos_] != '/')
        value.push_back(line_[pos_++]);
    }
    separated_ = false;
    return Kind::Value;
  }

 private:
  LineSource& src_;
  std::string line_;
  std::size_t pos_ = 0;
  bool ended_ = false, separated_ = true;
  std::int64_t first_line_ = 0;
};

bool parse_int(const std::string& t, std::int64_t& v) {
  // The token is checked whole before the conversion, because strtoll would take "12a" as 12.
  // "1.0", an empty text and a lone sign are refused, and v keeps its value in each case.
  if (t.empty()) return false;
  std::size_t k = 0;
  if (t[0] == '+' || t[0] == '-') k = 1;
  if (k == t.size()) return false;
  for (std::size_t j = k; j < t.size(); ++j)
    if (t[j] < '0' || t[j] > '9') return false;
  // strtoll sets errno on overflow but does not clear it, so an older error would be mistaken for
  // one here.
  errno = 0;
  char* end = nullptr;
  const long long x = std::strtoll(t.c_str(), &end, 10);
  if (errno != 0) return false;
  v = x;
  return true;
}

bool parse_real(const std::string& t, double& v) {
  std::string s = t;
  // Accepts Fortran forms that strtod does not know, by rewriting them first: "1.5D+03" becomes
  // "1.5E+03" and "1.5+3" becomes "1.5E+3". At least one digit is needed, so words such as "inf"
  // or "nan" are refused.
  bool digit = false, point = false;
  std::size_t k = 0;
  if (k < s.size() && (s[k] == '+' || s[k] == '-')) ++k;
  for (; k < s.size(); ++k) {
    if (s[k] >= '0' && s[k] <= '9') digit = true;
    else if (s[k] == '.' && !point) point = true;
    else break;
  }
  if (!digit) return false;
  if (k < s.size()) {
    char& e = s[k];
    if (e == 'D' || e == 'd' || e == 'E' || e == 'e' || e == 'Q' || e == 'q') {
      e = 'E';
      ++k;
    } else if (e == '+' || e == '-') {
      s.insert(k, "E");
      ++k;
    } else {
      return false;
    }
    if (k < s.size() && (s[k] == '+' || s[k] == '-')) ++k;
    if (k == s.size()) return false;
    for (; k < s.size(); ++k)
      if (s[k] < '0' || s[k] > '9') return false;
  }
  errno = 0;
  char* end = nullptr;
  const double x = std::strtod(s.c_str(), &end);
  // strtod can report overflow and underflow alike. The size of the result separates them: a huge
  // one is refused, a tiny one or zero is accepted.
  if (errno == ERANGE && std::fabs(x) > 1.0) return false;
  v = x;
  return true;
}

// Reads one tagged file into an image.  Returns false on failure with the
// reader flags saying which kind.
class MtfReader : public StructureReader {
 public:
  using StructureReader::StructureReader;
  bool read(StructureImage& img);

 private:
  bool getsinglekw(std::string_view keyword);
  bool rstartxt(std::vector<std::string>& title);
  bool tag(int skip, std::string_view last);
  // The values of one row: ints, names (8 characters kept), reals, in the
  // order given by the pattern ('i', 's', 'r').
  bool row(const char* pattern, std::int64_t* ints, std::string* names, double* reals);
};

// Columns past 80 are ignored in keywords, titles and tags; rows of values are not cut.
std::string cut80(const std::string& s) { return s.substr(0, std::min<std::size_t>(s.size(), 80)); }

bool MtfReader::getsinglekw(std::string_view keyword) {
  std::string line;
  // Blank lines are skipped, and the next other line must hold the keyword alone, in the same
  // case; blanks around it do not matter.
  for (;;) {
    if (!src_.next(line)) return fail("end of file before \"" + std::string(keyword) + "\"");
    line = rtrim(cut80(line));
    const std::size_t k = line.find_first_not_of(" \t");
    if (k == std::string::npos) continue;
    if (line.substr(k) != keyword) return fail("\"" + std::string(keyword) + "\" expected");
    return true;
  }
}

bool MtfReader::rstartxt(std::vector<std::string>& title) {
  std::string line;
  if (!src_.next(line)) return fail("end of file in the title");
  line = cut80(line);
  if (line.empty() || line[0] != ';') return fail("the title field must start with \";\" in column 1");
  // The semicolon gives way to " REMARKS": "; model A" is kept as " REMARKS model A". Later lines
  // lose their first character in the same way, whatever it is.
  title.push_back(rtrim(" REMARKS" + line.substr(1)));
  for (;;) {
    if (!src_.next(line)) return fail("end of file in the title");
    line = cut80(line);
    if (!line.empty() && line[0] == ';') return true;
    // Lines past MXTITL are read but not kept, so the reader still reaches the closing semicolon.
    if (title.size() < static_cast<std::size_t>(MXTITL))
      title.push_back(rtrim(" REMARKS" + (line.empty() ? std::string() : line.substr(1))));
  }
}

bool MtfReader::tag(int skip, std::string_view last) {
  std::string line;
  // The skipped tags are not compared with anything; the last one must start in column 1 and
  // match. Unlike in getsinglekw, a blank line here counts as a tag line.
  for (int k = 0; k < skip; ++k)
    if (!src_.next(line)) return fail("end of file in the tags of a loop");
  if (!src_.next(line)) return fail("end of file in the tags of a loop");
  if (rtrim(cut80(line)) != last) return fail("\"" + std::string(last) + "\" expected");
  return true;
}

bool MtfReader::row(const char* pattern, std::int64_t* ints, std::string* names, double* reals) {
  ListRow lr(src_);
  if (!lr.begin()) return fail("end of file in a loop");
  std::string v;
  // Each counter steps through its own array, so a value lands by its place among those of its
  // kind. A value left out still advances the counter and keeps what the caller put there, so
  // callers set defaults first. An array may be null when the pattern lacks its letter.
  int ni = 0, ns = 0, nr = 0;
  for (const char* p = pattern; *p; ++p) {
    const ListRow::Kind k = lr.next(v);
    if (k == ListRow::Kind::Fail) return fail("end of file in a row");
    const bool have = k == ListRow::Kind::Value;
    switch (*p) {
      case 'i':
        if (have && !parse_int(v, ints[ni])) return fail("integer expected, found \"" + v + "\"");
        ++ni;
        break;
      case 's':
        // Eight characters are enough for a name of four in which each character is escaped.
        if (have) names[ns] = v.substr(0, std::min<std::size_t>(v.size(), 8));
        ++ns;
        break;
      default:
        if (have && !parse_real(v, reals[nr])) return fail("real number expected, found \"" + v + "\"");
        ++nr;
        break;
    }
  }
  return true;
}

bool MtfReader::read(StructureImage& img) {
  // The sections are taken in the order in which mtfwrt writes them, and the first that fails ends
  // the read. The live structure is consulted for its counts; what is read goes into img.
  const Mtf& m = mtf();
  if (!getsinglekw("_zeb_mtf.title")) return false;
  if (!rstartxt(img.title)) return false;
  img.replace_title = true;
  for (const std::string& l : img.title) wrout(l.empty() ? std::string(" ") : l);

  // Atoms.
  if (!getsinglekw("loop_") || !tag(7, "_zeb_mtf_atom.atom_mass")) return false;
  for (;;) {
    std::int64_t id = 0;
    std::string names[5] = {" ", " ", " ", " ", " "};
    double reals[2] = {0, 0};
    if (!row("isssssrr", &id, names, reals)) return false;
    // The row with a negative id is the end mark. Otherwise the id is not used: atoms are numbered
    // by their place in the file.
    if (id < 0) break;
    // The limit covers the atoms already present plus those in the image. When wrndie returns, the
    // row is dropped but reading goes on, so the end mark is still found.
    if (m.NATOM + static_cast<std::int64_t>(img.atoms.size()) + 1 > MAXA) {
      wrndie(-5, "MTFIO", "MAXA parameter exceeded --> recompile program");
      continue;
    }
    StructureImage::Atom a;
    a.segid = strprimunesc(names[0], 4);
    a.resid = strprimunesc(names[1], 4);
    a.resname = strprimunesc(names[2], 4);
    a.name = strprimunesc(names[3], 4);
    a.chemical = strprimunesc(names[4], 4);
    a.charge = reals[0];
    a.mass = reals[1];
    img.atoms.push_back(std::move(a));
  }

  // The four term lists.
  struct TermLoop {
    int atoms;
    const char* last_tag;
    std::int64_t old, cap;
    const char* message;
    std::vector<std::int64_t>* list;
    std::vector<std::int64_t>* lines;
  };
  const TermLoop loops[] = {
      {2, "_zeb_mtf_bond.id[2]", m.NBOND, MAXB, "MAXB parameter exceeded --> recompile program", &img.bonds,
       &img.bond_line},
      {3, "_zeb_mtf_angle.id[3]", m.NTHETA, MAXT, "MAXT parameter exceeded --> recompile program", &img.angles,
       &img.angle_line},
      {4, "_zeb_mtf_dihedral.id[4]", m.NPHI, MAXP, "MAXP parameter exceeded --> recompile program", &img.dihedrals,
       &img.dihedral_line},
      {4, "_zeb_mtf_improper.id[4]", m.NIMPHI, MAXIMP, "MAXIMP parameter exceeded --> recompile program",
       &img.impropers, &img.improper_line},
  };
  for (const TermLoop& L : loops) {
    if (!getsinglekw("loop_") || !tag(L.atoms - 1, L.last_tag)) return false;
    const char* pattern = L.atoms == 2 ? "ii" : L.atoms == 3 ? "iii" : "iiii";
    for (;;) {
      std::int64_t a[4] = {0, 0, 0, 0};
      // Taken before the row is read, because a row may run over several lines and its first one
      // is recorded.
      const std::int64_t line = src_.line + 1;
      if (!row(pattern, a, nullptr, nullptr)) return false;
      if (a[0] < 0) break;
      if (L.old + static_cast<std::int64_t>(L.lines->size()) + 1 > L.cap) {
        wrndie(-5, "MTFIO", L.message);
        continue;
      }
      for (int k = 0; k < L.atoms; ++k) L.list->push_back(a[k]);
      L.lines->push_back(line);
    }
  }

  // Exclusions: the partner list, then one pointer per atom.
  if (!getsinglekw("loop_") || !tag(0, "_zeb_mtf_explicit_nonbonded_exclusion.inb")) return false;
  for (;;) {
    std::int64_t v = 0;
    const std::int64_t line = src_.line + 1;
    if (!row("i", &v, nullptr, nullptr)) return false;
    if (v < 0) break;
    if (m.NNB + static_cast<std::int64_t>(img.inb.size()) + 1 > MAXNB) {
      wrndie(-5, "MTFIO", "MAXNB parameter exceeded --> recompile program");
      continue;
    }
    img.inb.push_back(v);
    img.inb_line.push_back(line);
  }
  if (!getsinglekw("loop_") || !tag(0, "_zeb_mtf_explicit_nonbonded_exclusion.iblo")) return false;
  for (;;) {
    std::int64_t v = 0;
    const std::int64_t line = src_.line + 1;
    if (!row("i", &v, nullptr, nullptr)) return false;
    if (v < 0) {
      img.iblo_end_line = src_.line;
      break;
    }
    // Pointers go one to an atom, so a surplus fails the read, where the limits above only drop
    // the row.
    if (img.iblo.size() >= img.atoms.size()) return fail("more exclusion pointers than atoms", line);
    img.iblo.push_back(v);
    img.iblo_line.push_back(line);
  }

  // Groups.
  if (!getsinglekw("loop_") || !tag(0, "_zeb_mtf_group_linked_list.first_atom_id")) return false;
  for (;;) {
    std::int64_t v = 0;
    const std::int64_t line = src_.line + 1;
    if (!row("i", &v, nullptr, nullptr)) return false;
    if (v < 0) {
      img.group_end_line = src_.line;
      break;
    }
    if (m.NGRP + static_cast<std::int64_t>(img.groups.size()) + 1 > MAXGRP) {
      wrndie(-5, "MTFIO", "MAXGRP parameter exceeded --> recompile program");
      continue;
    }
    img.groups.push_back(v);
    img.group_line.push_back(line);
  }
  if (!img.validate(bad_line, why)) return fail(why, bad_line);
  return true;
}

// ---- writing ----

class Writer {
 public:
  explicit Writer(std::int64_t unit) : unit_(unit) {}
  void put(std::string_view s) {
    // The first failed write is remembered and turns later calls into nothing, so a caller may put
    // many lines and ask ok() once at the end.
    if (ok_ && !wrline(unit_, s)) ok_ = false;
  }
  bool ok() const { return ok_; }

 private:
  std::int64_t unit_;
  bool ok_ = true;
};

}  // namespace

void mtfrdr() {
  Reader& r = rdr();
  if (r.ERROR_FLAG) {
    wrndie(-5, "MTFRDR", "Fatal Coding Error");
    die();
  }
  r.INPUT_EOF = false;
  const RecordsInput input("MTFRDR");
  if (!input.ok()) return;
  MtfReader reader(input.unit());
  StructureImage img;
  // The image reaches the structure through commit alone, after a complete and validated read; a
  // file that fails midway adds nothing.
  if (reader.read(img)) img.commit();
  else reader.report_failure("MTFRDR");
}

void mtfwrt(const std::string& file) {
  std::int64_t unit = 0;
  bool err = false;
  assfil(file, unit, "WRITE", "FORMATTED", err);
  if (err) return;
  const Mtf& m = mtf();
  Writer w(unit);
  w.put("data_zeb_mtf");
  w.put("");
  w.put("_zeb_mtf.title");
  wrtitl(unit, 3);
  // Four characters at most, escaped into a fixed eight, the width that row keeps on reading.
  auto name = [](const std::string& s) { return strprimesc(std::string_view(s).substr(0, 4), 8); };

  w.put("loop_");
  for (const char* t : {"_zeb_mtf_atom.id", "_zeb_mtf_atom.segment_id", "_zeb_mtf_atom.residue_id",
                        "_zeb_mtf_atom.residue_name", "_zeb_mtf_atom.atom_name", "_zeb_mtf_atom.chemical_type",
                        "_zeb_mtf_atom.charge", "_zeb_mtf_atom.atom_mass"})
    w.put(t);
  std::string buf;
  auto atom_row = [&](std::int64_t id, const std::string& seg, const std::string& res, const std::string& resn,
                      const std::string& nm, const std::string& chem, double q, double mass) {
    buf = ff::I(id, 8) + " '" + name(seg) + "' '" + name(res) + "' '" + name(resn) + "' '" + name(nm) + "' '" +
          name(chem) + "' " + ff::G(q, 14, 6) + ff::G(mass, 14, 6);
    w.put(strcrunch(buf));
  };
  for (std::int64_t i = 1; i <= m.NATOM && w.ok(); ++i)
    atom_row(i, m.SEGID(i), m.RESID(i), m.RESNAME(i), m.NAME(i), m.CHEMICAL(i), m.CHARGE(i), m.MASS(i));
  // The end mark carries all eight values, because row would otherwise look for the missing ones
  // on the following lines.
  atom_row(-1, " ", " ", " ", " ", " ", -1.0, -1.0);
  w.put("");

  auto ids = [&](std::initializer_list<std::int64_t> a) {
    buf.clear();
    bool first = true;
    for (std::int64_t v : a) {
      if (!first) buf += ' ';
      buf += ff::I(v, 8);
      first = false;
    }
    w.put(strcrunch(buf));
  };
  w.put("loop_");
  w.put("_zeb_mtf_bond.id[1]");
  w.put("_zeb_mtf_bond.id[2]");
  for (std::int64_t b = 1; b <= m.NBOND && w.ok(); ++b) ids({m.BOND_I(b), m.BOND_J(b)});
  w.put("-1 -1");
  w.put("");
  w.put("loop_");
  for (const char* t : {"_zeb_mtf_angle.id[1]", "_zeb_mtf_angle.id[2]", "_zeb_mtf_angle.id[3]"}) w.put(t);
  for (std::int64_t a = 1; a <= m.NTHETA && w.ok(); ++a) ids({m.ANGLE_I(a), m.ANGLE_J(a), m.ANGLE_K(a)});
  w.put("-1 -1 -1");
  w.put("");
  w.put("loop_");
  for (const char* t : {"_zeb_mtf_dihedral.id[1]", "_zeb_mtf_dihedral.id[2]", "_zeb_mtf_dihedral.id[3]",
                        "_zeb_mtf_dihedral.id[4]"})
    w.put(t);
  for (std::int64_t p = 1; p <= m.NPHI && w.ok(); ++p)
    ids({m.DIHEDRAL_I(p), m.DIHEDRAL_J(p), m.DIHEDRAL_K(p), m.DIHEDRAL_L(p)});
  w.put("-1 -1 -1 -1");
  w.put("");
  w.put("loop_");
  for (const char* t : {"_zeb_mtf_improper.id[1]", "_zeb_mtf_improper.id[2]", "_zeb_mtf_improper.id[3]",
                        "_zeb_mtf_improper.id[4]"})
    w.put(t);
  for (std::int64_t p = 1; p <= m.NIMPHI && w.ok(); ++p)
    ids({m.IMPROPER_I(p), m.IMPROPER_J(p), m.IMPROPER_K(p), m.IMPROPER_L(p)});
  w.put("-1 -1 -1 -1");
  w.put("");
  w.put("loop_");
  w.put("_zeb_mtf_explicit_nonbonded_exclusion.inb");
  for (std::int64_t k = 1; k <= m.NNB && w.ok(); ++k) ids({m.INB(k)});
  w.put("-1");
  w.put("");
  w.put("loop_");
  w.put("_zeb_mtf_explicit_nonbonded_exclusion.iblo");
  for (std::int64_t i = 1; i <= m.NATOM && w.ok(); ++i) ids({m.IBLO(i)});
  w.put("-1");
  w.put("");
  w.put("loop_");
  w.put("_zeb_mtf_group_linked_list.first_atom_id");
  // The closing entry past NGRP is not written; the last group ends with the last atom.
  for (std::int64_t g = 1; g <= m.NGRP && w.ok(); ++g) ids({m.GROUP_BASE(g)});
  w.put("-1");
  w.put("");
  bool cerr = false;
  if (!w.ok()) wrout(" %MTFWRT-ERR: ERROR DURING WRITE");
  // Closed in both cases: the file layer removes a file not written completely.
  vclose(unit, "KEEP", cerr);
  // Reported only when no write failed, so that one failure gives one message.
  if (cerr && w.ok()) wrout(" %MTFWRT-ERR: ERROR DURING WRITE");
}

// ---- the statement ----

void mtfprs() {
  Reader& r = rdr();
  r.ERROR_FLAG = false;  // an earlier statement's failure is not this one's
  auto after_read = [](std::int64_t before) {
    Mtf& m = mtf();
    // before was read ahead of the file, so only the atoms the file added are initialised. When it
    // added none, the range is empty and scratc is not called.
    atmini(before + 1, m.NATOM);
    if (m.NATOM != before) scratc();
    show();
  };
  parse_block("STRUcture>", [&]() {
    const std::string k = word_key(4);
    if (k == "HELP") {
      zebhelp("zeb-structure");
    } else if (k == "?   ") {
      show();
    } else if (r.CURRENT_WORD == "PSF") {
      const std::int64_t before = mtf().NATOM;
      psfrdr();
      after_read(before);
    } else if (k == "DATA") {
      const std::int64_t before = mtf().NATOM;
      mtfrdr();
      after_read(before);
    } else if (k == "RESE") {
      // Read before mtfres sets the count to zero, or scratc would never run.
      const bool had = mtf().NATOM > 0;
      mtfres();
      if (had) scratc();
      show();
    } else {
      return false;
    }
    return true;
  });
}

namespace {
// The constructors of these objects do the registering during static initialisation; nothing
// refers to them by name.
const RoutineRegistrar reg_mtfres("mtfres", mtfres);
const RoutineRegistrar reg_show("show", show);
const StatementRegistrar reg_stru("STRU", reading_data(mtfprs));  // structure files come in through it
// The flag itself carries nothing: its initialiser runs the assignment at start-up, and other code
// can then reach mtfwrt through the hook.
const bool registered = [] {
  dispatch_hooks().mtfwrt = mtfwrt;
  return true;
}();
}  // namespace

}  // namespace zeb
