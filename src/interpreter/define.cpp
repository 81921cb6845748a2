// Record pool, lists, scopes and pending lines of the DEFINE store.
#include "interpreter/define.hpp"

#include <algorithm>

#include "interpreter/parser.hpp"
#include "services/report.hpp"

namespace zeb {

// Keeps named definitions and pending input lines as records of one shared pool, addressed by
// number, with 0 meaning none. DEF_NEXT links neighbours in a list or in the free list, DEF_CHILD
// leads to the parts below a dotted name, and DEF_CONT chains further records of one value.
// Records leave the free list through defnewrec, are hung into a scope's list by definsrec, are
// looked up from inner to outer scopes by deffindrec, and go back through deffreerec. All
// functions work on this single store, and defcinit empties it by relinking the free list.
DefineStore& DEFINE_STORE() {
  static DefineStore s;
  return s;
}

// Relinks used records as r to r - 1, so the free list runs from DEFMAX down to 1 and ends at 0.
// This relies on records below DEF_LOWEST_USED still having that link, since defnewrec never
// handed them out.
void defcinit() {
  DefineStore& s = DEFINE_STORE();
  for (auto& sc : s.SCOPE_LIST) sc.fill(0);
  s.SCOPE_TYPE.fill(0);
  s.PENDING_LINES.fill(0);
  // Only the records used since the last start need their links again: a
  // start touches a few, and the whole store is megabytes.
  for (std::int64_t r = s.DEF_LOWEST_USED; r <= DEFMAX; ++r) {
    DefRecord& d = s(r);
    d.DEF_NEXT = r - 1;
    d.DEF_CHILD = 0;
    d.DEF_CONT = 0;
  }
  // One past the pool marks that nothing is in use, so a second start straight after this one
  // relinks nothing.
  s.DEF_LOWEST_USED = DEFMAX + 1;
  s.DEF_FREE = DEFMAX;
  s.SCOPE_LEVEL = 1;
  s.BINDING_SCOPE = 0;
}

// Pops the head of the free list. The record comes back unlinked and unnamed, and the caller must
// link it or free it; 0 means the pool is empty. Type and value fields are not reset here, so the
// caller sets those it relies on.
std::int64_t defnewrec() {
  DefineStore& s = DEFINE_STORE();
  if (s.DEF_FREE == 0) {
    wrndie(-5, "DEFNEWREC", "define buffer exhausted.");
    return 0;
  }
  std::int64_t r = s.DEF_FREE;
  DefRecord& d = s(r);
  s.DEF_FREE = d.DEF_NEXT;
  s.DEF_LOWEST_USED = std::min(s.DEF_LOWEST_USED, r);
  d.DEF_NEXT = d.DEF_CHILD = d.DEF_CONT = 0;
  // Freeing leaves the text in place, so it is wiped on reuse.
  d.DEF_TEXT.clear();
  d.DEF_REQUIRED = false;
  d.DEF_NAME_LENGTH = 0;
  d.DEF_NAME.clear();
  return r;
}

// Returns records to the free list and zeroes the caller's number. With dependants it also follows
// DEF_NEXT, freeing every later neighbour, so a caller dropping one record out of a list must
// clear its DEF_NEXT first. Without them only the record itself goes, and its links must have been
// saved beforehand.
void deffreerec(std::int64_t& r, bool with_dependants) {
  DefineStore& s = DEFINE_STORE();
  if (r <= 0) {
    r = 0;
    return;
  }
  if (!with_dependants) {
    DefRecord& d = s(r);
    d.DEF_NEXT = s.DEF_FREE;
    d.DEF_CHILD = d.DEF_CONT = 0;
    s.DEF_FREE = r;
    r = 0;
    return;
  }
  // The walk keeps a growable stack, so many compound records in one list
  // never strand records outside the free list.
  std::vector<std::int64_t> stack{r};
  while (!stack.empty()) {
    std::int64_t p = stack.back();
    stack.pop_back();
    while (p != 0) {
      DefRecord& d = s(p);
      // Read before the record joins the free list, because that overwrites DEF_NEXT.
      std::int64_t next = d.DEF_NEXT;
      if (d.DEF_CHILD != 0) stack.push_back(d.DEF_CHILD);
      if (d.DEF_CONT != 0) stack.push_back(d.DEF_CONT);
      d.DEF_CHILD = d.DEF_CONT = 0;
      d.DEF_NEXT = s.DEF_FREE;
      s.DEF_FREE = p;
      p = next;
    }
  }
  r = 0;
}

namespace {

// A valid scope prefix "_d_" (after a leading "$" when there is one).
bool prefix_scope(std::string_view name, std::int64_t& scope, bool& valid) {
  std::size_t o = 0;
  // The size tests demand at least one character after the prefix: "$_1_x" and "_1_x" qualify,
  // "$_1_" and "_1_" do not.
  if (name.size() > 4 && name[0] == '$') o = 1;
  else if (name.size() <= 3) o = std::string_view::npos;
  if (o == std::string_view::npos || name.size() < o + 4 || name[o] != '_' || name[o + 2] != '_' ||
      name[o + 1] < '0' || name[o + 1] > '9') {
    scope = 0;
    valid = false;
    return false;
  }
  scope = name[o + 1] - '0';
  // The return value tells only that the prefix has the right form. At SCOPE_LEVEL 1, "$_2_x"
  // returns true with scope 2 but valid false.
  valid = scope >= 1 && scope <= DEFINE_STORE().SCOPE_LEVEL;
  return true;
}

// Splits at each dot that has text after it, so "a.b." gives "a" and "b.". The parts are views
// into name, which must outlive them.
std::vector<std::string_view> split_dots(std::string_view name) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t k = 0; k < name.size(); ++k) {
    if (name[k] == '.' && k + 1 < name.size()) {
      parts.push_back(name.substr(start, k - start));
      start = k + 1;
    }
  }
  parts.push_back(name.substr(start));
  return parts;
}

}  // namespace

bool defgetsco(std::string_view name, std::int64_t& scope) {
  bool valid = false;
  prefix_scope(name, scope, valid);
  return valid;
}

// Strips a well-formed prefix even when its scope is not open: "$_2_x" becomes "$x" at any level.
void defremsco(std::string& name) {
  std::int64_t sc;
  bool valid;
  if (!prefix_scope(name, sc, valid)) return;
  std::size_t o = name[0] == '$' ? 1 : 0;
  name.erase(o, 3);
}

// For a symbol the prefix goes behind the leading character, so "$x" with scope 2 becomes "$_2_x".
void defaddsco(std::string& name, std::int64_t scope, bool symbol) {
  std::string p = "_" + std::to_string(scope % 10) + "_";
  if (symbol && !name.empty()) name.insert(1, p);
  else name.insert(0, p);
}

// Exact match along one list of neighbours. On a hit, prev is the record before it, or 0 when the
// hit is the list head, which tells the caller which link to change when unlinking.
std::int64_t deffindpart(std::string_view comp, std::int64_t start, std::int64_t& prev) {
  DefineStore& s = DEFINE_STORE();
  prev = 0;
  for (std::int64_t p = start; p != 0; prev = p, p = s(p).DEF_NEXT) {
    const DefRecord& d = s(p);
    if (d.DEF_NAME_LENGTH == static_cast<std::int64_t>(comp.size()) && d.DEF_NAME == comp) return p;
  }
  prev = 0;
  return 0;
}

// Walks the dotted name component by component in each scope, from the start scope outward to 1. A
// valid prefix replaces the start scope but does not stop the outward search; one_scope does. A
// full match on a compound record sets both found and conflict.
FindResult deffindrec(std::string_view name, std::int64_t scope, std::int64_t kind, bool remove, bool one_scope) {
  DefineStore& s = DEFINE_STORE();
  FindResult res;
  std::int64_t start = scope;
  std::int64_t psc = 0;
  bool pvalid = false;
  std::vector<std::string_view> comps = split_dots(name);
  // Must live as long as comps, whose first entry becomes a view of it.
  std::string first;  // first component without its scope prefix
  if (prefix_scope(name, psc, pvalid) && pvalid) {
    start = psc;
    std::string_view c0 = comps[0];
    first = c0[0] == '$' ? std::string("$") + std::string(c0.substr(4)) : std::string(c0.substr(3));
    comps[0] = first;
  }
  if (start < 1) start = 1;
  if (start > MAXSCOPE) start = MAXSCOPE;
  for (std::int64_t sc = start; sc >= 1; --sc) {
    std::int64_t list = s.SCOPE_LIST[static_cast<std::size_t>(sc)][static_cast<std::size_t>(kind)];
    std::int64_t parent = 0, prev = 0, rec = 0;
    std::size_t consumed = 0;
    bool all = true;
    for (std::size_t c = 0; c < comps.size(); ++c) {
      std::int64_t pv = 0;
      std::int64_t hit = deffindpart(comps[c], list, pv);
      if (hit == 0) {
        all = false;
        if (c > 0 && s(rec).DEF_CHILD == 0) {
          // The name runs on below an atomic record: stop here.
          res.conflict = true;
          res.record = rec;
          res.scope = sc;
          // Length of the part of the name that matched, without its trailing dot and with the
          // prefix counted back in. For "$_1_a.b" with $a atomic, consumed is 3, giving 2 + 3 = 5,
          // the length of "$_1_a".
          res.name_length = static_cast<std::int64_t>(consumed - 1) + (pvalid ? 3 : 0);
          return res;
        }
        break;
      }
      parent = rec;
      prev = pv;
      rec = hit;
      consumed += comps[c].size() + 1;
      list = s(rec).DEF_CHILD;
    }
    if (all) {
      res.found = true;
      res.record = rec;
      res.scope = sc;
      res.conflict = s(rec).DEF_CHILD != 0;
      if (remove) {
        if (res.conflict) wrndie(-5, "DEFFINDREC", "parameter already defined as compound.");
        DefRecord& d = s(rec);
        // The link to the record sits in its left neighbour, in the parent compound, or in the
        // scope's list head. DEF_NEXT is then cleared so that freeing with dependants spares the
        // neighbours.
        if (prev != 0) s(prev).DEF_NEXT = d.DEF_NEXT;
        else if (parent != 0) s(parent).DEF_CHILD = d.DEF_NEXT;
        else s.SCOPE_LIST[static_cast<std::size_t>(sc)][static_cast<std::size_t>(kind)] = d.DEF_NEXT;
        d.DEF_NEXT = 0;
        std::int64_t r = rec;
        deffreerec(r, true);
        res.record = 0;
      }
      return res;
    }
    res.scope = sc;
    if (one_scope) break;
  }
  res.found = false;
  res.record = 0;
  return res;
}

// Hangs record r, not yet on any list, under its dotted name, creating missing compounds on the
// way: "$a.b.c" needs compounds $a and b, then leaf c. A valid prefix overrides scope, and scopes
// of type 2 pass the record on to the nearest enclosing scope of another type.
void definsrec(std::int64_t r, std::int64_t scope, std::int64_t kind) {
  DefineStore& s = DEFINE_STORE();
  DefRecord& R = s(r);
  std::int64_t T = scope;
  std::int64_t psc = 0;
  bool pvalid = false;
  if (prefix_scope(R.DEF_NAME, psc, pvalid) && pvalid) {
    T = psc;
    R.DEF_NAME.erase(R.DEF_NAME[0] == '$' ? 1 : 0, 3);
  }
  if (T < 1) T = 1;
  while (T > 1 && s.SCOPE_TYPE[static_cast<std::size_t>(T)] == 2) --T;
  if (!R.DEF_NAME.empty() && R.DEF_NAME.back() == '.') R.DEF_NAME.pop_back();
  // Copied into own strings because DEF_NAME, which the views point into, is overwritten below.
  std::vector<std::string> comps;
  for (auto c : split_dots(R.DEF_NAME)) comps.emplace_back(c);
  // Address of the link that heads the current list, first in the scope table and then in a
  // compound's DEF_CHILD, so inserting at the front is the same at every depth.
  std::int64_t* link_head = &s.SCOPE_LIST[static_cast<std::size_t>(T)][static_cast<std::size_t>(kind)];
  for (std::size_t c = 0; c + 1 < comps.size(); ++c) {
    std::int64_t prev = 0;
    std::int64_t hit = deffindpart(comps[c], *link_head, prev);
    if (hit == 0) {
      hit = defnewrec();
      if (hit == 0) return;
      DefRecord& n = s(hit);
      n.DEF_NAME = comps[c];
      n.DEF_NAME_LENGTH = static_cast<std::int64_t>(comps[c].size());
      n.DEF_NEXT = *link_head;
      *link_head = hit;
    }
    if (s(hit).DEF_TEXT_LENGTH() != 0 && s(hit).DEF_CHILD == 0)
      wrndie(-5, "DEFINSREC", "parameter already defined as atomic.");
    link_head = &s(hit).DEF_CHILD;
  }
  DefRecord& RR = s(r);
  RR.DEF_NAME = comps.back();
  RR.DEF_NAME_LENGTH = static_cast<std::int64_t>(RR.DEF_NAME.size());
  std::int64_t prev = 0;
  std::int64_t old = deffindpart(RR.DEF_NAME, *link_head, prev);
  if (old != 0 && old != r) {
    // A record of the same name is replaced in its position. Its DEF_NEXT is taken over first and
    // then cleared, so only the old record and what hangs below it are freed.
    RR.DEF_NEXT = s(old).DEF_NEXT;
    if (prev != 0) s(prev).DEF_NEXT = r;
    else *link_head = r;
    s(old).DEF_NEXT = 0;
    deffreerec(old, true);
  } else if (old == 0) {
    RR.DEF_NEXT = *link_head;
    *link_head = r;
  }
}

void defnewscope() {
  DefineStore& s = DEFINE_STORE();
  Reader& rd = rdr();
  if (s.SCOPE_LEVEL >= MAXSCOPE) {
    wrndie(-5, "DEFNEWSCOPE", "No more scopes available");
  } else {
    ++s.SCOPE_LEVEL;
    // The level may have been an inline scope before, so its type is reset.
    s.SCOPE_TYPE[static_cast<std::size_t>(s.SCOPE_LEVEL)] = 0;
  }
  if (rd.INLINE_PENDING) {
    rd.INLINE_PENDING = false;
    s.SCOPE_TYPE[static_cast<std::size_t>(s.SCOPE_LEVEL)] = 2;
  }
}

// Frees the lists of the innermost scope and steps back one level; scope 1 is never closed.
void defkilscope() {
  DefineStore& s = DEFINE_STORE();
  if (s.SCOPE_LEVEL <= 1) return;
  auto& lists = s.SCOPE_LIST[static_cast<std::size_t>(s.SCOPE_LEVEL)];
  for (std::size_t k = 1; k <= 4; ++k) {
    if (lists[k] != 0) {
      std::int64_t r = lists[k];
      deffreerec(r, true);
      lists[k] = 0;
    }
  }
  close_data_scope(s.SCOPE_LEVEL);
  --s.SCOPE_LEVEL;
}

// Applies the same scope rule as definsrec: with type 2 at scopes 2 and 3, scope 3 yields 1.
std::int64_t defgetssc(std::int64_t scope) {
  DefineStore& s = DEFINE_STORE();
  if (scope < 1) return 1;
  while (scope > 1 && s.SCOPE_TYPE[static_cast<std::size_t>(scope)] == 2) --scope;
  return scope;
}

// Takes the next pending line of the current stream level. A line whose record has a nonzero name
// length is held back unless forced, and text beyond cap is dropped with the record.
bool defgetlin(std::string& line, std::int64_t cap, bool forced) {
  DefineStore& s = DEFINE_STORE();
  std::int64_t lev = rdr().STREAM_LEVEL;
  std::int64_t P = s.PENDING_LINES[static_cast<std::size_t>(lev)];
  if (P == 0) return false;
  DefRecord& d = s(P);
  if (d.DEF_NAME_LENGTH != 0 && !forced) return false;
  std::int64_t n = std::min<std::int64_t>(d.DEF_TEXT_LENGTH(), cap);
  line = d.DEF_TEXT.substr(0, static_cast<std::size_t>(n));
  // The head moves on before the record is freed, since freeing reuses DEF_NEXT. Only this record
  // may go; freeing with dependants would take the remaining lines too.
  s.PENDING_LINES[static_cast<std::size_t>(lev)] = d.DEF_NEXT;
  deffreerec(P, false);
  return true;
}

void defclose(std::int64_t level) {
  DefineStore& s = DEFINE_STORE();
  std::int64_t& head = s.PENDING_LINES[static_cast<std::size_t>(level)];
  if (head != 0) {
    std::int64_t r = head;
    deffreerec(r, true);
    head = 0;
  }
}

// Copies a DEF_CONT chain in order and returns its new head, 0 for an empty chain. DEF_NEXT and
// DEF_CHILD are not copied, so the new chain shares no record with the source, and the caller owns
// it.
std::int64_t defcpylst(std::int64_t first) {
  DefineStore& s = DEFINE_STORE();
  std::int64_t head = 0, tail = 0;
  for (std::int64_t p = first; p != 0; p = s(p).DEF_CONT) {
    std::int64_t n = defnewrec();
    if (n == 0) continue;
    DefRecord copy = s(p);
    DefRecord& d = s(n);
    d.DEF_NAME = copy.DEF_NAME;
    d.DEF_NAME_LENGTH = copy.DEF_NAME_LENGTH;
    d.DEF_TEXT = copy.DEF_TEXT;
    d.DEF_REQUIRED = copy.DEF_REQUIRED;
    d.DEF_TYPE = copy.DEF_TYPE;
    d.DEF_REAL = copy.DEF_REAL;
    d.DEF_COMPLEX = copy.DEF_COMPLEX;
    d.BUFFER_MODE = copy.BUFFER_MODE;
    d.BUFFER_UNIT = copy.BUFFER_UNIT;
    if (tail == 0) head = n;
    else s(tail).DEF_CONT = n;
    tail = n;
  }
  return head;
}

// Double quotes count as blank, so a value of two quotes with spaces between is blank, as is a
// missing chain.
bool defchkblk(std::int64_t first) {
  DefineStore& s = DEFINE_STORE();
  if (first < 1) return true;
  for (std::int64_t p = first; p != 0; p = s(p).DEF_CONT)
    for (char c : s(p).DEF_TEXT)
      if (c != ' ' && c != '"') return false;
  return true;
}

void defnextw2(int kind) {
  static const char* prompts[] = {"", "MODULE-INVOCATION>", "MODULE-DECLARATION>", "DEFINE>", "PROC-INVOCATION>",
                                  "PROC-DECLARATION>"};
  if (kind < 1 || kind > 5) return;
  nextw2(prompts[kind]);
}

// Counts the records reachable from pending lines, open scopes and the free list. A record held by
// a caller but linked nowhere is missing from the total, and one linked twice counts twice.
std::int64_t defcntrecs() {
  DefineStore& s = DEFINE_STORE();
  std::vector<std::int64_t> stack;
  for (std::int64_t l = 1; l <= MXSTRM; ++l)
    if (s.PENDING_LINES[static_cast<std::size_t>(l)]) stack.push_back(s.PENDING_LINES[static_cast<std::size_t>(l)]);
  for (std::int64_t sc = 1; sc <= s.SCOPE_LEVEL; ++sc)
    for (std::size_t k = 1; k <= 4; ++k)
      if (s.SCOPE_LIST[static_cast<std::size_t>(sc)][k]) stack.push_back(s.SCOPE_LIST[static_cast<std::size_t>(sc)][k]);
  std::int64_t count = 0;
  while (!stack.empty()) {
    std::int64_t p = stack.back();
    stack.pop_back();
    for (; p != 0; p = s(p).DEF_NEXT) {
      ++count;
      if (s(p).DEF_CHILD) stack.push_back(s(p).DEF_CHILD);
      if (s(p).DEF_CONT) stack.push_back(s(p).DEF_CONT);
    }
  }
  for (std::int64_t p = s.DEF_FREE; p != 0; p = s(p).DEF_NEXT) ++count;
  return count;
}

}  // namespace zeb
