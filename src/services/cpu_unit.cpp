// The processor's vector units: the one check of what the processor has, and the limits that tests and ZEB_CPU set.
#include "services/cpu_unit.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string>

#include "services/output.hpp"

namespace zeb {
namespace {

// Picks the vector unit that kernels are dispatched on, as the lowest of three: what the processor
// and build offer, what ZEB_CPU asks for, and a limit that can change at run time. The first two
// are settled once and kept in function statics, while the limit is read again on each cpu_unit
// call.
CpuUnit lower(CpuUnit a, CpuUnit b) { return static_cast<int>(a) < static_cast<int>(b) ? a : b; }

CpuUnit detect() {
#if defined(ZEB_ISA_UNITS) && defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
  __builtin_cpu_init();
  // The wider unit is tested first since the first match returns; AVX2 without FMA falls through
  // to Avx.
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return CpuUnit::Avx2;
  if (__builtin_cpu_supports("avx")) return CpuUnit::Avx;
#endif
  return CpuUnit::Base;
}

CpuUnit& limit() {
  // Starting at the highest unit means no limit.
  static CpuUnit u = CpuUnit::Avx2;
  return u;
}

}  // namespace

CpuUnit cpu_best_unit() {
  static const CpuUnit best = detect();
  return best;
}

CpuUnit cpu_unit() {
  // Changing ZEB_CPU after the first call has no effect, but cpu_limit_unit acts on the next one.
  static const CpuUnit chosen = cpu_unit_from_env(std::getenv("ZEB_CPU"), cpu_best_unit());
  return lower(chosen, limit());
}

void cpu_limit_unit(CpuUnit u) { limit() = u; }
CpuUnit cpu_unit_limit() { return limit(); }

std::string_view cpu_unit_name(CpuUnit u) {
  switch (u) {
    case CpuUnit::Avx2: return "avx2";
    case CpuUnit::Avx: return "avx";
    case CpuUnit::Base: break;
  }
  return "sse2";
}

std::optional<CpuUnit> parse_cpu_unit(std::string_view s) {
  std::string low(s);
  // Taking unsigned char keeps tolower defined for bytes that are negative as plain char.
  std::transform(low.begin(), low.end(), low.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const CpuUnit u : {CpuUnit::Base, CpuUnit::Avx, CpuUnit::Avx2})
    if (low == cpu_unit_name(u)) return u;
  return std::nullopt;
}

CpuUnit cpu_unit_from_env(const char* value, CpuUnit best) {
  if (value == nullptr || *value == '\0') return best;
  const std::optional<CpuUnit> u = parse_cpu_unit(value);
  if (!u) {
    wrout(std::string(" %CPU-WRN: ZEB_CPU=") + value + " names none of sse2, avx, avx2: ignored");
    return best;
  }
  // The variable can only lower the unit: avx2 on a processor whose best is Avx gives Avx.
  return lower(*u, best);
}

}  // namespace zeb
