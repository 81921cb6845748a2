// $symbols: declaration in scopes, index references, and the value text that replaces a $word.
#include <algorithm>
#include <cmath>

#include "interpreter/define.hpp"
#include "interpreter/parser.hpp"
#include "services/fformat.hpp"
#include "services/heap.hpp"
#include "services/hybrid_36_f.hpp"
#include "services/machvar.hpp"
#include "services/output.hpp"
#include "services/report.hpp"
#include "services/string.hpp"

namespace zeb {
namespace {

constexpr std::int64_t WORD_FIELD = 265;  // the whole field a formatted value is written into
// Ends a formatted string value. Numbers use '?' for this, which a string could contain itself.
constexpr char MARK = 30;

std::string upcase(std::string_view s) {
  const Reader& r = rdr();
  std::string out(s);
  for (char& c : out) c = static_cast<char>(r.UPPER_CASE_MAP[static_cast<unsigned char>(c)]);
  return out;
}

std::string rtrim(std::string_view s) {
  std::size_t n = s.size();
  while (n > 0 && s[n - 1] == ' ') --n;
  return std::string(s.substr(0, n));
}

// Core of a declaration in one scope, after the name has been normalised.
void declare_in(const std::string& name, std::string_view type, std::string_view sval, std::complex<double> cval,
                double rval, std::int64_t scope) {
  DefineStore& s = DEFINE_STORE();
  FindResult f = deffindrec(name, scope, KIND_SYMBOL, false, true);
  std::int64_t rec = 0;
  if (f.conflict) {
    dsperr("DECLAR", f.found ? "symbol already defined as compound." : "symbol already defined as atomic.");
  } else if (f.found) {
    rec = f.record;
  } else {
    // The record gets its name before definsrec puts it into the list of the scope.
    rec = defnewrec();
    if (rec != 0) {
      s(rec).DEF_NAME = name;
      s(rec).DEF_NAME_LENGTH = static_cast<std::int64_t>(name.size());
      definsrec(rec, scope, KIND_SYMBOL);
    }
  }
  if (rec == 0) {
    wrndie(-5, "DECLAR", "can not set value of symbol");
    return;
  }
  // Just the field that belongs to the type is written. A symbol declared again with another type
  // keeps its old values in the other fields, so readers must choose the field by DEF_TYPE.
  DefRecord& d = s(rec);
  d.DEF_TYPE = std::string(type.substr(0, 2));
  if (type == "DP") {
    d.DEF_REAL = rval;
  } else if (type == "DC") {
    d.DEF_COMPLEX = cval;
  } else if (type == "ST" || type == "LO") {
    std::string t;
    copyst(t, VARMAX, sval);
    d.DEF_TEXT = t;
  } else {
    dsperr("DECLAR", "Corrupt variable tables");
  }
}

// Normalisation of a declared name; returns false when nothing may be declared.
bool normalise(std::string& name) {
  if (!name.empty() && name[0] == '$') name.erase(0, 1);
  name = rtrim(name);
  if (static_cast<std::int64_t>(name.size()) > VARMAX) {
    wrndie(-5, "DECLAR", "parameter name too long (VARMAX exceeded)");
    return false;
  }
  if (name.empty()) {
    wrndie(-5, "DECLAR", "null parameter name not allowed");
    return false;
  }
  ModFlags fl;
  defgetflg(name, true, fl);
  symidx(name, VARMAX, false);
  if (static_cast<std::int64_t>(name.size()) > VARMAX) name.resize(static_cast<std::size_t>(VARMAX));
  return true;
}

}  // namespace

// The name is rewritten in place, so the caller gets back the form under which the symbol was
// stored.
void decsym(std::string& name, std::string_view type, std::string_view sval, std::complex<double> cval, double rval,
            std::int64_t scope) {
  if (!normalise(name)) return;
  declare_in(name, type, sval, cval, rval, scope);
}

void declar(std::string_view name, std::string_view type, std::string_view sval, std::complex<double> cval,
            double rval) {
  // A longer name is cut silently here, so the length check in normalise does not trigger on this
  // path.
  std::string passed(name.substr(0, static_cast<std::size_t>(std::min<std::int64_t>(name.size(), VARMAX))));
  std::string n = passed;
  if (!normalise(n)) return;
  declare_in(n, type, sval, cval, rval, 1);
  DefineStore& s = DEFINE_STORE();
  std::string exact = rtrim(passed);
  // Scope 1 has been set; inner scopes are updated where they already hold the symbol, since a
  // lookup from there would otherwise still find the old value. No new symbols are created in
  // them.
  for (std::int64_t sc = 2; sc <= s.SCOPE_LEVEL; ++sc) {
    FindResult f = deffindrec(exact, sc, KIND_SYMBOL, false, true);
    if (f.found && f.scope == sc) {
      // A fresh copy, because normalise changes its argument.
      std::string n2 = passed;
      if (normalise(n2)) declare_in(n2, type, sval, cval, rval, sc);
    }
  }
}

void ldeclar(std::string& name, std::string_view type, std::string_view sval, std::complex<double> cval,
             double rval) {
  std::int64_t sc = defgetssc(DEFINE_STORE().SCOPE_LEVEL);
  decsym(name, type, sval, cval, rval, sc);
}

void declar_real(std::string_view name, double v) { declar(name, "DP", "", {}, v); }
void declar_string(std::string_view name, std::string_view s) { declar(name, "ST", s, {}, 0.0); }
void declar_logical(std::string_view name, bool v) { declar(name, "LO", v ? "TRUE" : "FALSE", {}, 0.0); }
void declar_complex(std::string_view name, std::complex<double> v) { declar(name, "DC", "", v, 0.0); }

void symidx(std::string& name, std::int64_t limit, bool quiet) {
  const Reader& r = rdr();
  std::string probe = name;
  ModFlags fl;
  // Starts behind the leading signs and modifiers, so that the sign of the name itself is not
  // taken for an index.
  std::int64_t j = defgetflg(probe, false, fl);  // 0-based start of the scan
  for (; j + 1 < static_cast<std::int64_t>(name.size()); ++j) {
    if (name[static_cast<std::size_t>(j)] != '$') continue;
    std::int64_t L = static_cast<std::int64_t>(name.size());
    std::int64_t e = j + 1;
    while (e < L) {
      unsigned char c = static_cast<unsigned char>(name[static_cast<std::size_t>(e)]);
      // An index ends at a blank, a period, a low break class, or a "_" that is followed by "$".
      // With I=1 and J=2, "A_$I_$J" therefore becomes "A_1_$J" and then "A_1_2".
      if (r.UPPER_CASE_MAP[c] == ' ' || c == '.' || (c == '_' && e + 1 < L && name[static_cast<std::size_t>(e + 1)] == '$') ||
          r.BREAK_CLASS[c] < 3)
        break;
      ++e;
    }
    std::int64_t R = e - j;
    std::string ref = name.substr(static_cast<std::size_t>(j), static_cast<std::size_t>(R));
    if (R < 1 || R > VARMAX) {
      wrndie(-5, "SYMIDX", "Invalid symbol name (too long or non-existent).");
      continue;
    }
    bool found = false;
    if (R > 1) {
      std::string bare = upcase(ref.substr(1));
      ModFlags f2;
      defgetflg(bare, true, f2);
      FindResult f = deffindrec(bare, DEFINE_STORE().SCOPE_LEVEL, KIND_SYMBOL, false, false);
      found = f.found && !f.conflict;
    }
    // In quiet mode an unknown name still goes on to wdsub2, which can supply built-in values such
    // as TIME.
    if (!found && !quiet) {
      wrout(" %SYMIDX-WRN: index-symbol " + ref + " not found.");
      continue;
    }
    std::string val = ref;
    SubstResult v = wdsub2(val, DEFTEXT_MAX, "");
    if (!v.ok) continue;
    if (v.type == "DP") {
      // wdsub2 writes a whole number without a decimal point, so 3.0 arrives as "3" and passes. A
      // value such as 1.5 or -1 contains another character and is refused.
      if (val.empty() || val.find_first_not_of("0123456789") != std::string::npos) {
        wrndie(-5, "SYMIDX", "Illegal symbol value, must be integer or character string.");
        continue;
      }
    } else if (v.type == "DC" || v.type == "LO") {
      wrndie(-5, "SYMIDX", "Illegal symbol type, must be integer or character string.");
      continue;
    }
    if (v.type == "DP" && v.real - std::trunc(v.real) > 1e-10) {
      wrndie(-5, "SYMIDX", "Illegal symbol value, must be integer or character string.");
      continue;
    }
    val = upcase(val);
    // The new length must stay below the limit: with VARMAX the longest accepted name has 159
    // characters. Otherwise the reference stays in the name unresolved.
    if (L - R + static_cast<std::int64_t>(val.size()) < limit) {
      name = name.substr(0, static_cast<std::size_t>(j)) + val + name.substr(static_cast<std::size_t>(e));
    } else {
      wrndie(-5, "SYMIDX", "Symbol too long.");
    }
  }
}

SubstResult wdsub(std::string& word, std::int64_t cap) {
  SubstResult res;
  std::string format;
  std::size_t i = word.find('[');
  if (i != std::string::npos) {
    // For "$X[I5]" the format is "I5" and the word shrinks to "$X". The format is upcased because
    // wdsub2 compares it with "I4" and "I5" and looks for an 'I'.
    if (word.back() == ']') {
      format = upcase(word.substr(i + 1, word.size() - i - 2));
      word.resize(i);
    } else {
      dsperr("WDSUB", "incorrect FORMAT statement");
      res.ok = false;
      return res;
    }
  }
  if (word.size() > 1) {
    // One or two signs are held back from symidx and put in front again, since wdsub2 needs them
    // to tell "$$" from "$".
    std::size_t o = (word.size() > 2 && word.compare(0, 2, "$$") == 0) ? 2 : 1;
    std::string part = word.substr(o);
    symidx(part, VARMAX, false);
    word = word.substr(0, o) + part;
  }
  return wdsub2(word, cap, format);
}

SubstResult wdsub2(std::string& word, std::int64_t cap, std::string_view format) {
  SubstResult res;
  bool dbl = word.size() >= 2 && word.compare(0, 2, "$$") == 0;
  std::string name = upcase(word.substr(std::min<std::size_t>(word.size(), dbl ? 2 : 1)));
  ModFlags fl;
  defgetflg(name, true, fl);
  std::int64_t level = DEFINE_STORE().SCOPE_LEVEL;
  // Takes a copy, because defremsco changes its argument and the caller still needs the name.
  auto builtin_prefix = [](std::string n) {
    defremsco(n);
    return n.compare(0, 4, "DATE") == 0 || n.compare(0, 4, "TIME") == 0 || n.compare(0, 3, "CPU") == 0;
  };
  auto set_word = [&](std::string_view text) {
    std::string t;
    copyst(t, cap, text);
    word = t;
  };
  if (fl.exist || fl.blank) {
    FindResult f = deffindrec(name, level, KIND_SYMBOL, false, false);
    bool found = f.found;
    if (f.conflict) {
      wrndie(-5, "SYMIDX", "can not use the value of a compound symbol as an index");
      found = false;
    }
    bool truth;
    if (fl.exist) {
      truth = found ? true : builtin_prefix(name);
    } else if (found) {
      const DefRecord& d = DEFINE_STORE()(f.record);
      truth = d.DEF_TYPE == "ST" ? d.DEF_TEXT.find_first_not_of(' ') == std::string::npos : true;
    } else {
      truth = builtin_prefix(name);
    }
    set_word(truth ? "TRUE" : "FALSE");
    res.type = "LO";
    return res;
  }
  FindResult f = deffindrec(name, level, KIND_SYMBOL, false, false);
  bool found = f.found;
  if (found && f.conflict) {
    wrndie(-5, "WDSUB", "can not obtain value of a compound symbol");
    found = false;
  }
  bool has_format = !rtrim(format).empty();
  std::string fmt = rtrim(format);
  // The format is run with one extra A1 item as an end mark, and the word is what precedes that
  // mark, so padding blanks survive: 3 under I5 is composed as "(I5,A1)", comes out as "    3?"
  // and gives "    3". A missing mark or an empty result is an error that sets the word to "?".
  auto formatted = [&](std::string_view composed, std::span<const ff::Item> items, char end) -> bool {
    std::string out;
    if (static_cast<std::int64_t>(composed.size()) > 20 ||
        !ff::write(composed, items, out, static_cast<std::size_t>(WORD_FIELD)) ||
        static_cast<std::int64_t>(out.size()) > WORD_FIELD) {
      dsperr("WDSUB", "incorrect FORMAT statement");
      word = "?";
      res.ok = false;
      return false;
    }
    std::size_t m = out.find(end);
    if (m == std::string::npos || m == 0) {
      dsperr("WDSUB", "incorrect FORMAT statement");
      word = "?";
      res.ok = false;
      return false;
    }
    word = out.substr(0, m);
    return true;
  };
  if (found) {
    const DefRecord& d = DEFINE_STORE()(f.record);
    res.type = d.DEF_TYPE;
    if (d.DEF_TYPE == "DP") {
      // The number is returned beside its text, so callers need not parse the word.
      res.real = d.DEF_REAL;
      double t = std::trunc(d.DEF_REAL);
      if (!has_format) {
        // Whole numbers come back as their digits, so NSTEp=$n and SEED=$s
        // get the value the script holds.
        std::string out;
        // The bound is 2^53, up to which a double holds every whole number exactly; it also keeps
        // the cast within range. Larger and fractional values go through encodf.
        if (t == d.DEF_REAL && std::fabs(t) < 9007199254740992.0) encodi(static_cast<std::int64_t>(t), out, cap);
        else encodf(d.DEF_REAL, out, cap);
        word = out;
      } else if (fmt == "I4" && t > 9999) {
        std::string txt, msg;
        word = hy36encode(4, static_cast<std::int64_t>(t), txt, msg) ? txt : "****";
      } else if (fmt == "I5" && t > 99999) {
        std::string txt, msg;
        word = hy36encode(5, static_cast<std::int64_t>(t), txt, msg) ? txt : "*****";
      } else {
        std::string composed = "(" + fmt + ",A1)";
        ff::Item items[2] = {ff::Item::real(0.0), ff::Item::text("?")};
        if (fmt.find('I') != std::string::npos) items[0] = ff::Item::integer(static_cast<std::int64_t>(t));
        else items[0] = ff::Item::real(d.DEF_REAL);
        items[1] = ff::Item::text("?");
        formatted(composed, items, '?');
      }
    } else if (d.DEF_TYPE == "DC") {
      res.cplx = d.DEF_COMPLEX;
      if (!has_format) {
        std::string out;
        encodc(d.DEF_COMPLEX, out, cap);
        word = out;
      } else {
        // The repeat count 2 applies the one format to the real and the imaginary part.
        std::string composed = "(2" + fmt + ",A1)";
        ff::Item items[3] = {ff::Item::real(d.DEF_COMPLEX.real()), ff::Item::real(d.DEF_COMPLEX.imag()),
                             ff::Item::text("?")};
        formatted(composed, items, '?');
      }
    } else if (d.DEF_TYPE == "ST") {
      if (!has_format) {
        set_word(d.DEF_TEXT);
      } else {
        std::string field = d.DEF_TEXT;
        // In Fortran, text shorter than its A field is right-justified; padding first keeps it at
        // the left, so "AB" under A4 gives "AB  ". The full 264 characters plus the mark just fill
        // WORD_FIELD.
        field.resize(static_cast<std::size_t>(DEFTEXT_MAX), ' ');
        std::string mark(1, MARK);
        ff::Item items[2] = {ff::Item::text(field), ff::Item::text(mark)};
        formatted("(" + fmt + ",A1)", items, MARK);
      }
      if (res.ok && (dbl || fl.strip) && rdr().UPPER_CASE) word = upcase(word);
    } else if (d.DEF_TYPE == "LO") {
      set_word(d.DEF_TEXT);
    } else {
      dsperr("WDSUB", "Corrupt variable tables");
      res.ok = false;
      res.type = "ST";
    }
    return res;
  }
  // Binding puts a scope prefix on any $ name, while the built-in names below are compared without
  // one, so it has to come off first. A user symbol of the same name has already been preferred
  // above.
  defremsco(name);
  if (!name.empty() && name[0] == '?') {
    defremsco(word);
    return res;
  }
  std::string text;
  if (name == "DATE") {
    text = vdate();
  } else if (name == "CPU") {
    double c = vcpu();
    encodf(c, text, VARMAX);
    res.type = "DP";
    res.real = c;
  } else if (name == "TIME") {
    text = vtime();
  } else if (name == "CURBYTES" || name == "MAXBYTES" || name == "CUROVERH" || name == "MAXOVERH") {
    int code = name == "CURBYTES" ? 2 : name == "MAXBYTES" ? 3 : name == "CUROVERH" ? -2 : -3;
    std::string t;
    qryalloc(code, t, 40);
    triml(t);
    text = t;
  } else {
    // The word is left unchanged for an unknown name, so callers must test ok before using it as a
    // value.
    res.ok = false;
    res.type = "ST";
    return res;
  }
  // Keeps the whole text, while the word is limited to cap. A format has no effect on built-in
  // values.
  rdr().SCRATCH_TEXT = text;
  set_word(text);
  if (res.type != "DP") res.type = "ST";
  return res;
}

}  // namespace zeb
