// What the Patterson superposition functions (IMF, SMF) share: their map and weighting keywords, the "?" frame and the map check.
#include "maps/pattfunc.hpp"

#include <string>

#include "interpreter/parser.hpp"
#include "services/output.hpp"
#include "services/report.hpp"
#include "xray/database/xobjects.hpp"
#include "xray/database/xutil.hpp"

namespace zeb {

bool patt_function_row(PattFunctionSettings& s, const PattFunctionNames& names) {
  const XObjects& o = xobjects();
  const std::string k = word_key(4);
  if (k == "PATM") getiobj(s.patmap, o.NRHOOBJ, o.RHOOBJNAME.vec(), "", "PATMap=", "real", names.routine);
  else if (k == names.out_key) getiobj(s.outmap, o.NRHOOBJ, o.RHOOBJNAME.vec(), "", names.out_prompt, "real", names.routine);
  else if (k == "UNIT") nextlo("UnitWeights=", s.unit);
  else if (k == "CHKI") nextlo("CHKIndep=", s.chkindep);
  else if (k == "BAIL") nextlo("BAILout=", s.bailout);
  else return false;
  return true;
}

// own() is called between the function's map and UnitWeights, so the lines it writes fall inside
// the frame.
void patt_function_show(const PattFunctionSettings& s, const PattFunctionNames& names,
                        const std::function<void()>& own) {
  const XObjects& o = xobjects();
  const std::string rule(50, '-');
  wrout(" --------------" + std::string(names.rule_name) + "-parameters-" + rule);
  echoobj(s.patmap, o.RHOOBJNAME.vec(), "PATMap=");
  echoobj(s.outmap, o.RHOOBJNAME.vec(), names.out_prompt);
  own();
  echological("UnitWeights", s.unit);
  wrout(" -----------------------------" + rule);
}

// obj must be the index of an existing object, because it is used to index before anything is
// tested; the settings' default of 0 means that no map was chosen.
bool patt_map_defined(std::int64_t obj, std::string_view routine) {
  const XObjects& o = xobjects();
  if (o.RHOOBJPTR(obj).re.allocated()) return true;
  const std::string name = o.RHOOBJNAME(obj).empty() ? " " : o.RHOOBJNAME(obj);
  wrout(" %" + std::string(routine) + "-ERR: Map \"" + name + "\" not defined.");
  wrndie(0, routine, "object undefined.");
  return false;
}

}  // namespace zeb
