// The process-wide settings a test must leave as it found them, and the guards that put them back.
//
// Usual usage: a fixture that changes levels, units or reporters derives from
// `SettingsTest` (everything back after TearDown); a single change in a test
// body is `ScopedValue abort_off(timer().ABORT_LEVEL, -6);`.  The main
// of every unit binary compares the state before and after each test and
// fails the test that leaves it changed (unit/common/unit_main.cpp).
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "services/cpu_unit.hpp"
#include "services/report.hpp"
#include "services/state.hpp"

namespace zeb::test {

// Sets `var` to `value` while alive; the old value comes back at the end of the scope.
template <class T>
class ScopedValue {
 public:
  ScopedValue(T& var, std::type_identity_t<T> value) : var_(var), saved_(var) { var_ = std::move(value); }
  ~ScopedValue() { var_ = std::move(saved_); }
  ScopedValue(const ScopedValue&) = delete;
  ScopedValue& operator=(const ScopedValue&) = delete;

 private:
  T& var_;
  T saved_;
};

// Where a standard stream points (device and inode of its descriptor).
struct StreamId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const StreamId&) const = default;
};

// What the watcher compares around every test.  Module stores (structure,
// crystal, heap blocks) are not in it: each fixture builds its own world.
struct SharedState {
  Timer timer;
  OutputUnits units;
  NumberFormat numfmt;
  ReportHandlers handlers;
  CpuUnit cpu_limit = CpuUnit::Avx2;     // the widest build kernels may use
  std::vector<std::int64_t> open_units;  // numbered units open besides 5 and 6
  std::array<StreamId, 2> streams{};     // standard output and standard error
  std::string cwd;
  std::vector<std::string> cwd_entries;  // names in the working directory, sorted
};

SharedState shared_state_now();
// One line per difference, empty when `after` is `before`.
std::vector<std::string> shared_state_changes(const SharedState& before, const SharedState& after);
// The levels, units, number format, reporters and working directory of `s`
// back; units opened since are closed, files made since in the working
// directory removed.  (The standard streams: unit_main.cpp.)
void restore_settings(const SharedState& s);

// The settings as they were at construction come back at destruction.
class KeepSettings {
 public:
  KeepSettings() : saved_(shared_state_now()) {}
  ~KeepSettings() { restore_settings(saved_); }
  KeepSettings(const KeepSettings&) = delete;
  KeepSettings& operator=(const KeepSettings&) = delete;

 private:
  SharedState saved_;
};

// The fixture of tests that change the settings: they come back after each test.
class SettingsTest : public ::testing::Test {
 private:
  KeepSettings keep_;
};
template <class T>
class SettingsTestWithParam : public SettingsTest, public ::testing::WithParamInterface<T> {};

// Installs reporters (null members keep the current ones) while alive.
class ScopedReporters {
 public:
  explicit ScopedReporters(const ReportHandlers& h) : saved_(report_handlers()) { set_report_handlers(h); }
  ~ScopedReporters() { set_report_handlers(saved_); }
  ScopedReporters(const ScopedReporters&) = delete;
  ScopedReporters& operator=(const ScopedReporters&) = delete;

 private:
  ReportHandlers saved_;
};

}  // namespace zeb::test
