// The fuzz targets' shared harness: one script through the real top-level loop per input, in a scratch folder.
#pragma once

// Usual usage, in a target:
//   extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
//     zeb::fuzz::Run run;                            // scratch folder emptied, state fresh
//     run.file("in.mtf", data, size);                // a file the script reads
//     run.script("structure @in.mtf end\nstop\n");   // the statement loop, then the checks
//     return 0;
//   }
// Every file the script names lives in the scratch folder (the working
// folder of the process, emptied per input); other names are refused.
// Loops, output, energy evaluations, GENErate's search and distance
// geometry's smoothing are capped so
// that scripts that run on by design end quickly; SYSTem starts no shell.
// A run ends as the program ends: by STOP, the end of its input or a fatal
// error.  Anything else is a finding and aborts: an internal error that
// skipped the final report, heap blocks left behind by a run that ended
// normally, or blocks that the release of the module stores did not give
// back after a stopped run (a later start-up would free them into its new
// heap, and the next normal run would be blamed).  A run in which TEST HEAP
// allocated or released a block is not checked, its blocks are the script's
// by design; the paramagnetic tables and the collapse list, which also stay,
// are given back first.
// ZEB_FUZZ_LOG=1 in the environment shows the log of each run on stderr;
// ZEB_FUZZ_ROOT names the source tree whose model files the targets read
// (by default the one they were built from).

#include <dirent.h>
#include <fcntl.h>
#include <sanitizer/asan_interface.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "interpreter/parser.hpp"
#include "energy/test.hpp"  // for heap_blocks_by_hand
#include "interpreter/zeb.hpp"
#include "services/dmemory.hpp"
#include "services/heap.hpp"
#include "services/machine_f.hpp"
#include "services/output.hpp"
#include "services/report.hpp"
#include "services/run_limits.hpp"
#include "services/state.hpp"

namespace zeb::fuzz {

// Caps of one run: enough for the scripts of the test suite to reach their
// interesting parts, small enough that 1000 runs take seconds.
constexpr std::int64_t kLoopPasses = 200;
constexpr std::int64_t kOutputBytes = 256 * 1024;
// Atoms summed over energy evaluations: a second or two of the fuzz build's
// energy terms (a derivative test of a few hundred atoms takes a minute).
constexpr std::int64_t kEnergyAtoms = 100000;
// Indices GENErate may test: a cell of 50 A to 2 A is about 130,000.
constexpr std::int64_t kHklIndices = 1000000;
// Distance geometry's smoothing and embedding steps: about a second and a
// half of the fuzz build (metrizing 729 atoms one by one takes 9e9).
constexpr std::int64_t kGeometrySteps = 100000000;

struct Folders {
  std::string scratch;  // the working folder of a run: the script's files
  std::string input;    // the script itself and the log, out of the script's reach
  bool show_log = false;
};

inline void remove_tree_contents(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  while (dirent* e = ::readdir(d)) {
    const std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    const std::string p = dir + "/" + n;
    if (::unlink(p.c_str()) != 0) {
      remove_tree_contents(p);
      ::rmdir(p.c_str());
    }
  }
  ::closedir(d);
}

inline std::string make_private_dir(const char* stem) {
  const char* tmp = std::getenv("TMPDIR");
  std::string base = tmp && *tmp ? tmp : (::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp");
  std::string path = base + "/" + stem + "_XXXXXX";
  if (!::mkdtemp(path.data())) {
    std::perror("zeb fuzz: mkdtemp");
    std::abort();
  }
  return path;
}

// The word heap's large blocks (every start-up allocates some megabytes) are
// kept for the next request of the same size instead of going back to the
// system, which would map fresh pages for every input.  A kept block is
// poisoned, so a use after its release is still reported.  Past kHeapBytes
// in live large blocks a request is refused, as a machine out of memory
// would refuse it (the heap reports it), before the fuzzer's memory limit
// ends the process: a script may ask for a capacity of 10^8 reflections.
class BlockCache {
 public:
  static void install() { set_raw_allocator({allocate, reallocate, release}); }

 private:
  static constexpr std::size_t kLarge = 1u << 20;
  static constexpr std::size_t kKept = 8;
  static constexpr std::size_t kHeapBytes = std::size_t{512} << 20;
  static std::size_t& live_bytes() {
    static std::size_t n = 0;
    return n;
  }
  struct Kept {
    void* p;
    std::size_t n;
  };
  static std::unordered_map<void*, std::size_t>& live() {
    static auto* m = new std::unordered_map<void*, std::size_t>;
    return *m;
  }
  static std::vector<Kept>& kept() {
    static auto* k = new std::vector<Kept>;
    return *k;
  }
  static void* allocate(std::size_t n) {
    if (n < kLarge) return std::malloc(n);
    if (n > kHeapBytes - live_bytes()) return nullptr;
    std::vector<Kept>& k = kept();
    for (std::size_t i = 0; i < k.size(); ++i) {
      if (k[i].n != n) continue;
      void* p = k[i].p;
      k.erase(k.begin() + static_cast<std::ptrdiff_t>(i));
      ASAN_UNPOISON_MEMORY_REGION(p, n);
      live()[p] = n;
      live_bytes() += n;
      return p;
    }
    void* p = std::malloc(n);
    if (p) {
      live()[p] = n;
      live_bytes() += n;
    }
    return p;
  }
  static void release(void* p) {
    auto it = live().find(p);
    if (it == live().end()) {
      std::free(p);
      return;
    }
    const std::size_t n = it->second;
    live().erase(it);
    live_bytes() -= n;
    std::vector<Kept>& k = kept();
    if (k.size() == kKept) {
      ASAN_UNPOISON_MEMORY_REGION(k.front().p, k.front().n);
      std::free(k.front().p);
      k.erase(k.begin());
    }
    ASAN_POISON_MEMORY_REGION(p, n);
    k.push_back({p, n});
  }
  static void* reallocate(void* p, std::size_t n) {
    auto it = live().find(p);
    if (it == live().end()) {
      if (n >= kLarge && n > kHeapBytes - live_bytes()) return nullptr;
      void* q = std::realloc(p, n);
      if (q && n >= kLarge) {
        live()[q] = n;
        live_bytes() += n;
      }
      return q;
    }
    const std::size_t old = it->second;
    void* q = allocate(n);
    if (!q) return nullptr;
    std::memcpy(q, p, std::min(old, n));
    release(p);
    return q;
  }
};

// Made once per process (never destroyed, so the exit handler can use it); removed at exit.
inline Folders& folders() {
  static Folders& f = *[] {
    Folders* p = new Folders;
    Folders& g = *p;
    g.scratch = make_private_dir("zebfuzz_work");
    g.input = make_private_dir("zebfuzz_in");
    const char* log = std::getenv("ZEB_FUZZ_LOG");
    g.show_log = log && *log && *log != '0';
    // No run may wait on the terminal, and the log stays out of the fuzzer's own output.
    const int null_in = ::open("/dev/null", O_RDONLY);
    ::dup2(null_in, 0);
    ::close(null_in);
    const int out = g.show_log ? ::dup(2) : ::open("/dev/null", O_WRONLY);
    ::dup2(out, 1);
    ::close(out);
    ::unsetenv("ZEB_HELPLIB");
    BlockCache::install();
    std::atexit([] {
      remove_tree_contents(folders().scratch);
      ::rmdir(folders().scratch.c_str());
      remove_tree_contents(folders().input);
      ::rmdir(folders().input.c_str());
    });
    return p;
  }();
  return f;
}

// A file below the source tree (or below ZEB_FUZZ_ROOT when set), read once.
inline const std::string& source_file(const std::string& relative) {
  static auto* cache = new std::unordered_map<std::string, std::string>;
  auto it = cache->find(relative);
  if (it != cache->end()) return it->second;
  std::string text;
  const char* root = std::getenv("ZEB_FUZZ_ROOT");
  const std::string path = std::string(root && *root ? root : ZEB_SOURCE_ROOT) + "/" + relative;
  std::FILE* fp = std::fopen(path.c_str(), "rb");
  if (!fp) {
    std::fprintf(stderr, "zeb fuzz: cannot read %s\n", path.c_str());
    std::abort();
  }
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, fp)) > 0) text.append(buf, n);
  std::fclose(fp);
  return cache->emplace(relative, std::move(text)).first->second;
}

[[noreturn]] inline void finding(const std::string& what) {
  std::fflush(stdout);
  std::fprintf(stderr, "\n==zeb-fuzz== FINDING: %s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

// The part of a written file below its title, which names the file and the
// date: from the first line that begins with `marker` (or, with a leading
// '$' in the marker, ends with the rest of it and is no REMARK line: a title
// the input gave can end with anything); with no marker, from the first line
// that is no REMARK line.  "" without such a line.
inline std::string body_from(const std::string& text, std::string_view marker) {
  const bool suffix = marker.starts_with('$');
  if (suffix) marker.remove_prefix(1);
  for (std::size_t at = 0; at < text.size();) {
    std::size_t eol = text.find('\n', at);
    const std::string_view line = std::string_view(text).substr(at, eol == std::string::npos ? eol : eol - at);
    const bool remark = line.starts_with("REMARK") || line.starts_with(" REMARK");
    const bool found = marker.empty()  ? !remark
                       : suffix        ? line.ends_with(marker) && !remark
                                       : line.starts_with(marker);
    if (found) return text.substr(at);
    if (eol == std::string::npos) break;
    at = eol + 1;
  }
  return {};
}

// One input: a fresh program state in an empty scratch folder.
class Run {
 public:
  Run() {
    Folders& f = folders();
    remove_tree_contents(f.scratch);
    blocks_before_ = dmemory_live_blocks();
    zeb_start_for_tests(false);
    rdr().INTERACTIVE = false;
    heap_blocks_by_hand() = false;
  }
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  // A file the script reads, in the scratch folder.
  void file(const std::string& name, const std::uint8_t* data, std::size_t size) {
    std::FILE* fp = std::fopen((folders().scratch + "/" + name).c_str(), "wb");
    if (!fp) finding("cannot write the input file " + name);
    if (size) std::fwrite(data, 1, size, fp);
    std::fclose(fp);
  }
  void file(const std::string& name, std::string_view text) {
    file(name, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  }

  // A file of the source tree (the fixed models) copied into the scratch folder.
  void model(const std::string& name, const std::string& source) { file(name, source_file(source)); }

  // A file the run wrote ("" when there is none).
  std::string written(const std::string& name) const {
    std::string text;
    if (std::FILE* fp = std::fopen((folders().scratch + "/" + name).c_str(), "rb")) {
      char buf[4096];
      std::size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, fp)) > 0) text.append(buf, n);
      std::fclose(fp);
    }
    return text;
  }

  // The script as standard input of the run; returns the exit status (0 or 1).
  int script(std::string_view text) {
    Folders& f = folders();
    const std::string path = f.input + "/script.inp";
    {
      std::FILE* fp = std::fopen(path.c_str(), "wb");
      if (!fp) finding("cannot write the script");
      if (!text.empty()) std::fwrite(text.data(), 1, text.size(), fp);
      std::fclose(fp);
    }
    bool err = false;
    constexpr std::int64_t kUnit = 99;
    vopen(kUnit, path, "FORMATTED", "READ", err);
    if (err) finding("cannot open the script");
    Reader& r = rdr();
    r.STREAM_LEVEL = 1;
    r.STREAM_UNIT[1] = kUnit;
    r.INTERACTIVE = false;

    RunLimits& l = run_limits();
    l.loop_passes = kLoopPasses;
    l.output_bytes = kOutputBytes;
    l.energy_atoms = kEnergyAtoms;
    l.hkl_indices = kHklIndices;
    l.geometry_steps = kGeometrySteps;
    l.shell = false;
    l.confined = true;
    // The run's working folder is the scratch folder; the fuzzer's own stays as it was.
    const int here = ::open(".", O_RDONLY | O_DIRECTORY);
    if (here < 0 || ::chdir(f.scratch.c_str()) != 0) finding("cannot enter the scratch folder");
    const int status = zeb_run_for_tests();
    l = RunLimits{};
    flush_stdout();
    if (::fchdir(here) != 0) finding("cannot leave the scratch folder");
    ::close(here);

    // The process end releases and closes what a stopped run left.
    if (status == 1) {
      try {
        zeb_release_for_tests();
      } catch (const RunAborted&) {
        finding("releasing the module stores after a stopped run failed");
      }
    }
    for (std::int64_t u = 1; u <= MAXUNIT; ++u) {
      if (u == 5 || u == 6 || !unit_is_open(u)) continue;
      bool e = false;
      vclose(u, "KEEP", e);
    }
    if (status == 2) finding("an internal error escaped the statements (no final report)");
    // The paramagnetic tables and the collapse list stay to the process end
    // by design (the final heap report counts them); their start-up gives
    // them back, before the next start resets the heap's counts under them.
    try {
      for (const char* routine : {"xpcsinit", "xrdcinit", "xccrinit", "xanglesinit", "collapseinit"})
        call_routine(routine);
    } catch (const RunAborted&) {
      finding("releasing the paramagnetic tables failed");
    }
    if (!heap_blocks_by_hand()) {
      if (status == 0 && !is0alloc()) finding("heap blocks left at the end of a run that ended normally" + blocks_left());
      if (status == 1 && dmemory_live_blocks() > blocks_before_)
        finding("heap blocks left after a stopped run and the release of the module stores" + blocks_left());
    }
    return status;
  }

 private:
  // The heap's counts and its live blocks (with those of earlier runs) for a finding.
  std::string blocks_left() const {
    return " (" + std::to_string(dmemory_counter(DM_CURBYTES)) + " bytes and " +
           std::to_string(dmemory_counter(DM_CUROVERH)) + " bytes of overhead counted; " +
           std::to_string(dmemory_live_blocks()) + " blocks live, " + std::to_string(blocks_before_) +
           " before the run)";
  }
  std::int64_t blocks_before_ = 0;  // blocks live before the start-up: lost by earlier runs
};

}  // namespace zeb::fuzz

// A request the machine cannot serve comes back as no memory, as it would
// without the sanitizer (the heap then gives its own report), instead of
// ending the process.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1:max_allocation_size_mb=2048"; }

// Each target is one file that includes this header once.  libFuzzer writes
// crash inputs relative to the working folder, which is the scratch folder
// while a run goes on: unless the command line names a place, they go to the
// folder the fuzzer was started in.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  for (int k = 1; k < *argc; ++k)
    if (std::string_view((*argv)[k]).starts_with("-artifact_prefix=")) return 0;
  std::string here(4096, '\0');
  if (!::getcwd(here.data(), here.size())) return 0;
  here.resize(std::string_view(here.c_str()).size());
  static std::string flag = "-artifact_prefix=" + here + "/";
  static std::vector<char*> args(*argv, *argv + *argc);
  args.push_back(flag.data());
  args.push_back(nullptr);
  *argc = static_cast<int>(args.size()) - 1;
  *argv = args.data();
  zeb::fuzz::folders();
  return 0;
}
