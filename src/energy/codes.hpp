// Type-based parameter look-ups of the bonded terms: the structure's flagged per-term values from the sorted tables.
#pragma once

// Usual usage: a consumer of the per-term parameters runs the look-up of a
// kind when its flag of upcod() is set (then clears it, unless it is the
// parameter writer or REDUce):
//   if (upcod().bonds) { codbon(); upcod().bonds = false; }
// Terms whose _T flags are all false are left alone; terms without a table
// entry are listed and end in wrndie(-1, ..., "program will be aborted.").

#include <cstdint>
#include <string_view>

#include "services/vec1.hpp"

namespace zeb {

// Key searches over the sorted tables: the entry number, or notfound.
// Names are taken in the given order and oriented canonically first.
std::int64_t binbon(std::string_view ti, std::string_view tj, std::int64_t notfound);
std::int64_t binang(std::string_view ti, std::string_view tj, std::string_view tk, std::int64_t notfound);
// The q-th consecutive entry of the key (q = 1 its first).
std::int64_t bindih(std::string_view ti, std::string_view tj, std::string_view tk, std::string_view tl,
                    std::int64_t q, std::int64_t notfound);
std::int64_t binimp(std::string_view ti, std::string_view tj, std::string_view tk, std::string_view tl,
                    std::int64_t q, std::int64_t notfound);

// Look-ups over term lists 1..n; atoms' CHEMICAL, SEGID, RESID and NAME come
// from the structure.  Flag arguments follow the value arguments' order.
void codbon(std::int64_t n, const Vec1<std::int64_t>& I, const Vec1<std::int64_t>& J, Vec1<double>& kb,
            Vec1<double>& b0, const Vec1<bool>& kbT, const Vec1<bool>& b0T);
void codang(std::int64_t n, const Vec1<std::int64_t>& I, const Vec1<std::int64_t>& J, const Vec1<std::int64_t>& K,
            Vec1<double>& kt, Vec1<double>& t0, Vec1<double>& kub, Vec1<double>& s0, const Vec1<bool>& ktT,
            const Vec1<bool>& t0T, const Vec1<bool>& kubT, const Vec1<bool>& s0T);
void coddih(std::int64_t n, const Vec1<std::int64_t>& I, const Vec1<std::int64_t>& J, const Vec1<std::int64_t>& K,
            const Vec1<std::int64_t>& L, Vec1<double>& kp, Vec1<double>& phase, Vec1<std::int64_t>& period,
            const Vec1<bool>& kpT, const Vec1<bool>& phaseT, const Vec1<bool>& periodT);
void codimp(std::int64_t n, const Vec1<std::int64_t>& I, const Vec1<std::int64_t>& J, const Vec1<std::int64_t>& K,
            const Vec1<std::int64_t>& L, Vec1<double>& kp, Vec1<double>& phase, Vec1<std::int64_t>& period,
            const Vec1<bool>& kpT, const Vec1<bool>& phaseT, const Vec1<bool>& periodT);

// The same over the whole structure's lists.
void codbon();
void codang();
void coddih();
void codimp();

}  // namespace zeb
