// Hooks through which higher subsystems serve the interpreter (atom selection, expressions, writers).
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace zeb {

// Atom selection, registered by the selection module: reads one
// parenthesised selection from the input and sets flags (1 selected, 0 not)
// for atoms 1..NATOM; count receives the number selected.
struct SelectionHooks {
  std::function<void(std::span<std::int64_t> flags, std::int64_t& count, bool use_coords)> selcta;
};
SelectionHooks& selection_hooks();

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
