// Hooks through which higher subsystems serve the interpreter (atom selection, expressions, writers).
#include "interpreter/seams.hpp"

#include "services/output.hpp"

namespace zeb {

SelectionHooks& selection_hooks() {
  static SelectionHooks h;
  return h;
}
void selection_refused(std::string_view routine, std::string_view what) {
  wrout(" " + std::string(routine) + ": refused, a selection did not parse whole; " + std::string(what));
}

ExpressionHooks& expression_hooks() {
  static ExpressionHooks h;
  return h;
}

AtomPropertyHooks& atom_property_hooks() {
  static AtomPropertyHooks h;
  return h;
}

DispatchHooks& dispatch_hooks() {
  static DispatchHooks h;
  return h;
}

}  // namespace zeb
