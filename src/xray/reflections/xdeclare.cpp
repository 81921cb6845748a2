// Declaring, removing, renaming, querying and grouping the named reciprocal- and real-space objects.
#include "xray/reflections/xdeclare.hpp"

#include <algorithm>
#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "geometry/xsymm.hpp"
#include "interpreter/define.hpp"
#include "interpreter/parser.hpp"
#include "interpreter/util.hpp"
#include "services/fformat.hpp"
#include "services/heap_array.hpp"
#include "services/output.hpp"
#include "services/report.hpp"
#include "services/state.hpp"
#include "services/string.hpp"
#include "xray/expressions/xdo.hpp"
#include "xray/database/xfunct.hpp"
#include "xray/database/xparse.hpp"
#include "xray/database/xutil.hpp"

namespace zeb {
namespace {

// Four blanks mean that a four-character word (domain, type or group type) has not been given. The
// checks after each block compare against this value, not against an empty string.
const std::string kBlank4 = "    ";

// Cuts s to the length trimm reports. Names are compared exactly, so the blanks must go before a
// name is looked up or stored.
std::string trimmed(std::string s) {
  s.resize(static_cast<std::size_t>(trimm(s)));
  return s;
}

// Only lengthens: a string of n or more characters comes back unchanged. Stored types may be
// shorter than four characters ("HL"), so they are padded before being compared with a word such
// as "HL  ".
std::string padded(std::string s, std::size_t n) {
  if (s.size() < n) s.resize(n, ' ');
  return s;
}

bool say() { return timer().MESSAGE_LEVEL >= 5; }

// The word just read was "?" for the value (the reader has answered it).
bool asked() {
  // An unquoted ? is a request for the value, while a quoted one is ordinary text and may be
  // stored. The test looks at the reader's current word, so it must come before another word is
  // read.
  const Reader& r = rdr();
  return r.CURRENT_WORD == "?" && !r.QUOTED;
}

// A name or pattern value: at most XOBJNAME characters, else the copy's
// refusal and a blank value.  False when the word asked for the value or
// the name was refused.
bool read_name(std::string_view prompt, std::string& name) {
  // The work is done on the copy w, so a ? returns with the caller's name unchanged. After a
  // refusal, by contrast, the name has already been overwritten by the blank copy. Callers that
  // must tell the two false results apart ask asked() again.
  std::string w = name;
  nextst(prompt, w, WORD_MAX);
  if (asked()) return false;
  std::string n;
  const bool fits = copyst(n, XOBJNAME, w);
  name = trimmed(n);
  return fits;
}

// DOMAin=: the first four characters; STRU is RECI and MAP is REAL.
void read_domain(std::string& domain, std::string_view routine) {
  // The word is stored before it is checked, so an unknown domain stays in place after the
  // message. The statements then act only on an exact RECI or REAL: xdeclare reports any other
  // value as unknown, and the others match neither branch and change nothing.
  nexta4("DOMAin=", domain);
  if (asked()) return;
  if (domain == "STRU") domain = "RECI";
  else if (domain == "MAP ") domain = "REAL";
  else if (domain != "RECI" && domain != "REAL") dsperr(routine, "unknown domain.");
}

// NAME = pattern or NAME # pattern: true for "=" (select the names that
// match).  `ok` is false when the pattern was refused (too long).
bool read_pattern(std::string_view routine, std::string& pattern, bool& ok) {
  // The operator decides the result and the word after it gives the pattern. For "NAME # F*" the
  // result is false with pattern "F*", which selects the names that do not match.
  const Reader& r = rdr();
  bool matching = true;
  nextwd("NAME=");
  if (r.CURRENT_WORD == "#") {
    matching = false;
  } else if (r.CURRENT_WORD != "=") {
    // Read as if "=" had been typed: the word is the pattern (an END then
    // still closes the statement).
    dsperr(routine, "operator missing (= or #).");
    // Puts the word back so that the next nextwd returns it again as the pattern. Without this the
    // pattern would be lost and the word after it taken instead.
    savewd();
  }
  nextwd("NAME=");
  std::string p;
  ok = copyst(p, XOBJNAME, r.CURRENT_WORD);
  pattern = trimmed(p);
  return matching;
}

// A name that a word of the expression language shadows can be assigned but
// never read back: an expression takes the word, not the object.
// A map also takes the words of the map evaluator before its objects.
void warn_shadowed(const std::string& name, bool map = false) {
  // This only warns; the declaration stands. The second word list is consulted for real-space
  // objects alone, so a reciprocal-space object may bear a map evaluator's word without a message.
  const std::vector<std::string>& words = xray_map_hooks().declare_words;
  if (expression_word(name) || (map && std::find(words.begin(), words.end(), name) != words.end()))
    wrout(" %XDECLARE-warning: " + name +
          " is a word of the expression language: an expression cannot name this object.");
}

// Prints the specific line first, then raises the error at level -5. Callers still return or skip
// the object explicitly afterwards, so they do not count on wrndie ending the run.
void fail(std::string_view routine, std::string_view line, std::string_view message) {
  wrout(line);
  wrndie(-5, routine, message);
}

// The last position 1..n whose name equals `name`, 0 when none.
std::int64_t last_named(std::int64_t n, const Vec1<std::string>& names, std::string_view name) {
  // Positions in the object tables start at 1, which leaves 0 free to mean "not found". The scan
  // does not stop at a match, so the highest position wins.
  std::int64_t found = 0;
  for (std::int64_t i = 1; i <= n; ++i)
    if (names(i) == name) found = i;
  return found;
}

// Clears number, type and order together, because a member is described by all three. The objects
// and their data stay. xdecungroup also calls this with -1, its mark for groups about to be
// dissolved.
void release_group(XObjects& o, std::int64_t g) {
  for (std::int64_t j = 1; j <= o.NSFOBJ; ++j)
    if (o.SFOBJGROUP(j) == g) {
      o.SFOBJGROUP(j) = 0;
      o.SFOBJGTYPE(j).clear();
      o.SFOBJGORDER(j) = 0;
    }
}

// ---- DECLare ----

void list_objects() {
  XObjects& o = xobjects();
  if (o.NSFOBJ == 0) {
    wrout(" XDECLARE: no reciprocal space objects declared.");
  } else {
    wrout(" XDECLARE: list of declared reciprocal space objects.");
    wrout(std::string(" XDECLARE: object name      type ") + "   allocated       in use (<>0) ");
    for (std::int64_t i = 1; i <= o.NSFOBJ; ++i) {
      ReflColumn& c = o.SFOBJPTR(i);
      // Three states: no block at all, a block with at least one value above the threshold of
      // xqtouch, and a block whose values all count as zero.
      const char* state = !c.allocated()                                 ? "       no             no"
                          : xqtouch(o.SFOBJTYPE(i), c, ixcryst().NREFL) ? "       yes            yes"
                                                                         : "       yes            no";
      wrout(std::string(11, ' ') + padded(o.SFOBJNAME(i), 20) + std::string(7, ' ') + padded(o.SFOBJTYPE(i), 4) +
            state);
    }
  }
  if (o.NRHOOBJ == 0) {
    wrout(" XDECLARE: no real space objects declared.");
  } else {
    wrout(" XDECLARE: list of declared real space objects.");
    wrout(std::string(" XDECLARE: object name      ") + "   allocated  ");
    for (std::int64_t i = 1; i <= o.NRHOOBJ; ++i)
      wrout(std::string(11, ' ') + padded(o.RHOOBJNAME(i), 20) + std::string(7, ' ') +
            (o.RHOOBJPTR(i).re.allocated() ? "      yes" : "      no"));
  }
}

// ---- GROUp ----

void list_groups() {
  XObjects& o = xobjects();
  // Sized for the worst case, in which each object forms its own group: NSFOBJ members and NSFOBJ
  // + 1 bounds, since the bounds start with a 0 in front of the first group.
  HeapArray<std::int64_t> end(o.NSFOBJ + 1), list(o.NSFOBJ);
  std::int64_t ngroup = 0;
  xglist(o.NSFOBJ, o.SFOBJGROUP.vec(), o.SFOBJGORDER.vec(), ngroup, list.span(), end.span());
  for (std::int64_t g = 1; g <= ngroup; ++g) {
    // Group g occupies the half-open range first to last of the list. The list is indexed from 0,
    // but its entries are table positions from 1. The g printed here is the running number from
    // xglist, not the number stored in SFOBJGROUP.
    const std::int64_t first = end[static_cast<std::size_t>(g - 1)], last = end[static_cast<std::size_t>(g)];
    // An empty range has no first member to take the type from, so the type is then left blank.
    // This happens when no member of a group has order 1.
    const std::string type = first < last ? o.SFOBJGTYPE(list[static_cast<std::size_t>(first)]) : std::string();
    wrout(" XDECGROUP: group " + ff::I(g, 6) + " type=" + padded(type, 4));
    wrout("        object name     domain        type     group-order");
    for (std::int64_t m = first; m < last; ++m) {
      const std::int64_t p = list[static_cast<std::size_t>(m)];
      wrout(std::string(11, ' ') + padded(o.SFOBJNAME(p), 20) + "   RECIprocal    " + padded(o.SFOBJTYPE(p), 4) +
            " " + ff::I(m - first + 1, 6));
    }
    wrout(" ");
  }
}

}  // namespace

// An object counts as used when one of its first nrefl values exceeds 1e-10 in magnitude: a column
// holding only 0 and 5e-11 is unused, one 0.001 makes it used. An unallocated column, no
// reflections or an unknown type give false.
bool xqtouch(std::string_view type, ReflColumn& column, std::int64_t nrefl) {
  if (!column.allocated() || nrefl <= 0) return false;
  auto any_above = [nrefl](auto values, auto magnitude) {
    // The smaller of the two lengths bounds the scan, so a column shorter than nrefl is not read
    // past its end.
    const std::size_t n = std::min(values.size(), static_cast<std::size_t>(nrefl));
    return std::any_of(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(n),
                       [&](const auto& v) { return magnitude(v) > 1e-10; });
  };
  const std::string t = padded(std::string(type), 4);
  if (t == "COMP") return any_above(column.comp(), [](const std::complex<double>& v) { return std::abs(v); });
  if (t == "REAL") return any_above(column.real(), [](double v) { return std::abs(v); });
  // The conversion to double comes before abs, because the integer abs of the most negative value
  // would overflow.
  if (t == "INTE")
    return any_above(column.inte(), [](std::int64_t v) { return std::abs(static_cast<double>(v)); });
  return false;
}

// Lists the members of the groups in sequence, with groups numbered by first appearance. Example:
// group {2,0,2,1} and order {2,0,1,1} give grouplist {3,1,4}, groupend {0,2,3} and ngroup 2. The
// caller provides n entries for grouplist and n + 1 for groupend.
void xglist(std::int64_t n, std::span<const std::int64_t> group, std::span<const std::int64_t> order,
            std::int64_t& ngroup, std::span<std::int64_t> grouplist, std::span<std::int64_t> groupend) {
  ngroup = 0;
  groupend[0] = 0;
  std::int64_t members = 0;
  std::set<std::int64_t> collected;
  for (std::int64_t p = 1; p <= n; ++p) {
    const std::int64_t g = group[static_cast<std::size_t>(p - 1)];
    // Group 0 means ungrouped. The insert fails for a number already seen, so a group is collected
    // once, at its first member.
    if (g == 0 || !collected.insert(g).second) continue;
    ++ngroup;
    // Looks for order 1, then 2, and so on, and ends at the first order nobody has. Orders must
    // therefore run from 1 without gaps: with orders 1, 2 and 4 the last member would be left out.
    for (std::int64_t k = 1;; ++k) {
      bool found = false;
      // Starting at p is enough, since p is the first object of group g and no earlier one can
      // belong to it.
      for (std::int64_t q = p; q <= n; ++q)
        if (group[static_cast<std::size_t>(q - 1)] == g && order[static_cast<std::size_t>(q - 1)] == k) {
          grouplist[static_cast<std::size_t>(members++)] = q;
          found = true;
        }
      if (!found) break;
    }
    groupend[static_cast<std::size_t>(ngroup)] = members;
  }
}

// The block only collects name, domain and type, so they may come in any order; the checks and the
// new table entry follow after it. False is returned only when a table is full, while a rejected
// declaration reports its error and still returns true. With keep_same, repeating a
// reciprocal-space declaration of the same name and type is accepted silently.
bool xdeclare(std::int64_t rho_room, bool keep_same) {
  std::string name, domain = kBlank4, type = kBlank4;
  parse_block("DECLare>", [&] {
    const std::string k = word_key(4);
    if (k == "HELP") {
      zebhelp("zeb-xray-declare");
    } else if (k == "NAME") {
      if (read_name("NAME=", name) && !chkwrd(name))
        dsperr("XDECLARE>", "Invalid name: must start with letter and no special chars.");
    } else if (k == "DOMA") {
      read_domain(domain, "XDECLARE>");
    } else if (k == "TYPE") {
      // Reads into a copy so that neither a ? nor an unknown word replaces the type given before.
      std::string t = type;
      nexta4("TYPE=", t);
      if (asked()) return true;
      if (t == "INTE" || t == "COMP" || t == "REAL") type = t;
      else dsperr("XDECLARE>", "unknown type.");  // an earlier valid TYPE= stays
    } else if (word_is("?")) {
      list_objects();
    } else {
      return false;
    }
    return true;
  });

  XObjects& o = xobjects();
  constexpr std::string_view R = "XDECLARE";
  // Nothing was specified, as when the block held only ? or HELP, so there is nothing to declare
  // and no error.
  if (domain == kBlank4 && type == kBlank4 && name.empty()) return true;
  if (domain == "RECI") {
    if (type == kBlank4) fail(R, " %XDECLARE-ERR: Object type not specified.", "Type needs to be specified.");
    else if (name.empty()) fail(R, " %XDECLARE-ERR: Object name not specified.", "Name needs to be specified.");
    else if (const std::int64_t old = fndiobj(o.NSFOBJ, o.SFOBJNAME.vec(), name); old > 0 && keep_same &&
                                                                                  o.SFOBJTYPE(old) == type)
      return true;
    else if (old > 0)
      fail(R, " %XDECLARE-ERR: Object " + name + " already exists -- cannot be re-declared.",
           "Object cannot be re-declared.");
    else {
      if (say()) wrout(" XDECLARE: Object " + name + " has been declared.");
      if (o.NSFOBJ >= XSFMX) {
        wrndie(-5, R, "exceeded XSFMX parameter --> recompile program");
        return false;
      }
      // The new object takes the slot after the last one. That slot may have been used before, so
      // group fields and data block are cleared explicitly; the object starts ungrouped and
      // unallocated.
      const std::int64_t i = ++o.NSFOBJ;
      o.SFOBJNAME(i) = name;
      o.SFOBJTYPE(i) = type;
      o.SFOBJGROUP(i) = 0;
      o.SFOBJGTYPE(i).clear();
      o.SFOBJGORDER(i) = 0;
      o.SFOBJPTR(i).reset();
      warn_shadowed(name);
    }
  } else if (domain == "REAL") {
    if (name.empty()) fail(R, " %XDECLARE-ERR: Object name not specified.", "Object name not specified.");
    else if (type != kBlank4)
      fail(R, " %XDECLARE-ERR: Type cannot be specified for real space obj.",
           "Type cannot be specified for real space obj.");
    else if (fndiobj(o.NRHOOBJ, o.RHOOBJNAME.vec(), name) > 0)
      fail(R, " %XDECLARE-ERR: Object " + name + " already exists. ", "Object cannot be re-declared.");
    else {
      // The caller can lower the limit through rho_room but cannot raise it above XRHOMX.
      if (o.NRHOOBJ >= std::min(rho_room, XRHOMX)) {
        wrndie(-5, R, "exceeded XRHOMX parameter --> recompile program");
        return false;
      }
      const std::int64_t i = ++o.NRHOOBJ;
      o.RHOOBJNAME(i) = name;
      // An earlier undeclare can leave this slot moved from, so both parts are reset to make the
      // new map start unallocated.
      o.RHOOBJPTR(i).re.reset();
      o.RHOOBJPTR(i).im.reset();
      warn_shadowed(name, true);
    }
  } else {
    fail(R, " %XDECLARE-ERR: domain name \"" + domain + "\" missing or unknown.", "domain name missing or unknown.");
  }
  return true;
}

// Removes the objects whose names match the pattern, or with # those that do not, and closes the
// gaps so that the tables stay dense from 1 to the count. Positions of later objects shift down,
// so a position kept from before this call may no longer be valid.
void xudeclare() {
  std::string pattern, domain = kBlank4;
  bool matching = true;
  parse_block("UNDEclare>", [&] {
    const std::string k = word_key(4);
    if (k == "HELP") {
      zebhelp("zeb-xray-undeclare");
    } else if (k == "NAME") {
      bool ok = true;
      matching = read_pattern("XUDECLA", pattern, ok);
    } else if (k == "DOMA") {
      read_domain(domain, "XUDECLA");
    } else {
      return false;
    }
    return true;
  });

  constexpr std::string_view R = "XUDECLA";
  if (domain == kBlank4) {
    fail(R, " %XUDECLA-ERR: Domain not specified.", "Domain not specified.");
    return;
  }
  if (pattern.empty()) {
    fail(R, "%XUDECLA-ERR Object name not specified.", "Object name not specified.");
    return;
  }
  XObjects& o = xobjects();
  const WildcardPattern pat(pattern);
  // Comparing with matching covers both operators: for "=" a match selects the name, for "#" a
  // failed match does.
  auto selected = [&](const std::string& n) { return pat.match(n) == matching; };
  bool any = false;
  if (domain == "RECI") {
    // The index advances only past objects that are kept. After a removal the next object has
    // moved into slot i and must be tested too.
    for (std::int64_t i = 1; i <= o.NSFOBJ;) {
      if (!selected(o.SFOBJNAME(i))) {
        ++i;
        continue;
      }
      any = true;
      if (say()) wrout(" Object " + o.SFOBJNAME(i) + " has been undeclared.");
      // The group number is saved before the shift, which overwrites slot i with the next object's
      // entry.
      const std::int64_t g = o.SFOBJGROUP(i);
      o.SFOBJPTR(i).reset();
      // All six fields of an entry move together. With A, B, C and B removed, C moves to slot 2,
      // slot 3 is cleared and the count becomes 2.
      for (std::int64_t j = i; j < o.NSFOBJ; ++j) {
        o.SFOBJNAME(j) = std::move(o.SFOBJNAME(j + 1));
        o.SFOBJTYPE(j) = std::move(o.SFOBJTYPE(j + 1));
        o.SFOBJGROUP(j) = o.SFOBJGROUP(j + 1);
        o.SFOBJPTR(j) = std::move(o.SFOBJPTR(j + 1));
        o.SFOBJGTYPE(j) = std::move(o.SFOBJGTYPE(j + 1));
        o.SFOBJGORDER(j) = o.SFOBJGORDER(j + 1);
      }
      const std::int64_t last = o.NSFOBJ--;
      o.SFOBJNAME(last).clear();
      o.SFOBJTYPE(last).clear();
      o.SFOBJGROUP(last) = 0;
      o.SFOBJPTR(last).reset();  // moved from: no block left, but not empty either
      o.SFOBJGTYPE(last).clear();
      o.SFOBJGORDER(last) = 0;
      if (g != 0) {
        wrout("XUDECLA-info Object belongs to group " + ff::I(g, 4) + ".  The group definition is removed!");
        // The whole group goes, not just one member, since the removal would leave a gap in its
        // orders. This runs after the shift and the new count, so it sees the remaining objects at
        // their final positions.
        release_group(o, g);
      }
    }
    if (!any) wrout(" XUDELCA-info: no reciprocal space objects found matching " + pattern);
  } else if (domain == "REAL") {
    for (std::int64_t i = 1; i <= o.NRHOOBJ;) {
      if (!selected(o.RHOOBJNAME(i))) {
        ++i;
        continue;
      }
      any = true;
      if (say()) wrout(" Object " + o.RHOOBJNAME(i) + " has been undeclared.");
      o.RHOOBJPTR(i).re.reset();
      o.RHOOBJPTR(i).im.reset();
      // Both parts of the map move together with the name. Real-space objects have no type or
      // group, so nothing else needs to follow.
      for (std::int64_t j = i; j < o.NRHOOBJ; ++j) {
        o.RHOOBJNAME(j) = std::move(o.RHOOBJNAME(j + 1));
        o.RHOOBJPTR(j).re = std::move(o.RHOOBJPTR(j + 1).re);
        o.RHOOBJPTR(j).im = std::move(o.RHOOBJPTR(j + 1).im);
      }
      o.RHOOBJNAME(o.NRHOOBJ).clear();
      --o.NRHOOBJ;
    }
    if (!any) wrout(" XUDELCA-INFO: no real space object(s) found matching" + pattern);
  }
}

// Changes only the name: position, data, type and group membership of the object stay as they are.
// The new name must be free within the same domain; the other domain is not searched.
void xrename() {
  std::string old_name, new_name, domain = kBlank4;
  parse_block("RENAme>", [&] {
    if (word_key(4) == "HELP") zebhelp("zeb-xray-rename");
    else if (word_is("OLD")) read_name("OLD=", old_name);
    else if (word_is("NEW")) read_name("NEW=", new_name);
    else if (word_key(4) == "DOMA") read_domain(domain, "XRENAME");
    else return false;
    return true;
  });

  constexpr std::string_view R = "XRENAME";
  // Also covers the case where neither name was given, as after HELP alone.
  if (old_name == new_name) return;
  if (old_name.empty()) {
    fail(R, " %XRENAME-ERR: old object name missing.", "old object name missing.");
    return;
  }
  if (domain == kBlank4) {
    fail(R, " %XRENAME-ERR: domain specification missing.", "domain spec. missing.");
    return;
  }
  if (new_name.empty()) {
    fail(R, " %XRENAME-ERR: new object name missing.", "new object name missing.");
    return;
  }
  if (domain != "RECI" && domain != "REAL") return;
  XObjects& o = xobjects();
  const bool reci = domain == "RECI";
  // A reference into the shared record, so the assignment to names(pos) below renames the object
  // itself.
  Vec1<std::string>& names = reci ? o.SFOBJNAME : o.RHOOBJNAME;
  const std::int64_t n = reci ? o.NSFOBJ : o.NRHOOBJ;
  const std::int64_t pos = last_named(n, names, old_name);
  bool ok = true;
  if (pos == 0) {
    fail(R, " %XRENAME-ERR: object " + old_name + " not found", "object not found.");
    ok = false;
  }
  // Checked even if the old name was not found, so that one statement can report both errors. The
  // rename happens only if neither occurred.
  if (fndiobj(n, names.vec(), new_name) > 0) {
    fail(R, " %XRENAME-ERR: new object name " + new_name + " already used.", "new object name already used.");
    ok = false;
  }
  if (!ok) return;
  names(pos) = new_name;
  if (reci) {
    if (say()) wrout(" XDECLARE: User object " + old_name + " has been renamed to user object " + new_name);
  } else {
    wrout(" XDECLARE: Real space object " + old_name + " has been renamed to " + new_name);
  }
}

// Answers through the OBJECT_ symbols, which are set at any message level; only the printed lines
// depend on say(). For a missing object OBJECT_EXIST becomes false and the other symbols are not
// touched. A real-space query sets OBJECT_EXIST alone.
void xquery() {
  std::string name, domain = kBlank4;
  parse_block("QUERy>", [&] {
    const std::string k = word_key(4);
    if (k == "HELP") zebhelp("zeb-xray-query");
    else if (k == "NAME") read_name("NAME=", name);
    else if (k == "DOMA") read_domain(domain, "XQUERY");
    else return false;
    return true;
  });

  constexpr std::string_view R = "XQUERY";
  if (domain == kBlank4 && name.empty()) return;
  if (domain == kBlank4) {
    fail(R, " %XQUERY-ERR: Domain not specified.", "Domain not specified.");
    return;
  }
  if (name.empty()) {
    fail(R, "%XQUERY-ERR Object name not specified.", "Object name not specified.");
    return;
  }
  XObjects& o = xobjects();
  if (domain == "RECI") {
    const std::int64_t pos = fndiobj(o.NSFOBJ, o.SFOBJNAME.vec(), name);
    if (pos == 0) {
      declar_logical("OBJECT_EXIST", false);
      if (say()) wrout(" Reciprocal space object " + name + " does not exist.");
      return;
    }
    const std::string& t = o.SFOBJTYPE(pos);
    // The three words share a length of seven characters, so the symbol has a fixed width. The
    // blanks are trimmed again for the printed lines.
    const std::string type = t == "COMP" ? "COMPLEX" : t == "INTE" ? "INTEGER" : "REAL   ";
    const bool in_use = xqtouch(t, o.SFOBJPTR(pos), ixcryst().NREFL);
    const std::int64_t g = o.SFOBJGROUP(pos), order = o.SFOBJGORDER(pos);
    const std::string gtype = padded(o.SFOBJGTYPE(pos), 4);
    declar_logical("OBJECT_EXIST", true);
    declar_string("OBJECT_TYPE", type);
    declar_logical("OBJECT_USED", in_use);
    declar_real("OBJECT_GROUP", static_cast<double>(g));
    declar_string("OBJECT_GTYPE", gtype);
    declar_real("OBJECT_GORD", static_cast<double>(order));
    if (!say()) return;
    if (!in_use) {
      wrout(" Reciprocal space object " + name + " exists, is unused, and has type " + trimmed(type));
      return;
    }
    wrout(" Reciprocal space object " + name + " exists, is used, and has type " + trimmed(type));
    if (g == 0) wrout(" Object does not belong to any group.");
    else wrout(" Object belongs to group " + ff::I(g, 4) + " of group-type " + gtype + " order=" + ff::I(order, 4));
  } else if (domain == "REAL") {
    const bool exists = fndiobj(o.NRHOOBJ, o.RHOOBJNAME.vec(), name) > 0;
    declar_logical("OBJECT_EXIST", exists);
    if (say()) wrout(" Real space object " + name + (exists ? " exists." : " does not exist."));
  }
}

// Collects a type and up to ten names, then gives the named objects a common group number and
// orders 1, 2, ... in the sequence in which they were named. With keep_same, a group that already
// exists in exactly this form is left alone without an error.
void xdecgroup(bool keep_same) {
  std::string gtype = kBlank4;
  std::vector<std::string> names;
  constexpr std::string_view R = "XDECGROUP";
  constexpr std::size_t kMaxObjects = 10;
  parse_block("GROUp>", [&] {
    const std::string k = word_key(4);
    if (k == "HELP") {
      zebhelp("zeb-xray-group");
    } else if (k == "TYPE") {
      nexta4("TYPE=", gtype);
      if (!asked() && gtype != "HL  ") dsperr("XDECGROUP>", "unknown type.");  // kept as the type
    } else if (k == "OBJE") {
      std::string n = names.empty() ? std::string() : names.back();
      // Only a ? leaves the list unchanged. A refused name is added as a blank entry, so it still
      // counts as one object and is reported as not found when the names are looked up.
      if (!read_name("OBJEct=", n) && asked()) return true;
      if (names.size() < kMaxObjects) names.push_back(n);
      else wrndie(-5, R, "Max. number of objects exceeded.");
    } else if (word_is("?")) {
      list_groups();
    } else {
      return false;
    }
    return true;
  });

  if (gtype == kBlank4 && names.empty()) return;
  if (gtype == kBlank4) {
    fail(R, "%XDECGROUP-ERR: Group type not specified.", "Group type not specified.");
    return;
  }
  if (names.empty()) {
    fail(R, "%XDECGROUP-ERR: no objects specified.", "no objects specified.");
    return;
  }
  const bool hl = gtype == "HL  ";
  // Only HL fixes the number of objects.
  if (hl && names.size() != 4) {
    fail(R, std::string("%XDECGROUP-ERR: four objects need to be specified") + " for type HL.",
         "four objects need to be specified.");
    return;
  }
  XObjects& o = xobjects();
  if (keep_same) {
    std::int64_t group = 0, order = 0;
    bool same = true;
    for (const std::string& n : names) {
      // Each name must be an object of the same group and type with the next order in sequence.
      // The order is counted up within the test, so naming one object twice fails: it has order 1
      // but would need 2.
      const std::int64_t pos = last_named(o.NSFOBJ, o.SFOBJNAME, n);
      if (pos == 0 || o.SFOBJGROUP(pos) == 0 || padded(o.SFOBJGTYPE(pos), 4) != gtype ||
          o.SFOBJGORDER(pos) != ++order || (group != 0 && o.SFOBJGROUP(pos) != group)) {
        same = false;
        break;
      }
      group = o.SFOBJGROUP(pos);
    }
    std::int64_t members = 0;
    // The names may be only the first part of a larger group. Counting the members detects this:
    // three names against a group of four is not the same group.
    for (std::int64_t i = 1; i <= o.NSFOBJ && same; ++i) members += o.SFOBJGROUP(i) == group ? 1 : 0;
    if (same && members == order) return;
  }
  // Finds the smallest positive number not in use. With groups 1 and 3 present the new group
  // becomes 2.
  std::int64_t g = 1;
  for (;;) {
    bool used = false;
    for (std::int64_t i = 1; i <= o.NSFOBJ && !used; ++i) used = o.SFOBJGROUP(i) == g;
    if (!used) break;
    ++g;
  }
  std::int64_t order = 0;
  for (const std::string& n : names) {
    const std::int64_t pos = last_named(o.NSFOBJ, o.SFOBJNAME, n);
    if (pos == 0)
      fail(R, " %XDECGROUP-ERR: reciprocal space object not found " + padded(n, 20),
           "reciprocal space object not found.");
    else if (o.SFOBJGROUP(pos) != 0)
      fail(R, "%XDECGROUP-ERR: Object " + n + " already belongs to a group ", "Object already belongs to group.");
    else if (hl && o.SFOBJTYPE(pos) != "REAL")
      fail(R, "%XDECGROUP-ERR: Object " + n + " must be of type real for group type HL", "Object has the wrong type.");
    else {
      o.SFOBJGROUP(pos) = g;
      o.SFOBJGTYPE(pos) = trimmed(gtype);
      // The order rises only for accepted objects, so it stays free of gaps, as xglist needs, even
      // when a name in between is rejected.
      o.SFOBJGORDER(pos) = ++order;
    }
  }
}

// Dissolves the whole group of each selected object. It works in two passes: members are first
// marked with -1 and are released only after the block has ended.
void xdecungroup() {
  XObjects& o = xobjects();
  bool marked = false;
  parse_block("UNGRoup>", [&] {
    const std::string k = word_key(4);
    if (k == "HELP") {
      zebhelp("zeb-xray-ungroup");
      return true;
    }
    if (k != "NAME") return false;
    std::string pattern;
    bool ok = true;
    const bool matching = read_pattern("UNGRoup", pattern, ok);
    if (!ok) return true;  // refused (too long): selects nothing
    const WildcardPattern pat(pattern);
    bool any = false;
    for (std::int64_t i = 1; i <= o.NSFOBJ; ++i) {
      if (pat.match(o.SFOBJNAME(i)) != matching) continue;
      any = true;
      const std::int64_t g = o.SFOBJGROUP(i);
      // Only 0 means ungrouped here. A member of a group already marked in this statement has -1
      // and passes without a message; had the group been released at once, its second matching
      // member would be reported as not belonging to any group.
      if (g == 0) {
        wrout(" %XDECUNGR-ERR: reciprocal space object " + pattern + " does not belong to any group");
        continue;
      }
      for (std::int64_t j = 1; j <= o.NSFOBJ; ++j)
        if (o.SFOBJGROUP(j) == g) o.SFOBJGROUP(j) = -1;
      marked = true;
    }
    if (!any) wrout(" XDECUNGR-INFO: no reciprocal space object(s) found matching" + pattern);
    return true;
  });
  // One call clears all the marked groups, since they share the number -1.
  if (marked) release_group(o, -1);
}

namespace {

// Initialising this constant runs the lambda, which builds the registrars and so enters the
// statements before they can be looked up by keyword. The static array keeps the registrars alive
// after the lambda returns. DECL and GROU are wrapped because their functions have parameters,
// which take their defaults here.
const bool rows_registered = [] {
  static const XrayRowRegistrar rows[] = {
      {"DECL", [] {
         if (!xdeclare()) xray_skip_rest();  // a full table: the rest of XRAY is not run
       }},
      {"RENA", xrename},
      {"UNDE", xudeclare},
      {"QUER", xquery},
      {"GROU", [] { xdecgroup(); }},
      {"UNGR", xdecungroup},
  };
  (void)rows;
  return true;
}();

}  // namespace
}  // namespace zeb
