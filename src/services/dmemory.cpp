// The C-library layer beneath the word heap: raw blocks with trailers, alignment shifts, usage counters.
#include "services/dmemory.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <unordered_map>

namespace zeb {
namespace {

struct Counters {
  std::int64_t dBytes = 0, CurBytes = 0, MaxBytes = 0;
  std::int64_t dOverh = 0, CurOverh = 0, MaxOverh = 0;
};
Counters& ctr() {
  static Counters c;
  return c;
}

// Every live block by the absolute address of its first data byte.  The heap
// answers a release or resize only from here, so a wrong index or length never
// makes it read memory it does not own.
struct Block {
  bool chars;
  std::int64_t E;  // bytes per element (8 for words)
  std::int64_t n;
  std::uintptr_t raw;
  bool shifted;  // the raw area carries the E-1 extra bytes
};
using Registry = std::unordered_map<std::uintptr_t, Block>;
Registry& reg() {
  // Never destroyed: owners of blocks may release them during static destruction.
  static Registry* r = new Registry;
  return *r;
}

struct Raw {
  void* (*allocate)(std::size_t) = std::malloc;
  void* (*reallocate)(void*, std::size_t) = std::realloc;
  void (*release)(void*) = std::free;
};
Raw& raw_fns() {
  static Raw r;
  return r;
}

void* as_ptr(std::uintptr_t a) { return reinterpret_cast<void*>(a); }

void note_bytes(Counters& c) { c.MaxBytes = std::max(c.MaxBytes, c.CurBytes); }
void note_overh(Counters& c) { c.MaxOverh = std::max(c.MaxOverh, c.CurOverh); }

// Smallest integer not below d/E (E > 0), for either sign of d.
std::int64_t ceil_div(std::int64_t d, std::int64_t E) { return d >= 0 ? (d + E - 1) / E : d / E; }

// The one algorithm of both allocators; E is 8 for word blocks.
int core(std::int64_t old_n, std::int64_t new_n, std::int64_t& index, std::int64_t E, std::uintptr_t origin,
         bool chars) {
  if (old_n < 0 && new_n < 0) return DM_BOTH_NEGATIVE;
  const std::int64_t extra = E - 1;
  const std::int64_t nn = std::max<std::int64_t>(new_n, 0);
  // Data plus the largest overhead must be a signed 64-bit byte count.
  if (static_cast<__int128>(E) * nn + 16 + extra > std::numeric_limits<std::int64_t>::max()) return DM_TOO_LARGE;
  const std::int64_t L = E * nn;
  Counters& c = ctr();
  Raw& fn = raw_fns();

  std::uintptr_t raw = 0;
  std::int64_t cc = 0;  // overhead change so far
  std::int64_t n_old = 0;
  std::uintptr_t s_old = 0;
  bool resize = false;

  if (old_n < 0) {
    c.dBytes = L;
    c.dOverh = 16;
    void* p = fn.allocate(static_cast<std::size_t>(L + 16));
    if (p == nullptr) return DM_NO_MEMORY;
    raw = reinterpret_cast<std::uintptr_t>(p);
    c.CurBytes += L;
    note_bytes(c);
    c.CurOverh += 16;
    note_overh(c);
    cc = 16;
  } else {
    n_old = old_n;
    c.dOverh = 0;
    c.dBytes = 0;
    const std::uintptr_t start = origin + static_cast<std::uintptr_t>(index) * static_cast<std::uintptr_t>(E);
    auto it = reg().find(start);
    if (it == reg().end()) return DM_BAD_TRAILER;
    const Block b = it->second;
    if (b.chars != chars || b.E != E || b.n != n_old) return DM_BAD_TRAILER;
    // The trailer lies inside the block's own raw area.
    std::int64_t tlen = 0;
    std::uintptr_t traw = 0;
    std::memcpy(&tlen, as_ptr(start + static_cast<std::uintptr_t>(E * n_old)), sizeof tlen);
    std::memcpy(&traw, as_ptr(start + static_cast<std::uintptr_t>(E * n_old) + 8), sizeof traw);
    if (tlen == std::numeric_limits<std::int64_t>::min()) return DM_BAD_TRAILER;
    const std::int64_t mag = tlen < 0 ? -tlen : tlen;
    if (mag != n_old || traw == 0 || traw != b.raw) return DM_BAD_TRAILER;
    if (n_old > 0 && (tlen < 0) != b.shifted) return DM_BAD_TRAILER;
    if (start < traw || start - traw > static_cast<std::uintptr_t>(extra)) return DM_BAD_TRAILER;
    s_old = start - traw;
    c.dBytes = L - E * n_old;
    // A zero-length trailer cannot carry the sign, so the shift comes from the registry.
    if (b.shifted) {
      cc = -extra;
      c.dOverh = -extra;
    }
    if (new_n < 0) {
      c.dOverh = cc - 16;
      reg().erase(it);
      fn.release(as_ptr(b.raw));
      c.CurBytes += c.dBytes;
      c.CurOverh += cc - 16;
      index = 0;
      return DM_OK;
    }
    // A character block can sit up to E-1 bytes into its raw area; when the
    // kept contents would then end past the L+16 bytes the reallocation keeps,
    // bring them to the start of the area first.
    const std::int64_t keep = E * std::min(n_old, nn);
    bool lowered = false;
    if (static_cast<std::int64_t>(s_old) + keep > L + 16) {
      std::memmove(as_ptr(b.raw), as_ptr(start), static_cast<std::size_t>(keep));
      lowered = true;
    }
    void* p = fn.reallocate(as_ptr(b.raw), static_cast<std::size_t>(L + 16));
    if (p == nullptr) {
      // The old area is untouched by a refused reallocation: the block stays live as it was.
      if (lowered) std::memmove(as_ptr(start), as_ptr(b.raw), static_cast<std::size_t>(keep));
      return DM_NO_MEMORY;
    }
    if (lowered) s_old = 0;
    reg().erase(it);
    raw = reinterpret_cast<std::uintptr_t>(p);
    c.CurBytes += c.dBytes;
    note_bytes(c);
    c.CurOverh += cc;
    resize = true;
  }

  // Alignment relative to the origin.
  std::int64_t d = static_cast<std::int64_t>(raw - origin);
  std::int64_t new_index = 0;
  bool shifted = false;
  if (d % E == 0) {
    new_index = d / E;
  } else {
    c.dOverh = cc + extra;
    void* q = fn.reallocate(as_ptr(raw), static_cast<std::size_t>(L + 16 + extra));
    if (q == nullptr) {
      fn.release(as_ptr(raw));  // the run stops; leave nothing behind
      return DM_NO_MEMORY;
    }
    raw = reinterpret_cast<std::uintptr_t>(q);
    c.CurOverh += extra;
    note_overh(c);
    d = static_cast<std::int64_t>(raw - origin);
    new_index = ceil_div(d, E);
    shifted = true;
  }
  const std::uintptr_t start = origin + static_cast<std::uintptr_t>(new_index) * static_cast<std::uintptr_t>(E);
  if (start < raw) return DM_START_BEFORE_RAW;
  if (start - raw > static_cast<std::uintptr_t>(extra)) return DM_START_PAST_SHIFT;
  if (resize && start - raw != s_old) {
    const std::int64_t keep = E * std::min(n_old, nn);
    if (keep > 0) std::memmove(as_ptr(start), as_ptr(raw + s_old), static_cast<std::size_t>(keep));
  }
  const std::int64_t tlen = shifted ? -nn : nn;
  std::memcpy(as_ptr(start + static_cast<std::uintptr_t>(L)), &tlen, sizeof tlen);
  std::memcpy(as_ptr(start + static_cast<std::uintptr_t>(L) + 8), &raw, sizeof raw);
  try {
    reg()[start] = Block{chars, E, nn, raw, shifted};
  } catch (const std::bad_alloc&) {
    fn.release(as_ptr(raw));
    return DM_NO_MEMORY;
  }
  index = new_index;
  return DM_OK;
}

}  // namespace

int zebialloc(std::int64_t old_n, std::int64_t new_n, std::int64_t& index, std::uintptr_t origin) {
  return core(old_n, new_n, index, 8, origin, false);
}

int zebcalloc(std::int64_t old_n, std::int64_t new_n, std::int64_t& index, std::int32_t elem_len,
              std::uintptr_t origin, std::int64_t origin_len) {
  if (origin_len == 0) return DM_NO_ORIGIN;
  if (elem_len <= 0) return DM_BAD_ELEMENT;
  return core(old_n, new_n, index, elem_len, origin, true);
}

void zeb0alloc() { ctr() = Counters{}; }

std::int64_t dmemory_counter(int code) {
  const Counters& c = ctr();
  switch (code) {
    case DM_DBYTES: return c.dBytes;
    case DM_CURBYTES: return c.CurBytes;
    case DM_MAXBYTES: return c.MaxBytes;
    case DM_DOVERH: return c.dOverh;
    case DM_CUROVERH: return c.CurOverh;
    case DM_MAXOVERH: return c.MaxOverh;
    default: return 0;
  }
}

int zebqalloc(int code, std::span<int> digits) {
  if (code != DM_DBYTES && code != DM_CURBYTES && code != DM_MAXBYTES && code != DM_DOVERH &&
      code != DM_CUROVERH && code != DM_MAXOVERH)
    return 0;
  const std::int64_t v = dmemory_counter(code);
  std::uint64_t m = v < 0 ? static_cast<std::uint64_t>(0) - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
  int count = 0;
  do {
    if (static_cast<std::size_t>(count) >= digits.size()) return 0;
    digits[static_cast<std::size_t>(count++)] = static_cast<int>(m % 10);
    m /= 10;
  } while (m != 0);
  return v < 0 ? -count : count;
}

LiveBlock dmemory_block_at(std::uintptr_t start) {
  auto it = reg().find(start);
  if (it == reg().end()) return {};
  const Block& b = it->second;
  return LiveBlock{true, b.chars, b.E, b.n, b.shifted, b.raw};
}

std::int64_t dmemory_live_blocks() { return static_cast<std::int64_t>(reg().size()); }

void set_raw_allocator(const RawAllocator& a) {
  Raw& r = raw_fns();
  r.allocate = a.allocate ? a.allocate : std::malloc;
  r.reallocate = a.reallocate ? a.reallocate : std::realloc;
  r.release = a.release ? a.release : std::free;
}

}  // namespace zeb
