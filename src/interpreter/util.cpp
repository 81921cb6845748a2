// File assignment, title blocks and the help library.
#include "interpreter/util.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "interpreter/parser.hpp"
#include "services/fformat.hpp"
#include "services/machine_f.hpp"
#include "services/machvar.hpp"
#include "services/output.hpp"
#include "services/report.hpp"
#include "services/state.hpp"
#include "services/string.hpp"

namespace zeb {
namespace {

// Turns file names into units, keeps the title lines of output files in one shared store, and
// prints help topics from the folder named by ZEB_HELPLIB. wrtitl and rdtitb work on the same
// store, so a title read from one file is carried into the next one written. zebhelp gets its unit
// from assfil and closes it again. help_where reads the head of each topic file into a
// StatementTopic, and reach follows the topic names outwards to rebuild the words a user has to
// type.
std::string rtrim(std::string_view s) {
  std::size_t n = s.size();
  while (n > 0 && s[n - 1] == ' ') --n;
  return std::string(s.substr(0, n));
}

bool contains(const std::string& s, std::string_view w) { return s.find(w) != std::string::npos; }

// ZEB_HELPLIB, at most 132 characters, trailing blanks dropped ("" when it is not set).
std::string help_folder() {
  const char* env = std::getenv("ZEB_HELPLIB");
  return env ? rtrim(std::string(env).substr(0, 132)) : std::string();
}

// A statement's topic (zeb-xray-read-map): the words of its name after "zeb", and from the
// head of the topic (up to its first ":" or "(in...") the statement as it is typed where it
// starts: its keywords (READ MAP, each led by two capitals), the placeholders after them
// (RAVErage pattern) and whether an END closes it.
struct StatementTopic {
  // For zeb-xray-read-map headed READ MAP, path is xray, read, map and keywords is READ, MAP; the
  // difference in length, 1, is the number of leading words that name the enclosing statement.
  std::vector<std::string> path, keywords, placeholders;
  bool body = false;
};

// REFLection and T1 pass; Read, a single letter or a word with punctuation such as FORMat= does
// not.
bool keyword_like(std::string_view w) {
  const auto up = [](char c) { return std::isupper(static_cast<unsigned char>(c)) || std::isdigit(static_cast<unsigned char>(c)); };
  if (w.size() < 2 || !std::isupper(static_cast<unsigned char>(w[0])) || !up(w[1])) return false;
  for (const char c : w)
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  return true;
}

bool placeholder_like(std::string_view w) {
  if (w.empty()) return false;
  for (const char c : w)
    if (!std::islower(static_cast<unsigned char>(c))) return false;
  return true;
}

// Empty pieces are dropped, so runs of blanks count as one separator. Without a further separator
// the piece runs to the end of s, and from then passes s.size(), which ends the loop.
std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  std::size_t from = 0;
  while (from <= s.size()) {
    const std::size_t to = std::min(s.find(sep, from), s.size());
    if (to > from) out.emplace_back(s.substr(from, to - from));
    from = to + 1;
  }
  return out;
}

bool read_statement_topic(const std::filesystem::path& file, std::string_view name, StatementTopic& t) {
  // The name must start with "zeb-"; help_where checks that before it calls.
  t.path = split(name.substr(4), '-');  // after "zeb-"
  std::ifstream in(file);
  std::string head, line;
  std::size_t cut = std::string::npos;
  // A statement's form may run over a few lines (STATistics ... } END).
  for (int k = 0; k < 3 && cut == std::string::npos && std::getline(in, line) && !rtrim(line).empty(); ++k) {
    head += line + ' ';
    // npos is the largest value, so min picks the earlier of the two marks and stays npos while
    // neither has been seen, which lets the loop read another line.
    cut = std::min(head.find(':'), head.find("(in"));
  }
  const std::vector<std::string> words = split(std::string_view(head).substr(0, cut), ' ');
  std::size_t i = 0;
  for (; i < words.size() && keyword_like(words[i]); ++i) t.keywords.push_back(words[i]);
  for (; i < words.size() && placeholder_like(words[i]); ++i) t.placeholders.push_back(words[i]);
  t.body = std::find(words.begin(), words.end(), "END") != words.end();
  // No more keywords than path words: reach subtracts the two unsigned sizes, which would
  // otherwise wrap round.
  return !t.keywords.empty() && t.keywords.size() <= t.path.size();
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The keywords of the statements a topic's statement is read in (outermost first), the
// words typed to print its topic and the ENDs that close what they open: the statement
// named by its name less its own keywords, its words, HELP, an END for each body.
bool reach(const std::map<std::string, StatementTopic>& topics, const StatementTopic& t, std::vector<std::string>& context,
           std::string& typed, int& ends, int depth = 0) {
  // The path words left after taking off the statement's own keywords name the outer topic: xray,
  // read, map less READ MAP leaves zeb-xray.
  const std::size_t outer = t.path.size() - t.keywords.size();
  if (outer > 0) {
    std::string name = "zeb";
    for (std::size_t k = 0; k < outer; ++k) name += "-" + t.path[k];
    const auto it = topics.find(name);
    // A statement without a body reads none inside it.
    if (it == topics.end() || !it->second.body || depth > 8) return false;
    // The outer statement goes first, so context and typed grow from the outside in. A failure
    // returns before anything is appended, leaving the results as they were.
    if (!reach(topics, it->second, context, typed, ends, depth + 1)) return false;
    context.insert(context.end(), it->second.keywords.begin(), it->second.keywords.end());
  }
  for (const std::string& w : t.keywords) typed += lower(w) + " ";
  for (const std::string& w : t.placeholders) typed += w + " ";
  ends += t.body ? 1 : 0;
  return true;
}

// Upper case and blank-padded, so "map" becomes "MAP " and short words compare at the same length
// as long ones.
std::string first_four(std::string_view w) {
  std::string k(w.substr(0, 4));
  for (char& c : k) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  k.resize(4, ' ');
  return k;
}

}  // namespace

TitleStore& title_store() {
  static TitleStore t;
  return t;
}

// When no file could be opened, unit keeps its old value; for a file already open it is set even
// if the modes clash, so callers must test error before they use it.
void assfil(std::string_view name_in, std::int64_t& unit, std::string_view access, std::string_view form, bool& error) {
  Reader& r = rdr();
  error = false;
  std::string name = rtrim(name_in);
  std::string probe = name;
  std::int64_t len = 0, u = 0;
  bool opened = false, fmt = false, wr = false;
  vinqre("FILE", probe, 132, len, opened, fmt, wr, u);
  std::string a = rtrim(access), f = rtrim(form);
  if (name.empty()) {
    // A refused file name (or none) opens nothing, not even standard output.
    if (r.go()) wrout(" %ASSFIL-ERR: no file name given");
    error = true;
  } else if (!opened) {
    std::int64_t free_unit = 0;
    // Takes the lowest unit that is not open; free_unit still 0 after the loop means that all of
    // them are in use.
    for (std::int64_t k = 1; k <= MAXUNIT; ++k) {
      std::string n;
      bool o = false, fm = false, w = false;
      std::int64_t kk = k;
      vinqre("UNIT", n, 132, len, o, fm, w, kk);
      if (!o) {
        free_unit = k;
        break;
      }
    }
    if (free_unit == 0) {
      wrout(" %ASSFIL-ERR: no free unit available");
      error = true;
    } else {
      bool e = false;
      vopen(free_unit, name, f, a, e);
      if (!e) {
        unit = free_unit;
        if (timer().MESSAGE_LEVEL >= 5) {
          std::string n;
          bool o = false, fm = false, w = false;
          std::int64_t kk = free_unit;
          vinqre("UNIT", n, 132, len, o, fm, w, kk);
          wrout(" ASSFIL: file " + n + " opened.");
        }
      } else {
        error = true;
        if (r.go()) wrout(" %ASSFIL-ERR: error opening file " + name);
      }
    }
  } else {
    unit = u;
    // Assumed to be a clash until every test below has been passed; only the last else clears it.
    error = true;
    if (f == "FORMATTED" && !fmt) wrout(" %ASSFIL-ERR: file already open but not formatted as requested");
    else if (f == "UNFORMATTED" && fmt) wrout(" %ASSFIL-ERR: file already open but not unformatted as requested");
    else if ((a == "WRITE" || a == "APPEND") && !wr)
      wrout(" %ASSFIL-ERR: file already open but not for write access as requested");
    else if (a == "READ" && wr) wrout(" %ASSFIL-ERR: file already open but not for read access as requested");
    else error = false;
  }
  // While r.go() is false the abort rules are not called, and the caller learns of the failure
  // from error alone.
  if (error && r.go()) wrndie(-1, "ASSFIL", "Error accessing file");
}

void wrtitl(std::int64_t unit, std::int64_t layout) {
  Reader& r = rdr();
  TitleStore& t = title_store();
  const std::string full = "MXTITL (COMAND) exceeded. --> shorten title or recompile";
  auto& L = t.lines;
  if (t.TITLE_COUNT == 0 || !contains(L[0], "FILENAME")) {
    if (t.TITLE_COUNT >= MXTITL) {
      wrndie(-1, "WRTITL", full);
    } else {
      // Runs from the top down, so each line is copied before its place is overwritten.
      for (std::int64_t k = t.TITLE_COUNT; k > 0; --k) L[static_cast<std::size_t>(k)] = L[static_cast<std::size_t>(k - 1)];
      ++t.TITLE_COUNT;
    }
  }
  std::string uname;
  std::int64_t len = 0, u = unit;
  bool o = false, fm = false, w = false;
  vinqre("UNIT", uname, 132, len, o, fm, w, u);
  if (t.TITLE_COUNT >= 1) L[0] = " REMARKS FILENAME=\"" + uname + "\"";
  const std::string date_line =
      " REMARKS DATE:" + vdate() + "  " + vtime() + "       created by user: " + getnam();
  const std::string version_line = " REMARKS VERSION:1.3U";
  // Only the lines this routine wrote itself are refreshed; a user's remark
  // that happens to mention a date or version is kept.
  bool had_date = false, had_version = false;
  for (std::int64_t k = std::max<std::int64_t>(t.TITLE_COUNT - 2, 1); k < t.TITLE_COUNT; ++k) {
    std::string& line = L[static_cast<std::size_t>(k)];
    if (line.rfind(" REMARKS DATE:", 0) == 0) {
      line = date_line;
      had_date = true;
    } else if (line.rfind(" REMARKS VERSION:", 0) == 0) {
      line = version_line;
      had_version = true;
    }
  }
  if (!had_date) {
    if (t.TITLE_COUNT >= MXTITL) wrndie(-1, "WRTITL", full);
    else t.add(date_line);
  }
  // The count is tested again because adding the date line may have filled the store.
  if (!had_version) {
    if (t.TITLE_COUNT >= MXTITL) wrndie(-1, "WRTITL", full);
    else t.add(version_line);
  }
  bool ok = true;
  // After the first failed write the remaining lines are skipped, and the failure is reported once
  // at the end.
  auto put = [&](std::string_view s) {
    if (ok && !wrline(unit, s)) ok = false;
  };
  const std::int64_t n = t.TITLE_COUNT;
  if (layout == -1) {
    RecordBuilder b;
    // One record holds the count and then an 80-character field per line, the form that the BINARY
    // branch of rdtitb reads.
    b.put_i8(n);
    for (std::int64_t k = 0; k < n; ++k) b.put_text(L[static_cast<std::size_t>(k)], 80);
    ok = unit_write_record(unit, b.bytes());
  } else if (layout == 0) {
    for (std::int64_t k = 0; k < n; ++k) {
      std::string s = rtrim(L[static_cast<std::size_t>(k)]);
      put(s.empty() ? std::string(" ") : s);
    }
  } else if (layout == 1) {
    for (std::int64_t k = 0; k < n; ++k) {
      std::string s = rtrim(L[static_cast<std::size_t>(k)]);
      // The 8 characters dropped are " REMARKS", so " REMARKS DATE:" becomes "REMARK DATE:"; lines
      // with nothing after them are left out.
      if (s.size() > 8) put("REMARK" + s.substr(8));
    }
  } else if (layout == 2) {
    // The blank line and the count in the first 8 columns are what the FORMATTED branch of rdtitb
    // expects.
    put("");
    put(ff::I(n, 8) + " !NTITLE");
    for (std::int64_t k = 0; k < n; ++k) {
      std::string s = L[static_cast<std::size_t>(k)];
      s.resize(264, ' ');
      put(s);
    }
  } else if (layout == 3) {
    // c is the column, counted from 1, where the text starts: 10 skips " REMARKS ". A single line
    // without that prefix sets it to 1, and then every line is written whole.
    std::size_t c = 10;
    for (std::int64_t k = 0; k < n; ++k)
      if (L[static_cast<std::size_t>(k)].rfind(" REMARKS ", 0) != 0) c = 1;
    for (std::int64_t k = 0; k < n; ++k) {
      // Later lines start with blanks, so a ';' inside a remark cannot stand in the first column
      // like the one that closes the block.
      std::string lead = k == 0 ? ";" : " ";
      std::string s = rtrim(L[static_cast<std::size_t>(k)]);
      if (s.size() < c) put(k == 0 ? ";" : "");
      else put(lead + " " + s.substr(c - 1));
    }
    put(";");
    put("");
  }
  if (!ok) {
    r.ERROR_FLAG = true;
    wrout(" %WRTITL-ERR: ERROR DURING WRITE");
  }
}

void rdtitb(std::int64_t unit, std::string_view form) {
  Reader& r = rdr();
  TitleStore& t = title_store();
  std::string f = rtrim(form);
  // End of file and a real read error set different reader flags; either way the routine returns
  // without the echo.
  auto fail = [&](bool eof) {
    if (eof) r.INPUT_EOF = true;
    else r.ERROR_FLAG = true;
  };
  if (f == "FORMATTED") {
    std::string rec;
    bool eof = false;
    // The first line is read only to pass over it; the second one holds the count.
    if (!unit_read_line(unit, rec, eof) || !unit_read_line(unit, rec, eof)) return fail(eof);
    bool ok = false;
    std::int64_t n = decodi(rec.substr(0, 8), ok);
    if (!ok) return fail(false);
    if (n < 1) {
      t.TITLE_COUNT = 0;
      if (!unit_read_line(unit, rec, eof)) return fail(eof);
    } else {
      // The store holds MXTITL lines; further lines of the block are skipped.
      std::int64_t keep = std::min(n, MXTITL);
      for (std::int64_t k = 0; k < n; ++k) {
        if (!unit_read_line(unit, rec, eof)) return fail(eof);
        if (k < keep) t.lines[static_cast<std::size_t>(k)] = rec.substr(0, 264);
      }
      // Set only after the whole block has been read, so a block that breaks off leaves the old
      // count.
      t.TITLE_COUNT = keep;
      if (n > MXTITL) wrout(" %RDTITB-WRN: title block of " + std::to_string(n) + " lines, the first 2000 kept");
    }
  } else if (f == "BINARY") {
    std::vector<std::byte> bytes;
    bool eof = false;
    if (!unit_read_record(unit, bytes, eof)) return fail(eof);
    RecordParser p(bytes);
    std::int64_t n = 0;
    // Checks the count against the bytes present before the loop: 250 bytes left allow at most 3
    // lines. Dividing avoids the overflow that n * 80 could give, and negative counts are refused
    // before the cast.
    if (!p.get_i8(n) || n < 0 || static_cast<std::size_t>(n) > p.remaining() / 80) return fail(false);
    std::int64_t keep = std::min(n, MXTITL);
    for (std::int64_t k = 0; k < n; ++k) {
      std::string s;
      (void)p.get_text(s, 80);  // n is within the record, checked above
      if (k < keep) t.lines[static_cast<std::size_t>(k)] = s;
    }
    t.TITLE_COUNT = keep;
    if (n > MXTITL) wrout(" %RDTITB-WRN: title block of " + std::to_string(n) + " lines, the first 2000 kept");
  }
  // Any other form reads nothing, and the lines already in the store are echoed.
  for (std::int64_t k = 0; k < t.TITLE_COUNT; ++k) {
    std::string s = rtrim(t.lines[static_cast<std::size_t>(k)]);
    wrout(s.empty() ? std::string(" ") : s);
  }
}

void zebhelp(std::string_view topic) {
  Reader& r = rdr();
  const std::string dir = help_folder();
  if (dir.empty()) {
    wrout(" %ZEB-HELP-ERR: ZEB_HELPLIB undefined");
    return;
  }
  if (timer().MESSAGE_LEVEL >= 10) wrout(" ZEB-HELP: Help library is " + dir);
  std::string file = dir;
  if (file.back() != '/') file += '/';
  file += std::string(topic);
  r.INCLUDE_FILE_NAME = file;
  struct stat st;
  // Tested first so that a missing topic gives only these messages and does not go through the
  // abort rules in assfil.
  if (::stat(file.c_str(), &st) != 0) {
    wrout(" %ZEB-HELP-ERR: Help library file does not exist");
    wrout(" %ZEB-HELP-ERR: check " + file);
    return;
  }
  std::int64_t unit = 0;
  bool err = false;
  assfil(file, unit, "READ", "FORMATTED", err);
  if (err) {
    wrout(" %ZEB-HELP-ERR: Error opening help library file");
    wrout(" %ZEB-HELP-ERR: check " + file);
    return;
  }
  wrout(" ");
  std::string line;
  bool eof = false;
  while (unit_read_line(unit, line, eof)) wrout(" " + rtrim(line.substr(0, 264)));
  // The loop stops on end of file and on a failed read alike; only eof tells them apart, and the
  // lines read so far are already printed.
  if (!eof) {
    wrout(" %ZEB-HELP-ERR: Error reading from help library file");
    wrout(" %ZEB-HELP-ERR: check " + file);
  }
  // If it stayed open, the next request for this topic would be given the same unit, already read
  // to its end.
  vclose(unit, "KEEP", r.ERROR_FLAG);
  wrout(" ");
}

void help_where(std::string_view word) {
  const std::string dir = help_folder();
  if (dir.empty()) return;
  std::map<std::string, StatementTopic> topics;  // by name, so the lines come in its order
  std::error_code ec;
  // With ec given, a folder that cannot be opened yields no entries, so nothing is printed.
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    StatementTopic t;
    if (name.rfind("zeb-", 0) == 0 && e.is_regular_file(ec) && read_statement_topic(e.path(), name, t))
      topics.emplace(name, std::move(t));
  }
  const std::string key = first_four(word);
  for (const auto& [name, t] : topics) {
    if (t.path.size() < 2 && t.keywords.size() < 2) continue;  // a top-level statement
    // Either the last keyword or the last word of the file name may match, on four characters:
    // "refl" finds REFLection.
    if (first_four(t.keywords.back()) != key && first_four(t.path.back()) != key) continue;
    std::vector<std::string> context;
    std::string typed;
    int ends = 0;
    if (!reach(topics, t, context, typed, ends)) continue;
    // The statement's own leading keywords belong to the place, not to its name. For READ MAP
    // inside XRAY, where XRAY alone needs an END, the line says MAP is a statement of XRAY READ:
    // xray read map help end.
    context.insert(context.end(), t.keywords.begin(), t.keywords.end() - 1);
    std::string where;
    for (const std::string& w : context) where += (where.empty() ? "" : " ") + w;
    typed += "help";
    for (int k = 0; k < ends; ++k) typed += " end";
    wrout(" ZEB-HELP: " + t.keywords.back() + " is a statement of " + where + ": " + typed + " prints its topic");
  }
}

}  // namespace zeb
