// Hooks through which higher subsystems serve the interpreter (atom selection, expressions, writers).
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace zeb {

// What reading an atom selection gave: whole when it parsed to its closing
// parenthesis (or was the query "?").  One that did not was refused through
// the abort rules and left the flags as they were: the statement that read it
// must not act on it, so the result cannot be dropped.
struct [[nodiscard]] SelectionRead {
  bool whole = false;
  explicit operator bool() const { return whole; }
  // For a statement that reads its selections before it acts: all_whole
  // turns false once one of them was refused.
  void note(bool& all_whole) const { all_whole = all_whole && whole; }
};

// Atom selection, registered by the selection module: reads one
// parenthesised selection from the input and sets flags (1 selected, 0 not)
// for atoms 1..NATOM; count receives the number selected.
struct SelectionHooks {
  std::function<SelectionRead(std::span<std::int64_t> flags, std::int64_t& count, bool use_coords)> selcta;
};
SelectionHooks& selection_hooks();
// The one line of a statement refused for a selection it could not read
// whole (the selection has reported why): " ROUTINE: refused, ...; what".
void selection_refused(std::string_view routine, std::string_view what);

// EVALuate, registered by the expression module.
struct ExpressionHooks {
  std::function<void()> eval;
};
ExpressionHooks& expression_hooks();

// Owners of the objects of PRINt, READ and WRITe, registered by their modules.
struct DispatchHooks {
  std::function<void(const std::string& type, double threshold)> prpick;      // BOND ANGL DIHE IMPR
  std::function<void(double threshold, int set)> noepri, cdipri;             // set 0 working, 1 test
  std::function<bool()> noe_cross_validation, cdih_cross_validation;
  std::function<void()> readdp;                                              // READ TRAJectory
  std::function<void(const std::string& file)> mtfwrt, psfwrt, rtwrit;
  std::function<void(const std::string& file, const std::string& mode)> parwtr;  // "NORMAL"/"VERBOSE"
  std::function<void()> cwrite, trtdyn;                                      // read their own words
};
DispatchHooks& dispatch_hooks();

// The copy of one value per atom into a named atom property (cpatpr),
// registered by its module for the areas beside it (SPECial TO=).
struct AtomPropertyHooks {
  std::function<bool(std::string_view name, std::span<const double> values)> cpatpr;
  // The same for the atoms whose flag is not 0; every other atom keeps its value.
  std::function<bool(std::string_view name, std::span<const double> values, std::span<const std::int64_t> only)>
      cpatpr_selected;
};
AtomPropertyHooks& atom_property_hooks();

}  // namespace zeb
