// What the Patterson superposition functions (IMF, SMF) share: their map and weighting keywords, the "?" frame and the map check.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

namespace zeb {

// The settings both statements read.
struct PattFunctionSettings {
  std::int64_t patmap = 0, outmap = 0;  // the Patterson map and the function's own map
  bool unit = false, chkindep = false, bailout = true;
};

// The statement's names: its routine ("IMF"), the keyword of its own map
// ("IMFM") and that map's prompt ("IMFMap="), the name in the "?" rule.
struct PattFunctionNames {
  std::string_view routine, out_key, out_prompt, rule_name;
};

// PATMap, the function's own map, UnitWeights, CHKIndep and BAILout; true
// when the current word was one of them.
bool patt_function_row(PattFunctionSettings& s, const PattFunctionNames& names);
// "?": the rule, both maps, own() (the statement's own lines), UnitWeights, the rule.
void patt_function_show(const PattFunctionSettings& s, const PattFunctionNames& names,
                        const std::function<void()>& own);
// True when map obj holds data; otherwise the "not defined" line and the error of routine.
bool patt_map_defined(std::int64_t obj, std::string_view routine);

}  // namespace zeb
