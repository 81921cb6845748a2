// Trajectory files: the binary and text formats, the frame writer, the input options and frame reader, READ and WRITe TRAJectory, and MERGe.
#include "dynamics/dynio.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "dynamics/dynhelp.hpp"
#include "interpreter/define.hpp"
#include "interpreter/parser.hpp"
#include "interpreter/seams.hpp"
#include "interpreter/util.hpp"
#include "interpreter/zeb.hpp"
#include "model/read_selection.hpp"
#include "model/rotlsq.hpp"
#include "services/array.hpp"
#include "services/fformat.hpp"
#include "services/machine_f.hpp"
#include "services/output.hpp"
#include "services/report.hpp"
#include "services/state.hpp"
#include "store/coord.hpp"
#include "store/initia.hpp"
#include "store/mtf.hpp"

namespace zeb {
namespace {

// Upper bound on the fields of a list after its repeat counts are multiplied out, so that a short
// text such as nested groups with large counts cannot expand without limit.
constexpr std::size_t kMaxFields = 4096;
// Widest integer item; 64 columns are enough for a 64-bit value under B.
constexpr int kMaxWidth = 64;
// Header values a reader accepts: steps stay far from integer overflow.
constexpr std::int64_t kMaxStep = std::int64_t{1} << 52;
// NSAVC above this is refused by readch, which leaves room for adding the interval to a step many
// times in 64-bit arithmetic.
constexpr std::int64_t kMaxInterval = std::numeric_limits<std::int32_t>::max();
// Header word of 4 characters and 19 eight-byte values, 156 bytes; the tenth value is the real
// time step, the others are integers.
constexpr std::int64_t kBinaryHeaderBytes = 4 + 19 * 8;

// The result has exactly n characters: longer text is cut, shorter text filled with blanks.
// Fixed-column lines depend on that.
std::string pad(std::string_view s, std::size_t n) {
  std::string t(s.substr(0, std::min(s.size(), n)));
  t.resize(n, ' ');
  return t;
}

std::string rtrim(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.pop_back();
  return s;
}

std::string trim(std::string_view s) {
  std::size_t a = s.find_first_not_of(" \t");
  if (a == std::string_view::npos) return std::string();
  std::size_t b = s.find_last_not_of(" \t");
  return std::string(s.substr(a, b - a + 1));
}

// ---- Item-list parsing ----

struct ItemNode {
  // A group keeps its members in kids and ignores field; a plain item uses field and has no kids.
  // For nX the count becomes the field's width, and repeat stays 1.
  std::int64_t repeat = 1;
  bool group = false;
  TrajItemList::Field field;
  std::vector<ItemNode> kids;
};

struct ItemParser {
  // Recursive descent over text that parse has already stripped of blanks and put in upper case.
  // list and item call each other for groups, pos moves forward only, and the first failure leaves
  // its reason in why.
  std::string s;
  std::size_t pos = 0;
  std::string why;

  bool number(std::int64_t& v) {
    if (pos >= s.size() || !std::isdigit(static_cast<unsigned char>(s[pos]))) return false;
    v = 0;
    while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos]))) {
      // The value saturates at 1000000 while the remaining digits are still consumed, so a long
      // run of digits neither overflows nor leaves a rest to be misread as the next item.
      v = std::min<std::int64_t>(v * 10 + (s[pos] - '0'), 1000000);
      ++pos;
    }
    return true;
  }

  // Items separated by commas. At depth 0 the list must end with the text; inside a group it must
  // end at a closing parenthesis, which is consumed here. A trailing comma fails because item then
  // finds nothing to read.
  bool list(std::vector<ItemNode>& out, int depth) {
    while (true) {
      ItemNode node;
      if (!item(node, depth)) return false;
      out.push_back(std::move(node));
      if (pos < s.size() && s[pos] == ',') {
        ++pos;
        continue;
      }
      if (depth > 0) {
        if (pos < s.size() && s[pos] == ')') {
          ++pos;
          return true;
        }
        why = "missing \")\"";
        return false;
      }
      if (pos == s.size()) return true;
      why = "unexpected \"" + std::string(1, s[pos]) + "\"";
      return false;
    }
  }

  bool item(ItemNode& node, int depth) {
    std::int64_t r = 0;
    const bool counted = number(r);
    if (counted && r < 1) {
      why = "repeat count 0";
      return false;
    }
    if (pos >= s.size()) {
      why = "item expected";
      return false;
    }
    const char c = s[pos];
    if (c == '(') {
      // Limits the recursion of list and item, and with it the stack that a line of opening
      // parentheses can use.
      if (depth >= 8) {
        why = "groups nested too deeply";
        return false;
      }
      ++pos;
      node.group = true;
      node.repeat = counted ? r : 1;
      return list(node.kids, depth + 1);
    }
    if (c == 'X') {
      ++pos;
      if (!counted) {
        why = "nX needs its count";
        return false;
      }
      // "6X" is one field of width 6 and not six fields of width 1. The width is capped at 1024.
      node.field = {'X', static_cast<int>(std::min<std::int64_t>(r, kMaxWidth * 16)), 0};
      return true;
    }
    if (c == 'I' || c == 'Z' || c == 'O' || c == 'B') {
      ++pos;
      // d stays 0 when no period follows, which encode_field takes as no minimum number of digits.
      std::int64_t w = 0, d = 0;
      if (!number(w) || w < 1 || w > kMaxWidth) {
        why = std::string(1, c) + " needs a width of 1 to " + std::to_string(kMaxWidth);
        return false;
      }
      if (pos < s.size() && s[pos] == '.') {
        ++pos;
        if (!number(d) || d < 1 || d > w) {
          why = "minimum digits must lie between 1 and the width";
          return false;
        }
      }
      node.repeat = counted ? r : 1;
      node.field = {c, static_cast<int>(w), static_cast<int>(d)};
      return true;
    }
    why = "only the integer items I, Z, O, B, nX and groups are allowed";
    return false;
  }
};

// Writes the repeats out in full: 2(I4,2X) becomes I4, 2X, I4, 2X. Both loops in the writer and
// the reader can then walk a plain list.
bool flatten(const std::vector<ItemNode>& nodes, std::vector<TrajItemList::Field>& out) {
  for (const ItemNode& n : nodes) {
    for (std::int64_t k = 0; k < n.repeat; ++k) {
      if (n.group) {
        if (!flatten(n.kids, out)) return false;
      } else {
        out.push_back(n.field);
      }
      // Tested after each repetition, also inside nested groups that share out, so the expansion
      // stops soon after passing the limit instead of running through all counts.
      if (out.size() > kMaxFields) return false;
    }
  }
  return true;
}

// True when a field from index from onwards carries an integer. parse needs this for the repeated
// part of the list as well as for the whole.
bool has_data(const std::vector<TrajItemList::Field>& f, std::size_t from) {
  for (std::size_t k = from; k < f.size(); ++k)
    if (f[k].kind != 'X') return true;
  return false;
}

// ---- Integer fields ----

std::string encode_field(std::int64_t v, const TrajItemList::Field& f, bool& over) {
  std::string digits;
  bool neg = false;
  if (f.kind == 'I') {
    neg = v < 0;
    // Negation is done in unsigned arithmetic so that the smallest 64-bit integer, whose magnitude
    // has no signed counterpart, still gives its digits.
    std::uint64_t u = neg ? (~static_cast<std::uint64_t>(v) + 1) : static_cast<std::uint64_t>(v);
    digits = std::to_string(u);
  } else {
    // Z, O and B have no sign here: a negative value fills the field with asterisks and counts as
    // overflow, which decode_field later refuses.
    if (v < 0) {
      over = true;
      return std::string(static_cast<std::size_t>(f.width), '*');
    }
    const unsigned base = f.kind == 'Z' ? 16 : f.kind == 'O' ? 8 : 2;
    std::uint64_t u = static_cast<std::uint64_t>(v);
    // The loop body runs once even for 0, so zero is written as one digit and not as an empty
    // field.
    do {
      digits.insert(digits.begin(), "0123456789ABCDEF"[u % base]);
      u /= base;
    } while (u != 0);
  }
  // Zeros go in before the sign, so -5 under I6.3 becomes "  -005"; 255 under Z6.4 becomes "
  // 00FF".
  if (f.digits > 0 && static_cast<int>(digits.size()) < f.digits)
    digits.insert(0, static_cast<std::size_t>(f.digits) - digits.size(), '0');
  if (neg) digits.insert(digits.begin(), '-');
  // The sign counts towards the width. A number that does not fit is replaced as a whole, since
  // cut digits would read back as another valid number.
  if (static_cast<int>(digits.size()) > f.width) {
    over = true;
    return std::string(static_cast<std::size_t>(f.width), '*');
  }
  return std::string(static_cast<std::size_t>(f.width) - digits.size(), ' ') + digits;
}

// A field as written by encode_field: blanks around one number, nothing else.
bool decode_field(std::string_view text, const TrajItemList::Field& f, std::int64_t& v) {
  const std::string t = trim(text);
  if (t.empty()) return false;
  std::size_t k = 0;
  bool neg = false;
  if (f.kind == 'I' && (t[0] == '-' || t[0] == '+')) {
    neg = t[0] == '-';
    k = 1;
  }
  if (k >= t.size()) return false;
  const unsigned base = f.kind == 'I' ? 10 : f.kind == 'Z' ? 16 : f.kind == 'O' ? 8 : 2;
  std::uint64_t u = 0;
  // The negative side reaches one further, to 2^63, so the smallest 64-bit integer written by
  // encode_field can be read back.
  const std::uint64_t limit = neg ? (std::uint64_t{1} << 63) : static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  for (; k < t.size(); ++k) {
    const int c = std::toupper(static_cast<unsigned char>(t[k]));
    unsigned d = 0;
    if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
    else if (c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
    else return false;
    if (d >= base) return false;
    // Checks before multiplying: u * base + d stays within limit exactly when u is at most (limit
    // - d) / base, and so the next line cannot wrap.
    if (u > (limit - d) / base) return false;
    u = u * base + d;
  }
  v = neg ? static_cast<std::int64_t>(~u + 1) : static_cast<std::int64_t>(u);
  return true;
}

// Lines of n integers under the list; get(k) gives the k-th.
template <class Get>
void format_ints(const TrajItemList& list, std::size_t n, Get get, std::vector<std::string>& lines,
                 std::int64_t& overflow) {
  lines.clear();
  std::string line;
  // pending holds the blanks of X fields until an integer follows them, so blanks at the end of a
  // line are never written.
  std::size_t idx = 0, pending = 0;
  // k moves on only when an integer field is used, so the loop ends only because parse refuses a
  // list whose repeated part has no such field.
  for (std::size_t k = 0; k < n;) {
    // The test for a full line comes before placing a value, not after, so an exact fit adds no
    // empty line. 30 values under 12Z6 give lines of 12, 12 and 6. Later lines begin at revert,
    // which may lie after leading fields used once.
    if (idx == list.fields.size()) {
      lines.push_back(std::move(line));
      line.clear();
      pending = 0;
      idx = list.revert;
    }
    const TrajItemList::Field& f = list.fields[idx++];
    if (f.kind == 'X') {
      pending += static_cast<std::size_t>(f.width);
      continue;
    }
    line.append(pending, ' ');
    pending = 0;
    bool over = false;
    line += encode_field(get(k++), f, over);
    if (over) ++overflow;
  }
  // The last line goes out even when n is 0; readcn matches this by reading one line for a frame
  // without atoms.
  lines.push_back(std::move(line));
}

// The fixed-width integer of columns [col, col + w) of a line.  Writers
// fill every field to its width, so a field cut short is a damaged line
// (its digits would read as another number).
bool fixed_int(const std::string& line, std::size_t col, std::size_t w, std::int64_t& v) {
  if (col + w > line.size()) return false;
  // decode_field uses just the kind of this field; the columns are cut out by the caller's col and
  // w.
  static const TrajItemList::Field dec{'I', 64, 0};
  return decode_field(std::string_view(line).substr(col, w), dec, v);
}

// allow_short: the last field of a line, whose trailing blanks an editor may have dropped.
bool fixed_real(const std::string& line, std::size_t col, std::size_t w, double& v, bool allow_short = false) {
  // A shortened last field still needs at least one column of its own, so substr starts inside the
  // line.
  if (col + w > line.size() && !(allow_short && col < line.size())) return false;
  std::string f = trim(line.substr(col, w));
  if (f.empty()) return false;
  // Accepts the D exponent of Fortran double precision, as in 0.5D-03, which strtod does not know.
  for (char& c : f)
    if (c == 'D' || c == 'd') c = 'E';
  char* end = nullptr;
  const double d = std::strtod(f.c_str(), &end);
  // The whole text must be consumed and the value finite, so "1.5x", "inf" and "nan" are refused.
  // v keeps its old value on failure.
  if (end != f.c_str() + f.size() || !std::isfinite(d)) return false;
  v = d;
  return true;
}

// ---- The reader's saved state (one reading at a time in the process) ----

struct ReaderSaved {
  // PASSED counts frames handed to the caller over all files of a reading; first_frame is per file
  // and tells readcn that the next frame holds every atom.
  std::int64_t PASSED = 0;
  bool first_frame = true;
  bool ENSEMB = false;
  std::int64_t ISTART = 0, NSAVC = 0, NFREAT = 0;
  double SCALE = 10000.0, OFFSET = 800.0;
  TrajItemList FORM;
  // The X values remember the header of the file before, against which readch compares the next
  // one in the list.
  std::int64_t NSAVCX = 0, NFIXEX = 0;
  double DELTAX = 0.0;
  std::string HDRX;
  std::vector<std::byte> record;  // kept to reuse its storage
  std::string line;
};
// The one state is shared by READ TRAJectory and DYNAmics MERGe. Starting either replaces the work
// arrays, so a merge ends a READ TRAJectory reading that was still open.
ReaderSaved& saved() {
  static ReaderSaved s;
  return s;
}

void release_reader_work() {
  TrajState& t = trtra();
  t.RTRAJ_IZ.reset();
  t.RTRAJ_IY.reset();
  t.RTRAJ_IX.reset();
  t.RTRAJ_BUFFER.reset();
  t.RTRAJ_FREE.reset();
  t.RTRAJ_FRAME.reset();
  // Together with the freed blocks the zero count makes readdc refuse to continue the reading.
  t.RTRAJ_NATOM = 0;
}

void allocate_reader_work(std::int64_t natom) {
  TrajState& t = trtra();
  release_reader_work();
  // Sized for the full atom count, not the free atoms, because the first frame of a file holds all
  // atoms. Both the float buffer and the frame store x, then y, then z, each in a stretch of
  // natom.
  t.RTRAJ_BUFFER = HeapArray<float>(3 * natom);
  t.RTRAJ_FREE = HeapArray<std::int64_t>(natom);
  t.RTRAJ_IX = HeapArray<std::int64_t>(natom);
  t.RTRAJ_IY = HeapArray<std::int64_t>(natom);
  t.RTRAJ_IZ = HeapArray<std::int64_t>(natom);
  t.RTRAJ_FRAME = HeapArray<double>(3 * natom);
  t.RTRAJ_NATOM = natom;
}

std::int64_t current_unit(const TrajReading& rd, const TrajInput& in) {
  return in.FLIST[static_cast<std::size_t>(rd.UNIT - 1)];
}

// Returns nothing, which lets the header and frame readers report a fault and leave in one
// statement.
void damaged(TrajReading& rd, std::string_view what) {
  wrout(" %READC-ERR: file=" + ff::I(rd.UNIT, 4) + ": " + std::string(what));
  rd.ERROR = true;
}

// Replaces the stored title with the file's and echoes it, as the title reader does.
void store_title(const std::vector<std::string>& lines) {
  TitleStore& t = title_store();
  const std::int64_t n = std::min<std::int64_t>(static_cast<std::int64_t>(lines.size()), MXTITL);
  for (std::int64_t k = 0; k < n; ++k) t.lines[static_cast<std::size_t>(k)] = rtrim(lines[static_cast<std::size_t>(k)]);
  t.TITLE_COUNT = n;
  for (std::int64_t k = 0; k < n; ++k) {
    const std::string& s = t.lines[static_cast<std::size_t>(k)];
    wrout(s.empty() ? std::string(" ") : s);
  }
}

// One text line of the current file; false with EOF_FLAG (when eof_ok) or ERROR set.
// The form a file was opened with is the INPUt's, not the ASCIi setting of the reading.
bool opened_formatted(std::int64_t unit) {
  std::string name;
  std::int64_t len = 0, u = unit;
  bool opened = false, formatted = false, writing = false;
  vinqre("UNIT", name, 132, len, opened, formatted, writing, u);
  return opened && formatted;
}

bool text_line(TrajReading& rd, std::int64_t unit, std::string& line, bool eof_ok, std::string_view what) {
  bool eof = false;
  // Three ways to fail follow: an end of file where one may come sets EOF_FLAG without a message,
  // a unit opened in the other form is named as such, and the rest is reported as truncated or
  // unreadable.
  if (unit_read_line(unit, line, eof)) return true;
  if (eof && eof_ok) rd.EOF_FLAG = true;
  else if (!eof && !opened_formatted(unit)) damaged(rd, "opened as binary: ASCIi=TRUE must come before its INPUt");
  else damaged(rd, eof ? "truncated " + std::string(what) : "read error in " + std::string(what));
  return false;
}

bool binary_record(TrajReading& rd, std::int64_t unit, std::vector<std::byte>& bytes, bool eof_ok,
                   std::string_view what) {
  bool eof = false;
  if (unit_read_record(unit, bytes, eof)) return true;
  if (eof && eof_ok) rd.EOF_FLAG = true;
  else if (!eof && opened_formatted(unit)) damaged(rd, "opened as text: ASCIi=FALSE must come before its INPUt");
  else damaged(rd, eof ? "truncated " + std::string(what) : "damaged " + std::string(what));
  return false;
}

// The free-atom list as the file gives it: 1..natom, increasing.
bool check_free_list(TrajReading& rd, std::span<const std::int64_t> free, std::int64_t natom) {
  std::int64_t last = 0;
  for (const std::int64_t a : free) {
    // Strict increase also rules out duplicates. The range matters because readcn uses these
    // numbers as indices into the frame buffer.
    if (a < 1 || a > natom || a <= last) {
      damaged(rd, "free-atom list not increasing within 1.." + std::to_string(natom));
      return false;
    }
    last = a;
  }
  return true;
}

// readch: the header part of the current file (already rewound).
void readch(std::int64_t natom, TrajReading& rd, const TrajInput& in, bool compare) {
  ReaderSaved& S = saved();
  TrajState& t = trtra();
  // The counters are cleared first, so a header that fails leaves no step or interval of the
  // previous file in use.
  S.first_frame = true;
  S.ISTART = 0;
  S.NSAVC = 0;
  const std::int64_t unit = current_unit(rd, in);
  // Values are collected in locals and checked; the step data reach the saved state at the end,
  // after all checks on ranges.
  std::int64_t istart = 0, nsavc = 0, nfixed = 0, natomx = 0, nfreat = 0;
  double delta = 0.0;
  std::string hdr;
  std::span<std::int64_t> free = t.RTRAJ_FREE.span();

  if (!in.QFORM) {
    std::vector<std::byte>& b = S.record;
    // An end of file right here counts as a plain end, so an empty file in the list is passed over
    // by readdc; a later end in the header is an error.
    if (!binary_record(rd, unit, b, true, "header record")) return;
    if (static_cast<std::int64_t>(b.size()) != kBinaryHeaderBytes) return damaged(rd, "header record of wrong length");
    RecordParser p(b);
    std::int64_t w[19] = {};
    // The record length is checked above, so the reads cannot run short.
    (void)p.get_text(hdr, 4);
    for (int k = 0; k < 19; ++k) {
      if (k == 9) {
        (void)p.get_r8(delta);
        continue;
      }
      (void)p.get_i8(w[k]);
    }
    // Word 1 holds the first step, word 2 the interval and word 8 the number of fixed atoms, the
    // positions at which writt2 puts them (counted from 0 after the header word).
    istart = w[1];
    nsavc = w[2];
    nfixed = w[8];
    if (!binary_record(rd, unit, b, false, "title record")) return;
    RecordParser tp(b);
    std::int64_t ntitle = -1;
    // The count is limited before it sizes the vector, and the rest of the record must be exactly
    // 80 characters per title line.
    if (!tp.get_i8(ntitle) || ntitle < 0 || ntitle > MXTITL ||
        tp.remaining() != static_cast<std::size_t>(ntitle) * 80)
      return damaged(rd, "title record damaged");
    std::vector<std::string> lines(static_cast<std::size_t>(ntitle));
    for (auto& l : lines) (void)tp.get_text(l, 80);  // the length was checked against ntitle
    store_title(lines);
    if (!binary_record(rd, unit, b, false, "atom-count record")) return;
    RecordParser np(b);
    if (b.size() != 8 || !np.get_i8(natomx)) return damaged(rd, "atom-count record damaged");
    if (natomx != natom) {
      wrout(" READC: number of atoms do not match");
      wrout(ff::I(natom, 12) + ff::I(natomx, 12));
      rd.ERROR = true;
      return;
    }
    // Must come before the subtraction below: it keeps nfreat within 0..natom, the size of the
    // free-atom array.
    if (nfixed < 0 || nfixed > natom) return damaged(rd, "number of fixed atoms outside 0.." + std::to_string(natom));
    nfreat = natom - nfixed;
    // The free-atom record exists just when some atoms are fixed; writt2 leaves it out under the
    // same condition. Without it the list is filled with 1..natom.
    if (nfreat != natomx) {
      if (!binary_record(rd, unit, b, false, "free-atom record")) return;
      if (b.size() != static_cast<std::size_t>(nfreat) * 8) return damaged(rd, "free-atom record of wrong length");
      RecordParser fp(b);
      for (std::int64_t k = 0; k < nfreat; ++k) (void)fp.get_i8(free[static_cast<std::size_t>(k)]);  // length checked above
      if (!check_free_list(rd, free.first(static_cast<std::size_t>(nfreat)), natom)) return;
    } else {
      for (std::int64_t k = 0; k < natomx; ++k) free[static_cast<std::size_t>(k)] = k + 1;
    }
  } else {
    std::string& line = S.line;
    // The first line is read and dropped, the next replaces it in the same string and gives the
    // title count in its first 8 columns.
    if (!text_line(rd, unit, line, true, "title block")) return;
    if (!text_line(rd, unit, line, false, "title block")) return;
    std::int64_t ntitle = -1;
    if (!fixed_int(line, 0, 8, ntitle) || ntitle < 0 || ntitle > MXTITL) return damaged(rd, "title count damaged");
    std::vector<std::string> lines(static_cast<std::size_t>(ntitle));
    for (auto& l : lines) {
      if (!text_line(rd, unit, l, false, "title block")) return;
      if (l.size() > 264) l.resize(264);
    }
    store_title(lines);
    if (!text_line(rd, unit, line, false, "header line")) return;
    std::int64_t unused = 0;
    // Columns as writt2 writes them: a blank, the 4-character header word, a blank, then four
    // integers of 7 columns from column 6 and the time step in 14 columns from column 34. The
    // third integer is read but not used.
    if (line.size() < 5 || !fixed_int(line, 6, 7, istart) || !fixed_int(line, 13, 7, nsavc) ||
        !fixed_int(line, 20, 7, unused) || !fixed_int(line, 27, 7, natomx) || !fixed_real(line, 34, 14, delta, true))
      return damaged(rd, "header line damaged");
    hdr = pad(line.substr(1, 4), 4);
    if (natomx != natom) {
      wrout(" READC: number of atoms do not match");
      wrout(ff::I(natom, 12) + ff::I(natomx, 12));
      rd.ERROR = true;
      return;
    }
    if (!text_line(rd, unit, line, false, "scaling line")) return;
    // A scale of 0 is refused because readcn divides each stored integer by it.
    double scale = 0.0, offset = 0.0;
    if (!fixed_real(line, 0, 14, scale) || !fixed_real(line, 14, 14, offset) || scale == 0.0)
      return damaged(rd, "scaling line damaged");
    std::string why;
    TrajItemList list;
    // The format takes the 10 columns after the two 14-column reals. A line that ends before them
    // yields empty text, which parse refuses.
    if (!list.parse(line.size() > 28 ? line.substr(28, 10) : std::string(), why))
      return damaged(rd, "format of the file not accepted: " + why);
    // NFREAT, then the list, ten 7-column integers to a line.
    std::int64_t count = 0, k = -1;  // k = -1: NFREAT itself
    // The count shares its line with the first atoms. With 12 free atoms there are 13 integers:
    // the count and 9 atoms on the first line, 3 atoms on the second. A count of 0 ends the loop
    // after one integer.
    while (k < count) {
      if (!text_line(rd, unit, line, false, "free-atom lines")) return;
      for (std::size_t c = 0; c < 10 && k < count; ++c) {
        std::int64_t v = 0;
        if (!fixed_int(line, 7 * c, 7, v)) return damaged(rd, "free-atom lines damaged");
        if (k < 0) {
          // Checked before count is set, since count bounds the index used to store the atoms.
          if (v < 0 || v > natom) return damaged(rd, "number of free atoms outside 0.." + std::to_string(natom));
          count = v;
        } else {
          free[static_cast<std::size_t>(k)] = v;
        }
        ++k;
      }
    }
    nfreat = count;
    if (!check_free_list(rd, free.first(static_cast<std::size_t>(nfreat)), natom)) return;
    // This line belongs to the first frame; later frames carry their own, which readcn skips. Its
    // word replaces the one from the header line.
    if (!text_line(rd, unit, line, false, "header-word line")) return;
    hdr = pad(line, 4);
    nfixed = natomx - nfreat;
    S.SCALE = scale;
    S.OFFSET = offset;
    S.FORM = std::move(list);
  }
  // An interval of at least 1 is needed by fit_selection, which divides by it, and by
  // read_to_selected, which must move forward.
  if (nsavc < 1 || nsavc > kMaxInterval) return damaged(rd, "step interval NSAVC outside 1.." + std::to_string(kMaxInterval));
  if (istart < -kMaxStep || istart > kMaxStep) return damaged(rd, "first step ISTART out of range");
  if (!std::isfinite(delta)) return damaged(rd, "time step not a number");

  wrout(" READC: reading file=" + ff::I(rd.UNIT, 4) + "   ISTART=" + ff::I(istart, 8));
  // Files of one list must agree in interval, number of fixed atoms, header word and time step
  // (within 0.0001). A mismatch sets ERROR, though the values below are still stored.
  if (compare && (nsavc != S.NSAVCX || nfixed != S.NFIXEX || hdr != S.HDRX || std::abs(delta - S.DELTAX) > 0.0001)) {
    wrout(" READC: header mismatch on file" + ff::I(rd.UNIT, 4));
    rd.ERROR = true;
  }
  // Saved for each file, so file 3 is compared with file 2 and not with file 1.
  S.NSAVCX = nsavc;
  S.NFIXEX = nfixed;
  S.HDRX = hdr;
  S.DELTAX = delta;
  wrout(" READC: " + ff::I(nfreat, 8) + " atoms were \"free\"");
  S.ISTART = istart;
  S.NSAVC = nsavc;
  S.NFREAT = nfreat;
  rd.DELTA = delta;
  rd.HDR = hdr;
}

// readcn: one frame of the current file into the reader's frame buffer,
// which changes only when the whole frame was read.
void readcn(std::int64_t natom, TrajReading& rd, const TrajInput& in) {
  ReaderSaved& S = saved();
  TrajState& t = trtra();
  const std::int64_t unit = current_unit(rd, in);
  const bool first = S.first_frame;
  // The first frame of a file gives all atoms, later ones the free atoms alone. Fixed atoms
  // therefore keep the position from the first frame, which stays in the frame buffer between
  // calls.
  const std::int64_t n = first ? natom : S.NFREAT;
  const auto nn = static_cast<std::size_t>(n);
  const auto na = static_cast<std::size_t>(natom);
  std::span<const std::int64_t> free = t.RTRAJ_FREE.span();
  std::span<double> frame = t.RTRAJ_FRAME.span();
  auto eof_message = [&] {
    wrout(" READC: EOF on file=" + ff::I(rd.UNIT, 4) + "  while trying to read step=" + ff::I(rd.ISTEP, 8));
  };
  // Maps the k-th value of a frame to its 0-based atom.
  auto target = [&](std::size_t k) { return first ? k : static_cast<std::size_t>(free[k] - 1); };

  if (!in.QFORM) {
    std::span<float> buf = t.RTRAJ_BUFFER.span();
    std::vector<std::byte>& b = S.record;
    // An end of file is a regular end just before the x record; once x was read, a missing y or z
    // is a truncated frame.
    for (std::size_t c = 0; c < 3; ++c) {
      if (!binary_record(rd, unit, b, c == 0, "frame record")) {
        if (rd.EOF_FLAG) eof_message();
        return;
      }
      if (b.size() != nn * 4) return damaged(rd, "frame record of wrong length at step " + std::to_string(rd.ISTEP));
      if (nn > 0) std::memcpy(buf.data() + c * na, b.data(), nn * 4);
    }
    // Copied after all three records have arrived, so a frame that breaks off in y or z leaves the
    // buffer as it was.
    for (std::size_t c = 0; c < 3; ++c)
      for (std::size_t k = 0; k < nn; ++k) frame[c * na + target(k)] = static_cast<double>(buf[c * na + k]);
  } else {
    std::string& line = S.line;
    bool eof_ok = true;
    // Later frames begin with a header-word line, read here and ignored. Once it is there the
    // coordinates must follow, hence eof_ok turns false. In the first frame that line was taken by
    // readch.
    if (!first) {
      if (!text_line(rd, unit, line, true, "frame")) {
        if (rd.EOF_FLAG) eof_message();
        return;
      }
      eof_ok = false;
    }
    std::span<std::int64_t> ix = t.RTRAJ_IX.span(), iy = t.RTRAJ_IY.span(), iz = t.RTRAJ_IZ.span();
    const TrajItemList& list = S.FORM;
    if (!text_line(rd, unit, line, eof_ok, "frame")) {
      if (rd.EOF_FLAG) eof_message();
      return;
    }
    std::size_t idx = 0, col = 0;
    for (std::size_t k = 0; k < 3 * nn;) {
      // Same walk as format_ints: a used-up list calls for a new line and goes on at revert. Both
      // sides must follow one rule or the fields shift.
      if (idx == list.fields.size()) {
        if (!text_line(rd, unit, line, false, "frame")) return;
        idx = list.revert;
        col = 0;
      }
      const TrajItemList::Field& f = list.fields[idx++];
      const auto w = static_cast<std::size_t>(f.width);
      if (f.kind != 'X') {
        std::int64_t v = 0;
        // A cut line or a field of asterisks ends here as an error instead of giving a wrong
        // coordinate.
        if (col + w > line.size() || !decode_field(std::string_view(line).substr(col, w), f, v))
          return damaged(rd, "unreadable coordinate field at step " + std::to_string(rd.ISTEP));
        // The integers come atom by atom, x1 y1 z1 x2 and so on, so k / 3 is the atom and k % 3
        // the axis.
        std::span<std::int64_t>& dst = k % 3 == 0 ? ix : k % 3 == 1 ? iy : iz;
        dst[k / 3] = v;
        ++k;
      }
      col += w;
    }
    for (std::size_t k = 0; k < nn; ++k) {
      const std::size_t a = target(k);
      // Reverses the writer's scaling. With scale 10000 and offset 800, x = 12.5 is stored as
      // 8125000, 7BFA48 under Z6, and comes back as 812.5 - 800.
      frame[a] = static_cast<double>(ix[k]) / S.SCALE - S.OFFSET;
      frame[na + a] = static_cast<double>(iy[k]) / S.SCALE - S.OFFSET;
      frame[2 * na + a] = static_cast<double>(iz[k]) / S.SCALE - S.OFFSET;
    }
  }
  // Reached just when the frame was read in full; from here on the file's frames are taken to hold
  // free atoms alone.
  S.first_frame = false;
}

// Step 5 of a call: frames until the first selected one.
void read_to_selected(std::int64_t natom, TrajReading& rd, const TrajInput& in) {
  ReaderSaved& S = saved();
  while (!rd.EOF_FLAG && !rd.ERROR) {
    // ISTEP moves before the read, so it names the frame being read in messages too. When the read
    // meets the end of the file it is one interval too far, which readdc takes back before opening
    // the next file.
    rd.ISTEP += S.NSAVC;
    readcn(natom, rd, in);
    if (rd.EOF_FLAG || rd.ERROR) break;
    // Frames before BEGIN or between multiples of SKIP are still read, because a later frame
    // updates just the free atoms and needs the buffer built up by the first. STOP is tested in
    // readdc.
    if (rd.ISTEP >= in.BEGIN && (rd.ISTEP - in.BEGIN) % in.SKIP == 0) break;
  }
}

void fit_selection(TrajInput& in, const TrajReading& rd) {
  const ReaderSaved& S = saved();
  // Limits the three settings to plus or minus 2^60, so the sums and differences below stay within
  // 64 bits.
  constexpr std::int64_t lim = std::int64_t{1} << 60;
  in.BEGIN = std::clamp(in.BEGIN, -lim, lim);
  in.SKIP = std::clamp(in.SKIP, -lim, lim);
  in.STOP = std::clamp(in.STOP, -lim, lim);
  const std::int64_t is = S.ISTART, ns = S.NSAVC;
  // BEGIN moves down to a step the file holds, and up to ISTART if it lies before it. With
  // ISTART=100 and NSAVC=50, 175 becomes 150 and the default 1 becomes 100.
  if ((in.BEGIN - is) % ns != 0 || in.BEGIN < is) {
    in.BEGIN = is + ns * ((std::max(in.BEGIN, is) - is) / ns);
    wrout(" READC: BEGIN not compatible. Modified");
  }
  // SKIP is rounded down to a multiple of the interval, but never below one interval: with
  // NSAVC=50, 120 becomes 100 and 1 becomes 50.
  if (in.SKIP % ns != 0 || in.SKIP < 1) {
    in.SKIP = ns * (std::max(in.SKIP, ns) / ns);
    wrout(" READC: SKIP not compatible. Modified");
  }
  // Comes last because it builds on the corrected BEGIN and SKIP. From BEGIN=100 and SKIP=50 a
  // STOP of 999999 becomes 999950; a STOP before BEGIN becomes BEGIN, which selects one frame.
  if ((in.STOP - in.BEGIN) % in.SKIP != 0 || in.STOP < in.BEGIN) {
    in.STOP = in.BEGIN + in.SKIP * ((std::max(in.STOP, in.BEGIN) - in.BEGIN) / in.SKIP);
    wrout(" READC: STOP not compatible. Modified");
  }
  wrout(" READC: NUNIt=" + ff::I(in.NUNIT, 4));
  wrout(" READC: BEGIn=" + ff::I(in.BEGIN, 8) + "  SKIP=" + ff::I(in.SKIP, 8) + "  STOP=" + ff::I(in.STOP, 8));
  wrout(" READC: TIMEstep=" + ff::F(rd.DELTA * AKMA_PS, 12, 8) + " ps    header= " + rd.HDR);
}

bool write_ok(std::int64_t unit, std::string_view line) { return wrline(unit, line); }

}  // namespace

// ---- Item list ----

bool TrajItemList::parse(std::string_view form, std::string& why) {
  // Builds the flat field list; on failure fields is left empty and why tells the reason.
  fields.clear();
  revert = 0;
  ItemParser p;
  for (const char c : form)
    if (c != ' ' && c != '\t') p.s += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (p.s.empty()) {
    why = "empty FORMat";
    return false;
  }
  std::vector<ItemNode> top;
  if (!p.list(top, 0)) {
    why = p.why;
    return false;
  }
  std::size_t start = 0;
  for (const ItemNode& n : top) {
    // When a line is used up, the list resumes at its last top-level group, repeat count included,
    // or at the start if it has no group. "I5,2(I4,2X)" gives fields I5, I4, 2X, I4, 2X with
    // revert 1, so I5 appears on the first line alone.
    if (n.group) revert = start;
    std::vector<Field> part;
    if (!flatten({n}, part) || fields.size() + part.size() > kMaxFields) {
      why = "more than " + std::to_string(kMaxFields) + " fields";
      fields.clear();
      return false;
    }
    fields.insert(fields.end(), part.begin(), part.end());
    start = fields.size();
  }
  // The second test covers a list such as "I5,(2X)": it has an integer, but its repeated part
  // would never use up another value and the loops over lines would not end.
  if (!has_data(fields, 0) || !has_data(fields, revert)) {
    why = "no integer item to repeat";
    fields.clear();
    return false;
  }
  return true;
}

void format_frame_ints(const TrajItemList& list, std::span<const std::int64_t> values,
                       std::vector<std::string>& lines, std::int64_t& overflow) {
  format_ints(list, values.size(), [&](std::size_t k) { return values[k]; }, lines, overflow);
}

// Lets a statement refuse a format when it is typed, before a file is opened with it.
bool check_traj_format(std::string_view routine, const std::string& form) {
  TrajItemList list;
  std::string why;
  if (list.parse(form, why)) return true;
  dsperr(routine, "FORMat \"" + rtrim(form) + "\" not accepted: " + why);
  return false;
}

// ---- Writer ----

bool writt2(const TrajOutput& out, std::string_view hdr_in, std::int64_t natom, std::span<const double> x,
            std::span<const double> y, std::span<const double> z, std::span<const std::int64_t> freeat,
            std::int64_t istart, bool& qfirst, std::span<std::int64_t> ix, std::span<std::int64_t> iy,
            std::span<std::int64_t> iz) {
  if (out.unit < 1) {
    wrndie(-3, "WRITEV", "invalid logical unit");
    return false;
  }
  // Parsed before anything is written, so a format that is refused leaves no partial header in the
  // file.
  TrajItemList list;
  if (out.ascii) {
    std::string why;
    if (!list.parse(out.form, why)) {
      wrndie(-3, "WRITEV", "trajectory FORMat not accepted: " + why);
      return false;
    }
  }
  const std::string hdr = pad(hdr_in, 4);
  const auto nfreat = static_cast<std::int64_t>(freeat.size());
  bool ok = true;
  if (qfirst) {
    wrout(" WRITEC: " + hdr + " sets starting from step " + ff::I(istart, 8) + " are written every " +
          ff::I(out.nsavc, 5) + "  steps");
    wrout(" WRITEC: where " + ff::I(nfreat, 8) + " atoms are \"free\"");
    if (!out.ascii) {
      RecordBuilder b;
      b.put_text(hdr, 4).put_i8(0).put_i8(istart).put_i8(out.nsavc);
      for (int k = 4; k <= 8; ++k) b.put_i8(0);
      b.put_i8(natom - nfreat).put_r8(out.delta);
      for (int k = 11; k <= 19; ++k) b.put_i8(0);
      // The write stands to the left of && here and below, so it is still tried after an earlier
      // failure, while ok stays false once it was lost.
      ok = unit_write_record(out.unit, b.bytes()) && ok;
      wrtitl(out.unit, -1);
      b.clear();
      b.put_i8(natom);
      ok = unit_write_record(out.unit, b.bytes()) && ok;
      // Omitted when all atoms are free; readch derives this from the number of fixed atoms in the
      // header record.
      if (nfreat != natom) {
        b.clear();
        for (const std::int64_t a : freeat) b.put_i8(a);
        ok = unit_write_record(out.unit, b.bytes()) && ok;
      }
    } else {
      wrtitl(out.unit, 2);
      ok = write_ok(out.unit, " " + hdr + " " + ff::I(istart, 7) + ff::I(out.nsavc, 7) + ff::I(0, 7) + ff::I(natom, 7) +
                                  ff::G(out.delta, 14, 6)) && ok;
      ok = write_ok(out.unit, ff::G(out.scale, 14, 6) + ff::G(out.offset, 14, 6) + pad(out.form, 10)) && ok;
      std::string line;
      // Starts at -1 so that the count itself is the first integer. A line ends after ten integers
      // or after the last; with no free atoms it holds the count 0 alone.
      for (std::int64_t k = -1; k < nfreat; ++k) {
        line += ff::I(k < 0 ? nfreat : freeat[static_cast<std::size_t>(k)], 7);
        if ((k + 2) % 10 == 0 || k + 1 == nfreat) {
          ok = write_ok(out.unit, line) && ok;
          line.clear();
        }
      }
      ok = write_ok(out.unit, hdr) && ok;
    }
  }
  // Kept in a copy because the first frame covers all natom atoms, whatever freeat lists, while
  // later ones cover freeat alone. The coordinate and work arrays must therefore have room for
  // natom.
  const bool all = qfirst;
  const std::int64_t n = all ? natom : nfreat;
  const auto nn = static_cast<std::size_t>(n);
  auto atom = [&](std::size_t k) { return all ? k : static_cast<std::size_t>(freeat[k] - 1); };
  if (!out.ascii) {
    RecordBuilder b;
    for (const std::span<const double>* c : {&x, &y, &z}) {
      b.clear();
      // The binary form stores single precision, so coordinates read back agree to about seven
      // digits.
      for (std::size_t k = 0; k < nn; ++k) b.put_r4(static_cast<float>((*c)[atom(k)]));
      ok = unit_write_record(out.unit, b.bytes()) && ok;
    }
  } else {
    if (!all) ok = write_ok(out.unit, hdr) && ok;
    std::int64_t overflow = 0;
    auto scaled = [&](double v, std::int64_t& bad) -> std::int64_t {
      // Shifts first, then scales and cuts off the fraction, so the text form loses up to one step
      // of 1/scale. Under 12Z6 with the defaults coordinates from -800 to about 877.7 can be
      // stored.
      const double s = std::trunc(out.scale * (v + out.offset));
      // Written as a negated comparison so that NaN is caught too; converting it, or a value
      // beyond 64 bits, to an integer would be undefined.
      if (!(std::abs(s) < 9.0e18)) {
        ++bad;
        return -1;  // written as asterisks under Z, O and B
      }
      return static_cast<std::int64_t>(s);
    };
    std::int64_t unrepresentable = 0;
    for (std::size_t k = 0; k < nn; ++k) {
      const std::size_t a = atom(k);
      ix[k] = scaled(x[a], unrepresentable);
      iy[k] = scaled(y[a], unrepresentable);
      iz[k] = scaled(z[a], unrepresentable);
    }
    std::vector<std::string> lines;
    format_ints(list, 3 * nn,
                [&](std::size_t k) { return k % 3 == 0 ? ix[k / 3] : k % 3 == 1 ? iy[k / 3] : iz[k / 3]; }, lines,
                overflow);
    for (const std::string& l : lines) ok = write_ok(out.unit, l) && ok;
    overflow = std::max(overflow, unrepresentable);
    if (overflow > 0)
      wrout(" %WRITEC-warning: " + ff::I(overflow, 0) + " coordinates of the frame at step " + ff::I(istart, 0) +
            " lie outside the range of FORMat=" + rtrim(out.form) + " with SCALe and OFFSet;" +
            " written as asterisks, the frame cannot be read back");
  }
  // A record lost before this frame (the title block's, or one the buffer
  // held) loses the file as well.
  if (!ok || unit_write_lost(out.unit)) {
    wrout(" %WRITEC-ERR: error writing the trajectory on unit " + ff::I(out.unit, 0));
    // Values outside the format's range give a warning and the frame still counts as written; a
    // failed write sets the error flag and returns false.
    rdr().ERROR_FLAG = true;
    ok = false;
  }
  // Cleared even after a failed write, so a further call would not write the header again.
  qfirst = false;
  return ok;
}

bool writtc(const TrajOutput& out, std::string_view hdr, std::int64_t natom, std::span<const double> x,
            std::span<const double> y, std::span<const double> z, std::span<const std::int64_t> freeat,
            std::int64_t istart, bool& qfirst) {
  // Only the text form uses the integer work arrays: a binary frame allocates none.
  HeapArray<std::int64_t> ix, iy, iz;
  // natom elements are needed rather than the number of free atoms, as the first frame writes all
  // atoms.
  if (out.ascii) {
    ix = HeapArray<std::int64_t>(natom);
    iy = HeapArray<std::int64_t>(natom);
    iz = HeapArray<std::int64_t>(natom);
  }
  return writt2(out, hdr, natom, x, y, z, freeat, istart, qfirst, ix.span(), iy.span(), iz.span());
}

// ---- Input options and reader ----

void dynset(std::string_view mode, bool& used, TrajInput& in) {
  used = false;
  // Sets the defaults without reading a word. Clearing NUNIT is enough to empty the file list, as
  // entries beyond it are not used.
  if (mode.substr(0, 4) == "INIT") {
    in.BEGIN = 1;
    in.SKIP = 1;
    in.STOP = 999999;
    in.QFORM = false;
    in.NUNIT = 0;
    return;
  }
  Reader& r = rdr();
  const std::string k = word_key(4);
  // Assumed true for the branches that follow and taken back in the last one, so the caller can
  // offer an unknown word to its own settings.
  used = true;
  if (k == "BEGI") {
    nexti("BEGIn=", in.BEGIN);
  } else if (k == "SKIP") {
    nexti("SKIP=", in.SKIP);
  } else if (k == "STOP") {
    nexti("STOP=", in.STOP);
  } else if (k == "ASCI") {
    nextlo("ASCIi=", in.QFORM);
  } else if (k == "INPU") {
    std::string name;
    nextfi("INPUt=", name, 132);
    if (name.empty()) return;
    std::int64_t unit = 0;
    // The file is opened at once, in the form set so far, so ASCIi affects the INPUt words that
    // come after it and not those before.
    assfil(name, unit, "READ", in.QFORM ? "FORMATTED" : "UNFORMATTED", r.ERROR_FLAG);
    if (r.ERROR_FLAG || in.MXLIST() < 1) return;
    if (in.NUNIT < in.MXLIST()) {
      ++in.NUNIT;
    } else {
      wrout(" %DYNSET-ERR: MXLIST=(maximum number of trajectory files) exceeded.");
    }
    in.FLIST[static_cast<std::size_t>(in.NUNIT - 1)] = unit;
  } else {
    used = false;
  }
}

void readdc(std::int64_t natom, std::span<double> x, std::span<double> y, std::span<double> z, TrajReading& rd,
            TrajInput& in) {
  ReaderSaved& S = saved();
  TrajState& t = trtra();
  // QFIRST starts a reading with fresh work arrays. A continuing call needs those of the same atom
  // count; if they are gone it ends with ERROR and DONE set, so a loop on DONE stops.
  if (rd.QFIRST) {
    allocate_reader_work(natom);
  } else if (!t.reader_allocated() || t.RTRAJ_NATOM != natom) {
    // The reading's work arrays went with a change of the atom list.
    wrout(" %READC-ERR: no trajectory reading in progress");
    rd.ERROR = rd.DONE = true;
    return;
  }
  if (in.NUNIT < 1) {
    wrout(" %READC-ERR: NUNIt=0");
    rd.ERROR = rd.DONE = true;
    release_reader_work();
    return;
  }
  if (rd.QFIRST) {
    S.PASSED = 0;
    rd.DONE = rd.EOF_FLAG = rd.ERROR = false;
    S.ENSEMB = false;
    rd.UNIT = 1;
    (void)unit_rewind(current_unit(rd, in));  // as below: the read reports a unit that did not rewind
    readch(natom, rd, in, false);
    // One interval before the first step, since read_to_selected adds the interval before each
    // read.
    rd.ISTEP = S.ISTART - S.NSAVC;
    rd.QFIRST = false;
    // The selection is fitted to the first file; its BEGIN, SKIP and STOP then hold for the whole
    // list, which works because readch requires the same interval in later files.
    if (!rd.EOF_FLAG && !rd.ERROR) fit_selection(in, rd);
  } else {
    // On continuing calls HDR is also an input: with ENSE the step numbers of the next file are
    // not compared, and its frames are counted on as if they followed directly.
    S.ENSEMB = rd.HDR == "ENSE";
  }
  while (true) {
    read_to_selected(natom, rd, in);
    // Leaves with a selected frame, an error, or the end of the last file. An end of an earlier
    // file goes on with the next one.
    if (!rd.EOF_FLAG || rd.ERROR || rd.UNIT >= in.NUNIT) break;
    // The next file of the list.
    ++rd.UNIT;
    // Takes back the step counted for the frame that was not there, so ISTEP is again the last
    // step read.
    rd.ISTEP -= S.NSAVC;
    rd.EOF_FLAG = false;
    (void)unit_rewind(current_unit(rd, in));  // a unit that cannot rewind fails the read next, which reports it
    readch(natom, rd, in, true);
    if (rd.EOF_FLAG || rd.ERROR || S.ENSEMB) continue;
    std::int64_t s = S.ISTART;
    // The new file overlaps the old one; frames already passed are read and dropped. With
    // ISTEP=1000, NSAVC=100 and a file starting at 900, the frames 900 and 1000 are dropped, s
    // ends at 1100, and the next read gives step 1100. They must be read, since the first of them
    // holds the fixed atoms.
    if (s - rd.ISTEP < S.NSAVC) {
      wrout(" READC: mismatch correction; file-number=" + ff::I(rd.UNIT, 4));
      do {
        s += S.NSAVC;
        readcn(natom, rd, in);
      } while (!rd.EOF_FLAG && !rd.ERROR && s - S.NSAVC < rd.ISTEP);
    }
    // A gap remains between the files: with ISTEP=1000, NSAVC=100 and a file starting at 1300,
    // ISTEP is set to 1200 so that the next read counts 1300.
    if (!rd.EOF_FLAG && !rd.ERROR && s - rd.ISTEP != S.NSAVC) {
      wrout(" READC: mismatch error; file-number=" + ff::I(rd.UNIT, 4));
      wrout(" READC: missing coordinate sets skipped.  Now at step" + ff::I(s, 8));
      rd.ISTEP = s - S.NSAVC;
    }
  }
  // The caller's arrays change just when a selected frame was read; after an end or an error they
  // keep the previous coordinates.
  if (!rd.EOF_FLAG && !rd.ERROR) {
    ++S.PASSED;
    const auto na = static_cast<std::size_t>(natom);
    std::span<const double> f = t.RTRAJ_FRAME.span();
    std::copy_n(f.begin(), na, x.begin());
    std::copy_n(f.begin() + static_cast<std::ptrdiff_t>(na), na, y.begin());
    std::copy_n(f.begin() + static_cast<std::ptrdiff_t>(2 * na), na, z.begin());
  }
  if (rd.EOF_FLAG) wrout(" %READC-EOF file " + ff::I(rd.UNIT, 4) + " at step" + ff::I(rd.ISTEP, 8));
  if (rd.ERROR) wrout(" %READC-ERROR file " + ff::I(rd.UNIT, 4) + " at step" + ff::I(rd.ISTEP, 8));
  // The call that delivers the frame at STOP also sets DONE, so a caller must use the frame before
  // it looks at DONE. EOF_FLAG and ERROR tell the cases without a new frame.
  rd.DONE = rd.EOF_FLAG || rd.ERROR || rd.ISTEP >= in.STOP;
  if (rd.DONE) {
    wrout(" READC: complete. " + ff::I(S.PASSED, 8) + " coordinate sets were passed to calling routine");
    // The reading cannot be continued after this; the next call must set QFIRST.
    release_reader_work();
  }
}

// ---- Trajectory state ----

TrajState& trtra() {
  // Never destroyed: its blocks go with the heap, not after it at process exit.
  static TrajState* t = new TrajState;
  return *t;
}

void trtini() {
  // Start-up: the heap is new, so indices left from before are forgotten, not released.
  TrajState& t = trtra();
  // Makes the next WRITe TRAJectory set its defaults anew.
  t.WTRAJ_INIT = true;
  t.WTRAJ_UNIT = 6;
  t.WSEL_ARRAY.release();
  for (HeapArray<std::int64_t>* a : {&t.RTRAJ_FREE, &t.RTRAJ_IX, &t.RTRAJ_IY, &t.RTRAJ_IZ}) a->release();
  t.RTRAJ_BUFFER.release();
  t.RTRAJ_FRAME.release();
  t.RTRAJ_NATOM = 0;
}

void trtfre() {
  TrajState& t = trtra();
  // Depends on the atom list: selection, output file and the reader's arrays go together, and a
  // READ TRAJectory NEXT afterwards is told that its data were deleted.
  t.WSEL_ARRAY.reset();
  // Only the file this state opened: after a CLOSE its unit may hold another.
  if (t.WTRAJ_UNIT != 6 && unit_is_open(t.WTRAJ_UNIT) && unit_path(t.WTRAJ_UNIT) == t.WTRAJ_PATH) {
    bool err = false;
    vclose(t.WTRAJ_UNIT, "KEEP", err);
  }
  release_reader_work();
  t.WTRAJ_INIT = true;
  t.WTRAJ_UNIT = 6;
  t.WTRAJ_FIRST = true;
}

namespace {

// ---- READ TRAJectory ----

struct ReadTrajectory {
  TrajInput in{30};
  TrajReading rd;
  bool START = false, TDONE = false;
  bool FAILED = false;  // the reading ended at a read error
};
// Lives for the whole process, because each READ TRAJectory NEXT is a statement of its own and
// continues from here.
ReadTrajectory& read_state() {
  static ReadTrajectory s;
  return s;
}

void load_into_main(ReadTrajectory& s) {
  Mtf& m = mtf();
  Coord& c = coord();
  // The coordinate arrays must have room for NATOM atoms before the spans over them are taken.
  reserve_coord_atoms(m.NATOM);
  // START is passed in as QFIRST and taken back afterwards. readdc clears it once a reading has
  // begun, so the following NEXT continues instead of starting over.
  s.rd.QFIRST = s.START;
  readdc(m.NATOM, c.X.span(m.NATOM), c.Y.span(m.NATOM), c.Z.span(m.NATOM), s.rd, s.in);
  s.START = s.rd.QFIRST;
  s.TDONE = s.rd.DONE;
  s.FAILED = s.rd.ERROR;
  if (s.rd.ERROR) rdr().ERROR_FLAG = true;
}

// STATUS after a call of the reader, and its report line unless the call failed
// (the reader has said why, and no frame was copied).
void report_load(const ReadTrajectory& s, const std::string& copied) {
  if (s.FAILED) {
    declar_string("STATUS", "ERROR");
    return;
  }
  wrout(copied);
  if (s.TDONE) declar_string("STATUS", "COMPLETE");
}

}  // namespace

void readdp() {
  const DataReading reading;
  Reader& r = rdr();
  ReadTrajectory& s = read_state();
  const char* prompt = "READ-TRAJectory>";
  pusend(prompt);
  nextwd(prompt);
  // NEXT has to be the first word after READ TRAJectory; it reads one more frame with the settings
  // of the statement that began the reading.
  if (word_key(4) == "NEXT") {
    if (s.TDONE && s.FAILED) {
      // A loop waiting for COMPLETE would wait for ever.
      wrndie(-5, "READCP", "the reading ended at a read error - coordinates unchanged");
    } else if (s.TDONE) {
      wrout(" %READCP-ERR: EOF reached - coordinates unchanged");
    } else if (!trtra().reader_allocated()) {
      wrout(" %READCP-ERR: coordinate database was deleted.");
    } else {
      load_into_main(s);
      report_load(s, " READCP: trajectory number " + ff::I(s.rd.ISTEP, 8) +
                         " has been copied to the main coordinate set");
    }
    nextwd(prompt);
    chkend(prompt, r.PARSER_DONE);
    r.PARSER_DONE = false;
    return;
  }
  // The word was not NEXT; it is put back so that the loop below meets it as the first setting.
  savewd();
  bool used = false;
  dynset("INIT", used, s.in);
  // Set before the first frame is read, so that report_load can replace it by COMPLETE or ERROR.
  declar_string("STATUS", "READ");
  s.START = true;
  r.PARSER_DONE = false;
  while (!r.PARSER_DONE) {
    nextwd(prompt);
    dynset("PARSE", used, s.in);
    if (used) continue;
    if (word_key(4) == "HELP") zebhelp("zeb-read-trajectory");
    else chkend(prompt, r.PARSER_DONE);
  }
  r.PARSER_DONE = false;
  // A new record drops the unit, step and flags of an earlier reading; load_into_main then sets
  // QFIRST from START.
  s.rd = TrajReading{};
  load_into_main(s);
  report_load(s, " READ-TRAJectory: frame # " + ff::I(s.rd.ISTEP, 8) + " has been copied to the main coordinate set.");
}

// ---- WRITe TRAJectory ----

namespace {

void trajectory_defaults() {
  TrajState& t = trtra();
  const std::int64_t natom = mtf().NATOM;
  t.WSEL_ARRAY.reset();
  t.WSEL_COUNT = 0;
  if (natom >= 1) {
    t.WSEL_ARRAY = HeapArray<std::int64_t>(natom);
    // Until the file starts, the array holds one flag per atom, here all selected. trtdyn then
    // turns it into a list of atom numbers, so its meaning depends on WTRAJ_FIRST.
    fill4(t.WSEL_ARRAY.span(), 1);
    t.WSEL_COUNT = natom;
  }
  t.WTRAJ_FIRST = true;
  t.WTRAJ_FILE = "OUTPUT";
  t.WTRAJ_UNIT = 6;
  t.WTRAJ_ASCII = false;
  t.WTRAJ_OFFSET = 800.0;
  t.WTRAJ_SCALE = 10000.0;
  t.WTRAJ_FORMAT = "12Z6";
}

void write_main_frame() {
  TrajState& t = trtra();
  const Mtf& m = mtf();
  const Coord& c = coord();
  // Interval 1 and first step 1 are fixed values here, since the frames come from separate
  // statements and have no step numbers of their own.
  const TrajOutput out{t.WTRAJ_UNIT, t.WTRAJ_ASCII, t.WTRAJ_FORMAT, t.WTRAJ_SCALE, t.WTRAJ_OFFSET, PS_IN_AKMA, 1};
  // By now the array must be the list made by makind; its first WSEL_COUNT entries are the atoms
  // written after the first frame.
  const std::span<const std::int64_t> list = t.WSEL_ARRAY.span().first(static_cast<std::size_t>(t.WSEL_COUNT));
  // A lost frame is reported here and again when the file closes; NEXT goes on refusing.
  (void)writtc(out, "CORD", m.NATOM, c.X.span(m.NATOM), c.Y.span(m.NATOM), c.Z.span(m.NATOM), list, 1,
               t.WTRAJ_FIRST);
}

}  // namespace

void trtdyn() {
  Reader& r = rdr();
  TrajState& t = trtra();
  const std::int64_t natom = mtf().NATOM;
  if (t.WTRAJ_INIT) {
    t.WTRAJ_INIT = false;
    trajectory_defaults();
  }
  const char* prompt = "WRITe-DYNAmics>";
  pusend(prompt);
  // written decides at the end whether the statement starts a file, and whole turns false when a
  // selection was not read properly.
  bool written = false, whole = true;
  r.PARSER_DONE = false;
  while (!r.PARSER_DONE) {
    nextwd(prompt);
    bool used = false;
    miscom(prompt, used);
    if (used) continue;
    const std::string k = word_key(4);
    // Settings are open to change until the first frame is out. After that these words match no
    // branch and fall through to chkend, as the header already holds the old values.
    const bool setup = t.WTRAJ_FIRST;
    if (k == "HELP") {
      zebhelp("zeb-write-trajectory");
    } else if (k == "OUTP" && setup) {
      nextfi("OUTPut-file=", t.WTRAJ_FILE, 132);
      written = false;
    } else if (k == "ASCI" && setup) {
      nextlo("ASCIi=", t.WTRAJ_ASCII);
      written = false;
    } else if (k == "FORM" && setup) {
      std::string f = t.WTRAJ_FORMAT;
      nextst("FORMat=", f, 10);
      // A refused format leaves the one in use unchanged.
      if (check_traj_format("WRTDYN", f)) t.WTRAJ_FORMAT = f;
      written = false;
    } else if (k == "SCAL" && setup) {
      nextf("SCALe=", t.WTRAJ_SCALE);
      written = false;
    } else if (k == "OFFS" && setup) {
      nextf("OFFSet=", t.WTRAJ_OFFSET);
      written = false;
    } else if (k == "SELE" && setup) {
      std::int64_t count = 0;
      read_atom_selection("WRTDYN", t.WSEL_ARRAY.span(), count).note(whole);
      t.WSEL_COUNT = std::max<std::int64_t>(count, 0);
      written = false;
    } else if (k == "NEXT") {
      if (t.WTRAJ_FIRST) {
        // Without a started file there is no header, and the selection array still holds flags
        // instead of atom numbers.
        wrndie(-5, "WRTDYN", "initialization call to WRITe DYNAmics missing");
      } else if (t.WTRAJ_UNIT != 6 && (!unit_is_open(t.WTRAJ_UNIT) || unit_path(t.WTRAJ_UNIT) != t.WTRAJ_PATH)) {
        // Its unit may serve another file by now.
        wrndie(-5, "WRTDYN", "the trajectory file was closed: RESEt starts a new file");
      } else {
        write_main_frame();
      }
      written = true;  // a statement with NEXT never starts a file
    } else if (k == "RESE") {
      t.WTRAJ_INIT = false;
      t.WTRAJ_UNIT = 6;
      // Restores the defaults and opens nothing by itself. A setting given after RESEt in the same
      // statement clears written again, so that statement goes on to start the new file.
      trajectory_defaults();
      written = true;
    } else {
      chkend(prompt, r.PARSER_DONE);
    }
  }
  r.PARSER_DONE = false;
  if (natom < 1 || written) return;
  if (!whole) {
    selection_refused("WRITe TRAJectory", "no file started");
    return;
  }
  if (!t.WTRAJ_FIRST) {
    // A started file keeps its header and its atom list.
    wrndie(-5, "WRTDYN", "trajectory file already started: NEXT appends a frame, RESEt starts a new file");
    return;
  }
  std::int64_t unit = 6;
  assfil(t.WTRAJ_FILE, unit, "WRITE", t.WTRAJ_ASCII ? "FORMATTED" : "UNFORMATTED", r.ERROR_FLAG);
  if (r.ERROR_FLAG) return;  // nothing is written to a unit that did not open; the flags stay
  t.WTRAJ_UNIT = unit;
  // Remembered so that NEXT and trtfre can tell whether the unit still belongs to this file.
  t.WTRAJ_PATH = unit_path(unit);
  // Done after the file has opened: converting the flags earlier would leave atom numbers where a
  // repeated statement expects flags.
  t.WSEL_COUNT = makind(t.WSEL_ARRAY.span());
  t.WTRAJ_FIRST = true;
  write_main_frame();
}

// ---- DYNAmics MERGe ----

void trjmerge() {
  const DataReading reading;
  Reader& r = rdr();
  const Mtf& m = mtf();
  Coord& c = coord();
  const std::int64_t natom = m.NATOM;
  TrajInput in(20);
  bool used = false;
  dynset("INIT", used, in);
  std::string outname = "OUTPUT";
  bool oascii = in.QFORM, ensemble = false, orient = false;
  std::string oform = "12Z6";
  double scale = 10000.0, offset = 800.0;
  HeapArray<std::int64_t> oflags, pairs;
  HeapArray<double> weights;
  std::int64_t nsel = 0;
  bool qmass = false, norot = false, qweight = false, whole = true;

  pusend("MERGE>");
  r.PARSER_DONE = false;
  while (!r.PARSER_DONE) {
    nextwd("MERGE>");
    dynset("PARSE", used, in);
    if (used) continue;
    const std::string k = word_key(4);
    if (k == "HELP") {
      zebhelp("zeb-dynamics-merge");
    } else if (k == "OUTP") {
      nextfi("OUTPut-file=", outname, 132);
    } else if (k == "OASC") {
      nextlo("OASCii=", oascii);
    } else if (k == "FORM") {
      std::string f = oform;
      nextst("OFORmat=", f, 10);
      if (check_traj_format("MERGE", f)) oform = f;
    } else if (k == "SCAL") {
      nextf("SCALe=", scale);
    } else if (k == "OFFS") {
      nextf("OFFSet=", offset);
    } else if (k == "ENSE") {
      nextlo("ENSEmble=", ensemble);
    } else if (k == "ORIE") {
      // The arrays are made when ORIEnt is met, starting with all atoms selected; a second ORIEnt
      // starts again from there.
      oflags = HeapArray<std::int64_t>(natom);
      pairs = HeapArray<std::int64_t>(2 * natom);
      weights = HeapArray<double>(natom);
      fill4(oflags.span(), 1);
      nsel = natom;
      qmass = norot = qweight = false;
      orient = true;
      pusend("ORIENT>");
      // The inner loop shares PARSER_DONE with the outer one, so it is cleared afterwards;
      // otherwise the end of ORIEnt would also end MERGe.
      while (!r.PARSER_DONE) {
        nextwd("ORIENT>");
        const std::string o = word_key(4);
        if (o == "HELP") {
          zebhelp("zeb-dynamics-merge-orient");
        } else if (o == "SELE") {
          read_atom_selection("ORIENT", oflags.span(), nsel).note(whole);
        } else if (o == "MASS") {
          nextlo("MASS=", qmass);
        } else if (o == "NORO") {
          nextlo("NOROtation=", norot);
        } else if (o == "WEIG") {
          nextlo("WEIGthing=", qweight);
        } else {
          chkend("ORIENT>", r.PARSER_DONE);
        }
      }
      r.PARSER_DONE = false;
    } else {
      chkend("MERGE>", r.PARSER_DONE);
    }
  }
  r.PARSER_DONE = false;
  if (!whole) {
    selection_refused("DYNAmics MERGe", "no file written");
    return;
  }

  std::int64_t ounit = 0;
  assfil(outname, ounit, "WRITE", oascii ? "FORMATTED" : "UNFORMATTED", r.ERROR_FLAG);
  // Kept apart because ERROR_FLAG is cleared further down, before the frames are read.
  const bool opened = !r.ERROR_FLAG;
  if (ensemble) wrout(" MERGE: ensemble merging of several trajectory files");
  std::int64_t npair = 0;
  if (orient && nsel > 0) {
    wrout(" MERGE: output-trajectory oriented with respect to main coordinate set");
    wrout(std::string(" MERGE: MASSweighting=") + (qmass ? "T" : "F") + "  NO-ROtation=" + (norot ? "T" : "F") +
          "  wmainWEIGhting=" + (qweight ? "T" : "F"));
    std::span<std::int64_t> f = oflags.span(), p = pairs.span();
    std::int64_t unknown = 0;
    for (std::int64_t i = 1; i <= natom; ++i) {
      std::int64_t& fl = f[static_cast<std::size_t>(i - 1)];
      // Atoms with unknown main coordinates cannot serve as a reference and are left out of the
      // fit; the frames still contain them.
      if (fl == 1 && !initia(i, c.X, c.Y, c.Z)) {
        fl = 0;
        ++unknown;
      }
      if (fl == 1) {
        // Each pair names the same atom in both sets: entry 2n is its number in one, entry 2n+1 in
        // the other, and weights follow the order of the pairs.
        p[static_cast<std::size_t>(2 * npair)] = i;
        p[static_cast<std::size_t>(2 * npair + 1)] = i;
        ++npair;
      }
    }
    if (unknown > 0) wrndie(0, "<MKPAIR>", "some selected atoms unkown");
    pkmass(m.MASS, m.MASS, weights.span(), p, npair, qmass, qweight, c.B);
  } else if (orient) {
    // Nothing to fit on: the frames go out as they were read.
    wrout(" MERGE: no atom selected for ORIEnt; the frames are not fitted");
  }
  Vec1<double> fx(natom), fy(natom), fz(natom);
  HeapArray<std::int64_t> freeat(natom);
  // The output's free atoms come from this program's FIXED flags, not from the input files, whose
  // own free-atom list stays inside the reader.
  const std::int64_t nfreat = mkfrat(m.FIXED.span(natom), freeat.span());
  r.ERROR_FLAG = false;
  if (!opened) {
    wrout(" MERGE: the output file did not open; no frame is written");
  } else {
    TrajReading rd;
    bool first = true;
    TrajOutput out{ounit, oascii, oform, scale, offset, 0.0, 1};
    do {
      // Set before each call because readdc looks at it on entry, and readch overwrites it with
      // the word of the file.
      rd.HDR = ensemble ? "ENSE" : "CORD";
      readdc(natom, fx.span(natom), fy.span(natom), fz.span(natom), rd, in);
      if (rd.ERROR) r.ERROR_FLAG = true;
      if (rd.EOF_FLAG || rd.ERROR) break;
      // Frames are fitted to the main coordinates, which are not changed. With no pair left the
      // frame goes out as read.
      if (npair > 0) rotls1(c.X, c.Y, c.Z, natom, fx, fy, fz, natom, pairs.span(), npair, weights.span(), false, norot);
      out.delta = rd.DELTA;
      // Taken after the call because the first readdc may have changed SKIP and BEGIN to fit the
      // file; the output header must show the steps really written.
      out.nsavc = in.SKIP;
      // The output is lost from its first refused frame on: the merge stops there.
      if (!writtc(out, rd.HDR, natom, fx.span(natom), fy.span(natom), fz.span(natom),
                  freeat.span().first(static_cast<std::size_t>(nfreat)), in.BEGIN, first)) {
        wrout(" MERGE: stopped; the output trajectory cannot be written");
        // The reading was not finished, so readdc has not released its work arrays; this does it.
        release_reader_work();
        break;
      }
    } while (!rd.DONE);
    // Unit 6 is the standard output and stays open for the rest of the program.
    if (ounit != 6) {
      bool err = false;
      vclose(ounit, "KEEP", err);
    }
  }
}

namespace {

// The initialiser runs at program start and connects READ and WRITe TRAJectory to the dispatcher.
// The hook pair tells the atom-list reset whether a selection is held and how to release it.
const bool registered = [] {
  dispatch_hooks().readdp = [] { readdp(); };
  dispatch_hooks().trtdyn = [] { trtdyn(); };
  register_scratc(ScratcStep::Trajectory,
                  ScratcHooks{[] { return trtra().WSEL_ARRAY.allocated(); }, [] { trtfre(); }});
  return true;
}();
// Makes the set-up and release routines available under their names.
const RoutineRegistrar trtini_routine("trtini", [] { trtini(); });
const RoutineRegistrar trtfre_routine("trtfre", [] { trtfre(); });

}  // namespace

}  // namespace zeb
