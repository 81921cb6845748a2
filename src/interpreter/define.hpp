// The DEFINE store: $symbols, &parameters, procedures, buffers and pending input lines in nested scopes.
#pragma once

#include <array>
#include <complex>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zeb {

constexpr std::int64_t DEFMAX = 65536;  // records of the store
constexpr std::int64_t MAXSCOPE = 9;
constexpr std::int64_t VARMAX = 160;
constexpr std::int64_t DEFTEXT_MAX = 264;

// List kinds of a scope.
enum DefKind : std::int64_t { KIND_SYMBOL = 1, KIND_PARAM = 2, KIND_PROC = 3, KIND_BUFFER = 4 };

struct DefRecord {
  std::string DEF_NAME;            // at most 160 characters
  std::int64_t DEF_NAME_LENGTH = 0;  // also the held-line / line-start marker of line chains
  std::string DEF_TEXT;            // at most 264 characters; DEF_TEXT_LENGTH = size()
  std::string DEF_TYPE = "  ";
  double DEF_REAL = 0.0;
  std::complex<double> DEF_COMPLEX{};
  std::int64_t DEF_NEXT = 0, DEF_CHILD = 0, DEF_CONT = 0;
  std::int64_t BUFFER_MODE = 0, BUFFER_UNIT = 0;
  bool DEF_REQUIRED = false;  // a parameter declared without a value (text length -1)
  std::int64_t DEF_TEXT_LENGTH() const { return DEF_REQUIRED ? -1 : static_cast<std::int64_t>(DEF_TEXT.size()); }
};

struct DefineStore {
  std::vector<DefRecord> rec = std::vector<DefRecord>(DEFMAX + 1);  // [0] unused: 0 is "no record"
  std::int64_t DEF_FREE = 0;
  // The lowest record handed out since the last defcinit: the records below
  // it still hold the links defcinit gave them (1: none given yet).
  std::int64_t DEF_LOWEST_USED = 1;
  std::int64_t SCOPE_LEVEL = 1;
  std::array<std::array<std::int64_t, 5>, MAXSCOPE + 1> SCOPE_LIST{};  // [scope][kind]
  std::array<std::int64_t, MAXSCOPE + 1> SCOPE_TYPE{};
  std::int64_t BINDING_SCOPE = 0;
  std::int64_t ARGUMENT_SCOPE = 0;
  std::array<std::int64_t, 11> PENDING_LINES{};  // [stream level]
  DefRecord& operator()(std::int64_t r) { return rec[static_cast<std::size_t>(r)]; }
};
DefineStore& DEFINE_STORE();

// Store operations.
void defcinit();
std::int64_t defnewrec();
void deffreerec(std::int64_t& r, bool with_dependants);
struct FindResult {
  bool found = false;
  bool conflict = false;
  std::int64_t record = 0;
  std::int64_t scope = 0;
  std::int64_t name_length = 0;  // of the atomic leading part in the conflict case
};
FindResult deffindrec(std::string_view name, std::int64_t scope, std::int64_t kind, bool remove, bool one_scope);
void definsrec(std::int64_t r, std::int64_t scope, std::int64_t kind);
void defnewscope();
void defkilscope();
std::int64_t defgetssc(std::int64_t scope);
[[nodiscard]] bool defgetsco(std::string_view name, std::int64_t& scope);  // true for a valid prefix
void defremsco(std::string& name);
void defaddsco(std::string& name, std::int64_t scope, bool symbol);
[[nodiscard]] bool defgetlin(std::string& line, std::int64_t cap, bool forced);
void defclose(std::int64_t level);
std::int64_t defcpylst(std::int64_t first);
[[nodiscard]] bool defchkblk(std::int64_t first);
std::int64_t deffindpart(std::string_view comp, std::int64_t start, std::int64_t& prev);
void defnextw2(int kind);
// Records reachable from the scopes, the pending lines and the free list.
std::int64_t defcntrecs();

// Access modifiers.
struct ModFlags {
  bool exist = false, strip = false, expand = false, blank = false, quote = false;
};
// Splits modifiers and leading & or $ signs off the name; returns the prefix length.
std::int64_t defgetflg(std::string& name, bool update, ModFlags& flags);
void defaddflg(std::string& name, const ModFlags& flags);

// $symbols.
void declar(std::string_view name, std::string_view type, std::string_view sval, std::complex<double> cval,
            double rval);
void ldeclar(std::string& name, std::string_view type, std::string_view sval, std::complex<double> cval,
             double rval);
void decsym(std::string& name, std::string_view type, std::string_view sval, std::complex<double> cval, double rval,
            std::int64_t scope);
void symidx(std::string& name, std::int64_t limit, bool quiet);
// Convenience forms of declar.
void declar_real(std::string_view name, double v);
void declar_string(std::string_view name, std::string_view s);
void declar_logical(std::string_view name, bool v);
void declar_complex(std::string_view name, std::complex<double> v);

// $symbol substitution of a word.
struct SubstResult {
  bool ok = true;
  std::string type = "ST";
  double real = 0.0;
  std::complex<double> cplx{};
};
SubstResult wdsub(std::string& word, std::int64_t cap);
SubstResult wdsub2(std::string& word, std::int64_t cap, std::string_view format);

// &parameter substitution at a line position (scope markers included).
void defsubpar(std::string& line, std::int64_t cap, std::int64_t pos, bool display);
void defsubexpa(std::int64_t pos, std::int64_t reflen, std::int64_t first, bool doubled, bool display, bool prefix,
                bool indirect, int mode, bool strip, bool quote, const ModFlags& mods);

}  // namespace zeb
