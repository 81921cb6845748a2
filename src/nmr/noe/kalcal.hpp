// KALO CALIbrate: target distances of the NOE restraints from their peak volumes, by calibration groups or by a volume-linear fit, and error estimates from the per-pair store.
#pragma once

// Usual usage (inside KALO ... END):
//   CALIbrate END                              one group of all atoms
//   CALIbrate VECT (resid 3) (resid 3) DREF 2.5 VREF 1e6 SHEL 0 5 END
//   CALIbrate MODE VOLU END                    factor linear in the volume
//   CALIbrate ERRS SHEL 0 6 END                errors from the rms deviation
// The calibration distance of a restraint is S^-1/6, S the sum of its
// values in the per-pair store (kalass.hpp); NOE_TAVG and NOE_RAVG are
// overwritten with the calibration's work values.  Atoms in no calibration
// group take no part in a group calibration.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "nmr/noe/noe.hpp"

namespace zeb {

// The calibration group of a selection: an existing one, or a new one; 0
// (with the wrndie of routine CHKSEL) when the selection splits a group or
// no group is free.
std::int64_t chksel(std::span<const std::int64_t> flags, KaloWords& k);

// The group calibration, mode "ISOT" isotropic, any other anisotropic.
void calfil(NoeStore& s, std::span<const std::int64_t> equiv, std::string_view mode, double lower, double upper);
// Straight line y = a + b x by least squares over the flagged points.
struct LineFit {
  double a = 0.0, b = 0.0, sigma_a = 0.0, sigma_b = 0.0, chi2 = 0.0;
};
LineFit linfit(std::span<const double> x, std::span<const double> y, const std::vector<bool>& use);
// The volume-linear calibration; its fit (zero when refused).
LineFit callin(NoeStore& s, std::span<const std::int64_t> equiv);
// The error estimate over the shell.
void noerrs(NoeStore& s, std::span<const std::int64_t> equiv, double lower, double upper);

// The CALIbrate sub-statement.
void calibr(std::span<std::int64_t> flags, std::span<std::int64_t> calgroup);

}  // namespace zeb
