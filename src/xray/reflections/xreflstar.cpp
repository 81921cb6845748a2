// The STAR "loop_" table of reflections that WRITe REFLection writes for STAR ... END blocks.
#include "xray/reflections/xreflstar.hpp"

#include <algorithm>
#include <cctype>
#include <complex>

#include "geometry/xsymm.hpp"
#include "interpreter/parser.hpp"
#include "services/fformat.hpp"
#include "services/report.hpp"
#include "services/string.hpp"
#include "xray/database/xobjects.hpp"
#include "xray/database/xray.hpp"
#include "xray/database/xutil.hpp"

namespace zeb {
namespace {

// Label and translation texts are cut to 160 characters as they are read; a translated text is cut
// again to 80 when it is written.
constexpr std::size_t kLabelMax = 160;
constexpr std::size_t kFieldMax = 80;
// A limit for packing fields only: no field is ever split, so one longer than this stands alone on
// an overlong line.
constexpr std::size_t kLineMax = 78;

// Trims blanks at both ends but not tabs: "  ab " has a = 2 and b = 3, so two characters from
// position 2 are kept. A string of blanks only gives an empty one.
std::string strip(const std::string& s) {
  const std::size_t a = s.find_first_not_of(' ');
  if (a == std::string::npos) return {};
  const std::size_t b = s.find_last_not_of(' ');
  return s.substr(a, b - a + 1);
}

// Only s is lowered, so p must be given in lower case. The cast is needed because tolower is
// undefined for negative char values.
bool starts_with_nocase(const std::string& s, std::string_view p) {
  if (s.size() < p.size()) return false;
  for (std::size_t i = 0; i < p.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != p[i]) return false;
  return true;
}

// A quote of this kind closes the text early when it is followed by a blank.
bool quote_fits(const std::string& s, char q) {
  for (std::size_t i = 0; i + 1 < s.size(); ++i)
    if (s[i] == q && (s[i + 1] == ' ' || s[i + 1] == '\t')) return false;
  return true;
}

// An empty field needs quotes to remain visible as a value. The special characters count only in
// first place ("a;b" stays bare), while the reserved words count as prefixes in either case, so
// "Data_1" is quoted.
bool needs_quotes(const std::string& s) {
  if (s.empty() || s.find_first_of(" \t") != std::string::npos) return true;
  if (std::string_view("_#$'\"[];").find(s[0]) != std::string_view::npos) return true;
  for (std::string_view w : {"loop_", "data_", "save_", "global_", "stop_"})
    if (starts_with_nocase(s, w)) return true;
  return false;
}

// A field on its own lines between semicolons (neither quote can hold it).
bool text_field(const std::string& s) {
  return needs_quotes(s) && !quote_fits(s, '\'') && !quote_fits(s, '"');
}

// Leaves keep false for a column that must not be written. A block that gave nothing at all is
// dropped silently; a partly filled one is reported first.
void column_checks(StarColumn& c, bool& keep) {
  XObjects& o = xobjects();
  keep = true;
  if (c.label.empty() && c.object == 0 && c.value.empty() && c.codes.empty()) {
    keep = false;
    return;
  }
  if (c.label.empty()) {
    wrndie(-5, "STAR", "label not specified.");
    keep = false;
    return;
  }
  if (c.object == 0) {
    wrndie(-5, "STAR", "object not specified.");
    keep = false;
    return;
  }
  // This return must come before the look-ups below, since a negative number is not a position in
  // the object list.
  if (c.object < 0) {  // H, K, L: neither a value part nor codes apply
    c.value.clear();
    c.codes.clear();
    return;
  }
  if (!o.SFOBJPTR(c.object).allocated()) {
    wrndie(-5, "STAR", "object not set.");
    keep = false;
  }
  const std::string& type = o.SFOBJTYPE(c.object);
  if (!c.value.empty() && type != "COMP") {
    wrndie(10, "STAR", "value type specified for non-complex object.");
    c.value.clear();
  }
  if (!c.codes.empty() && type != "INTE") {
    wrndie(10, "STAR", "translate only possible for integer objects.");
    c.codes.clear();
  }
}

void translations(StarColumn& c) {
  parse_block("translate>", [&] {
    const Reader& r = rdr();
    if (word_key(4) == "HELP") return true;
    if (word_key(4) == "END ") return false;
    bool ok = false;
    // The code is converted before nextass replaces CURRENT_WORD, which r refers to.
    const std::int64_t code = decodi(r.CURRENT_WORD, ok);
    if (!ok || r.CURRENT_WORD.empty()) {
      dsperr("translate>", "integer number expected");
      return true;
    }
    nextass("string=");
    // "1 STRIng=text" as well as "1 text" and "1 = text".
    if (!r.QUOTED && r.CURRENT_WORD == "STRING") nextass("string=");
    c.codes.emplace_back(code, r.CURRENT_WORD.substr(0, std::min(r.CURRENT_WORD.size(), kLabelMax)));
    return true;
  });
}

// dostartr: the text of the first code equal to v, or v in decimal.
std::string dostartr(std::int64_t v, const StarColumn& c) {
  // The first match wins, so a later entry for the same code has no effect.
  for (const auto& [code, text] : c.codes)
    if (code == v) return text.substr(0, std::min(text.size(), kFieldMax));
  return std::to_string(v);
}

std::string number(double v) { return v == 0.0 ? std::string("0") : star_real(v); }

}  // namespace

// The zero test also catches -0.0, which is then written without a sign.
std::string star_real(double v) {
  if (v == 0.0) return "0";
  return strip(ff::G(v, 14, 6));
}

std::string star_field(const std::string& text) {
  if (!needs_quotes(text)) return text;
  // The quote that the text does not hold, else one that it never closes.
  const bool single = text.find('\'') == std::string::npos || (text.find('"') != std::string::npos &&
                                                                quote_fits(text, '\''));
  if (single && quote_fits(text, '\'')) return "'" + text + "'";
  if (quote_fits(text, '"')) return "\"" + text + "\"";
  return text;  // written between semicolons by the table
}

// One call reads one block and appends at most one column, so the order of the calls is the order
// of the table.
void xwrstarp(std::vector<StarColumn>& columns) {
  StarColumn c;
  XObjects& o = xobjects();
  parse_block("STAR>", [&] {
    const Reader& r = rdr();
    const std::string k = word_key(4);
    if (k == "HELP") {
    } else if (k == "LABE") {
      nextass("label=");
      c.label = r.CURRENT_WORD.substr(0, std::min(r.CURRENT_WORD.size(), kLabelMax));
    } else if (k == "OBJE") {
      getiobj(c.object, o.NSFOBJ, o.SFOBJNAME.vec(), "HKL", "object=", "reciprocal", "STAR");
    } else if (k == "VALU") {
      nextass("value=");
      const std::string v = word_key(4);
      if (v == "AMPL" || v == "PHAS" || v == "REAL" || v == "IMAG") c.value = v;
      else dsperr("STAR", "Unknown parameter.");
    } else if (k == "TRAN") {
      translations(c);
    } else {
      return false;
    }
    return true;
  });
  bool keep = false;
  column_checks(c, keep);
  if (keep) columns.push_back(std::move(c));
}

std::vector<std::string> xwrstar(const std::vector<StarColumn>& columns, std::span<const std::int64_t> selected) {
  std::vector<std::string> lines;
  XCrystI& x = ixcryst();
  XObjects& o = xobjects();
  const auto n = static_cast<std::size_t>(std::max<std::int64_t>(x.NREFL, 0));
  // Only a flag of exactly 1 selects a reflection. With none selected the result is empty, without
  // even the loop_ header. The min keeps the scan inside a selection shorter than NREFL.
  if (std::none_of(selected.begin(), selected.begin() + static_cast<std::ptrdiff_t>(std::min(n, selected.size())),
                   [](std::int64_t f) { return f == 1; }))
    return lines;
  lines.emplace_back(" loop_");
  for (const StarColumn& c : columns) lines.push_back(" " + (c.label.empty() ? std::string(" ") : c.label));
  std::string line, field;
  for (std::size_t j = 0; j < n && j < selected.size(); ++j) {
    if (selected[j] != 1) continue;
    line.clear();
    std::size_t used = 0;
    // Does nothing on an empty line, so it can be called after a text field or at the end of a row
    // without adding blank lines.
    auto flush = [&] {
      if (!line.empty()) lines.push_back(line);
      line.clear();
      used = 0;
    };
    for (const StarColumn& c : columns) {
      if (c.object < 0) {
        // Objects -1, -2 and -3 map to elements 0, 1 and 2 of HKLPTR.
        field = std::to_string(x.HKLPTR[static_cast<std::size_t>(-c.object - 1)][static_cast<std::int64_t>(j)]);
      } else {
        ReflColumn& col = o.SFOBJPTR(c.object);
        const std::string& type = o.SFOBJTYPE(c.object);
        if (type == "INTE" && !col.inte().empty()) {
          field = strip(dostartr(col.inte()[j], c));
        } else if (type == "REAL" && !col.real().empty()) {
          field = number(col.real()[j]);
        } else if (type == "COMP" && !col.comp().empty()) {
          const std::complex<double> z = col.comp()[j];
          double amplitude = 0, phase = 0;
          xphase(z, amplitude, phase);
          // A complex column with no value part chosen is written as its amplitude.
          if (c.value.empty() || c.value == "AMPL") field = number(amplitude);
          else if (c.value == "PHAS") field = number(phase);
          else if (c.value == "REAL") field = number(z.real());
          else field = number(z.imag());
        } else {
          // Reached for any other type or for an empty column. Going on would write the text left
          // in field by the previous column or row.
          wrndie(-5, "XWRSTAR", "Fatal Coding Error");
          die();
        }
      }
      if (text_field(field)) {
        // The pending fields go out first to keep the column order, and the semicolon then stands
        // at the very start of its line, where it acts as a delimiter.
        flush();
        lines.push_back(";" + field);
        lines.emplace_back(";");
        continue;
      }
      const std::string f = star_field(field);
      // The 1 is the blank before the field: with 70 characters used, a field of 7 still fits
      // (78), while one of 8 starts a new line.
      if (used > 0 && used + 1 + f.size() > kLineMax) flush();
      line += " " + f;
      used += 1 + f.size();
    }
    // Ends the row, so the next reflection starts on a new line.
    flush();
  }
  return lines;
}

}  // namespace zeb
