// Passing over the words of the parenthesised groups a refused reader left open, and where a data file's reader reads on.
#include "interpreter/parser.hpp"

namespace zeb {

void data_read_on_under(std::string_view prompt) {
  Reader& r = rdr();
  if (r.DATA_SCOPE != 0 && r.DATA_OWNER != 0 && r.DATA_OWNER == r.DATA_READER && r.DATA_LEVEL == r.END_LEVEL)
    r.DATA_PROMPT.assign(prompt);
}

namespace {

// 1 or -1 when the current word opens or closes a group, else 0.
std::int64_t word_paren() {
  const Reader& r = rdr();
  if (r.QUOTED || r.CURRENT_WORD.size() != 1) return 0;
  return r.CURRENT_WORD[0] == '(' ? 1 : r.CURRENT_WORD[0] == ')' ? -1 : 0;
}

// The balance without a word handed back: that word counts when read again.
std::int64_t balance_now() {
  const Reader& r = rdr();
  return r.PAREN_BALANCE - (r.WORD_SAVED ? word_paren() : 0);
}

// A word passed over, read under `prompt` as written (a dropped word
// raises no error); false where the input has ended, or at an END or the
// script's word after the data file the words began in (handed back).
bool next_passed_word(std::string_view prompt, bool data) {
  Reader& r = rdr();
  const bool sym = r.SYMBOL_SUBSTITUTION;
  r.SYMBOL_SUBSTITUTION = false;
  nextwd(prompt);
  r.SYMBOL_SUBSTITUTION = sym;
  if (r.INPUT_EOF) return false;
  if ((data && !in_data()) || (!r.QUOTED && r.CURRENT_WORD == "END")) {
    savewd();
    return false;
  }
  return true;
}

// Words passed over until `depth` open groups are closed; false when it stopped first.
bool pass_groups(std::int64_t depth, std::string_view prompt, bool data) {
  while (depth > 0) {
    if (!next_passed_word(prompt, data)) return false;
    depth += word_paren();
  }
  return true;
}

}  // namespace

OpenGroups::OpenGroups(std::string_view prompt) : start_(balance_now()), prompt_(prompt) {}

std::int64_t OpenGroups::open() const { return balance_now() - start_; }

void OpenGroups::pass_over(std::int64_t to_come) const {
  Reader& r = rdr();
  if (r.INPUT_EOF) return;
  // Begun in a data file, the words end with it: read under the reader's
  // prompt, its end there ends the sub-statement (and gives the end of the
  // input); elsewhere the script's word is handed back.  So is an END: no
  // group holds one, so a group the script left open ends at the END of
  // its statement or block.
  const bool data = in_data();
  if (!pass_groups(open(), prompt_, data)) return;
  for (; to_come > 0; --to_come) {
    if (!next_passed_word(prompt_, data)) return;
    if (!r.QUOTED && r.CURRENT_WORD == "=" && !next_passed_word(prompt_, data)) return;
    if (word_paren() != 1) {
      savewd();  // no group: the word is the statement's
      return;
    }
    if (!pass_groups(1, prompt_, data)) return;
  }
}

}  // namespace zeb
