// A topology file through the TOPOlogy statement, a segment built from the first residues it defines, and the store written and read back.
#include <cctype>
#include <string>
#include <string_view>
#include <vector>

#include "round_trip.hpp"

namespace {

// The names that follow RESIdue and PRESidue words in the text (first three
// of each), when they are plain names the script can repeat safely.
void template_names(std::string_view text, std::vector<std::string>& residues, std::vector<std::string>& patches) {
  auto upper = [](std::string_view w) {
    std::string u(w);
    for (char& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return u;
  };
  std::vector<std::string_view> words;
  std::size_t k = 0;
  while (k < text.size()) {
    while (k < text.size() && std::isspace(static_cast<unsigned char>(text[k]))) ++k;
    std::size_t start = k;
    while (k < text.size() && !std::isspace(static_cast<unsigned char>(text[k]))) ++k;
    if (k > start) words.push_back(text.substr(start, k - start));
  }
  for (std::size_t w = 0; w + 1 < words.size(); ++w) {
    const std::string key = upper(words[w].substr(0, 4));
    std::vector<std::string>* into = key == "RESI" ? &residues : key == "PRES" ? &patches : nullptr;
    if (!into || into->size() == 3) continue;
    const std::string_view name = words[w + 1];
    bool plain = !name.empty() && name.size() <= 4;
    for (char c : name) plain = plain && std::isalnum(static_cast<unsigned char>(c));
    if (plain) into->push_back(std::string(name));
  }
}

const std::string kReadBack = "topology @a.top end\nwrite topology output=b.top end\nstop\n";
const zeb::fuzz::RoundTrip kTrip{"a.top", "b.top", "", kReadBack, "*"};

std::string script_for(std::string_view text) {
  std::vector<std::string> residues, patches;
  template_names(text, residues, patches);
  std::string s = "topology @in.top end\nwrite topology output=a.top end\n";
  if (!residues.empty()) {
    s += "segment name=FZ chain sequence";
    for (const std::string& r : residues) s += " " + r;
    s += " end end end\n";
    for (const std::string& p : patches) s += "patch " + p + " reference=1=( resid 1 ) reference=2=( resid 2 ) end\n";
    s += "write structure output=s.mtf end\n";
  }
  return s + "stop\n";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string unchanged = [] {
    zeb::fuzz::Run run;
    run.file("in.top", "");
    run.script(script_for(""));
    return run.written("a.top");
  }();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string written;
  {
    zeb::fuzz::Run run;
    run.file("in.top", data, size);
    run.script(script_for(text));
    written = run.written("a.top");
  }
  kTrip.check({}, written, unchanged);
  return 0;
}
