// The atoms grouped by the value of one text field (NAME, SEGID, ...), for selections that name few atoms.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "store/mtf.hpp"

namespace zeb {

// Atoms 1..n of one field: each distinct value once (a group), with its
// atoms (0-based) ascending.
class NameIndex {
 public:
  void build(const TextColumn& column, std::int64_t n);
  std::size_t groups() const { return values_.size(); }
  const std::string& value(std::size_t g) const { return values_[g]; }
  std::span<const std::int32_t> atoms(std::size_t g) const {
    return std::span<const std::int32_t>(atoms_).subspan(start_[g], start_[g + 1] - start_[g]);
  }
  // The groups whose value without trailing blanks is `used`.
  std::span<const std::uint32_t> exact(std::string_view used) const;
  // The groups whose value the wildcard pattern matches (kept per pattern);
  // null where the matcher overflows on one (it would report per atom).
  const std::vector<std::uint32_t>* matching(const std::string& pattern) const;

 private:
  std::vector<std::string> values_;
  std::vector<std::size_t> start_;
  std::vector<std::int32_t> atoms_;
  std::unordered_map<std::string, std::vector<std::uint32_t>> by_used_;
  struct Matched {
    bool overflow = false;
    std::vector<std::uint32_t> groups;
  };
  mutable std::unordered_map<std::string, Matched> matched_;
};

// The index of column over atoms 1..n, built again when a text field of the
// store has changed since (mtf_text_changes) or for another n.
const NameIndex& name_index(const TextColumn& column, std::int64_t n);

}  // namespace zeb
