// Pseudo-contact shift restraints: the XPCS statement, its store and the XPCS energy term.
#include "nmr/paramagnetic/xdipo_pcs.hpp"

#include "energy/energy.hpp"
#include "interpreter/zeb.hpp"

namespace zeb {
namespace {

using namespace tensor_role;

// Describes the shift statement as one constant record of texts, selections and options, and hands
// it with a single store to shared tensor routines that do the parsing, the energy and the
// listing. The statement reader fills the store, and the term and the printing evaluate what it
// holds. A registrar object built during static initialisation ties the keyword to the start-up,
// reading and energy functions.
constexpr std::string_view kHelp[] = {
    " XPCS {<PCS-STATEMENT>} END ",
    " <PCS-STATEMENT>:== ",
    " ASSIgn <SEL> <SEL> <SEL> <SEL> <SEL>",
    " <REAL> <REAL>",
    " * Restraint: Metal Z X Y Nucleus PCS Err *",
};

// The metal's selection fills both metal roles: the frame origin and the start of v.
constexpr TensorSelection kSelections[] = {
    {'I', {I, M}, 2}, {'J', {J, 0}, 1}, {'K', {K, 0}, 1}, {'L', {L, 0}, 1}, {'N', {N, 0}, 1},
};

constexpr std::string_view kHeader[] = {"The following pseudocontact shifts have", "deviation larger than or",
                                        "equal to the cutoff:"};

}  // namespace

TensorStore& pcs_store() {
  static TensorStore s;
  return s;
}

TensorFitHooks& pcs_fit_hooks() {
  static TensorFitHooks h;
  return h;
}

const TensorKind& pcs_kind() {
  // The values are positional and must keep the order of TensorKind's fields. The closing pair
  // sets distance, so a shift falls off with |v|^3, and count_line, so PRINt also writes the
  // violation count. The spans refer to constants of static storage and stay valid as long as the
  // record.
  static const TensorKind k{
      {"XDIPO_PCS", "MAXXPCSCLASSES", "READXPCS", "Too many anisotropy classes."},
      "XDIPO_PCS>",
      "EXPCS",
      "XDIPO_PCS.OUT",
      "FILENAME =",
      "Name of the file to save PCS values :",
      "Observed PCS =",
      "Error in PCS =",
      kHelp,
      " * Prints violations larger than the threshold *",
      " * Filename to save PCS values *",
      kSelections,
      {"PRINT>", "Print expects THREshold parameter.", "Cutoff must be positive.", "ALL OR CLASs>", "CLASS NAME ="},
      {kHeader, 62, " Set-M-atoms", " Set-N-atoms", M, N},
      true,
      true,
  };
  return k;
}

void xpcsinit() { tensor_init(pcs_store()); }
void readxpcs() { read_tensor_statement(pcs_store(), pcs_kind(), pcs_fit_hooks()); }
void expcs(double& e, std::string_view mode) { tensor_term(pcs_store(), pcs_kind(), e, mode); }
void printxpcs(double threshold) { tensor_print(pcs_store(), pcs_kind(), threshold); }

namespace {

const ParaStatementRegistrar registered("XPCS", "xpcsinit", slot::XPCS, xpcsinit, readxpcs, expcs);

}  // namespace

}  // namespace zeb
