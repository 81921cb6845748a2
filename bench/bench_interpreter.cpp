// The word reader over a long included file, and loop replay from the line ring.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <random>

#include "interpreter/script_fixture.hpp"
#include "services/string.hpp"

namespace {

// The file is written once, before the timed loop, and each iteration includes it through @, so
// only the reading is timed. Items are its lines, 500,000 for the registered argument.
void BM_ReadIncludedFile(benchmark::State& state) {
  const std::string path = zeb::test::temp_name(".inp");
  {
    std::ofstream f(path);
    // Each line wraps one statement around a brace comment and ends in an exclamation-mark
    // comment, so the reader has both forms to skip.
    for (std::int64_t i = 0; i < state.range(0); ++i) f << "set {a comment} message=normal end ! line " << i << "\n";
  }
  for (auto _ : state) {
    std::string out = zeb::test::run_script_text("set echo=off end\n@" + path + "\n");
    benchmark::DoNotOptimize(out);
  }
  std::remove(path.c_str());
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ReadIncludedFile)->Arg(500000)->Unit(benchmark::kMillisecond);

// Records of the form of a reflection file, read as a record reader reads
// them: the keyword, three integers, then named values up to the next
// keyword (the words, the numbers and the common statements, without
// storing anything).
void BM_ReadRecordFile(benchmark::State& state) {
  const std::string path = zeb::test::temp_name(".hkl");
  {
    std::FILE* f = std::fopen(path.c_str(), "w");
    // The fixed seed repeats the same numbers from run to run. The field widths keep a blank
    // before each number: the largest phase, 360.000, fills 7 of its 10 columns.
    std::mt19937_64 rng(31);
    std::uniform_int_distribution<int> index(-60, 60);
    std::uniform_real_distribution<double> amp(1.0, 1000.0), phase(0.0, 360.0), sig(0.1, 10.0);
    for (std::int64_t i = 0; i < state.range(0); ++i)
      std::fprintf(f, " INDE %5d%5d%5d FOBS=%10.3f%10.3f SIGMA=%10.3f\n", index(rng), index(rng), index(rng), amp(rng),
                   phase(rng), sig(rng));
    std::fclose(f);
  }
  double sum = 0.0;
  std::int64_t records = 0;
  // Reads one record and returns true if the current word is INDE; for another word it returns
  // false and reads nothing.
  auto record = [&] {
    zeb::Reader& r = zeb::rdr();
    if (zeb::word_key(4) != "INDE") return false;
    ++records;
    std::int64_t h = 0;
    // All three indices go into h in turn, because only the reading matters here.
    for (const char* p : {"H=", "K=", "L="}) zeb::nexti(p, h);
    // Ends at the first word that is neither FOBS nor SIGMA, normally the next INDE. savewd puts
    // that word back, so the next record can start from it.
    for (;;) {
      zeb::nextwd("REFLection>");
      double v = 0.0;
      if (r.CURRENT_WORD == "FOBS") {
        zeb::nextf("FOBS_amplitude=", v);
        // The phase may be absent, so the next word is read and tested: a number is added to v,
        // another word goes back for the next turn of the loop.
        zeb::nextwd("FOBS_phase (optional)=");
        bool ok = zeb::chknumn(r.CURRENT_WORD);
        if (ok) v += zeb::decodf(r.CURRENT_WORD, ok);
        else zeb::savewd();
      } else if (r.CURRENT_WORD == "SIGMA") {
        zeb::nextf("SIGMA_real=", v);
      } else {
        zeb::savewd();
        break;
      }
      sum += v;
    }
    return true;
  };
  for (auto _ : state) {
    std::string out = zeb::test::run_script_text("set echo=off end\n@" + path + "\n", record);
    benchmark::DoNotOptimize(out);
  }
  // Using the sum keeps the compiler from dropping the number conversions.
  benchmark::DoNotOptimize(sum);
  std::remove(path.c_str());
  // The count runs on over the iterations, so the division gives the records of one pass.
  state.counters["records"] = static_cast<double>(records / state.iterations());
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ReadRecordFile)->Arg(500000)->Unit(benchmark::kMillisecond);

// Two nested loops over 100 values run a body of 20 statements: 10,000 inner passes and 200,000
// set statements per iteration.
void BM_LoopReplay(benchmark::State& state) {
  std::string body;
  for (int k = 0; k < 20; ++k) body += "      set message=normal end\n";
  std::string list;
  // A line break before every twentieth value spreads the list over five lines.
  for (int k = 0; k < 100; ++k) list += (k % 20 == 0 ? "\n " : " ") + std::to_string(k);
  std::string script = "set echo=off message=off end\nfor $i in (" + list + " ) loop outer\n   for $j in (" + list +
                       " ) loop inner\n" + body + "   end loop inner\nend loop outer\n";
  for (auto _ : state) {
    std::string out = zeb::test::run_script_text(script);
    benchmark::DoNotOptimize(out);
  }
  // Items are passes of the inner loop, not statements.
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_LoopReplay)->Unit(benchmark::kMillisecond);

}  // namespace
