// System services: date, time, CPU time, user and host names, shell, help library, machine precision.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zeb {

std::string vdate();  // DD-Mon-YYYY
std::string vtime();  // HH:MM:SS
double vcpu();        // CPU seconds since the start stamp
void vintim();        // record the start stamp
const std::string& start_time();
const std::string& start_date();
// USER (at most 16 characters) or "unknown", cut to the caller's field.
std::string getnam(std::size_t capacity = 16);
std::string vhostname();  // HOST or "hostname unknown"
std::string getsys();     // "x86_64/Linux"
int zebqptrsz();          // bytes of a machine address

// Run a shell command (standard output is flushed first); returns the shell's status.
int run_shell(const std::string& command);
char setbsl();

// Record `machdp`: the machine epsilon and the next smaller power of two.
struct MachinePrecision {
  double epsilon = 2.220446049250313e-16;
  double half = 1.1102230246251565e-16;
};
MachinePrecision& machdp();
// Determines machdp; the reader declares $FP_EPSILON from it.
void setfpeps();
void dpstor(double x);
double dptrunc(double x);

}  // namespace zeb
