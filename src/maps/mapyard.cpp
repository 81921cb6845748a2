// The map yard: named copies of maps kept across XRAY statements (MAPYard).
#include "maps/mapyard.hpp"

#include <algorithm>
#include <string>

#include "geometry/xsymm.hpp"
#include "interpreter/parser.hpp"
#include "interpreter/util.hpp"
#include "interpreter/zeb.hpp"
#include "services/fformat.hpp"
#include "services/output.hpp"
#include "services/report.hpp"
#include "services/state.hpp"
#include "xray/database/xobjects.hpp"
#include "xray/database/xparse.hpp"
#include "xray/database/xray.hpp"
#include "xray/database/xutil.hpp"

namespace zeb {

// Keeps up to ten named copies of real-space maps in one static store that outlives single
// statements. A MAPYard statement enters through mapyard(), which insists on P1, and mapypa() then
// hands each keyword to store(), restore(), clear() or inventory(). store() copies an object's
// real part into a slot with the grid and cell of that moment, and restore() compares both with
// the current crystal before copying back. Clearing goes through clryard(), which acts only on a
// slot with a label, so a filled slot must never be left without one.
MapYard& mapyard_store() {
  static MapYard y;
  return y;
}

namespace {

// clryard: a slot with a label emptied and its copy released.
void clryard(std::size_t slot) {
  MapYard& y = mapyard_store();
  if (y.label[slot].empty()) return;
  y.label[slot].clear();
  y.grid[slot] = {0, 0, 0};
  y.copy[slot].reset();
  y.cell[slot] = {};
}

void clear_all() {
  for (std::size_t i = 0; i < MYSLOTS; ++i) clryard(i);
}

// Labels as the slots keep them: cut to 16 characters, trailing blanks dropped.
std::string as_label(const std::string& word) {
  std::string l = word.substr(0, std::min(word.size(), MYLABEL));
  while (!l.empty() && l.back() == ' ') l.pop_back();
  return l;
}

// The slot carrying the word as its label (compared blank-padded to 16), or MYSLOTS.
std::size_t find_label(const std::string& word) {
  const MapYard& y = mapyard_store();
  std::string w = word;
  while (!w.empty() && w.back() == ' ') w.pop_back();
  // A word over 16 characters matches nothing, since no stored label is longer. An empty word
  // matches nothing either, as an empty label marks an unused slot.
  if (w.empty() || w.size() > MYLABEL) return MYSLOTS;
  for (std::size_t i = 0; i < MYSLOTS; ++i)
    if (!y.label[i].empty() && y.label[i] == w) return i;
  return MYSLOTS;
}

std::array<double, 6> current_cell() {
  const auto& c = dxcryst().CELL;
  return {c[0], c[1], c[2], c[3], c[4], c[5]};
}

// A label already in the yard gives up its old copy and its slot is used again. A new label takes
// the first slot without a copy; with all ten taken, an error is reported and nothing is stored.
void store() {
  XObjects& o = xobjects();
  const XCrystI& x = ixcryst();
  MapYard& y = mapyard_store();
  std::int64_t obj = 0;
  getiobj(obj, o.NRHOOBJ, o.RHOOBJNAME.vec(), "", "STORe(real-space-object)=", "real", "MAPYard");
  if (obj < 1) return;
  if (!o.RHOOBJPTR(obj).re.allocated()) {
    const std::string name = o.RHOOBJNAME(obj).empty() ? " " : o.RHOOBJNAME(obj);
    wrout(" %MAPYARD-ERR: Real space object \"" + name + "\" not defined.");
    return wrndie(0, "MAPYARD", "object undefined.");
  }
  nextwd("STORe(yard-label)=");
  const std::string word = rdr().CURRENT_WORD;
  std::size_t slot = find_label(word);
  if (slot < MYSLOTS) {
    clryard(slot);
    if (timer().MESSAGE_LEVEL >= 5) wrout(" MAPYARD: Old map was removed.");
  } else {
    for (slot = 0; slot < MYSLOTS && y.copy[slot].allocated(); ++slot) {
    }
    if (slot == MYSLOTS) return wrndie(0, "MAPYard", "MapYard is full, cannot store new map.");
  }
  y.label[slot] = as_label(word);
  if (y.label[slot].empty()) y.label[slot] = " ";  // a label of blanks still marks the slot used
  y.grid[slot] = {x.NA, x.NB, x.NC};
  y.cell[slot] = current_cell();
  y.copy[slot] = HeapArray<float>(x.NRHO);
  std::span<const float> from = std::as_const(o.RHOOBJPTR(obj).re).span();
  std::copy_n(from.begin(), std::min<std::size_t>(from.size(), static_cast<std::size_t>(x.NRHO)),
              y.copy[slot].span().begin());
}

// Reads the label before the object, the reverse of STORe, so an unknown label ends the call
// before a target map is looked up.
void restore() {
  XObjects& o = xobjects();
  XCrystI& x = ixcryst();
  MapYard& y = mapyard_store();
  nextwd("RESTore(yard-label)=");
  const std::size_t slot = find_label(rdr().CURRENT_WORD);
  if (slot == MYSLOTS) return wrndie(0, "MAPYard", "Unknown map label.");
  std::int64_t obj = 0;
  getiobj(obj, o.NRHOOBJ, o.RHOOBJNAME.vec(), "", "RESTore(real-space-object)=", "real", "MAPYard");
  if (obj < 1) return;
  // Values are copied in storage order, so NA, NB and NC must each agree: a 40 x 50 x 60 copy does
  // not fit a 60 x 50 x 40 map, though both hold 120000 points.
  if (x.NRHO == 0 || y.grid[slot] != std::array<std::int64_t, 3>{x.NA, x.NB, x.NC})
    return wrndie(0, "MAPYARD", "map dimensions do not match.");
  // A cell change deletes the maps but keeps the grid: the copy belongs to another crystal.
  if (y.cell[slot] != current_cell())
    wrout(" %MAPYARD-WRN: map \"" + y.label[slot] + "\" was stored in another unit cell.");
  // An unallocated target is allocated here. One that already holds data keeps its arrays, and
  // without HERMFLAG its imaginary part is zeroed, because the yard kept only a real part and old
  // imaginary values would otherwise mix with the restored ones.
  RhoParts& map = o.RHOOBJPTR(obj);
  if (!map.re.allocated()) xmapal(map, lxcryst().HERMFLAG, x.NRHO, x.NRHOIM);
  else if (!lxcryst().HERMFLAG) std::fill(map.im.span().begin(), map.im.span().end(), 0.0f);
  std::span<const float> from = std::as_const(y.copy[slot]).span();
  std::span<float> to = map.re.span();
  std::copy_n(from.begin(), std::min(from.size(), to.size()), to.begin());
}

void clear() {
  nextwd("CLEAr=");
  const std::string& word = rdr().CURRENT_WORD;
  const bool loud = timer().MESSAGE_LEVEL >= 10;
  // Labels are tried before the word ALL, so with a copy stored under the label ALL this removes
  // that copy alone.
  if (const std::size_t slot = find_label(word); slot < MYSLOTS) {
    clryard(slot);
    if (loud) wrout(" MAPYARD: Map was removed.");
  } else if (word == "ALL") {
    clear_all();
    if (loud) wrout(" MAPYARD: All maps were removed.");
  } else {
    wrndie(0, "MAPYard", "Unknown map label.");
  }
}

void inventory() {
  const MapYard& y = mapyard_store();
  const std::string rule(50, '-');
  wrout(" -----------mapyard-inventory-" + rule);
  wrout(" Label              na   nb   nc");
  for (std::size_t i = 0; i < MYSLOTS; ++i) {
    if (!y.copy[i].allocated()) continue;
    std::string l = y.label[i];
    l.resize(MYLABEL, ' ');
    wrout(" " + l + " " + ff::I(y.grid[i][0], 4) + " " + ff::I(y.grid[i][1], 4) + " " + ff::I(y.grid[i][2], 4));
  }
  wrout(" -----------------------------" + rule);
}

void mapypa() {
  parse_block("MAPYard>", [] {
    const std::string k = word_key(4);
    if (k == "STOR") store();
    else if (k == "REST") restore();
    else if (k == "CLEA") clear();
    else if (word_is("?")) inventory();
    else if (k == "HELP") zebhelp("zeb-xray-mapyard");
    else return false;
    return true;
  });
}

const XrayRowRegistrar mapyard_row("MAPY", [] { mapyard(1); });
const RoutineRegistrar inimycommon_reg("inimycommon", [] { inimycommon(true); });
// The initializer runs the lambda at start-up just to set the hook; the bool itself carries
// nothing. Both modes passed on, -1 and 0, end in clear_all().
const bool mapyard_store_hook = [] {
  xray_stores().mapyard = [](bool release) { mapyard(release ? -1 : 0); };
  return true;
}();

}  // namespace

void inimycommon(bool first) {
  MapYard& y = mapyard_store();
  if (!first) return clear_all();
  for (std::size_t i = 0; i < MYSLOTS; ++i) {
    y.label[i].clear();
    y.grid[i] = {0, 0, 0};
    y.cell[i] = {};
    (void)y.copy[i].release();  // forgotten, not freed: the heap is new at start-up
  }
}

void mapyard(std::int64_t mode) {
  if (mode <= 0) return clear_all();
  const XCrystI& x = ixcryst();
  if (x.NSYMOP != 1) {
    wrndie(0, "MAPYARD", "This module can only be used in P1.");
    // The statement's words are MAPYard's, not XRAY keywords.
    return skip_to_end();
  }
  // A grid that failed to be defined (reported) leaves no maps to compare.
  if (!lxcryst().ASUSTALE && x.NA * x.NB * x.NC != x.NRHO) {
    // Copies are sized by NRHO but compared by NA, NB and NC, which describe the same map only if
    // the product matches. A mismatch ends the run.
    wrndie(-5, "MAPYARD", "Fatal Coding Error.");
    die();
  }
  mapypa();
}

}  // namespace zeb
