// Residual dipolar coupling restraints: the XRDC statement, its store and the XRDC energy term.
#include "nmr/paramagnetic/xdipo_rdc.hpp"

#include "energy/energy.hpp"
#include "interpreter/zeb.hpp"

namespace zeb {
namespace {

using namespace tensor_role;

// Sets up the coupling statement from its own texts and six selections, and forwards its entry
// points to the shared tensor routines with one store and one kind record. Reading fills that
// store, which the term and the printing then evaluate. Static initialisation registers the
// keyword with its start-up, reading and energy functions.
constexpr std::string_view kHelp[] = {
    " XRDC {<RDC-STATEMENT>} END ",
    " <RDC-STATEMENT>:== ",
    " ASSIgn <SEL> <SEL> <SEL> <SEL> <SEL> <SEL>",
    " <REAL> <REAL>",
    " * Restraint: Metal Z X Y Coupled_nucleus",
    " Detected_nucleus RDC Err *",
};

constexpr TensorSelection kSelections[] = {
    {'I', {I, 0}, 1}, {'J', {J, 0}, 1}, {'K', {K, 0}, 1}, {'L', {L, 0}, 1}, {'M', {M, 0}, 1}, {'N', {N, 0}, 1},
};

constexpr std::string_view kHeader[] = {"The following RDC's have", "deviation larger than or", "equal to the cutoff:"};

}  // namespace

TensorStore& rdc_store() {
  static TensorStore s;
  return s;
}

TensorFitHooks& rdc_fit_hooks() {
  static TensorFitHooks h;
  return h;
}

const TensorKind& rdc_kind() {
  // Positional, in the order of TensorKind's fields. With distance false the value depends on the
  // direction of v but not its length: doubling |v| leaves the coupling unchanged. With count_line
  // false PRINt writes no FVIOLS line, though $VIOLATIONS is still declared.
  static const TensorKind k{
      {"XDIPO_RDC", "MAXXRDCCLASSES", "READXRDC", "Too many anisotropy classes."},
      "XDIPO_RDC>",
      "EXRDC",
      "XDIPO_RDC.OUT",
      "Filename =",
      "Name of the file to save RDC values :",
      "Observed RDC =",
      "Error in RDC =",
      kHelp,
      " * Prints violations larger than the THREshold *",
      " * Filename to save RDC values *",
      kSelections,
      {"PRINT>", "PRINt expects THREshold parameter.", "Cutoff must be positive.", "ALL OR CLASs>", "CLASS NAME ="},
      {kHeader, 60, "Set-M-atoms", "Set-N-atoms", M, N},
      false,
      false,
  };
  return k;
}

void xrdcinit() { tensor_init(rdc_store()); }
void readxrdc() { read_tensor_statement(rdc_store(), rdc_kind(), rdc_fit_hooks()); }
void exrdc(double& e, std::string_view mode) { tensor_term(rdc_store(), rdc_kind(), e, mode); }
void printxrdc(double threshold) { tensor_print(rdc_store(), rdc_kind(), threshold); }

namespace {

const ParaStatementRegistrar registered("XRDC", "xrdcinit", slot::XRDC, xrdcinit, readxrdc, exrdc);

}  // namespace

}  // namespace zeb
