// The atoms grouped by the value of one text field, kept until a text field of the store changes.
#include "selection/name_index.hpp"

#include <array>

#include "services/string.hpp"

namespace zeb {

// Sorts the atoms of a text column into groups of equal value, so that a name test looks at each
// distinct value once instead of at each atom. build fills the value list, the atom lists and a
// lookup by blank-trimmed value; exact and matching then answer with group numbers, which the
// caller turns into atoms. name_index hands out shared indexes and calls build when one is stale,
// so an answer holds no longer than the index it came from.
void NameIndex::build(const TextColumn& column, std::int64_t n) {
  values_.clear();
  by_used_.clear();
  matched_.clear();
  // The keys view the column's own strings; views into values_ could dangle when that vector
  // grows.
  std::unordered_map<std::string_view, std::uint32_t> group_of;
  std::vector<std::uint32_t> group(static_cast<std::size_t>(n));
  std::vector<std::size_t> count;
  for (std::int64_t i = 1; i <= n; ++i) {
    const std::string& v = column(i);
    auto [it, fresh] = group_of.try_emplace(v, static_cast<std::uint32_t>(values_.size()));
    if (fresh) {
      values_.push_back(v);
      count.push_back(0);
    }
    group[static_cast<std::size_t>(i - 1)] = it->second;
    ++count[it->second];
  }
  start_.assign(values_.size() + 1, 0);
  for (std::size_t g = 0; g < values_.size(); ++g) start_[g + 1] = start_[g] + count[g];
  atoms_.resize(static_cast<std::size_t>(n));
  std::vector<std::size_t> next(start_.begin(), start_.end() - 1);
  // Values A, B, A give start_ {0, 2, 3} and atoms_ {0, 2, 1}; walking i upwards keeps each group
  // ascending.
  for (std::size_t i = 0; i < group.size(); ++i) atoms_[next[group[i]]++] = static_cast<std::int32_t>(i);
  for (std::size_t g = 0; g < values_.size(); ++g) {
    const std::string& v = values_[g];
    // "CA" and "CA  " are two groups under one trimmed key, hence a list of groups.
    by_used_[v.substr(0, static_cast<std::size_t>(trimm(v)))].push_back(static_cast<std::uint32_t>(g));
  }
}

std::span<const std::uint32_t> NameIndex::exact(std::string_view used) const {
  const auto it = by_used_.find(std::string(used));
  if (it == by_used_.end()) return {};
  return it->second;
}

const std::vector<std::uint32_t>* NameIndex::matching(const std::string& pattern) const {
  auto it = matched_.find(pattern);
  if (it == matched_.end()) {
    if (matched_.size() >= 4096) matched_.clear();  // a bound for tables of many distinct patterns
    Matched m;
    const WildcardPattern p(pattern);
    for (std::size_t g = 0; g < values_.size() && !m.overflow; ++g) {
      const WildcardPattern::Result r = p.try_match(values_[g]);
      if (r == WildcardPattern::Result::Overflow) m.overflow = true;
      else if (r == WildcardPattern::Result::Yes) m.groups.push_back(static_cast<std::uint32_t>(g));
    }
    it = matched_.emplace(pattern, std::move(m)).first;
  }
  return it->second.overflow ? nullptr : &it->second.groups;
}

const NameIndex& name_index(const TextColumn& column, std::int64_t n) {
  struct Entry {
    const TextColumn* column = nullptr;
    std::uint64_t changes = 0;
    std::int64_t n = -1;
    NameIndex index;
  };
  static std::array<Entry, 8> cache;
  static std::size_t next = 0;
  const std::uint64_t now = mtf_text_changes();
  Entry* e = nullptr;
  for (Entry& c : cache)
    if (c.column == &column) e = &c;
  if (!e) {
    e = &cache[next];
    // Slots are reused in turn, so a ninth column takes over the slot filled first, and references
    // to that slot then show the new column.
    next = (next + 1) % cache.size();
    e->column = &column;
    e->n = -1;
  }
  if (e->n != n || e->changes != now) {
    e->index.build(column, n);
    e->changes = now;
    e->n = n;
  }
  return e->index;
}

}  // namespace zeb
