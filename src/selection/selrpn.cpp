// The selection language: a state machine with a return-address stack over an operand stack of flag vectors.
#include "selection/selrpn.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <string>
#include <unordered_set>
#include <vector>

#include "geometry/xsymm.hpp"
#include "interpreter/define.hpp"
#include "interpreter/parser.hpp"
#include "interpreter/seams.hpp"
#include "interpreter/util.hpp"
#include "selection/akma_units.hpp"
#include "selection/name_index.hpp"
#include "selection/selgeo.hpp"
#include "services/fformat.hpp"
#include "services/heap.hpp"
#include "services/heap_array.hpp"
#include "services/output.hpp"
#include "services/report.hpp"
#include "services/state.hpp"
#include "services/string.hpp"
#include "store/coord.hpp"
#include "store/initia.hpp"
#include "store/mtf.hpp"
#include "store/stores.hpp"

namespace zeb {

// Reads a parenthesised atom selection word by word and turns it into one 0 or 1 per atom. selcta
// lends a Selector its two stacks; run walks the grammar, noting in ret_ what to do once an
// operand is complete. Primitives push a level, held as flags or as an ascending atom list, and
// the operators combine or rewrite the top levels. A failure sets failed_, which sends run to its
// Finish state. The caller's flags are written only after the outer closing parenthesis, so a
// refused selection leaves them as they were.
Vec3& selection_point() {
  static Vec3 p{0, 0, 0};
  return p;
}

// One setting for the whole program. With any value but Index, names_by_index declines and
// push_name tests atom by atom.
NameSearch& selection_name_search() {
  static NameSearch s = NameSearch::Index;
  return s;
}

namespace {

// The first factor stands at level 4 and each inner parenthesis adds three levels (factor,
// expression, term), so 32 nested pairs just fit: 4 + 3 * 32 = 100. A prefix operator such as NOT
// adds one.
constexpr std::int64_t RETMAX = 100;

const std::string kBeginMessage = "selection has to begin with a \"(\"";
const std::string kEndMessage = "selection has to end with a \")\"";

// This is the reader's live word, which changes with the next read; code that needs it later has
// to copy it first.
std::string& W() { return rdr().CURRENT_WORD; }
// The word begins with the keyword's significant letters.
bool kw(std::string_view k) { return word_key_is(k); }
// An empty word yields a blank, so tests for '(' or ':' need no length check.
char first_char() { return W().empty() ? ' ' : W()[0]; }

std::string pad(std::string_view s, std::size_t n) {
  std::string t(s.substr(0, std::min(s.size(), n)));
  t.resize(n, ' ');
  return t;
}

// A residue: SEGID, RESID and RESNAME as 4-character fields.
struct ResKey {
  // The three packed fields are compared as numbers. Just the first four characters of each take
  // part.
  std::uint32_t s = 0, r = 0, n = 0;
  bool operator==(const ResKey& o) const { return s == o.s && r == o.r && n == o.n; }
  bool operator!=(const ResKey& o) const { return !(*this == o); }
};
struct ResKeyHash {
  std::size_t operator()(const ResKey& k) const {
    std::uint64_t h = (static_cast<std::uint64_t>(k.s) << 32 | k.r) * 0x9E3779B97F4A7C15ull;
    h ^= (static_cast<std::uint64_t>(k.n) + 0x632BE59BD9B4E019ull) * 0xC2B2AE3D27D4EB4Full;
    return static_cast<std::size_t>(h ^ (h >> 31));
  }
};
std::uint32_t pack4(const std::string& s) {
  // The blank fill makes "A" and "A   " the same key. The number serves equality alone, so the
  // byte order of the machine does not matter.
  char b[4] = {' ', ' ', ' ', ' '};
  std::memcpy(b, s.data(), std::min<std::size_t>(s.size(), 4));
  std::uint32_t v;
  std::memcpy(&v, b, 4);
  return v;
}
ResKey residue_of(const Mtf& m, std::int64_t i) { return {pack4(m.SEGID(i)), pack4(m.RESID(i)), pack4(m.RESNAME(i))}; }

// Value fields of the name primitives, kept between calls like the
// system's scratch (a "?" value shows the previous one).
struct Scratch {
  std::string word;  // the word as nextst read it
};
Scratch& scratch() {
  static Scratch s;
  return s;
}

struct Value {
  std::string text;
  bool wild = true;
};
Value read_value(std::string_view prompt, std::int64_t cap) {
  std::string& w = scratch().word;
  nextst(prompt, w, 160);
  Value v;
  // QUOTED belongs to the word just read, so it is taken before another word replaces it. A quoted
  // value is compared literally, an unquoted one as a wildcard pattern.
  v.wild = !rdr().QUOTED;
  // A value that copyst cannot deliver is emptied, so no partly copied name is searched for.
  if (!copyst(v.text, cap, w)) v.text.clear();
  return v;
}

class Selector {
 public:
  Selector(std::span<std::int64_t> flags, std::span<const double> x, std::span<const double> y,
           std::span<const double> z, bool coords, std::span<std::int64_t> ret, std::span<bool> stack)
      : flags_(flags),
        n_(static_cast<std::int64_t>(flags.size())),
        x_(x),
        y_(y),
        z_(z),
        coords_(coords),
        ret_(ret.data() - 1),
        stk_(stack.data()),
        maxstk_(static_cast<std::int64_t>(stack.size())) {}

  // True when the selection parsed whole (or was the query "?"); the flags
  // are then the selection's.  Otherwise it was refused through the abort
  // rules and the flags are as they came.
  bool run();
  // The number of flags equal to 1 after run().
  std::int64_t count() const { return count_; }

 private:
  // The states follow the precedence: an expression is terms joined by OR, a term is factors
  // joined by AND. The codes kept in ret_ are 1 for the outer ")", 2 for an inner ")", 3 for a
  // first term and 4 for one after OR, 5 for a first factor and 6 for one after AND, and 7 to 10
  // for NOT, BYRE, BYGR and BOND.
  enum class St { Expr, Term, Factor, AfterFactor, TermCheck, ExprCheck, Finish };

  // A selection that cannot be read whole is refused, never used in part
  // nor with a guess in the place of what it could not read.
  bool refuse(const char* message = "parsing error") {
    // The result is false in each case, so a caller can report and leave with a single return
    // statement.
    wrndie(-5, "SELRPN", message);
    failed_ = true;
    return false;
  }

  // ---- stacks ----
  bool sedown() {
    if (level_ < RETMAX) {
      ++level_;
      return true;
    }
    wrout(" %SELRPN-ERR: Return address overflow (RETMAX)");
    return refuse();
  }
  bool seup() {
    // After the step down, ret_[level_] is the code left by whoever asked for the part just
    // finished. The caller reads it straight after this returns true.
    --level_;
    if (level_ < 0) {
      wrout(" %SELRPN-ERR: Return address underflow. Check");
      return refuse();
    }
    return level_ >= 1;  // level 0 holds no code
  }
  // The flag vectors, their atom lists written out first.
  bool* top() {
    // The flag storage of a listed level is stale until dense has written it, so flags are reached
    // through here and not through stk_ directly.
    dense(pushed_);
    return stk_ + pos_ - 1;
  }
  bool* below() {
    // Both operands of a mixed AND or OR need this treatment, as either one may still be a list.
    dense(pushed_ - 1);
    return stk_ + pos_ - 1 - n_;
  }
  // A level may hold its atoms as an ascending list (0-based) instead of flags.
  struct Listed {
    // The atoms must stay ascending and free of duplicates, because the set operations in and_top
    // and or_top rely on it.
    bool on = false;
    std::vector<std::int32_t> atoms;
  };
  Listed& listed(std::int64_t depth) {
    // Growing the vector may move its elements, so a reference obtained earlier must not be used
    // after a call with a greater depth.
    if (static_cast<std::int64_t>(listed_.size()) <= depth) listed_.resize(static_cast<std::size_t>(depth + 1));
    return listed_[static_cast<std::size_t>(depth)];
  }
  bool is_listed(std::int64_t depth) const {
    return depth >= 1 && depth < static_cast<std::int64_t>(listed_.size()) && listed_[static_cast<std::size_t>(depth)].on;
  }
  void dense(std::int64_t depth) {
    if (!is_listed(depth)) return;
    Listed& l = listed(depth);
    // Slot and position agree because pos_ is 1 + pushed_ * n_: with 100 atoms and two levels pos_
    // is 201, and both ways lead to offset 200.
    bool* v = stk_ + depth * n_;
    std::fill(v, v + n_, false);
    for (std::int32_t a : l.atoms) v[a] = true;
    // From here on the flags are the truth for this level, so a change made through the pointer
    // cannot be shadowed by the old list.
    l.on = false;
  }
  // Reserve the next vector slot, held as flags (cleared) or as a list
  // (empty).  False (null): the stack is full and the selection is abandoned.
  bool reserve(bool as_list) {
    // Slot 0 is never handed out, so a stack of ten vectors takes nine levels. With 100 atoms and
    // nine levels pos_ is 901, and a tenth would need 1001 of 1000.
    if (pos_ + n_ > maxstk_) {
      wrndie(-5, "SELRPN>", "max. depth of selection expression exceeded");
      failed_ = true;
      return false;
    }
    pos_ += n_;
    ++pushed_;
    Listed& l = listed(pushed_);
    l.on = as_list;
    // Clearing keeps the capacity, so a depth that is used again seldom needs a new allocation.
    l.atoms.clear();
    if (!as_list) std::fill(top(), top() + n_, false);
    return true;
  }
  bool push() { return reserve(false); }
  std::vector<std::int32_t>* push_listed() { return reserve(true) ? &listed(pushed_).atoms : nullptr; }
  void pop() {
    // The list mark goes away with the level; the contents stay behind, and reserve clears them
    // when the slot is used again.
    if (pushed_ >= 1) listed(pushed_).on = false;
    --pushed_;
    pos_ -= n_;
    if (pos_ <= 0) {
      wrndie(-5, "SELRPN>", "fatal stack underflow, check code");
      // The position is put back so that it stays in range until run sees failed_ and stops.
      pos_ += n_;
      failed_ = true;
    }
  }
  bool live() const { return pushed_ >= 1; }
  // A copy of the top vector V above it; V cleared.  Returns the copy.
  bool* push_copy() {
    // The pointer stays good across the push, since all slots lie in one buffer that does not
    // grow. If the push fails the vector has not yet been cleared, and the null return tells the
    // caller to stop.
    bool* v = top();
    if (!push()) return nullptr;
    bool* c = top();
    std::copy(v, v + n_, c);
    std::fill(v, v + n_, false);
    return c;
  }

  // ---- words ----
  // A number of a primitive: a word that is none abandons the selection (the
  // reader has reported it), which never goes on with 0 in its place.
  [[nodiscard]] bool real_value(const char* prompt, double& v) {
    Reader& r = rdr();
    // The flag may still be set from an earlier read, so it is cleared first; otherwise a good
    // number would be taken for a failure.
    r.ERROR_FLAG = false;
    nextf(prompt, v);
    failed_ = failed_ || r.ERROR_FLAG;
    return !r.ERROR_FLAG;
  }
  void senext() {
    nextwd("SELRPN>");
    // HELP is answered wherever a selection word is read here, and the word after it is then used
    // as if HELP had not been there.
    while (word_key(4) == "HELP") {
      zebhelp("atom-selection");
      nextwd("SELRPN>");
    }
  }

  // ---- pieces ----
  bool primitive(bool& known);
  void query();
  void finish();
  void op_byres();
  void op_bygroup();
  void op_bond();

  bool prim_names(const char* prompt, std::int64_t cap, int field);
  bool prim_resid();
  bool prim_number();
  bool prim_store();
  bool prim_atom();
  bool prim_attr();
  bool prim_point();
  bool prim_box(bool symmetric);
  void mod_around(bool symmetric);

  void fill_name(bool* v, int field, const Value& a, const Value* b);
  bool push_name(int field, const Value& a, const Value* b);
  bool names_by_index(int field, const Value& a, const Value* b, std::vector<std::int32_t>& out);
  const TextColumn& column_of(int field) const;
  void and_top();
  void or_top();
  const std::string& field_of(int field, std::int64_t i) const;

  std::span<std::int64_t> flags_;
  std::int64_t n_;
  std::span<const double> x_, y_, z_;
  bool coords_;
  std::int64_t* ret_;  // ret_[1 .. RETMAX]
  bool* stk_;
  std::int64_t maxstk_;
  // pos_ is the 1-based start of the top vector, and pushed_ is the number of levels above slot 0.
  // reserve and pop move the two together.
  std::int64_t level_ = 0, pos_ = 1, pushed_ = 0;
  // whole_ is set at the outer closing parenthesis and nowhere else; failed_ overrules it in the
  // result of run.
  bool failed_ = false, whole_ = false;
  std::vector<Listed> listed_;
  std::int64_t count_ = 0, written_ = -1;  // written_: the size of a list written out as the flags
  // Scratch for name tests and merges. It is swapped with the list of a level, so atoms are not
  // copied and buffers are reused.
  std::vector<std::int32_t> found_;
};

enum Field { F_SEGID, F_ALTID, F_RESNAME, F_RESID, F_NAME, F_CHEMICAL };

const TextColumn& Selector::column_of(int field) const {
  // The column itself is returned by reference, since name_index recognises its cached columns by
  // their address.
  const Mtf& m = mtf();
  switch (field) {
    case F_SEGID: return m.SEGID;
    case F_ALTID: return m.ALTID;
    case F_RESNAME: return m.RESNAME;
    case F_RESID: return m.RESID;
    case F_NAME: return m.NAME;
    default: return m.CHEMICAL;
  }
}

const std::string& Selector::field_of(int field, std::int64_t i) const { return column_of(field)(i); }

// The atoms of both ascending lists; a short one searched for in a long one.
void intersect(std::span<const std::int32_t> a, std::span<const std::int32_t> b, std::vector<std::int32_t>& out) {
  out.clear();
  if (a.size() > b.size()) std::swap(a, b);
  // Ten atoms against 1000 give 160, below 1000, and are looked up one by one; 100 against 1000
  // give 1600 and are merged. The merge walks both lists, so it pays when the lengths are similar.
  if (a.size() * 16 >= b.size()) {
    std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
    return;
  }
  auto from = b.begin();
  for (std::int32_t x : a) {
    // Both lists ascend, so the next atom cannot lie before the last position found, and the
    // search range keeps shrinking.
    from = std::lower_bound(from, b.end(), x);
    if (from == b.end()) break;
    if (*from == x) out.push_back(x);
  }
}

// The two top levels become one, their AND (OR); lists stay lists.
void Selector::and_top() {
  if (is_listed(pushed_) && is_listed(pushed_ - 1)) {
    std::vector<std::int32_t>& b = listed(pushed_ - 1).atoms;
    const std::vector<std::int32_t>& t = listed(pushed_).atoms;
    // The result goes to found_ because the inputs must stay intact while they are read; the swap
    // then makes it the lower level's list.
    intersect(b, t, found_);
    b.swap(found_);
  } else {
    // If just one level is a list, top and below turn it into flags here, and the result is held
    // as flags.
    bool* t = top();
    bool* b = below();
    for (std::int64_t i = 0; i < n_; ++i) b[i] = b[i] && t[i];
  }
  pop();
}
void Selector::or_top() {
  if (is_listed(pushed_) && is_listed(pushed_ - 1)) {
    std::vector<std::int32_t>& b = listed(pushed_ - 1).atoms;
    const std::vector<std::int32_t>& t = listed(pushed_).atoms;
    found_.clear();
    std::set_union(b.begin(), b.end(), t.begin(), t.end(), std::back_inserter(found_));
    b.swap(found_);
  } else {
    bool* t = top();
    bool* b = below();
    for (std::int64_t i = 0; i < n_; ++i) b[i] = b[i] || t[i];
  }
  pop();
}

bool Selector::run() {
  Reader& r = rdr();
  const OpenGroups groups("SELRPN>");  // a refused selection's own words are passed over, not read as statements
  senext();
  if (W() == "=") senext();
  // A query changes no flag and counts as success; finish then counts the flags the caller passed
  // in.
  if (W() == "?") {
    query();
    finish();
    return true;
  }
  if (first_char() != '(') {
    dsperr("SELRPN", kBeginMessage);
    refuse();
    finish();
    return false;  // no group begun: nothing of the selection to pass over
  }
  senext();
  // This bottom entry is what the outer expression returns to. Code 1 there stands for the closing
  // parenthesis of the whole selection.
  level_ = 1;
  ret_[1] = 1;
  St st = St::Expr;
  auto fatal_code = [&](const char* text) {
    wrout(text);
    die();
  };
  for (;;) {
    // Helpers such as or_top and op_byres return nothing, so a failure inside them is caught here
    // before the next state acts on the stacks.
    if (failed_) st = St::Finish;
    switch (st) {
      case St::Expr:
        if (!sedown()) {
          st = St::Finish;
          break;
        }
        ret_[level_] = 3;
        st = St::Term;
        break;
      case St::Term:
        if (!sedown()) {
          st = St::Finish;
          break;
        }
        ret_[level_] = 5;
        st = St::Factor;
        break;
      case St::Factor: {
        if (!sedown()) {
          st = St::Finish;
          break;
        }
        // The operator is only noted here. It is carried out in AfterFactor once its operand is on
        // the stack, so NOT BYRES x widens x first and inverts afterwards.
        int code = kw("NOT") ? 7 : kw("BYRE") ? 8 : kw("BYGR") ? 9 : kw("BOND") ? 10 : 0;
        if (code != 0) {
          senext();
          ret_[level_] = code;
          st = St::Factor;
          break;
        }
        if (first_char() == '(') {
          senext();
          ret_[level_] = 2;
          st = St::Expr;
          break;
        }
        bool known = false;
        // known and the return value say different things: an unknown word is reported here, while
        // a known primitive that returns false has already been reported.
        const bool ok = primitive(known);
        if (!known) {
          wrout(" %SELRPN-ERR: Unrecognized word " + W());
          refuse();
          st = St::Finish;
          break;
        }
        st = ok ? St::AfterFactor : St::Finish;
        break;
      }
      case St::AfterFactor: {
        // This is tested before the pending operator is looked up, so the suffix binds tighter
        // than a prefix: NOT x AROUND 5 inverts the surroundings of x. After an inner ")" it
        // applies to the whole parenthesis.
        if (kw("AROU") || kw("SARO")) {
          mod_around(kw("SARO"));
          if (failed_) break;
        }
        if (!seup()) {
          st = St::Finish;
          break;
        }
        const std::int64_t code = ret_[level_];
        if (code == 5) {
          st = St::TermCheck;
        } else if (code == 6) {
          and_top();
          st = St::TermCheck;
        } else if (code == 7) {
          // top first turns a listed level into flags, which lets the complement be made in place.
          bool* t = top();
          for (std::int64_t i = 0; i < n_; ++i) t[i] = !t[i];
          st = St::AfterFactor;
        } else if (code >= 8 && code <= 10) {
          if (code == 8) op_byres();
          else if (code == 9) op_bygroup();
          else op_bond();
          st = St::AfterFactor;
        } else {
          fatal_code(" %SELRPN-ERR: Return address unknown. Fatal coding error.");
        }
        break;
      }
      case St::TermCheck: {
        // The term's own entry is overwritten with 6 and another factor is read, so A AND B AND C
        // is combined from left to right as each factor ends.
        if (kw("AND")) {
          senext();
          ret_[level_] = 6;
          st = St::Factor;
          break;
        }
        if (!seup()) {
          st = St::Finish;
          break;
        }
        const std::int64_t code = ret_[level_];
        if (code == 3) {
          st = St::ExprCheck;
        } else if (code == 4) {
          or_top();
          st = St::ExprCheck;
        } else {
          fatal_code(" %SELRPN-ERR: Return address unknown. Fatal coding error");
        }
        break;
      }
      case St::ExprCheck: {
        // OR waits until the term after it is complete. For A OR B AND C the stack holds A, B, C;
        // and_top leaves A and B AND C, and then or_top joins those two.
        if (kw("OR")) {
          senext();
          ret_[level_] = 4;
          st = St::Term;
          break;
        }
        if (!seup()) {
          st = St::Finish;
          break;
        }
        const std::int64_t code = ret_[level_];
        if (code == 1) {
          if (first_char() != ')') {
            // Words before the closing parenthesis that the selection could
            // not read: it is refused, and the caller reads the word again.
            dsperr("SELRPN", kEndMessage);
            savewd();
            refuse();
            st = St::Finish;
            break;
          }
          whole_ = true;
          r.PARSER_DONE = false;
          // A list needs no scan of a flag vector, and its size is the count that finish reports.
          // All flags are zeroed first because the list names just the selected atoms.
          if (is_listed(pushed_)) {
            std::fill(flags_.begin(), flags_.end(), 0);
            for (std::int32_t a : listed(pushed_).atoms) flags_[static_cast<std::size_t>(a)] = 1;
            written_ = static_cast<std::int64_t>(listed(pushed_).atoms.size());
          } else {
            const bool* t = top();
            for (std::int64_t i = 0; i < n_; ++i) flags_[static_cast<std::size_t>(i)] = t[i] ? 1 : 0;
          }
          st = St::Finish;
        } else if (code == 2) {
          // The parenthesis now stands as one finished factor, so the AROUND test and any waiting
          // prefix operator apply to its result.
          if (first_char() == ')') {
            senext();
            st = St::AfterFactor;
          } else {
            wrout(" %SELRPN-ERR: unbalanced parentheses.");
            refuse();
            st = St::Finish;
          }
        } else {
          fatal_code(" %SELRPN-ERR: Return address unknown. Fatal coding error");
        }
        break;
      }
      case St::Finish:
        if (!whole_ && !failed_) refuse();  // every way out short of ")" is a refusal
        finish();
        if (failed_) groups.pass_over();
        return whole_ && !failed_;
    }
  }
}

void Selector::finish() {
  // written_ stays -1 when the result came as flags, after a query and after a refusal; the flags
  // are then counted as they stand.
  std::int64_t count = written_;
  if (count < 0) {
    count = 0;
    for (std::int64_t f : flags_)
      if (f == 1) ++count;
  }
  count_ = count;
  if (timer().MESSAGE_LEVEL >= 5)
    wrout(" SELRPN:" + ff::I(count, 7) + " atoms have been selected out of" + ff::I(mtf().NATOM, 7));
  // This runs on each way out of run, so after a refusal SELECT holds the count of the unchanged
  // flags.
  declar_real("SELECT", static_cast<double>(count));
}

void Selector::query() {
  const Mtf& m = mtf();
  wrout(" The following atoms are currently set:");
  std::string line;
  bool named = false;
  ResKey current{pack4(""), pack4(""), pack4("")};
  for (std::int64_t i = 1; i <= n_; ++i) {
    const ResKey k = residue_of(m, i);
    if (k != current) {
      // The line of the last residue is written only if it gained a name, so residues with no
      // selected atom leave no trace.
      if (named) wrout(" " + line);
      line = pad(m.SEGID(i), 4) + " " + pad(m.RESID(i), 4) + " " + pad(m.RESNAME(i), 4);
      named = false;
      current = k;
    }
    if (flags_[static_cast<std::size_t>(i - 1)] == 1) {
      // The residue header takes 14 columns and a name five, so the twelfth name brings the line
      // to 74 and the next starts a new line. Its 14 blanks keep the names aligned.
      if (line.size() > 73) {
        wrout(" " + line);
        line.assign(14, ' ');
      }
      line += " " + pad(m.NAME(i), 4);
      named = true;
    }
  }
  if (named) wrout(" " + line);
}

// ---- operators ----

void Selector::op_byres() {
  bool* v = top();
  bool* c = push_copy();
  if (!c) return;
  const Mtf& m = mtf();
  // Collecting the residues first and then testing all atoms takes two passes, and it also finds
  // atoms of a residue that do not stand together in the store.
  std::unordered_set<ResKey, ResKeyHash> wanted;
  for (std::int64_t i = 0; i < n_; ++i)
    if (c[i]) wanted.insert(residue_of(m, i + 1));
  // With nothing selected there is nothing to look up, and the vector is already clear from
  // push_copy.
  if (!wanted.empty())
    for (std::int64_t j = 0; j < n_; ++j) v[j] = wanted.count(residue_of(m, j + 1)) != 0;
  pop();
}

void Selector::op_bygroup() {
  bool* v = top();
  bool* c = push_copy();
  if (!c) return;
  const Mtf& m = mtf();
  for (std::int64_t g = 1; g <= m.NGRP; ++g) {
    // A group runs from its base + 1 to the base of the next: bases 0, 3, 7 make atoms 1..3 and
    // 4..7. Both ends are limited to 1..n_ to stay inside the vectors.
    const std::int64_t a = std::max<std::int64_t>(m.GROUP_BASE(g) + 1, 1);
    const std::int64_t b = std::min(m.GROUP_BASE(g + 1), n_);
    bool any = false;
    for (std::int64_t i = a; i <= b && !any; ++i) any = c[i - 1];
    if (any)
      for (std::int64_t i = a; i <= b; ++i) v[i - 1] = true;
  }
  pop();
}

void Selector::op_bond() {
  bool* v = top();
  bool* c = push_copy();
  if (!c) return;
  const Mtf& m = mtf();
  for (std::int64_t b = 1; b <= m.NBOND; ++b) {
    const std::int64_t i = m.BOND_I(b), j = m.BOND_J(b);
    if (i <= 0 || j <= 0 || i > n_ || j > n_) continue;
    // The test reads the copy and writes the cleared vector, so the result reaches exactly one
    // bond. In the chain 1-2-3-4 with atom 2 selected, atoms 1 and 3 result; atom 2 itself would
    // need a selected partner.
    if (c[j - 1]) v[i - 1] = true;
    if (c[i - 1]) v[j - 1] = true;
  }
  pop();
}

// ---- primitives ----

bool Selector::primitive(bool& known) {
  // Each branch pushes exactly one level when it succeeds and leaves the reader on the word after
  // the primitive; the state machine counts on both.
  known = true;
  const Mtf& m = mtf();
  if (kw("ALL")) {
    if (!push()) return false;
    std::fill(top(), top() + n_, true);
    senext();
    return true;
  }
  if (kw("NONE")) {
    // The new level is already cleared by reserve, which is the whole result.
    if (!push()) return false;
    senext();
    return true;
  }
  if (kw("PREV")) {
    if (!push()) return false;
    bool* v = top();
    // The caller's flags still hold the earlier selection here, as they are not written until the
    // outer parenthesis closes.
    for (std::int64_t i = 0; i < n_; ++i) v[i] = flags_[static_cast<std::size_t>(i)] == 1;
    senext();
    return true;
  }
  if (kw("RECA") || kw("STOR")) return prim_store();
  if (kw("BYNU") || kw("ID")) return prim_number();
  if (kw("SEGI")) return prim_names("segment-id=", 8, F_SEGID);
  if (kw("ALTI")) return prim_names("alternate-id=", 2, F_ALTID);
  if (kw("RESN")) return prim_names("residue-name=", 8, F_RESNAME);
  if (kw("RESI")) return prim_resid();
  if (kw("TYPE") || kw("NAME")) return prim_names("atom-name=", 8, F_NAME);
  if (kw("CHEM")) return prim_names("chemical-type=", 8, F_CHEMICAL);
  if (kw("ATOM")) return prim_atom();
  if (kw("POIN")) return prim_point();
  if (kw("ATTR")) return prim_attr();
  if (kw("INIT") || kw("KNOW")) {
    if (!push()) return false;
    bool* v = top();
    const Coord& c = coord();
    for (std::int64_t i = 1; i <= n_; ++i) v[i - 1] = initia(i, c.X, c.Y, c.Z);
    senext();
    return true;
  }
  if (kw("HYDR")) {
    if (!push()) return false;
    bool* v = top();
    for (std::int64_t i = 1; i <= n_; ++i) v[i - 1] = hydrog(i);
    senext();
    return true;
  }
  if (W() == "TAG") {
    if (!push()) return false;
    bool* v = top();
    std::unordered_set<ResKey, ResKeyHash> tagged;
    ResKey current{pack4(""), pack4(""), pack4("")};
    for (std::int64_t i = 1; i <= n_; ++i) {
      const ResKey k = residue_of(m, i);
      // Atoms of one residue mostly follow each other, so this comparison spares a set lookup for
      // each of them.
      if (k == current) continue;
      current = k;
      // insert tells whether the residue is new, so one that resumes later in the store is not
      // tagged a second time.
      v[i - 1] = tagged.insert(k).second;
    }
    senext();
    return true;
  }
  if (kw("FBOX")) return prim_box(false);
  if (kw("SFBOX")) return prim_box(true);
  known = false;
  return false;
}

void Selector::fill_name(bool* v, int field, const Value& a, const Value* b) {
  // A second value makes it an inclusive range between two texts; otherwise the quoting of the
  // first decides between a pattern and a literal comparison.
  if (b) {
    for (std::int64_t i = 1; i <= n_; ++i) {
      const std::string& f = field_of(field, i);
      v[i - 1] = ltsteq(a.text, f, true) && ltsteq(f, b->text, true);
    }
  } else if (a.wild) {
    WildcardPattern p(a.text);
    for (std::int64_t i = 1; i <= n_; ++i) v[i - 1] = p.match(field_of(field, i));
  } else {
    // Compared without trailing blanks, and without a copy per atom.
    auto used = [](std::string_view s) { return s.substr(0, static_cast<std::size_t>(trimm(s))); };
    const std::string_view want = used(a.text);
    for (std::int64_t i = 1; i <= n_; ++i) v[i - 1] = used(field_of(field, i)) == want;
  }
}

// The atoms of a name test from the field's index: each distinct value
// tested once.  False where that could differ from testing every atom (a
// pattern too deep for the matcher reports per atom).
bool Selector::names_by_index(int field, const Value& a, const Value* b, std::vector<std::int32_t>& out) {
  out.clear();
  if (n_ <= 0 || selection_name_search() != NameSearch::Index) return false;
  const NameIndex& idx = name_index(column_of(field), n_);
  std::size_t taken = 0;
  auto take = [&](std::size_t g) {
    const std::span<const std::int32_t> at = idx.atoms(g);
    out.insert(out.end(), at.begin(), at.end());
    ++taken;
  };
  if (b) {
    for (std::size_t g = 0; g < idx.groups(); ++g) {
      const std::string& f = idx.value(g);
      if (ltsteq(a.text, f, true) && ltsteq(f, b->text, true)) take(g);
    }
  } else if (a.wild) {
    const std::vector<std::uint32_t>* groups = idx.matching(a.text);
    // Null means the matcher overflowed on some value. Declining here sends push_name to the test
    // of each atom, which gives the reports one per atom.
    if (!groups) return false;
    for (std::uint32_t g : *groups) take(g);
  } else {
    const std::string_view want = std::string_view(a.text).substr(0, static_cast<std::size_t>(trimm(a.text)));
    for (std::uint32_t g : idx.exact(want)) take(g);
  }
  // Each group is ascending, but joined groups need not be: {0, 2} followed by {1} gives 0, 2, 1.
  // A single group is in order already.
  if (taken > 1) std::sort(out.begin(), out.end());
  return true;
}

// A new level with the atoms of a name test.
bool Selector::push_name(int field, const Value& a, const Value* b) {
  // The atoms are found before the level is reserved, so declining the index leaves no half-made
  // level behind.
  if (names_by_index(field, a, b, found_)) {
    std::vector<std::int32_t>* v = push_listed();
    if (!v) return false;
    v->swap(found_);
    return true;
  }
  if (!push()) return false;
  fill_name(top(), field, a, b);
  return true;
}

bool Selector::prim_names(const char* prompt, std::int64_t cap, int field) {
  const Value a = read_value(prompt, cap);
  // The word after the value has to be read to see whether ":" makes it a range; if not, it is
  // already the word that the state machine looks at next.
  senext();
  Value b;
  bool range = false;
  if (first_char() == ':') {
    b = read_value(prompt, cap);
    senext();
    range = true;
  }
  return push_name(field, a, range ? &b : nullptr);
}

bool Selector::prim_resid() {
  const Value a = read_value("residue-id=", 8);
  senext();
  // A single residue is matched as text, wildcards included. Only the range form below splits
  // identifiers into a number and a character.
  if (first_char() != ':') return push_name(F_RESID, a, nullptr);
  std::int64_t n1 = 0, n2 = 0;
  char a1 = ' ', a2 = ' ';
  auto split_bound = [&](const std::string& t, std::int64_t& num, char& ins) {
    if (spliti(t, num, ins)) return true;
    wrout(" %SELRPN-ERR: invalid RESID " + t);
    return refuse("invalid residue specification");
  };
  if (!split_bound(a.text, n1, a1)) return false;
  const Value b = read_value("residue-id=", 8);
  if (!split_bound(b.text, n2, a2)) return false;
  senext();
  if (!push()) return false;
  bool* v = top();
  const Mtf& m = mtf();
  // Plain char may be signed, so the characters are compared as unsigned to keep one order on all
  // platforms.
  const auto u1 = static_cast<unsigned char>(a1), u2 = static_cast<unsigned char>(a2);
  for (std::int64_t i = 1; i <= n_; ++i) {
    std::int64_t num = 0;
    char ins = ' ';
    if (!spliti(m.RESID(i), num, ins)) {
      wrout(" %SELRPN-ERR: invalid RESId " + pad(m.RESID(i), 4) + " for atom " + ff::I(i, 9));
      wrndie(-5, "SELRPN", "invalid RESID.");
    }
    const auto u = static_cast<unsigned char>(ins);
    // The number decides first and the character breaks ties. For bounds split as 10 B and 12 A,
    // 10 A is out, 10 B and 12 A are in, 12 B is out, and each residue numbered 11 is in.
    const bool above = num > n1 || (num == n1 && u >= u1);
    const bool under = num < n2 || (num == n2 && u <= u2);
    v[i - 1] = above && under;
  }
  return true;
}

bool Selector::prim_number() {
  auto read_bound = [&](std::int64_t& value) {
    senext();
    bool ok = false;
    value = decodi(W(), ok);
    // Both bounds must lie in 1..n_, which is what lets the loop below index the flags without a
    // check.
    if (!ok || value < 1 || value > n_) {
      wrout(" %SELRPN-BYNU-ERR: no valid number " + W());
      return refuse("no valid number");
    }
    return true;
  };
  std::int64_t lo = 0, hi = 0;
  if (!read_bound(lo)) return false;
  hi = lo;
  senext();
  if (first_char() == ':') {
    if (!read_bound(hi)) return false;
    senext();
  }
  if (!push()) return false;
  bool* v = top();
  // A reversed range such as 5:3 runs no step and selects nothing.
  for (std::int64_t i = lo; i <= hi; ++i) v[i - 1] = true;
  return true;
}

// The store of number k (1..9) when it exists for NATOM atoms, else null
// (after the report).
const double* store_values(std::int64_t k, std::int64_t natom) {
  const StoreArrays& st = STORE_ARRAYS();
  // The caller must have checked that k is 1..9, because the arrays are indexed without a further
  // test.
  const std::size_t s = static_cast<std::size_t>(k - 1);
  // An empty store is not a refusal: the selection goes on and this primitive contributes no
  // atoms.
  if (st.index[s] == 0) {
    wrout(" SELRPN: Store empty. No atoms selected.");
    return nullptr;
  }
  if (st.length[s] != natom) {
    wrndie(-5, "SELRPN", "dim. mismatch");
    return nullptr;
  }
  return heap_r8(st.index[s]);
}

bool Selector::prim_store() {
  // The level is pushed cleared before the store is examined, so a null from store_values simply
  // leaves it with no atoms.
  if (!push()) return false;
  std::int64_t k = 0;
  const std::string& w = W();
  // The number may be attached, as in RECALL3 or STORE3; otherwise it is read as the next word.
  if (w.size() >= 7 && w.compare(0, 6, "RECALL") == 0 && w[6] >= '1' && w[6] <= '9') {
    k = w[6] - '0';
  } else if (w.size() >= 6 && w.compare(0, 5, "STORE") == 0 && w[5] >= '1' && w[5] <= '9') {
    k = w[5] - '0';
  } else {
    Reader& r = rdr();
    r.ERROR_FLAG = false;
    nexti("RECALL=", k);
    if (r.ERROR_FLAG) {
      failed_ = true;  // reported by the reader
      return false;
    }
  }
  if (k < 1 || k > 9) {
    return refuse("Store number out of range");
  } else if (const double* a = store_values(k, n_)) {
    bool* v = top();
    // Stores hold reals, so a value counts as set when it differs from zero by more than a small
    // tolerance.
    for (std::int64_t i = 0; i < n_; ++i) v[i] = std::fabs(a[i]) > 1e-10;
  }
  senext();
  return true;
}

bool Selector::prim_atom() {
  // All three words are read before any level is pushed. Each later level is merged at once, so
  // the primitive needs at most two levels at a time.
  const Value seg = read_value("segment-id=", 8);
  const Value res = read_value("residue-id=", 8);
  const Value name = read_value("atom-name=", 160);
  if (!push_name(F_SEGID, seg, nullptr)) return false;
  if (!push_name(F_RESID, res, nullptr)) return false;
  and_top();
  if (!push_name(F_NAME, name, nullptr)) return false;
  and_top();
  senext();
  return !failed_;
}

// ---- ATTRibute ----

bool Selector::prim_attr() {
  bool absolute = false;
  nextql("ATTRibute=");
  if (word_key(3) == "ABS") {
    absolute = true;
    nextql("ATTRibute=");
  }
  if (!push()) return false;
  // A copy is needed, since the operator and the number are read before the attribute name is done
  // with.
  const std::string prop = W();
  const Mtf& m = mtf();
  const Coord& c = coord();
  const CoordC& cc = coordc();
  const Cnstd& k = cnstd();
  const Deriv& d = deriv();
  const double* values = nullptr;
  double scale = 1.0;
  bool unknown = false, empty = false;
  // It is declared out here so that the array outlives the branch that fills it; values points
  // into it until the comparison is done.
  HeapArray<double> scatter;
  auto is4 = [&](const char* name) { return prop.size() >= 4 && prop.compare(0, 4, name) == 0; };
  static const char* const kScatter[] = {"SCATTER_A1", "SCATTER_A2", "SCATTER_A3", "SCATTER_A4",
                                         "SCATTER_B1", "SCATTER_B2", "SCATTER_B3", "SCATTER_B4",
                                         "SCATTER_C",  "SCATTER_FP", "SCATTER_FDP"};
  int scatter_col = -1;
  for (int s = 0; s < 11; ++s)
    if (prop == kScatter[s]) scatter_col = s;
  if (prop == "X") values = c.X.data();
  else if (prop == "Y") values = c.Y.data();
  else if (prop == "Z") values = c.Z.data();
  else if (prop == "B" || is4("WMAI")) values = c.B.data();
  else if (prop == "Q" || is4("QMAI")) values = c.Q.data();
  else if (is4("XCOM")) values = cc.XCOMP.data();
  else if (is4("YCOM")) values = cc.YCOMP.data();
  else if (is4("ZCOM")) values = cc.ZCOMP.data();
  else if (is4("WCOM") || is4("BCOM")) values = cc.BCOMP.data();
  else if (is4("QCOM")) values = cc.QCOMP.data();
  else if (is4("REFX")) values = k.REFX.data();
  else if (is4("REFY")) values = k.REFY.data();
  else if (is4("REFZ")) values = k.REFZ.data();
  else if (is4("RMSD")) values = k.RMSD.data();
  else if (is4("HARM")) values = k.HARMONIC.data();
  else if (is4("ZHAR")) values = k.ZHARMONIC.data();
  else if (is4("MASS")) values = m.MASS.data();
  else if (is4("CHAR")) values = m.CHARGE.data();
  else if (prop.size() >= 6 && prop.compare(0, 5, "STORE") == 0 && prop[5] >= '1' && prop[5] <= '9') {
    values = store_values(prop[5] - '0', n_);
    // An empty store is remembered rather than left at once, so the operator and number are still
    // read and the words after them keep their meaning.
    empty = values == nullptr;
  } else if (prop == "DX") values = d.DX.data();
  else if (prop == "DY") values = d.DY.data();
  else if (prop == "DZ") values = d.DZ.data();
  else if (prop == "VX" || prop == "VY" || prop == "VZ") {
    values = prop == "VX" ? d.VX.data() : prop == "VY" ? d.VY.data() : d.VZ.data();
    // Velocities are kept in the internal time unit, so they are divided by TIMFAC before the
    // comparison with the user's number.
    scale = 1.0 / TIMFAC;
  } else if (is4("FBET")) values = k.FBETA.data();
  else if (scatter_col >= 0) {
    // xscafil: the class of the atom's last entry in the scattering atom list.
    scatter = HeapArray<double>(n_);
    std::span<double> a = scatter.span();
    std::fill(a.begin(), a.end(), 0.0);
    std::span<const std::int64_t> atoms, classes;
    SelectionCrystal& sc = selection_crystal();
    if (sc.scatter_atoms) sc.scatter_atoms(atoms, classes);
    if (atoms.empty() || !sc.scatter_table) {
      dsperr("PUTSCA", "SCATTer database undefined.");
    } else {
      std::vector<std::int64_t> last(static_cast<std::size_t>(n_), -1);
      // Later entries overwrite earlier ones, which is how the last entry of an atom wins; entries
      // outside 1..n_ are passed over.
      for (std::size_t p = 0; p < atoms.size() && p < classes.size(); ++p)
        if (atoms[p] >= 1 && atoms[p] <= n_) last[static_cast<std::size_t>(atoms[p] - 1)] = classes[p];
      for (std::int64_t i = 0; i < n_; ++i)
        if (last[static_cast<std::size_t>(i)] >= 1) a[static_cast<std::size_t>(i)] = sc.scatter_table(last[static_cast<std::size_t>(i)], scatter_col);
    }
    values = a.data();
  } else {
    unknown = true;
  }
  if (unknown) {
    dsperr("SELRPN", " unknown attribute");
    return refuse();
  }

  // The operator.
  nextql("operator=");
  std::string op = W().substr(0, std::min<std::size_t>(W().size(), 2));
  double sign = 0.0;  // 0: no sign word
  // The reader may deliver "<" and "=" as two words, so the next one is examined and joined to the
  // first if it is "=".
  if (!op.empty() && (op[0] == '<' || op[0] == '>')) {
    const char lead = op[0];
    nextql("operator=");
    if (first_char() == '=') op = std::string(1, lead) + "=";
    else {
      // Operator mode splits "> -1.5" into ">", "-" and "1.5": the sign is the number's.
      if (!rdr().QUOTED && (W() == "-" || W() == "+")) sign = W() == "-" ? -1.0 : 1.0;
      else savewd();
      op = std::string(1, lead);
    }
  }
  enum { LT, LE, GT, GE, EQ, NE } rel = LT;
  if (op == "LT" || op == "<") rel = LT;
  else if (op == "LE" || op == "<=") rel = LE;
  else if (op == "GT" || op == ">") rel = GT;
  else if (op == "GE" || op == ">=") rel = GE;
  else if (op == "EQ" || op == "=") rel = EQ;
  else if (op == "NE" || op == "#") rel = NE;
  else {
    dsperr("SELRPN", "unknown relational operator");
    return refuse();
  }

  double number = 0.0;
  // After a lone sign, a word that is no number is the selection's again.
  const bool read = real_value("comparison=", number);
  if (!read && sign != 0.0) savewd();
  if (!read) return false;
  if (sign != 0.0) number *= sign;
  if (!empty && values) {
    // The tolerance grows with the number: for 1000 it is 1e-7, so 1000.00000005 still equals
    // 1000. LT and GE, LE and GT, and EQ and NE use it in opposite ways, so an ordinary value
    // satisfies exactly one of each pair.
    const double t = std::max(1e-10, std::fabs(1e-10 * number));
    bool* v = top();
    for (std::int64_t i = 0; i < n_; ++i) {
      const double a = values[i] * scale;
      // The absolute value is taken of the attribute, not of the number, so ABS with a negative
      // number and "<" selects nothing.
      const double dd = (absolute ? std::fabs(a) : a) - number;
      bool s = false;
      switch (rel) {
        case LT: s = dd < -t; break;
        case LE: s = dd <= t; break;
        case GT: s = dd > t; break;
        case GE: s = dd >= -t; break;
        case EQ: s = std::fabs(dd) < t; break;
        case NE: s = std::fabs(dd) >= t; break;
      }
      v[i] = s;
    }
  }
  senext();
  return true;
}

// ---- geometry ----

bool Selector::prim_point() {
  if (!push()) return false;
  Reader& r = rdr();
  // The point is shared and outlives the selection. "?" prints it, and the search then goes on
  // with that stored point.
  Vec3& p = selection_point();
  r.ERROR_FLAG = false;
  nextwd("POINt-vector=");
  if (W() == "=") nextwd("POINt-vector=");
  if (W() == "?") {
    wrout(" POINt-vector=(" + ff::G(p[0], 12, 5) + ff::G(p[1], 12, 5) + ff::G(p[2], 12, 5) + ")");
  } else {
    // The vector is built aside and stored once it has been read without error, so a bad component
    // leaves the earlier point in force. Components not given stay 0: (1 2) means 1, 2, 0.
    Vec3 read = {0, 0, 0};
    if (first_char() != '(') {
      r.ERROR_FLAG = true;
      wrout(" %SELTVF-ERR: vector starts with a \"(\"");
    } else {
      nextwd("POINt-vector=");
      int got = 0;
      // The test comes after the step, so at least one component is tried: "()" reports a missing
      // number instead of giving the origin.
      do {
        if (got < 3) {
          bool ok = false;
          read[static_cast<std::size_t>(got)] = decodf(W(), ok);
          ++got;
          if (!ok) {
            r.ERROR_FLAG = true;
            wrout(" %SELTVF-ERR: numerical value expected : " + W());
          }
        } else {
          r.ERROR_FLAG = true;
          wrout(" %SELTVF-ERR: dimension of vector greater 3");
        }
        nextwd("POINt-vector=");
      } while (first_char() != ')' && !r.ERROR_FLAG && !r.INPUT_EOF);
    }
    if (!r.ERROR_FLAG) p = read;
  }
  if (r.ERROR_FLAG) return refuse();
  senext();
  // This is the radius used when no CUT follows.
  double cut = 8.0;
  if (word_key(3) == "CUT") {
    if (!real_value("CUT=", cut)) return false;
    senext();
  }
  if (!coords_) return refuse("no coordinates present");
  const double c2 = cut * cut;
  bool* v = top();
  for (std::int64_t i = 0; i < n_; ++i) {
    const std::size_t s = static_cast<std::size_t>(i);
    const double dx = p[0] - x_[s], dy = p[1] - y_[s], dz = p[2] - z_[s];
    v[i] = dx * dx + dy * dy + dz * dz <= c2;
  }
  return true;
}

bool Selector::prim_box(bool symmetric) {
  static double lo[3] = {0, 0, 0}, hi[3] = {0, 0, 0};
  double bounds[6] = {lo[0], hi[0], lo[1], hi[1], lo[2], hi[2]};
  const char* prompts[6] = {"xmin=", "xmax=", "ymin=", "ymax=", "zmin=", "zmax="};
  for (int k = 0; k < 6; ++k)
    if (!real_value(prompts[k], bounds[k])) return false;
  // The remembered bounds change only after all six numbers were read, so a failed read leaves the
  // last complete box.
  for (int k = 0; k < 3; ++k) {
    lo[k] = bounds[2 * k];
    hi[k] = bounds[2 * k + 1];
  }
  double a[3], b[3];
  for (int k = 0; k < 3; ++k) {
    // Reduced fractions lie between 0 and 1, so the limits are cut to that range; a lower bound of
    // -0.1 acts as 0.
    a[k] = std::max(lo[k], 0.0);
    b[k] = std::min(hi[k], 1.0);
  }
  senext();
  if (!push()) return false;
  if (!coords_) return refuse("no coordinates present");
  if (!cell_usable("SELRPN")) {
    failed_ = true;  // reported through the abort rules
    return false;
  }
  Mat3 F, O, R;
  Vec3 t;
  crystal_cell(F, O);
  // Without symmetry both loops run once. The first symmetry operator is still applied below,
  // while the NCS step is skipped.
  const std::int64_t nsym = symmetric ? crystal_nsymop() : 1;
  const std::int64_t nncs = symmetric ? crystal_nncsop() : 1;
  const std::size_t n = static_cast<std::size_t>(n_);
  std::vector<double> xn(n), yn(n), zn(n), xf(n), yf(n), zf(n);
  bool* v = top();
  auto reduce = [](double f) {
    // The offset makes ordinary fractions positive, so that cutting off the whole part works as a
    // floor: -0.25 becomes 9999.75 and then 0.75.
    const double u = f + 10000.0;
    return u - std::trunc(u);
  };
  std::vector<unsigned char> known(n);
  // Unknown atoms are marked from the original positions, because after the transformation and
  // reduction they would look like any other fraction in the cell.
  for (std::size_t i = 0; i < n; ++i) known[i] = x_[i] < 9998.9 && y_[i] < 9998.9 && z_[i] < 9998.9;
  for (std::int64_t k = 1; k <= nncs; ++k) {
    std::span<const double> ix = x_.first(n), iy = y_.first(n), iz = z_.first(n);
    if (symmetric) {
      crystal_ncsop(k, R, t);
      ncsxyz(ix, iy, iz, R, t, xn, yn, zn);
      ix = xn;
      iy = yn;
      iz = zn;
    }
    for (std::int64_t s = 1; s <= nsym; ++s) {
      crystal_symop(s, R, t);
      xpsymo(ix, iy, iz, F, R, t, xf, yf, zf);
      for (std::size_t i = 0; i < n; ++i) {
        // One image inside the box is enough, so atoms found through an earlier operator are not
        // tested again.
        if (!known[i] || v[i]) continue;
        const double fx = reduce(xf[i]), fy = reduce(yf[i]), fz = reduce(zf[i]);
        v[i] = a[0] <= fx && fx <= b[0] && a[1] <= fy && fy <= b[1] && a[2] <= fz && fz <= b[2];
      }
    }
  }
  return true;
}

void Selector::mod_around(bool symmetric) {
  // The conditions are checked before the cutoff is read, so a refusal here leaves the number to
  // be passed over with the rest of the selection.
  if (!coords_) {
    refuse("no coordinates present");
    return;
  }
  if (symmetric && !cell_usable("SELRPN")) {
    failed_ = true;  // reported through the abort rules
    return;
  }
  double cutoff = 0.0;
  if (!real_value(symmetric ? "SAROund=" : "AROUnd=", cutoff)) return;
  bool* v = top();
  // The copy w holds the centres, and v, now cleared, collects the result. Centres return as their
  // own neighbours at distance 0 rather than by being kept.
  bool* w = push_copy();
  if (!w) return;
  const Coord& c = coord();
  const std::size_t n = static_cast<std::size_t>(n_);
  std::vector<unsigned char> centre(n, 0);
  bool unknown = false;
  for (std::size_t i = 0; i < n; ++i) {
    if (!w[i]) continue;
    // A selected atom without a position cannot act as a centre. It is left out and reported once
    // at the end, while the others are still used.
    if (initia(static_cast<std::int64_t>(i + 1), c.X, c.Y, c.Z)) centre[i] = 1;
    else unknown = true;
  }
  // The kernels write bytes of value 0 or 1, so the result lands directly in the top vector; this
  // relies on a bool taking one byte.
  std::span<unsigned char> out(reinterpret_cast<unsigned char*>(v), n);
  if (!symmetric) {
    around_kernel(centre, out, x_.first(n), y_.first(n), z_.first(n), cutoff);
  } else {
    // The six work arrays: NCS image, symmetry image.
    std::vector<HeapArray<double>> work;
    for (int a = 0; a < 6; ++a) work.emplace_back(n_);
    Mat3 F, O, R;
    Vec3 t;
    crystal_cell(F, O);
    std::span<const double> mx = c.X.span(n_), my = c.Y.span(n_), mz = c.Z.span(n_);
    const std::int64_t nncs = crystal_nncsop(), nsym = crystal_nsymop();
    // Each NCS image is combined with each symmetry operator. All passes add to the same flags, so
    // the result is the union over the images, and atoms already found are skipped in later
    // passes.
    for (std::int64_t k = 1; k <= nncs; ++k) {
      crystal_ncsop(k, R, t);
      ncsxyz(mx, my, mz, R, t, work[0].span(), work[1].span(), work[2].span());
      for (std::int64_t s = 1; s <= nsym; ++s) {
        crystal_symop(s, R, t);
        xpsymo(work[0].span(), work[1].span(), work[2].span(), F, R, t, work[3].span(), work[4].span(),
               work[5].span());
        image_around_kernel(centre, out, mx, my, mz, work[3].span(), work[4].span(), work[5].span(), F, O, cutoff);
      }
    }
  }
  pop();
  if (unknown)
    wrout(symmetric ? " %SELRPN-SAROund-ERR: some atom coordinates unknown"
                    : " %SELRPN-AROUnd-ERR: some atom coordinates unknown");
  senext();
}

}  // namespace

SelectionRead selcta(std::span<std::int64_t> flags, std::int64_t& count, std::span<const double> x,
                     std::span<const double> y, std::span<const double> z, bool use_coords) {
  // The smaller of the atom count and the flag count is used, and never less than 0, so nothing is
  // written past the caller's array.
  const std::int64_t natom = std::max<std::int64_t>(0, std::min<std::int64_t>(mtf().NATOM, static_cast<std::int64_t>(flags.size())));
  std::span<std::int64_t> f = flags.first(static_cast<std::size_t>(natom));
  bool whole = false;
  {
    HeapArray<std::int64_t> ret(RETMAX);
    // Ten vectors of natom flags, of which nine serve as levels. The floor of 10 keeps a real
    // allocation when there are no atoms.
    const std::int64_t maxstk = std::max<std::int64_t>(10, 10 * natom);
    HeapArray<bool> stack(maxstk);
    // Short coordinate arrays (a caller's partial set) count as unknown positions.
    std::vector<double> pad_x, pad_y, pad_z;
    auto fit = [&](std::span<const double> a, std::vector<double>& store) -> std::span<const double> {
      // A long enough array is viewed in place and cut to natom. A short one is copied into store,
      // which is declared outside because the Selector keeps the view until run has ended.
      if (static_cast<std::int64_t>(a.size()) >= natom) return a.first(static_cast<std::size_t>(natom));
      store.assign(static_cast<std::size_t>(natom), UNKNOWN_COORD);
      std::copy(a.begin(), a.end(), store.begin());
      return store;
    };
    Selector s(f, fit(x, pad_x), fit(y, pad_y), fit(z, pad_z), use_coords, ret.span(), stack.span());
    // The return value tells whether the text was read whole; a count is delivered in either case.
    whole = s.run();
    count = s.count();
    // The stacks go back in the reverse order of their allocation.
    stack.reset();
    ret.reset();
  }
  return SelectionRead{whole};
}

namespace {
// Initialising this constant at start-up installs the hook through which the interpreter reaches
// selcta; the value itself carries no meaning.
const bool registered = [] {
  selection_hooks().selcta = [](std::span<std::int64_t> flags, std::int64_t& count, bool use_coords) {
    const std::int64_t n = mtf().NATOM;
    Coord& c = coord();
    // The arrays are brought up to the atom count before the spans are taken, as the views below
    // ask for n elements.
    c.X.ensure(n);
    c.Y.ensure(n);
    c.Z.ensure(n);
    return selcta(flags, count, c.X.span(n), c.Y.span(n), c.Z.span(n), use_coords);
  };
  return true;
}();
}  // namespace

}  // namespace zeb
