// The processor's vector units: which build of a wide kernel runs (AVX2 with FMA, AVX, or the base SSE2 one).
#pragma once

// Usual usage, in the base-target file that dispatches a kernel:
//   switch (cpu_unit()) {
//     case CpuUnit::Avx2: kernel_avx2(...); break;   // kernel_avx2.cpp, compiled -mavx2 -mfma
//     case CpuUnit::Avx: kernel_avx(...); break;     // kernel_avx.cpp, compiled -mavx
//     case CpuUnit::Base: kernel_base(...); break;
//   }
// The wide builds exist where the build defines ZEB_ISA_UNITS (x86-64); the
// rules for their files are beside zeb_isa_sources in CMakeLists.txt.

#include <optional>
#include <string_view>

namespace zeb {

// Ordered: a unit can run every build of the units below it.
enum class CpuUnit { Base = 0, Avx = 1, Avx2 = 2 };  // Avx2: AVX2 and FMA

// The widest unit that the processor has and this build compiled.
CpuUnit cpu_best_unit();
// The unit kernels use now: the best one, lowered by ZEB_CPU in the
// environment (sse2, avx or avx2; read once) and by cpu_limit_unit.
CpuUnit cpu_unit();
// At most u from now on (tests run every build in one process); Avx2 lifts the limit.
void cpu_limit_unit(CpuUnit u);
CpuUnit cpu_unit_limit();

std::string_view cpu_unit_name(CpuUnit u);  // "sse2", "avx", "avx2"
// A name of cpu_unit_name in any case; nothing for another text.
std::optional<CpuUnit> parse_cpu_unit(std::string_view s);
// The unit of a ZEB_CPU value for a processor whose best is `best`: the
// lower of the two; the best, with a warning, for a text that names none.
CpuUnit cpu_unit_from_env(const char* value, CpuUnit best);

}  // namespace zeb
