// The PRINt, READ and WRITe statements: they name an object and hand over to its owner.
#include "interpreter/parser.hpp"
#include "interpreter/seams.hpp"
#include "interpreter/util.hpp"
#include "interpreter/zeb.hpp"
#include "services/report.hpp"

namespace zeb {
namespace {

// Reads the words that follow PRINt, READ or WRITe and passes the work to whatever function is
// installed in dispatch_hooks(); an empty hook is reported through dsperr and not called. The
// structure, PSF, parameter and topology writers run only after write_block has read its
// sub-statement to the END, and they get the file name through the reader's shared
// PRINT_FILE_NAME. Hooks are looked up when a statement runs, so modules may install them after
// the registrars below have run.
void print_statement() {
  Reader& r = rdr();
  DispatchHooks& h = dispatch_hooks();
  std::string obj = "    ";
  double threshold = -0.0001;
  nexta4("PRINT-object=", obj);
  // The threshold is optional and comes first: PRINt THREshold=0.5 BOND reads THRE, then 0.5, then
  // BOND as the object.
  if (obj == "THRE") {
    nextf("THREshold=", threshold);
    nexta4("PRINT-object=", obj);
  }
  auto missing = [&] { dsperr("PRINT", "unknown value"); };
  if (obj == "HELP") {
    zebhelp("zeb-print");
  } else if (obj == "BOND" || obj == "ANGL" || obj == "DIHE" || obj == "IMPR") {
    if (h.prpick) h.prpick(obj, threshold);
    else missing();
  } else if (obj == "NOE ") {
    if (!h.noepri) return missing();
    h.noepri(threshold, 0);
    if (h.noe_cross_validation && h.noe_cross_validation()) h.noepri(threshold, 1);
  } else if (obj == "CDIH") {
    if (!h.cdipri) return missing();
    h.cdipri(threshold, 0);
    if (h.cdih_cross_validation && h.cdih_cross_validation()) h.cdipri(threshold, 1);
  } else {
    missing();
  }
  (void)r;
}

void read_statement() {
  nextwd("READ-qualifier=");
  std::string k = word_key(4);
  if (k == "HELP") zebhelp("zeb-read");
  else if ((k == "TRAJ" || k == "DYNA") && dispatch_hooks().readdp) dispatch_hooks().readdp();
  else dsperr("ZEB", "unknown qualifier");
}

// One WRITe sub-statement with a prompt: OUTPut= (and FORMat= for PARAmeter) until END.
void write_block(const char* prompt, const char* help, bool with_format, std::string& format) {
  Reader& r = rdr();
  // Reset for each statement, so a file named by an earlier WRITe is not written again.
  r.PRINT_FILE_NAME = "OUTPUT";
  pusend(prompt);
  r.PARSER_DONE = false;
  while (!r.PARSER_DONE) {
    nextwd(prompt);
    std::string k = word_key(4);
    if (k == "HELP") {
      zebhelp(help);
    } else if (k == "OUTP") {
      nextfi("OUTPut=", r.PRINT_FILE_NAME, 132);
    } else if (k == "FORM" && with_format) {
      nexta4("FORMat=", format);
      if (format != "ZEB " && format != "MMCI") {
        wrndie(1, "WRITE", "Unknown format specified.");
        // If wrndie returns, the block goes on with the default format.
        format = "ZEB ";
      }
    } else {
      chkend(prompt, r.PARSER_DONE);
    }
  }
  // The top-level loop runs on this same flag; left true, it would end the program's statement
  // loop after one WRITe.
  r.PARSER_DONE = false;
}

void write_statement() {
  Reader& r = rdr();
  DispatchHooks& h = dispatch_hooks();
  std::string format = "ZEB ";
  nextwd("WRITE-qualifier=");
  std::string k = word_key(4);
  if (k == "HELP") {
    zebhelp("zeb-write");
  } else if (k == "STRU" && h.mtfwrt) {
    write_block("WRITe-STRUcture>", "zeb-write-structure", false, format);
    h.mtfwrt(r.PRINT_FILE_NAME);
  } else if (k == "PSF " && h.psfwrt) {
    write_block("WRITe-PSF>", "zeb-write-psf", false, format);
    h.psfwrt(r.PRINT_FILE_NAME);
  } else if (k == "PARA" && h.parwtr) {
    write_block("WRITe-PARAmeter>", "zeb-write-parameter", true, format);
    h.parwtr(r.PRINT_FILE_NAME, format == "MMCI" ? "VERBOSE" : "NORMAL");
  } else if (k == "TOPO" && h.rtwrit) {
    write_block("WRITe-TOPOlogy>", "zeb-write-topology", false, format);
    h.rtwrit(r.PRINT_FILE_NAME);
  } else if (k == "COOR" && h.cwrite) {
    h.cwrite();
  } else if (k == "TRAJ" && h.trtdyn) {
    h.trtdyn();
  } else {
    // Also reached by a known qualifier whose hook is empty, since each test above includes its
    // hook.
    dsperr("WRITE", "unknown qualifier");
  }
}

// The top-level loop looks handlers up by the exact key in its own table, so these strings must
// match its entries.
StatementRegistrar print_stmt("PRIN", print_statement);
StatementRegistrar read_stmt("READ", read_statement);
StatementRegistrar write_stmt("WRIT", write_statement);

}  // namespace
}  // namespace zeb
