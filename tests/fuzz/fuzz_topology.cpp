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

// The masses of template atoms left out: a type's mass reaches the atoms
// that name it only when MASS came first, and the written file puts every
// MASS first (an atom read before its type's MASS has its mass read back).
// Runs of blanks count as one.
std::string without_atom_masses(std::string text) {
  for (std::size_t at = text.find(" MASS="); at != std::string::npos; at = text.find(" MASS=", at)) {
    std::size_t end = at + 6;
    while (end < text.size() && text[end] == ' ') ++end;
    while (end < text.size() && text[end] != ' ' && text[end] != '\n') ++end;
    text.erase(at, end - at);
  }
  std::string squeezed;
  for (char c : text)
    if (c != ' ' || squeezed.empty() || squeezed.back() != ' ') squeezed += c;
  return squeezed;
}

const std::string kReadBack = "topology @a.top end\nwrite topology output=b.top end\nstop\n";
const zeb::fuzz::RoundTrip kTrip{"a.top", "b.top", "", kReadBack, "*", without_atom_masses};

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
    if (run.script(script_for(text)) != 0) return 0;
    written = run.written("a.top");
  }
  // A quoted name may hold a blank, which the written file cannot show.
  if (text.find('"') == std::string_view::npos) kTrip.check({}, written, unchanged);
  return 0;
}
