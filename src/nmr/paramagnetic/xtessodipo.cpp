// The coupling drivers of the tensor fit: FRUN and FMED of XRDC.
#include "nmr/paramagnetic/xtessodipo.hpp"

#include "nmr/paramagnetic/tessofit.hpp"
#include "nmr/paramagnetic/xdipo_rdc.hpp"

namespace zeb {

// Binds the general tensor fit to the coupling data: one description supplies the stores, message
// texts and symbol names, and both drivers pass it on to tensor_fit_run or tensor_fit_median. Its
// values are positional, so they must keep the member order of TensorFitKind.
const TensorFitKind& rdc_fit_kind() {
  static const TensorFitKind k{0,
                               rdc_store,
                               rdc_saved_fits,
                               "This is TESSOFIT for RDC.",
                               "RDCNUM is:",
                               "FDERR is=",
                               "FDSWITCH is:",
                               false,
                               "XDIPO_RDC energy =",
                               "DCONTSAVE is:",
                               "Number",
                               "Energy",
                               "DCHIAX",
                               "DCHIRH"};
  return k;
}

void tessodipo(std::int64_t c, const std::string& file) { tensor_fit_run(rdc_fit_kind(), c, file); }
void tessodipomedia(std::int64_t c, double p) { tensor_fit_median(rdc_fit_kind(), c, p); }

namespace {
// Runs during static initialisation and enters both drivers in the hook table, through which XRDC
// can call them.
const bool installed = [] {
  TensorFitHooks& h = rdc_fit_hooks();
  h.run = tessodipo;
  h.median = tessodipomedia;
  return true;
}();
}  // namespace

}  // namespace zeb
