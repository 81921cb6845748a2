// The reader targets' shape: a fixed script reads the input file beside a fixed small model, then what it wrote must read back unchanged.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "harness.hpp"

namespace zeb::fuzz {

using ModelFiles = std::vector<std::pair<std::string, std::string>>;  // name in the scratch folder, source file

// The fixed small model: the energy tests' twelve atoms in two segments,
// with every bonded term, and their coordinates.
inline const ModelFiles kModel{{"model.mtf", "tests/scripts/energy/cov.mtf"}};
inline const ModelFiles kModelWithCoordinates{{"model.mtf", "tests/scripts/energy/cov.mtf"},
                                              {"model.pdb", "tests/scripts/energy/cov.pdb"}};

// Text in braces left out: the comments of a written file (the standard
// deviations of the parameters follow from the constants before rounding).
inline std::string without_comments(std::string text) {
  std::string kept;
  int depth = 0;
  for (char c : text) {
    if (c == '{') ++depth;
    else if (c == '}' && depth > 0) --depth;
    else if (depth == 0) kept += c;
  }
  return kept;
}

// The round trip: `first` is a file that the input's run wrote.  A second
// run, with only that file and the models in the scratch folder, reads it
// with `script`, which writes `second`.  Below the title (body_from) both
// must be the same, unless the second run stops on an error.
// A file that holds one of the characters of `refuse` is not read back (a
// number too wide for its column is written as asterisks, by design).
// `normalise`, when given, leaves out what may differ by design.
struct RoundTrip {
  std::string first, second, marker, script, refuse;
  std::string (*normalise)(std::string) = nullptr;

  std::string body(const std::string& text) const {
    std::string b = body_from(text, marker);
    return normalise ? normalise(std::move(b)) : b;
  }

  void check(const ModelFiles& models, const std::string& written, const std::string& unchanged) const {
    const std::string a = body(written);
    if (a.empty() || a == body(unchanged)) return;  // nothing of the input joined
    if (!refuse.empty() && a.find_first_of(refuse) != std::string::npos) return;
    std::string b;
    {
      Run run;
      for (const auto& [name, source] : models) run.model(name, source);
      run.file(first, written);
      // A file that stops the reading with an error is the reader's answer to
      // names that read back as syntax (a type name "(" put first, say).
      if (run.script(script) != 0) return;
      b = body(run.written(second));
    }
    if (a != b) {
      std::fprintf(stderr, "---- %s as written\n", first.c_str());
      std::fwrite(a.data(), 1, a.size(), stderr);
      std::fprintf(stderr, "---- %s after reading it back\n", second.c_str());
      std::fwrite(b.data(), 1, b.size(), stderr);
      std::fprintf(stderr, "----\n");
      finding(first + " read back and written again is not the same");
    }
  }
};

struct ReaderTarget {
  ModelFiles models;
  std::string input;   // the input's name in the scratch folder
  std::string script;  // reads it
  std::vector<RoundTrip> trips;
  // A quoted name can be what no written word reads back as (one holding a
  // double quote, a keyword such as END): no round trip of an input with quotes.
  bool names_may_be_quoted = false;

  void run(const std::uint8_t* data, std::size_t size) const {
    // What the script writes when the input adds nothing: an empty input.
    if (!unchanged_) {
      std::vector<std::string> files;
      Run run;
      for (const auto& [name, source] : models) run.model(name, source);
      run.file(input, "");
      run.script(script);
      for (const RoundTrip& t : trips) files.push_back(run.written(t.first));
      unchanged_ = std::move(files);
    }
    const bool trips_off =
        names_may_be_quoted && std::string_view(reinterpret_cast<const char*>(data), size).find('"') != std::string_view::npos;
    const std::vector<std::string>& unchanged = *unchanged_;
    std::vector<std::string> written;
    {
      Run run;
      for (const auto& [name, source] : models) run.model(name, source);
      run.file(input, data, size);
      // A run stopped by an error or a cap may leave its last file cut short.
      if (run.script(script) != 0) return;
      for (const RoundTrip& t : trips) written.push_back(run.written(t.first));
    }
    if (trips_off) return;
    for (std::size_t k = 0; k < trips.size(); ++k) trips[k].check(models, written[k], unchanged[k]);
  }

  mutable std::optional<std::vector<std::string>> unchanged_{};
};

}  // namespace zeb::fuzz

// The entry point of a reader target defined as `target`.
#define ZEB_FUZZ_READER_ENTRY(target)                                                 \
  extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { \
    (target).run(data, size);                                                         \
    return 0;                                                                         \
  }

