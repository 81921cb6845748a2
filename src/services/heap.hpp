// The word heap: blocks of 8-byte words (and of fixed-length strings) reached by index from a static origin.
//
// Usual usage: n = ireal8(count); I = allhp(n); double* a = heap_r8(I); ... ;
// frehp(I, n).  Module code should prefer HeapArray<T> (services/heap_array.hpp).
#pragma once

#include <complex>
#include <cstdint>
#include <string>
#include <string_view>

namespace zeb {

// Heap lengths for n elements.  Lengths count 4-byte units of the element type
// although a heap word holds 8 bytes, so reals, complexes and strings get twice
// the room they need; integers and logicals get one word each.
constexpr std::int64_t integ4(std::int64_t n) { return n; }
constexpr std::int64_t ilogic(std::int64_t n) { return n; }
constexpr std::int64_t ireal4(std::int64_t n) { return n; }
constexpr std::int64_t ichar4(std::int64_t n) { return n; }
constexpr std::int64_t ireal8(std::int64_t n) { return 2 * n; }
constexpr std::int64_t icplx4(std::int64_t n) { return 2 * n; }
constexpr std::int64_t icplx8(std::int64_t n) { return 4 * n; }

// Word blocks.  Any failure reports through wrndie and stops the run.
std::int64_t allhp(std::int64_t n);
void frehp(std::int64_t& index, std::int64_t n);  // index becomes 0
// Returns the new index (index 0 with old 0 allocates); `index` is not changed.
std::int64_t reahp(std::int64_t index, std::int64_t old_n, std::int64_t new_n);

// Character blocks of n elements of elem_len characters each.
std::int64_t callhp(std::int64_t n, std::int64_t elem_len);
void cfrehp(std::int64_t& index, std::int64_t n, std::int64_t elem_len);
std::int64_t creahp(std::int64_t index, std::int64_t old_n, std::int64_t new_n, std::int64_t elem_len);

// The checked call behind the six routines above: type 'I' (words, elem_len 0)
// or 'C'; old < 0 allocates, new < 0 releases.
void chkalloc(char type, std::int64_t elem_len, std::string_view caller, std::int64_t old_n, std::int64_t new_n,
              std::int64_t& index);

// Counter text: the counter of `code` (1 dBytes, 2 CurBytes, 3 MaxBytes, -1 dOverh,
// -2 CurOverh, -3 MaxOverh) right-justified in `width` columns, all "*" when too wide.
void qryalloc(std::int64_t code, std::string& text, std::int64_t width);
// The same rule applied to any value (the report's fields).
std::string counter_text(std::int64_t value, std::int64_t width);
[[nodiscard]] bool is0alloc();
void chkshpa(bool& error);
void inithp();

// Element access.  Valid only for indices inside a live block of the right kind.
std::uintptr_t heap_origin();   // start of the static record `iheap`
std::uintptr_t sheap_origin();  // start of the static record `sheap`
inline std::int64_t* heap_i8(std::int64_t index) {
  return reinterpret_cast<std::int64_t*>(heap_origin() + static_cast<std::uintptr_t>(index) * 8u);
}
inline double* heap_r8(std::int64_t index) {
  return reinterpret_cast<double*>(heap_origin() + static_cast<std::uintptr_t>(index) * 8u);
}
inline float* heap_r4(std::int64_t index) {
  return reinterpret_cast<float*>(heap_origin() + static_cast<std::uintptr_t>(index) * 8u);
}
inline std::complex<double>* heap_c8(std::int64_t index) {
  return reinterpret_cast<std::complex<double>*>(heap_origin() + static_cast<std::uintptr_t>(index) * 8u);
}
// Element 1 of a character block of elements of elem_len characters.
inline char* heap_chars(std::int64_t index, std::int64_t elem_len) {
  return reinterpret_cast<char*>(sheap_origin() + static_cast<std::uintptr_t>(index) * static_cast<std::uintptr_t>(elem_len));
}
// Words of the live word block at `index`, or -1 when there is none.
std::int64_t heap_block_length(std::int64_t index);

}  // namespace zeb
