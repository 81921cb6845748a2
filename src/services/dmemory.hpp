// The C-library layer beneath the word heap: raw blocks with trailers, alignment shifts, usage counters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace zeb {

// Status codes of zebialloc / zebcalloc.
enum : int {
  DM_OK = 0,
  DM_NO_MEMORY = 1,      // the C library refused the memory
  DM_BAD_TRAILER = 2,    // not a live block of that length, or its trailer is broken
  DM_TOO_LARGE = 3,      // the byte size does not fit in a signed 64-bit integer
  DM_BOTH_NEGATIVE = -119,
  DM_START_BEFORE_RAW = -202,
  DM_START_PAST_SHIFT = -203,
  DM_NO_ORIGIN = -229,
  DM_BAD_ELEMENT = -230,  // character element length not in 1 .. 2^31-1
};

// Counter codes of zebqalloc.
enum : int {
  DM_DBYTES = 1,
  DM_CURBYTES = 2,
  DM_MAXBYTES = 3,
  DM_DOVERH = -1,
  DM_CUROVERH = -2,
  DM_MAXOVERH = -3,
};

// Word blocks: old < 0 allocates, new < 0 releases, otherwise resize.  `index`
// counts 8-byte words from `origin`.  A release or resize is accepted only for a
// live word block that starts at that index with exactly `old` words.
int zebialloc(std::int64_t old_n, std::int64_t new_n, std::int64_t& index, std::uintptr_t origin);
// Character blocks of elements of `elem_len` characters; `index` counts elements
// from `origin`, which must be passed with a non-zero length.
int zebcalloc(std::int64_t old_n, std::int64_t new_n, std::int64_t& index, std::int32_t elem_len,
              std::uintptr_t origin, std::int64_t origin_len);

void zeb0alloc();
// Decimal digits of a counter, least significant first; returns their count,
// negated for a negative counter, or 0 for an unknown code or too little room.
int zebqalloc(int code, std::span<int> digits);
// The counter itself (0 for an unknown code).
std::int64_t dmemory_counter(int code);

// What a live block looks like to the heap (for checks and tests).
struct LiveBlock {
  bool found = false;
  bool characters = false;
  std::int64_t elem_len = 8;  // 8 for word blocks
  std::int64_t length = 0;    // words or elements
  bool shifted = false;
  std::uintptr_t raw = 0;
};
// The live block whose data start at `start` (an absolute address).
LiveBlock dmemory_block_at(std::uintptr_t start);
std::int64_t dmemory_live_blocks();

// The C-library calls the heap makes.  Tests swap them (for instance for an
// allocator that returns addresses that are not multiples of 8, or one that
// refuses); swap only while no block is live.
struct RawAllocator {
  void* (*allocate)(std::size_t) = nullptr;
  void* (*reallocate)(void*, std::size_t) = nullptr;
  void (*release)(void*) = nullptr;
};
// Installs `a`; null members restore the C library's own function.
void set_raw_allocator(const RawAllocator& a);

}  // namespace zeb
