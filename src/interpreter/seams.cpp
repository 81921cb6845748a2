// Hooks through which higher subsystems serve the interpreter (atom selection, expressions, writers).
#include "interpreter/seams.hpp"

namespace zeb {

SelectionHooks& selection_hooks() {
  static SelectionHooks h;
  return h;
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
