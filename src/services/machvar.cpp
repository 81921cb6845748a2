// System services: date, time, CPU time, user and host names, shell, help library, machine precision.
#include "services/machvar.hpp"

#include <sys/resource.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "services/machine_f.hpp"
#include "services/output.hpp"
#include "services/report.hpp"
#include "services/run_limits.hpp"

namespace zeb {
namespace {

// Adds user and system time, scaling the microsecond parts by 1e-6: 2 s and 500000 us in total
// give 2.5.
double process_cpu() {
  struct rusage ru;
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         1e-6 * static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec);
}

// Until vintim runs these defaults stand, so vcpu then measures from a zero stamp.
struct StartStamp {
  double cpu = 0.0;
  std::string time = "00:00:00", date = "01-Jan-1970";
};
// Built on first use and kept for the life of the process. start_time and start_date return
// references into it, so a later vintim changes what their holders see.
StartStamp& stamp() {
  static StartStamp s;
  return s;
}

std::tm now_tm() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  return tm;
}

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string rtrim(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

}  // namespace

std::string vdate() {
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm = now_tm();
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d-%s-%04d", tm.tm_mday, months[tm.tm_mon], tm.tm_year + 1900);
  return buf;
}

std::string vtime() {
  std::tm tm = now_tm();
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

double vcpu() { return process_cpu() - stamp().cpu; }

void vintim() {
  // The stamp is rounded to single precision, so differences taken by vcpu carry that rounding.
  stamp().cpu = static_cast<double>(static_cast<float>(process_cpu()));
  stamp().time = vtime();
  stamp().date = vdate();
}
const std::string& start_time() { return stamp().time; }
const std::string& start_date() { return stamp().date; }

std::string getnam(std::size_t capacity) {
  std::string u = rtrim(env("USER").substr(0, 16));
  if (u.empty()) u = "unknown";
  // The second cut can end on an inner blank, hence the second trim. With capacity 4, "unknown"
  // comes back as "unkn".
  return rtrim(u.substr(0, capacity));
}

std::string vhostname() {
  std::string h = rtrim(env("HOST").substr(0, 256));
  return h.empty() ? std::string("hostname unknown") : h;
}

std::string getsys() { return "x86_64/Linux"; }

int zebqptrsz() { return static_cast<int>(sizeof(void*)); }

int run_shell(const std::string& command) {
  // A result of -1 stands both for a disabled shell and for a std::system call that could not run.
  if (!run_limits().shell) return -1;
  // Buffered text must go out first, or it would appear after the command's own output.
  flush_stdout();
  std::fflush(nullptr);
  show_open_files();  // the command sees every file under its name, and only it
  int st = std::system(command.c_str());
  hide_open_files();
  if (st == -1) return -1;
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  // Reached when the shell did not exit normally; the raw wait status is returned, not an exit
  // code.
  return st;
}

char setbsl() { return '\\'; }

MachinePrecision& machdp() {
  static MachinePrecision m;
  return m;
}

void setfpeps() {
  constexpr int MXFPEPS2 = 1023;
  // Volatile makes the sums below real double stores, so neither constant folding nor wider
  // registers can hide the rounding.
  volatile double one = 1.0;
  for (int i = 1; i <= MXFPEPS2; ++i) {
    volatile double x = std::ldexp(1.0, -i);
    volatile double p = one + x, m = one - x;
    // In IEEE double, 1 + 2^-53 rounds back to 1, so the loop stops at i = 53 with half = 2^-53
    // and epsilon = 2^-52, the defaults of MachinePrecision.
    if (p == one || m == one) {
      machdp().half = x;
      machdp().epsilon = std::ldexp(1.0, -(i - 1));
      if (i - 1 > 128) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%10.3E", machdp().epsilon);
        wrout(std::string(" %SETFPEPS Machine epsilon determined to be ") + buf);
        wrndie(-5, "SETFPEPS", "Machine epsilon value is too small");
        die();
      }
      return;
    }
  }
  machdp().half = machdp().epsilon = std::ldexp(1.0, -1023);
  wrout(" %SETFPEPS increase value of MXFPEPS2 and recompile");
  wrndie(-5, "SETFPEPS", "Could not determine machine epsilon");
  die();
}

void dpstor(double x) { machdp().half = x; }
double dptrunc(double x) {
  // The value travels through the shared field, so a call replaces the half that setfpeps stored;
  // epsilon is untouched.
  machdp().half = x;
  return machdp().half;
}

}  // namespace zeb
