// Coordinate files in PDB columns: ATOM/HETATM records read through the command input, and WRITe COORdinate.
#include "model/coorio.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "interpreter/parser.hpp"
#include "interpreter/seams.hpp"
#include "interpreter/util.hpp"
#include "model/parmio.hpp"
#include "model/read_selection.hpp"
#include "services/fformat.hpp"
#include "services/heap_array.hpp"
#include "services/hybrid_36_f.hpp"
#include "services/machine_f.hpp"
#include "services/output.hpp"
#include "services/report.hpp"
#include "services/state.hpp"
#include "store/coord.hpp"
#include "store/initia.hpp"
#include "store/mtf.hpp"

namespace zeb {
namespace {

// Columns a..b (1-based) of a line; columns past its end are blanks.
std::string_view columns(std::string_view line, std::size_t a, std::size_t b) {
  // The result is a short view, not a padded one: columns 73-76 of a 74-character line give 2
  // characters. Without this test a start well past the end would make the length below wrap
  // around and substr throw.
  if (a > line.size()) return {};
  return line.substr(a - 1, std::min(b, line.size()) - (a - 1));
}
char column_char(std::string_view line, std::size_t c) { return c <= line.size() ? line[c - 1] : ' '; }

std::string trimmed(std::string_view s) {
  std::size_t a = s.find_first_not_of(' ');
  if (a == std::string_view::npos) return {};
  std::size_t b = s.find_last_not_of(' ');
  return std::string(s.substr(a, b - a + 1));
}
std::string rtrimmed(std::string_view s) {
  std::size_t b = s.find_last_not_of(' ');
  return b == std::string_view::npos ? std::string() : std::string(s.substr(0, b + 1));
}

// A 4-character field as the store compares it: cut to 4, trailing blanks dropped.
std::string_view field4(std::string_view s) {
  // Only trailing blanks go, so a field with a leading blank stays different from the same text
  // without one.
  s = s.substr(0, std::min<std::size_t>(s.size(), 4));
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// (SEGID, RESID, RESNAME, NAME) blank-padded to 16 characters.
using AtomKey = std::array<char, 16>;
// Every part keeps its own four places, so neighbouring fields cannot run together: A, 10, ALA, CA
// becomes "A   10  ALA CA  ". The copies stay inside the key because field4 returns at most 4
// characters.
AtomKey make_key(std::string_view seg, std::string_view res, std::string_view rn, std::string_view name) {
  AtomKey k;
  k.fill(' ');
  const std::string_view parts[4] = {field4(seg), field4(res), field4(rn), field4(name)};
  for (std::size_t p = 0; p < 4; ++p) std::memcpy(k.data() + 4 * p, parts[p].data(), parts[p].size());
  return k;
}
struct AtomKeyHash {
  std::size_t operator()(const AtomKey& k) const {
    std::uint64_t h = 1469598103934665603ULL;  // FNV-1a
    // The cast keeps a character above 127 from being sign-extended, which would flip the upper
    // bits of the hash.
    for (char c : k) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
    return static_cast<std::size_t>(h);
  }
};

// The first atom in structure order of each identity, built on the first
// miss of the running-number fast path, so that a file in any order is
// matched in linear time.
class AtomIndex {
 public:
  // A miss gives -9999; cread tells it from a hit by testing for a number above 0, as atoms count
  // from 1. The map is filled once per object and does not follow later changes to the structure.
  std::int64_t find(const AtomKey& key) {
    if (!built_) build();
    auto it = map_.find(key);
    return it == map_.end() ? -9999 : it->second;
  }

 private:
  void build() {
    const Mtf& m = mtf();
    map_.reserve(static_cast<std::size_t>(m.NATOM));
    // Atoms are visited in ascending order and emplace leaves an existing key alone, so of several
    // atoms with one identity the lowest number is kept.
    for (std::int64_t i = 1; i <= m.NATOM; ++i)
      map_.emplace(make_key(m.SEGID(i), m.RESID(i), m.RESNAME(i), m.NAME(i)), i);
    built_ = true;
  }
  bool built_ = false;
  std::unordered_map<AtomKey, std::int64_t, AtomKeyHash> map_;
};

// The current word is compared by its first 3, 4, 5 or 6 characters, depending on the list. cread
// asks only after it has ruled out ATOM and HETA.
bool is_skipped_record() {
  static const char* const five[] = {"BREAK", "CRYST", "SCALE", "TITLE", "DBREF", "HELIX", "SHEET", "SPLIT", "MTRIX"};
  static const char* const four[] = {"ORIG", "REMA", "JRNL", "TURN", "SITE", "LINK"};
  static const char* const six[] = {"HEADER", "ANISOU", "COMPND", "SOURCE", "KEYWDS", "EXPDTA", "AUTHOR",
                                    "REVDAT", "SEQADV", "SEQRES", "MODRES", "FTNOTE", "HETNAM", "HETSYN",
                                    "CAVEAT", "FORMUL", "SSBOND", "CISPEP", "CONECT", "MASTER", "SPRSDE"};
  if (word_key(3) == "TER") return true;
  const std::string k5 = word_key(5), k4 = word_key(4), k6 = word_key(6);
  for (const char* w : five)
    if (k5 == w) return true;
  for (const char* w : four)
    if (k4 == w) return true;
  for (const char* w : six)
    if (k6 == w) return true;
  // HET is compared as a whole word, so this test does not take longer words that merely begin
  // with it.
  return rdr().CURRENT_WORD == "HET";
}

// The 97 two-letter element symbols from helium to roentgenium, upper-cased.
bool two_letter_element(char a, char b) {
  static const char* const symbols[] = {
      "HE", "LI", "BE", "NE", "NA", "MG", "AL", "SI", "CL", "AR", "CA", "SC", "TI", "CR", "MN", "FE", "CO",
      "NI", "CU", "ZN", "GA", "GE", "AS", "SE", "BR", "KR", "RB", "SR", "ZR", "NB", "MO", "TC", "RU", "RH",
      "PD", "AG", "CD", "IN", "SN", "SB", "TE", "XE", "CS", "BA", "LA", "CE", "PR", "ND", "PM", "SM", "EU",
      "GD", "TB", "DY", "HO", "ER", "TM", "YB", "LU", "HF", "TA", "RE", "OS", "IR", "PT", "AU", "HG", "TL",
      "PB", "BI", "PO", "AT", "RN", "FR", "RA", "AC", "TH", "PA", "NP", "PU", "AM", "CM", "BK", "CF", "ES",
      "FM", "MD", "NO", "LR", "RF", "DB", "SG", "BH", "HS", "MT", "DS", "RG"};
  for (const char* s : symbols)
    if (s[0] == a && s[1] == b) return true;
  return false;
}

char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// As many characters are replaced as are put in, so the line keeps its length while the text ends
// within it. The line must already reach the column; replace throws for a start beyond the end.
void put(std::string& line, std::size_t col, std::string_view text) { line.replace(col - 1, text.size(), text); }

}  // namespace

bool coordinate_set(std::string_view name, CoordSet& s) {
  Coord& c = coord();
  CoordC& cc = coordc();
  Cnstd& k = cnstd();
  Deriv& d = deriv();
  // REFE and DERI have one array for both B and Q, so whoever stores through the set must mind the
  // order: the later store is the one that stays. For an unknown name s is left as it was.
  if (name == "MAIN") s = {&c.X, &c.Y, &c.Z, &c.B, &c.Q};
  else if (name == "COMP") s = {&cc.XCOMP, &cc.YCOMP, &cc.ZCOMP, &cc.BCOMP, &cc.QCOMP};
  else if (name == "REFE") s = {&k.REFX, &k.REFY, &k.REFZ, &k.HARMONIC, &k.HARMONIC};
  else if (name == "DERI") s = {&d.DX, &d.DY, &d.DZ, &k.FBETA, &k.FBETA};
  else return false;
  return true;
}

bool read_fixed_real(std::string_view field, int decimals, double& value) {
  std::string s;
  // Blanks are dropped wherever they stand, also between digits: "1 2.5" reads as 12.5.
  for (char c : field)
    if (c != ' ') s.push_back(c);
  if (s.empty()) {
    value = 0.0;
    return true;
  }
  std::size_t p = 0;
  std::string mant;
  if (s[p] == '+' || s[p] == '-') mant.push_back(s[p++]);
  bool point = false, digit = false;
  std::string digits;
  for (; p < s.size(); ++p) {
    // A second point ends the mantissa here and is then refused below, because it cannot start an
    // exponent.
    const char c = s[p];
    if (c >= '0' && c <= '9') {
      digits.push_back(c);
      digit = true;
    } else if (c == '.' && !point) {
      digits.push_back(c);
      point = true;
    } else {
      break;
    }
  }
  // A sign or a point alone is not a number; at least one digit is needed.
  if (!digit) return false;
  long exponent = 0;
  if (p < s.size()) {
    const char c = s[p];
    // The exponent may follow a letter or, as Fortran allows, a bare sign: "1.5+3" reads as 1500.
    // For a bare sign p stays on it, so that strtol below reads the sign too.
    if (c == 'E' || c == 'e' || c == 'D' || c == 'd') ++p;
    else if (c != '+' && c != '-') return false;
    std::size_t q = p;
    if (q < s.size() && (s[q] == '+' || s[q] == '-')) ++q;
    // An exponent letter or sign with no digits after it, as in "1.5E", is refused.
    if (q >= s.size()) return false;
    for (std::size_t t = q; t < s.size(); ++t)
      if (s[t] < '0' || s[t] > '9') return false;
    exponent = std::strtol(s.c_str() + p, nullptr, 10);
  }
  // Without a written point the last digits are the decimals: "12345" with 3 decimals becomes
  // 12345e-3, which is 12.345. A written exponent is added to this: "12345E2" gives 12345e-1, or
  // 1234.5.
  if (!point) exponent -= decimals;
  // The number is put together as text and converted once, so the scaling by the power of ten adds
  // no rounding of its own. The D exponent, which strtod does not know, is gone by now.
  const std::string text = mant + digits + "e" + std::to_string(exponent);
  char* end = nullptr;
  value = std::strtod(text.c_str(), &end);
  // An exponent beyond the doubles reads as infinity: no number the field holds.
  return end != nullptr && *end == '\0' && std::isfinite(value);
}

namespace {

// True when the first word of a line's text is END (in any case): the END
// record of a coordinate file.
bool begins_with_end(std::string_view text) {
  // The three letters must be followed by a blank or the end of the text, so "  end" counts and
  // "ENDMDL" does not.
  const std::size_t a = text.find_first_not_of(' ');
  if (a == std::string_view::npos || text.size() - a < 3) return false;
  if (text.size() - a > 3 && text[a + 3] != ' ') return false;
  return upper(text[a]) == 'E' && upper(text[a + 1]) == 'N' && upper(text[a + 2]) == 'D';
}

}  // namespace

bool decode_atom_line(std::string_view line, bool convert_chain, AtomRecord& rec) {
  rec.name = trimmed(columns(line, 13, 16));
  rec.resname = trimmed(columns(line, 18, 21));
  rec.resid_field = std::string(columns(line, 23, 27));
  rec.resid_field.resize(5, ' ');
  rec.resid_too_wide = false;
  // Column 27 holds the insertion character. When it is used, the ID is taken from columns 24-27,
  // so "  10A" in columns 23-27 gives "10A". With "1234A" only "234A" fits the four characters,
  // and resid_too_wide tells the caller that the first digit was lost.
  if (column_char(line, 27) == ' ') {
    rec.resid = trimmed(columns(line, 23, 26));
  } else {
    rec.resid = trimmed(columns(line, 24, 27));
    rec.resid_too_wide = column_char(line, 23) != ' ';
  }
  // Leading blanks are kept here, unlike in the other names, because field4 also keeps them when
  // cread compares the segment with the structure.
  rec.segid = rtrimmed(columns(line, 73, 76));
  const char chain = column_char(line, 22);
  // A chain letter, when asked for, takes the place of whatever columns 73-76 held; with a blank
  // chain column that segment name stays.
  if (convert_chain && chain != ' ') rec.segid = std::string(1, chain);
  // A line cut before the end of z would read its missing columns as zeros.
  const std::size_t used = line.find_last_not_of(' ') == std::string_view::npos ? 0 : line.find_last_not_of(' ') + 1;
  // Trailing blanks do not count as content, so a line padded after column 50 is refused too.
  // Occupancy and B may be absent: their empty fields read as 0.
  if (used < 54) {
    rec.why = "the record ends in column " + std::to_string(used) + ", before its z field does (column 54)";
    return false;
  }
  struct Field {
    const char* name;
    std::size_t from, to;
    int decimals;
    double& value;
  };
  const Field fields[] = {{"x", 31, 38, 3, rec.x}, {"y", 39, 46, 3, rec.y}, {"z", 47, 54, 3, rec.z},
                          {"occupancy", 55, 60, 2, rec.q}, {"B", 61, 66, 2, rec.b}};
  // Each value is a reference into rec, so the loop fills the record directly. After a refusal the
  // fields before the bad one are already changed, and the record must not be used.
  for (const Field& f : fields) {
    if (read_fixed_real(columns(line, f.from, f.to), f.decimals, f.value)) continue;
    rec.why = std::string("the ") + f.name + " field \"" + std::string(columns(line, f.from, f.to)) +
              "\" is not a number";
    return false;
  }
  rec.why.clear();
  return true;
}

bool atom_line(const AtomLineFields& f, CoorLayout layout, std::string& line, bool& too_wide, std::string& msg) {
  const bool pdb = layout != CoorLayout::Zeb;
  line.assign(pdb ? 80 : 76, ' ');
  put(line, 1, layout == CoorLayout::Pdbh ? "HETATM" : "ATOM  ");
  std::string serial;
  // A failed encoding does not stop the line; the result is handed back at the end, and the caller
  // decides what to do.
  const bool ok = hy36encode(5, f.serial, serial, msg);
  put(line, 7, serial.substr(0, 5));

  const std::string name = pad4(f.name);
  // Names of up to three characters start in column 14 and four-character names in column 13: "CA"
  // becomes " CA ", "HG11" stays. The field is put into the line only at the end, as the element
  // may still move it.
  std::string field = name[3] == ' ' ? " " + name.substr(0, 3) : name;
  put(line, 18, pad4(f.resname));

  const std::string resid = rtrimmed(field4(f.resid));
  if (!resid.empty()) {
    const auto first = static_cast<unsigned char>(resid.front()), last = static_cast<unsigned char>(resid.back());
    // An ID that ends in a letter but begins with a digit carries an insertion character and is
    // right-aligned to column 27; others end in column 26. So "10A" fills columns 25-27, with the
    // A in 27, while "10" fills 25-26 and "A10" fills 24-26. decode_atom_line relies on this
    // placing.
    const bool four = last < 'A' || (first != ' ' && first >= 'A');
    const std::size_t width = four ? 4 : 5;
    put(line, 23 + width - resid.size(), resid);
  }

  too_wide = false;
  auto number = [&](std::size_t col, double v, int w, int d) {
    const std::string s = ff::F(v, w, d);
    // F fills the field with asterisks when the number is too long: -1234.567 needs 9 characters
    // and a coordinate has 8.
    if (s.find('*') != std::string::npos) too_wide = true;
    put(line, col, s);
  };
  number(31, f.x, 8, 3);
  number(39, f.y, 8, 3);
  number(47, f.z, 8, 3);
  number(55, f.q, 6, 2);
  number(61, f.b, 6, 2);
  put(line, 73, pad4(f.segid));

  if (pdb) {
    const std::string seg = trimmed(f.segid);
    // Only a one-character segment name fits the chain column. This is the counterpart of
    // convert_chain in decode_atom_line; longer names stand in columns 73-76 alone.
    if (seg.size() == 1) line[21] = seg[0];
    // Padding to 4 makes the tests of chem[0] to chem[3] below valid for short and empty types.
    std::string chem(f.chemical.substr(0, std::min<std::size_t>(f.chemical.size(), 4)));
    chem.resize(4, ' ');
    const char e0 = upper(chem[0]), e1 = upper(chem[1]);
    const char n0 = upper(name[0]), n1 = upper(name[1]);
    std::string element{' ', e0}, charge = "  ";
    bool moved = false;
    // Two letters are taken as the element only when name and chemical type agree on them. An atom
    // CA of type CT1 fails here, since A is not T, and stays carbon, " C".
    if (e0 == n0 && e1 == n1 && two_letter_element(e0, e1)) {
      // Agreement alone is not enough: the name must also be just the two letters, or the type
      // must write its second letter in lower case, or carry a sign and a digit. Type "ZN+2" with
      // name "ZN1" takes the last way and gives element ZN and charge +2.
      if ((name[2] == ' ' && name[3] == ' ') || (chem[1] >= 'a' && chem[1] <= 'z')) {
        element = {e0, e1};
        moved = true;
      } else if ((chem[2] == '+' || chem[2] == '-') && chem[3] >= '0' && chem[3] <= '9') {
        element = {e0, e1};
        charge = chem.substr(2, 2);
        moved = true;
      }
    }
    // A two-letter element starts in column 13, so " ZN " becomes "ZN  ". A four-character name
    // already starts there and is not moved.
    if (moved && field[0] == ' ') field = field.substr(1, 3) + " ";
    put(line, 77, element);
    put(line, 79, charge);
  }
  put(line, 13, field);
  return ok;
}

namespace {
std::vector<CoorUndo::Entry>& undo_log() {
  // The log is one static vector shared by all CoorUndo objects; clear empties it but keeps its
  // storage. Creating or destroying a second object while the first is in use would wipe the first
  // one's entries.
  static std::vector<CoorUndo::Entry> log;
  return log;
}
}  // namespace

CoorUndo::CoorUndo() : log_(undo_log()) { log_.clear(); }

CoorUndo::~CoorUndo() { log_.clear(); }

// Must run before the store, as it copies the values present now. A set is recognised by its x
// array alone and entered once in sets_; the entry holds its index there. An atom that is noted
// twice gets two entries.
void CoorUndo::note(const CoordSet& set, std::int64_t i) {
  std::size_t s = 0;
  while (s < sets_.size() && sets_[s].x != set.x) ++s;
  if (s == sets_.size()) sets_.push_back(set);
  log_.push_back({static_cast<std::int32_t>(i), static_cast<std::int32_t>(s), (*set.x)(i), (*set.y)(i), (*set.z)(i),
                  (*set.b)(i), (*set.q)(i)});
}

void CoorUndo::undo() {
  // Going backwards matters for an atom stored twice: if x was 1.0, then 2.0, then 3.0, the log
  // holds 1.0 and 2.0, and the last value put back is 1.0.
  for (auto e = log_.rbegin(); e != log_.rend(); ++e) {
    const CoordSet& set = sets_[static_cast<std::size_t>(e->set)];
    // The B and Q columns may be one array: the value noted first is its own.
    (*set.q)(e->atom) = e->q;
    (*set.b)(e->atom) = e->b;
    (*set.x)(e->atom) = e->x;
    (*set.y)(e->atom) = e->y;
    (*set.z)(e->atom) = e->z;
  }
  // With the log empty, a second call changes nothing.
  log_.clear();
}

bool cread(const CoordSet& set, std::span<const std::int64_t> flags, bool convert_chain, CoorUndo& undo) {
  Vec1<double>&x = *set.x, &y = *set.y, &z = *set.z, &bcol = *set.b, &qcol = *set.q;
  Reader& r = rdr();
  const Mtf& m = mtf();
  const bool echo = r.ECHO_FLAG;
  // Set so that the loop is entered for the word the caller has already read.
  r.WORD_USED = true;
  // Kept to notice at the end of the records that the input has moved to another stream level,
  // meaning the file ran out.
  const std::int64_t level = r.STREAM_LEVEL;
  std::int64_t k = 0, multiple = 0;
  bool any_line = false, any_record = false;
  AtomIndex index;
  AtomRecord rec;
  auto selected = [&](std::int64_t i) {
    // Atoms count from 1 and flags from 0; an atom beyond the flags counts as not selected.
    return i >= 1 && static_cast<std::size_t>(i) <= flags.size() && flags[static_cast<std::size_t>(i - 1)] == 1;
  };

  while (r.WORD_USED) {
    const std::string key = word_key(4);
    if (key == "ATOM" || key == "HETA") {
      any_line = true;
      if (!decode_atom_line(r.COMLYN, convert_chain, rec)) {
        r.ERROR_FLAG = true;
        wrout(" %COOR-ERR: ERROR during reading coordinates");
        wrout(" %COOR-ERR: " + unit_position(r.STREAM_UNIT[static_cast<std::size_t>(r.STREAM_LEVEL)]) + ": " +
              rec.why);
        r.ECHO_FLAG = echo;
        return false;
      }
      if (rec.resid_too_wide) {
        wrout(" %CREAD-ERR: residue ID and insertion character " + rec.resid_field + " exceed 4 characters.");
        wrndie(-5, "COORIO", "Unsupported PDB fields.");
      }
      // The usual file follows the structure, so the atom after the last match is tried first. An
      // unknown record also moves k on: after a match at 10 and one unknown record, atom 11 is
      // compared with 12, fails, is found through the index, and k is back at 11. The direct
      // comparison also reaches later atoms of a repeated identity, for which the index would give
      // the first.
      ++k;
      std::int64_t atom = -9999;
      if (k <= m.NATOM && field4(m.SEGID(k)) == field4(rec.segid) && field4(m.RESID(k)) == field4(rec.resid) &&
          field4(m.RESNAME(k)) == field4(rec.resname) && field4(m.NAME(k)) == field4(rec.name)) {
        atom = k;
      } else {
        atom = index.find(make_key(rec.segid, rec.resid, rec.resname, rec.name));
      }
      if (atom > 0) {
        k = atom;
        if (selected(atom)) {
          // Both calls must come before the stores: initia looks at the coordinates the atom had
          // until now, and note saves them.
          if (initia(atom, x, y, z)) ++multiple;
          undo.note(set, atom);
          y(atom) = rec.y;
          z(atom) = rec.z;
          qcol(atom) = rec.q;
          x(atom) = rec.x;
          // B is stored after Q on purpose of the shared array in REFE and DERI: there the B
          // column is the value that remains.
          bcol(atom) = rec.b;
        }
      } else {
        wrout(" %READC-ERR: atom " + pad4(rec.segid) + " " + pad4(rec.resid) + " " + pad4(rec.resname) + " " +
              pad4(rec.name) + " not found in molecular structure");
      }
      // The rest of the record is skipped, so that its columns are not read as command words.
      r.LINE_POSITION = r.LINE_LENGTH();
    } else if (is_skipped_record()) {
      r.LINE_POSITION = r.LINE_LENGTH();
    } else {
      // The word is not a record and is left unused for the caller.
      r.WORD_USED = false;
      // The END record of older files carries an ID in columns 73-80; it
      // belongs to the record, not to the script.
      if (any_record && word_key(4) == "END " && r.WORD_START == 1 &&
          trimmed(columns(r.COMLYN, 4, 72)).empty())
        r.LINE_POSITION = r.LINE_LENGTH();
      if (r.STREAM_LEVEL != level && word_key(4) != "END ") {
        wrout(" COORIO-err: End of coordinate file without END statement.");
        wrout("             Please insert END statement and re-run.");
        wrndie(-5, "CREAD", "Fatal error in reading coordinates.");
      }
      break;
    }
    any_record = true;
    nextwd("COOR>");
    // The first record may be echoed, but not the many lines after it. Both ways out of the
    // function restore the saved setting.
    r.ECHO_FLAG = false;
  }

  if (multiple > 0 && timer().MESSAGE_LEVEL >= 5)
    wrout(" %READC-WRN: multiple coordinates for " + ff::I(multiple, 6) + " atoms");
  // Missing atoms are counted only when at least one ATOM or HETATM line was seen. Atoms that had
  // coordinates before this statement do not count as missing.
  if (any_line) {
    std::int64_t missing = 0;
    for (std::int64_t i = 1; i <= m.NATOM; ++i)
      if (selected(i) && !initia(i, x, y, z)) ++missing;
    if (missing > 0 && timer().MESSAGE_LEVEL >= 5)
      wrout(" %READC-WRN: still " + ff::I(missing, 6) + " missing coordinates (in selected subset)");
  }
  r.ECHO_FLAG = echo;
  return true;
}

void refuse_damaged_record(std::string_view routine, std::string_view what) {
  Reader& r = rdr();
  std::string line(" ");
  line.append(routine).append(": refused, a coordinate record did not read whole; ").append(what);
  wrout(line);
  wrndie(-5, routine, "damaged coordinate record.");
  // The rest of the record's line is data either way.
  bool end_dropped = false;
  // The line after the file is, as a rule, of the level around the statement.
  const std::string outer = r.END_LEVEL >= 2 ? r.END_PROMPT[static_cast<std::size_t>(r.END_LEVEL - 1)] : std::string();
  const bool from_file =
      drop_rest_of_data(outer, [&](std::string_view text) { end_dropped = end_dropped || begins_with_end(text); });
  // When the record was not in a data file of its own, only the rest of its line is dropped, and
  // the words after it are passed over up to END below.
  if (!from_file) r.LINE_POSITION = r.LINE_LENGTH();
  if (!end_dropped) skip_to_end();
  --r.END_LEVEL;  // the statement's END: dropped with its file, or the one passed over to
}

void cwrit2(const std::string& file, const Vec1<double>& x, const Vec1<double>& y, const Vec1<double>& z,
            const Vec1<double>& bcol, const Vec1<double>& qcol, std::span<const std::int64_t> flags, std::int64_t nsel,
            std::string_view format) {
  if (nsel < 1) {
    wrout(" CWRITE: zero atoms specified. No file created");
    return;
  }
  const Mtf& m = mtf();
  std::string fmt(format.substr(0, std::min<std::size_t>(format.size(), 4)));
  fmt.resize(4, ' ');
  const CoorLayout layout = fmt == "PDBO"   ? CoorLayout::Pdbo
                            : fmt == "PDBA" ? CoorLayout::Pdba
                            : fmt == "PDBH" ? CoorLayout::Pdbh
                                            : CoorLayout::Zeb;
  // This one flag decides on the title, the closing END and the closing of the unit together.
  // PDBA, PDBH and an unknown word get atom lines only, and their unit stays open here; an unknown
  // word uses the Zeb layout.
  const bool complete = fmt.compare(0, 3, "ZEB") == 0 || fmt == "PDBO";

  // Every line is made before the file is opened, so that a failure leaves
  // no half-written file behind.
  std::string text;
  // Each entry is the offset just past one line in text, so the write loop needs no fixed line
  // length, which is 76 or 80 by layout.
  std::vector<std::size_t> ends;
  ends.reserve(static_cast<std::size_t>(nsel));
  text.reserve(static_cast<std::size_t>(nsel) * 81);
  std::string line, msg;
  const std::int64_t n = std::min<std::int64_t>(m.NATOM, static_cast<std::int64_t>(flags.size()));
  for (std::int64_t i = 1; i <= n; ++i) {
    if (flags[static_cast<std::size_t>(i - 1)] != 1) continue;
    AtomLineFields f;
    f.serial = i;
    f.name = m.NAME(i);
    f.resname = m.RESNAME(i);
    f.resid = m.RESID(i);
    f.segid = m.SEGID(i);
    f.chemical = m.CHEMICAL(i);
    f.x = x(i);
    f.y = y(i);
    f.z = z(i);
    f.q = qcol(i);
    f.b = bcol(i);
    bool too_wide = false;
    if (!atom_line(f, layout, line, too_wide, msg)) {
      wrout(" COORIO-err " + msg);
      wrndie(-5, "COORIO", "Fatal error in hybrid36 conversion.");
    }
    if (too_wide)
      wrout(" %CWRITE-WRN: a value does not fit its column and is written as asterisks for atom " + pad4(f.segid) +
            " " + pad4(f.resid) + " " + pad4(f.resname) + " " + pad4(f.name));
    text += line;
    ends.push_back(text.size());
  }

  std::int64_t unit = 0;
  bool err = false;
  assfil(file, unit, "WRITE", "FORMATTED", err);
  if (err) return;
  if (nsel < m.NATOM) wrout(" CWRITE: using atom subset.");
  if (complete) wrtitl(unit, 1);
  bool ok = true;
  std::size_t start = 0;
  for (std::size_t e : ends) {
    // After the first failed write no further line is tried, and ok also keeps END from being
    // written after an incomplete list.
    if (ok && !wrline(unit, std::string_view(text).substr(start, e - start))) ok = false;
    start = e;
  }
  if (complete && ok) ok = wrline(unit, "END");
  if (!ok) wrout(" %CWRITE-ERR: error while writing " + file);
  if (complete) {
    bool cerr = false;
    // A file that could not be written completely is not left behind.
    vclose(unit, ok ? "KEEP" : "DELETE", cerr);
  }
}

void cwrite() {
  Reader& r = rdr();
  const Mtf& m = mtf();
  std::string file = "OUTPUT", from = "MAIN", format = "ZEB ";
  HeapArray<std::int64_t> flags(m.NATOM);
  std::span<std::int64_t> fl = flags.span();
  // Without a SELE the whole structure is written.
  std::fill(fl.begin(), fl.end(), 1);
  std::int64_t nsel = m.NATOM;
  bool whole = true;
  constexpr const char* prompt = "WRITE-COOR>";
  pusend(prompt);
  r.PARSER_DONE = false;
  while (!r.PARSER_DONE) {
    nextwd(prompt);
    const std::string key = word_key(4);
    if (key == "HELP") {
      zebhelp("zeb-write-coordinate");
    } else if (key == "OUTP") {
      nextfi("OUTPut=", file, 132);
    } else if (key == "FROM") {
      nexta4("FROM=", from);
    } else if (key == "FORM") {
      nexta4("FORMat=", format);
    } else if (key == "SELE") {
      read_atom_selection("WRITE-COOR", fl, nsel).note(whole);
    } else {
      chkend(prompt, r.PARSER_DONE);
    }
  }
  // The flag is shared through the reader, so it is cleared again; otherwise an enclosing loop
  // that tests it would end with this statement.
  r.PARSER_DONE = false;
  // A selection that did not read whole ends the statement before any file is touched.
  if (!whole) return selection_refused("WRITe COORdinates", "no file written");

  CoordSet s{};
  // The set is looked up only after END, so the words of the statement may come in any order and
  // the last FROM counts.
  if (coordinate_set(from, s)) {
    cwrit2(file, *s.x, *s.y, *s.z, *s.b, *s.q, fl, nsel, format);
  } else {
    wrout(" %WRITE-COOR-ERR: unknown FROM parameter:");
    wrout(from);
  }
}

namespace {
// The variable exists for its initializer, which enters cwrite in the dispatch table during static
// initialization.
const bool registered = [] {
  dispatch_hooks().cwrite = cwrite;
  return true;
}();
}  // namespace

}  // namespace zeb
