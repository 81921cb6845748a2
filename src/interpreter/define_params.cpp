// &parameter substitution in input lines, access modifiers and the reader's scope marks.
#include <algorithm>

#include "interpreter/define.hpp"
#include "interpreter/parser.hpp"
#include "services/report.hpp"

namespace zeb {
namespace {

// Parameters whose values refer to each other in a cycle would rewrite the
// line for ever; this many expansions at one position end it.
constexpr int MAX_EXPANSIONS = 1000;

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Uses the reader's own table instead of toupper. The unsigned cast matters: a character above 127
// could otherwise give a negative index.
std::string upcase(std::string_view s) {
  const Reader& r = rdr();
  std::string out(s);
  for (char& c : out) c = static_cast<char>(r.UPPER_CASE_MAP[static_cast<unsigned char>(c)]);
  return out;
}

bool name_char(char ch) {
  const Reader& r = rdr();
  unsigned char c = static_cast<unsigned char>(ch);
  return r.BREAK_CLASS[c] == 10 && r.UPPER_CASE_MAP[c] != ' ';
}

// A copy of one value record; the name is kept so that expand_pieces can recognise the piece
// called BODY.
struct Piece {
  std::string name, text;
};

std::string modtext(const ModFlags& m) {
  std::string s;
  defaddflg(s, m);
  return s;
}

}  // namespace

// Passes repeat until one removes nothing, so modifiers and signs may come in any order.
// "&STRIP%X" loses "&" in the first pass and "STRIP%" in the second, which leaves "X" and returns
// 7. With update false the name stays as it was and just the flags and the count are delivered.
std::int64_t defgetflg(std::string& name, bool update, ModFlags& f) {
  f = ModFlags{};
  std::string n = name;
  bool removed = true;
  auto take = [&](std::string_view p, std::size_t minlen, bool& flag) {
    // Something must remain behind the modifier: a name that is just "STRIP%" is kept as a name.
    if (n.size() > minlen && starts_with(n, p)) {
      flag = true;
      n.erase(0, p.size());
      removed = true;
    }
  };
  while (removed) {
    removed = false;
    if (n.size() > 6 && (starts_with(n, "EXIST%") || starts_with(n, "EXIST_"))) {
      f.exist = true;
      n.erase(0, 6);
      removed = true;
    }
    take("STRIP%", 6, f.strip);
    take("EXPAND%", 7, f.expand);
    take("BLANK%", 6, f.blank);
    take("QUOTE%", 6, f.quote);
    if (n.size() > 1 && (n[0] == '&' || n[0] == '$')) {
      n.erase(0, 1);
      removed = true;
    }
  }
  std::int64_t count = static_cast<std::int64_t>(name.size() - n.size());
  if (update) name = n;
  return count;
}

// Each modifier is put in front, so they end up in reverse order of the calls: strip and quote on
// "X" give "QUOTE%STRIP%X". One that would take the name past VARMAX is left out, though a later,
// shorter one may still fit.
void defaddflg(std::string& name, const ModFlags& f) {
  bool skipped = false;
  auto put = [&](bool on, std::string_view m) {
    if (!on) return;
    if (name.size() + m.size() > static_cast<std::size_t>(VARMAX)) {
      skipped = true;
      return;
    }
    name.insert(0, m);
  };
  put(f.exist, "EXIST%");
  put(f.strip, "STRIP%");
  put(f.expand, "EXPAND%");
  put(f.blank, "BLANK%");
  put(f.quote, "QUOTE%");
  if (skipped) wrndie(-5, "DEFADDFLG", "string too short - some flags skipped");
}

namespace {

// Writes the value pieces into the line held at the front of the pending
// lines, in place of the reference at P (1-based) spanning N characters
// after its sign.
void expand_pieces(std::int64_t P, std::int64_t N, const std::vector<Piece>& all, bool doubled, bool display,
                   bool prefix, bool indirect, int mode, bool strip, bool quote, const ModFlags& mods) {
  DefineStore& s = DEFINE_STORE();
  std::int64_t lev = rdr().STREAM_LEVEL;
  std::int64_t rec = s.PENDING_LINES[static_cast<std::size_t>(lev)];
  if (rec == 0) return;
  const std::int64_t name_marker = s(rec).DEF_NAME_LENGTH;
  std::string text = s(rec).DEF_TEXT;
  // 0-based index just past the reference. In "X=&AB+1" P is 3 and N is 2, so the cut is at 5: cur
  // starts as "X=" and R is "+1". A doubled sign adds one.
  std::size_t span_end = std::min<std::size_t>(text.size(), static_cast<std::size_t>(P + N + (doubled ? 1 : 0)));
  std::string R = text.substr(span_end);
  std::string cur = text.substr(0, static_cast<std::size_t>(std::max<std::int64_t>(P - 1, 0)));
  std::string M = indirect ? modtext(mods) : std::string();
  bool m_pending = !M.empty();
  bool open_pending = quote, close_pending = quote;
  std::string carry;

  // Mode 1 takes the pieces before BODY, mode 2 takes BODY and what follows it, mode 0 takes them
  // all.
  std::vector<const Piece*> pieces;
  bool in_body = false;
  for (const Piece& p : all) {
    if (p.name == "BODY") {
      if (mode == 1) break;
      in_body = true;
    }
    if (mode == 2 && !in_body) continue;
    pieces.push_back(&p);
  }

  // Stores the finished text first, then links the new record directly behind it, so lines that
  // were already pending stay after it. If no record can be had, the finished part is kept and the
  // callers drop the rest.
  auto new_line = [&]() {
    s(rec).DEF_TEXT = cur;
    std::int64_t n = defnewrec();
    if (n == 0) return false;
    s(n).DEF_NAME_LENGTH = name_marker;
    s(n).DEF_NEXT = s(rec).DEF_NEXT;
    s(rec).DEF_NEXT = n;
    rec = n;
    cur.clear();
    return true;
  };
  auto strip_quotes = [](std::string_view t) {
    std::string o;
    for (char c : t)
      if (c != '"') o.push_back(c);
    return o;
  };
  const std::size_t cap = static_cast<std::size_t>(DEFTEXT_MAX);
  // With prefix set, the rest of the line continues the name being composed, so its length is
  // reserved to keep the two together.
  std::size_t extra_r = prefix ? R.size() : 0;

  for (std::size_t k = 0; k < pieces.size(); ++k) {
    std::string piece = pieces[k]->text;
    scrub_scope_marks(piece);  // a value stands for no mark
    if (piece.empty()) {
      wrndie(-5, "DEFSUBEXPA", "Attempted to use an undefined parameter.");
      break;
    }
    if (strip && !indirect) piece = strip_quotes(piece);
    // A piece that does not fit behind existing text moves to a fresh line, where it is cut to the
    // room left. From the third try on it is written regardless, so the loop ends.
    for (int attempt = 0;; ++attempt) {
      std::size_t quotes_left = (open_pending ? 1 : 0) + (close_pending ? 1 : 0);
      std::size_t mlen = m_pending ? M.size() : 0;
      if (cur.empty()) {
        if (display) cur = "DISPLAY ";
        if (piece.size() + mlen + quotes_left + cur.size() + extra_r > cap) {
          wrndie(-5, "DEFSUBEXPA", "Insufficient room on the DISPLAY line to expand parameter.");
          std::size_t room = cap - std::min(cap, mlen + quotes_left + cur.size() + extra_r);
          piece.resize(std::min(piece.size(), room));  // the run went on: cut the piece
        }
        if (prefix && !carry.empty()) {
          cur += carry;
          carry.clear();
          if (piece.size() + mlen + quotes_left + cur.size() + extra_r > cap) {
            wrndie(-5, "DEFSUBEXPA", "Insufficient room on the line to expand parameter.");
            std::size_t room = cap - std::min(cap, mlen + quotes_left + cur.size() + extra_r);
            piece.resize(std::min(piece.size(), room));
          }
        }
      }
      if (cur.size() + piece.size() + mlen + quotes_left + extra_r <= cap || attempt > 1) {
        // Modifiers go behind the sign of an indirect value, so that the reference inside it
        // inherits them: "&B " under EXIST% becomes "&EXIST%B ", and the next round in process
        // answers for B.
        if (m_pending && !piece.empty()) {
          cur += piece.substr(0, 1);
          cur += M;
          cur += piece.substr(1);
          m_pending = false;
        } else {
          if (open_pending) {
            cur += '"';
            open_pending = false;
          }
          cur += piece;
        }
        break;
      }
      if (prefix) {
        // Takes the started name off the old line and carries it to the next, so that it is not
        // split.
        std::size_t e = cur.size();
        while (e > 0 && name_char(cur[e - 1])) --e;
        carry = cur.substr(e) + carry;
        cur.resize(e);
      }
      if (!new_line()) return;
    }
    if (k + 1 == pieces.size() && close_pending) {
      // The closing quote goes in front of the last character, which is the value's trailing
      // blank.
      if (!cur.empty()) cur.insert(cur.size() - 1, 1, '"');
      else cur += '"';
      close_pending = false;
    }
    if (k + 1 < pieces.size()) {
      if (!new_line()) return;
    }
  }
  if (mode == 2) {
    if (cur.size() + 5 > cap && !new_line()) return;
    ((cur += ' ') += CLOSE_SCOPE_MARK) += ' ';
  }
  if (!R.empty()) {
    // The value's trailing blank gives way to the rest: "X=TRUE " and "+1" join as "X=TRUE+1".
    // Because one character goes, both lengths may add up to 265 for a result of 264.
    if (!cur.empty() && R.size() + cur.size() < cap + 2) {
      cur.pop_back();
      cur += R;
    } else {
      if (!new_line()) return;
      if (display) cur = "DISPLAY ";
      cur += R;
      if (cur.size() > cap) cur.resize(cap);
    }
  }
  s(rec).DEF_TEXT = cur;
}

std::vector<Piece> chain_pieces(std::int64_t first) {
  DefineStore& s = DEFINE_STORE();
  std::vector<Piece> v;
  for (std::int64_t p = first; p != 0; p = s(p).DEF_CONT) v.push_back({s(p).DEF_NAME, s(p).DEF_TEXT});
  return v;
}

// Substitution of the reference whose sign is at P in the held line.
void defsubat(std::int64_t P, bool display) {
  DefineStore& s = DEFINE_STORE();
  Reader& r = rdr();
  std::int64_t lev = r.STREAM_LEVEL;
  std::int64_t front = s.PENDING_LINES[static_cast<std::size_t>(lev)];
  const std::string line = s(front).DEF_TEXT;
  std::size_t p0 = static_cast<std::size_t>(P - 1);
  char sign = line[p0];
  bool doubled = p0 + 1 < line.size() && line[p0 + 1] == sign;
  std::size_t ns = p0 + (doubled ? 2 : 1);
  std::size_t e = ns;
  while (e < line.size()) {
    unsigned char c = static_cast<unsigned char>(line[e]);
    if (r.UPPER_CASE_MAP[c] == ' ' || c == '"' || r.BREAK_CLASS[c] < 3) break;
    // An inner & belongs to the name just after "_" or "%": "&A_&B" is taken whole, while "&A&B"
    // ends at "A".
    if (c == '&') {
      std::size_t len = e - ns;
      if (len == 0 || (line[e - 1] != '_' && line[e - 1] != '%')) break;
    }
    ++e;
  }
  if (e > ns && line[e - 1] == '.') --e;
  std::string raw = line.substr(ns, e - ns);
  if (raw.empty()) return;
  std::int64_t N = static_cast<std::int64_t>(e - p0 - 1 - (doubled ? 1 : 0));
  std::string name = upcase(raw.substr(0, static_cast<std::size_t>(VARMAX)));

  ModFlags mods;
  if (r.BINDING_MODE) {
    std::string bare = name;
    defgetflg(bare, true, mods);
    if (doubled) mods.strip = true;
    if (mods.expand && sign == '$') {
      std::string w = "$" + raw;
      SubstResult v = wdsub2(w, DEFTEXT_MAX, "");
      std::string val = v.ok ? w + " " : std::string(" ");
      expand_pieces(P, N, {{"", val}}, doubled, display, false, false, 0, false, false, mods);
      return;
    }
    // Binding ties the reference to a scope instead of inserting its value: with BINDING_SCOPE 3,
    // "&&X" becomes "&STRIP%_3_X ". process then returns to the same position, defgetsco accepts
    // the prefix, and the unchanged line ends its loop.
    if (!(mods.expand && sign == '&')) {
      std::int64_t sc;
      if (defgetsco(bare, sc)) return;  // already qualified
      std::string q = std::string(1, sign) + modtext(mods) + "_" + std::to_string(s.BINDING_SCOPE % 10) + "_" +
                      bare + " ";
      expand_pieces(P, N, {{"", q}}, doubled, display, false, false, 0, false, false, mods);
      return;
    }
    // EXPAND% of an &reference: substitute now, as outside binding mode.
  }

  std::string pname = name;
  std::int64_t modlen = defgetflg(pname, true, mods);
  symidx(pname, DEFTEXT_MAX, true);
  bool strip = mods.strip || doubled;
  FindResult f = deffindrec(pname, s.SCOPE_LEVEL, KIND_PARAM, false, false);
  bool indirect = false;
  if ((f.found || f.conflict) && f.record != 0) {
    const std::string& t = s(f.record).DEF_TEXT;
    indirect = !t.empty() && (t[0] == '&' || t[0] == '$');
  }
  // An indirect value gets no answer here, because the question is meant for the parameter it
  // refers to. BLANK% is also TRUE for a parameter that is not defined.
  if ((mods.exist || mods.blank) && !indirect && !f.conflict) {
    bool truth = mods.blank ? (!f.found || defchkblk(f.record)) : f.found;
    expand_pieces(P, N, {{"", truth ? "TRUE " : "FALSE "}}, doubled, display, false, false, 0, false, false, mods);
    return;
  }
  if (f.found && f.conflict) return;
  if (f.found) {
    bool quote = mods.quote;
    const std::string& t = s(f.record).DEF_TEXT;
    if (!t.empty() && t[0] == '"') quote = false;
    expand_pieces(P, N, chain_pieces(f.record), doubled, display, false, indirect, 0, strip, quote, mods);
    return;
  }
  if (f.conflict && f.record != 0) {
    // Just the defined leading part is replaced: with A holding "C ", "&A.B" becomes "C.B". The
    // modifiers are counted in because they stand between the sign and that part.
    std::int64_t n2 = modlen + f.name_length;
    expand_pieces(P, n2, chain_pieces(f.record), doubled, display, true, indirect, 0, false, false, mods);
  }
}

void process(std::string& line, std::int64_t cap, std::int64_t P, bool display, int depth) {
  Reader& r = rdr();
  DefineStore& s = DEFINE_STORE();
  for (int guard = 0;; ++guard) {
    if (P < 1 || P > static_cast<std::int64_t>(line.size())) return;
    std::size_t p0 = static_cast<std::size_t>(P - 1);
    char c = line[p0];
    if (!(c == '&' || (c == '$' && r.BINDING_MODE))) return;
    if (P + 2 <= static_cast<std::int64_t>(line.size()) && c == '&') {
      if (line[p0 + 1] == '?') return;
      if (line[p0 + 1] == SCOPE_MARK_CHAR) {
        const char kind = line[p0 + 2];
        // Overwritten with blanks of the same width, so the positions of the text behind the mark
        // do not move.
        line.replace(p0, 3, "   ");
        if (kind == 'K') {
          defkilscope();
        } else if (kind == 'N') {
          defnewscope();
          scope_replayed();
        }
        return;
      }
    }
    bool changed = false;
    const std::string& act = r.action();
    if (r.PARAM_SUBSTITUTE && (act == "GO  " || act == "SCAN")) {
      std::string copy = line;
      // The line is lent to the pending list because an expansion may produce several lines. The
      // first comes back into line; the others stay queued ahead of whatever was pending before.
      std::int64_t rec = defnewrec();
      if (rec == 0) return;
      std::int64_t lev = r.STREAM_LEVEL;
      s(rec).DEF_TEXT = line;
      s(rec).DEF_NAME_LENGTH = 0;
      s(rec).DEF_NEXT = s.PENDING_LINES[static_cast<std::size_t>(lev)];
      s.PENDING_LINES[static_cast<std::size_t>(lev)] = rec;
      defsubat(P, display);
      std::int64_t fr = s.PENDING_LINES[static_cast<std::size_t>(lev)];
      line = s(fr).DEF_TEXT.substr(0, static_cast<std::size_t>(cap));
      // The link must be read before the record is given back.
      s.PENDING_LINES[static_cast<std::size_t>(lev)] = s(fr).DEF_NEXT;
      deffreerec(fr, false);
      changed = line != copy;
    }
    if (changed) {
      if (guard >= MAX_EXPANSIONS) {
        wrndie(-5, "DEFSUBPAR", "parameters refer to each other in a cycle; substitution stopped.");
        return;
      }
      // Looks at the same position again, since the inserted value may itself begin with a
      // reference.
      continue;
    }
    if (r.BINDING_MODE || !r.PARAM_SUBSTITUTE) return;
    // The outer reference did not resolve, so the first & further along the name is tried instead.
    // The outer one is not tried again in this call.
    std::int64_t q = P + ((p0 + 1 < line.size() && line[p0 + 1] == c) ? 2 : 1);
    while (q <= static_cast<std::int64_t>(line.size()) && name_char(line[static_cast<std::size_t>(q - 1)])) {
      if (line[static_cast<std::size_t>(q - 1)] == '&' && depth < 64) {
        process(line, cap, q, display, depth + 1);
        break;
      }
      ++q;
    }
    return;
  }
}

}  // namespace

void defsubpar(std::string& line, std::int64_t cap, std::int64_t pos, bool display) {
  process(line, cap, pos, display, 0);
}

// The line to change must already be the front pending record of the current stream level; with
// none there, nothing happens.
void defsubexpa(std::int64_t pos, std::int64_t reflen, std::int64_t first, bool doubled, bool display, bool prefix,
                bool indirect, int mode, bool strip, bool quote, const ModFlags& mods) {
  expand_pieces(pos, reflen, chain_pieces(first), doubled, display, prefix, indirect, mode, strip, quote, mods);
}

}  // namespace zeb
