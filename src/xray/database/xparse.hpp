// The XRAY keyword rows in their test order, the hook tables of PRINt/READ/WRITe objects and OPTImize/SEARch qualifiers, and the loop's preparations.
#pragma once

// Usual usage: a module that answers an XRAY keyword registers its handler
// once, from a static initialiser in its own .cpp:
//   const XrayRowRegistrar decl_row("DECL", xdeclare);                  // DECLare ... END
//   const XrayRowRegistrar imf_row("IMF", [](std::span<std::int64_t> scratch) { imf(scratch); });
//   const XrayWordRegistrar map_read(XrayWords::Read, "MAP", xmread);  // READ MAP ... END
// and the owners of the standard preparations fill xray_hooks():
//   xray_hooks().xreduc = [] { ... };   // reduction of the reflection set
// The loop tests each word against the rows in order (xray_row_of); the first
// match runs the row's preparations (xray_row_prepare), its handler and its
// after-effects.  A row or word that nobody registered, or whose available()
// says no, is refused with wrndie level -5 "<KEYWORD> is not available"; when
// the run goes on the words of its sub-statement are skipped up to its END
// (a row without an END of its own: up to the END of XRAY, which then ends).
// The registration key of a row is its first match text ("DECL", "?", "DO",
// "MBIN", "BINRES").

#include <array>
#include <complex>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "interpreter/seams.hpp"

namespace zeb {

// Preparations before a handler and effects after it.
enum XrayPrep : unsigned {
  XPREP_REDUCE = 1u << 0,       // reduction of the reflection set (xreduc)
  XPREP_MAP = 1u << 1,          // map grid and mask when ASUSTALE (xasudef)
  XPREP_SCRATCH = 1u << 2,      // one integer per atom handed to the handler
  XPREP_SETFLAGS = 1u << 3,     // per-reflection set flags (xtselset)
  XPREP_CLEAR_UNEXP = 1u << 4,  // UNEXPOK cleared first
  XPOST_TARGSTALE = 1u << 5,    // TARGSTALE set after
  XPOST_MAPS = 1u << 6,         // maps deleted after (xrmapr with its notice)
};

// A match rule: the word's first n characters equal `text` blank-padded to
// n; n = 0 compares the whole word.
struct XrayKey {
  std::string_view text;
  std::size_t n = 4;
};

struct XrayRow {
  std::string_view keyword;            // as refused: "DECLare"
  std::array<XrayKey, 3> match;        // alternatives (unused ones have no text)
  unsigned prep = 0;                   // XrayPrep bits
  bool block = false;                  // closed by an END of its own
  std::array<std::string_view, 2> nested{};  // words that open END levels inside the block
  std::string_view id() const { return match[0].text; }
};

// The 67 rows in test order, and the row that takes a word (nullptr: none).
std::span<const XrayRow> xray_rows();
const XrayRow* xray_row_of(std::string_view word);

using XrayHandler = std::function<void(std::span<std::int64_t> atom_scratch)>;
void register_xray_row(std::string_view id, XrayHandler handler, std::function<bool()> available = {});
struct XrayRowRegistrar {
  XrayRowRegistrar(std::string_view id, std::function<void()> handler, std::function<bool()> available = {});
  XrayRowRegistrar(std::string_view id, XrayHandler handler, std::function<bool()> available = {});
};

// The word read after PRINt (nexta4, "PRINt-object="), READ ("read-object="),
// WRITe ("write-object="), OPTImize and SEARch (nextwd, the first four
// characters of the qualifier).  A word of no entry: PRINt ignores it,
// the others report "unknown object" or "unknown qualifier".
enum class XrayWords { Print, Read, Write, Optimize, Search };
struct XrayWord {
  XrayWords table;
  std::string_view keyword;      // as refused: "READ MAP"
  std::array<XrayKey, 2> match;  // on the four-character word
  unsigned prep = 0;
  bool block = false;
  std::string_view id() const { return match[0].text; }
};
std::span<const XrayWord> xray_words();
void register_xray_word(XrayWords table, std::string_view id, std::function<void()> handler,
                        std::function<bool()> available = {});
struct XrayWordRegistrar {
  XrayWordRegistrar(XrayWords table, std::string_view id, std::function<void()> handler,
                    std::function<bool()> available = {});
};

// Routines of other subsystems that the preparations and the keywords
// answered here hand over to, filled by their owners; empty until then.
struct XrayHooks {
  std::function<void()> xreduc;    // reduce the reflection set when REDUCEPEND (clears it)
  std::function<void()> xasudef;   // map grid and asymmetric-unit mask of the current crystal
  std::function<void()> xtselset;  // per-reflection set flags when TARGSTALE
  // TARGet over the set flagged +1 or -1 (and DTARget, see xtargets).
  std::function<double(bool want_deriv, bool want_monitor, std::int64_t set, std::span<std::complex<double>> deriv,
                       std::int64_t nassoc, double wa)>
      xtargets;
  std::function<void()> xfftin;    // the FFT settings to their defaults (XRAY RESEt)
  std::function<void()> xrrrr;     // the REFLection statements up to their END
  std::function<void(double high, double low)> xgener;  // GENErate between two limits (1/d)
  std::function<void()> xrefdel;   // the DELEte sub-statement
  std::function<void()> xexpan;    // reflections and objects expanded to P1
  std::function<void()> xexpfried;  // the Friedel mate of every reflection added
  std::function<void(bool hermitian)> xavefried;  // Friedel mates merged
  // The reflection SELEction=( ... ) of a statement: one flag per reflection
  // (1 selected, 0 not) for reflections 1..NREFL, and $SELECT.  Not whole:
  // refused (by the abort rules), and the statement must not act on it.
  std::function<SelectionRead(std::span<std::int64_t> flags)> xfsele;
};
XrayHooks& xray_hooks();

// The standard preparations, for handlers that run them between steps of their own.
void xray_reduce();
void xray_map_prepare();

// One word of the XRAY loop (the current word): true when a row took it.
[[nodiscard]] bool xray_dispatch();
// The refusal of a keyword that is not available, and the skip of its words.
void xray_not_available(std::string_view keyword, bool block, std::span<const std::string_view> nested = {});
// The rest of the XRAY statement read and dropped, up to and with its END
// (PARSER_DONE is set): sub-statements with an END of their own are dropped
// whole, parenthesised groups and quoted words are text, and the word after
// "=" is a value, never a keyword.
void xray_skip_rest();

// xrsctp: one SCATter statement (a selection into the scratch flags, one per
// atom, and the class of its coefficients; RESEt; "?" the listing).  An
// assignment list that would pass its NATOM entries refuses the statement
// (wrndie level -5 "XRSCTP") and the rest of XRAY is dropped.
void xrsctp(std::span<std::int64_t> scratch);
// The class of each atom (atom i at i-1; 0 without one): the class of its
// last entry in the assignment list.
std::span<const std::int64_t> scatter_class_of();
// Gives the heap block of that index back (with the assignment list, when
// the atom list changes and at the end of the run).
void scatter_class_of_release();

}  // namespace zeb
