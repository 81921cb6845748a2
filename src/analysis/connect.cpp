// Covalently connected sets of selected atoms (CONNect) and the copy of a per-atom array into a named atom property.
#include "analysis/connect.hpp"

#include <algorithm>
#include <string>

#include "interpreter/define.hpp"
#include "interpreter/parser.hpp"
#include "interpreter/seams.hpp"
#include "interpreter/util.hpp"
#include "interpreter/zeb.hpp"
#include "model/parmio.hpp"
#include "model/read_selection.hpp"
#include "selection/vector.hpp"
#include "services/fformat.hpp"
#include "services/heap.hpp"
#include "services/heap_array.hpp"
#include "services/output.hpp"
#include "services/report.hpp"
#include "store/coord.hpp"
#include "store/initia.hpp"
#include "store/mtf.hpp"
#include "store/stores.hpp"

namespace zeb {

// Groups selected atoms into covalently connected sets by a depth-first walk over partner lists
// built from the bond table. The statement handler connec() parses the options, runs this kernel
// on the molecule's bonds, reports the sets, and can pass set numbers and set sizes to cpatpr(),
// which finds the array behind a property name and copies into it. Registrations at the end of the
// file make the statement and the copy reachable from elsewhere through hooks. The kernel needs
// both selected and set to hold at least natom entries, and it touches no global molecule data.
std::int64_t connected_sets(std::int64_t natom, std::span<const std::int64_t> bond_i,
                            std::span<const std::int64_t> bond_j, std::span<const std::int64_t> selected,
                            std::span<std::int64_t> set) {
  const std::size_t n = static_cast<std::size_t>(natom);
  std::fill(set.begin(), set.begin() + static_cast<std::ptrdiff_t>(n), 0);
  if (natom < 1) return 0;
  // Partner lists in bond-list order, as one compressed table.
  HeapArray<std::int64_t> first(natom + 1), partner(2 * static_cast<std::int64_t>(bond_i.size()) + 1);
  std::span<std::int64_t> f = first.span(), pt = partner.span();
  std::fill(f.begin(), f.end(), 0);
  auto valid = [&](std::int64_t a) { return a >= 1 && a <= natom; };
  for (std::size_t k = 0; k < bond_i.size(); ++k) {
    // A bond with an end outside 1..natom is ignored. The filling pass below repeats the same
    // test; if the two differed, the runs would no longer match their counts.
    if (!valid(bond_i[k]) || !valid(bond_j[k])) continue;
    ++f[static_cast<std::size_t>(bond_i[k])];
    ++f[static_cast<std::size_t>(bond_j[k])];
  }
  // For three atoms with bonds 1-2 and 2-3 the counts 0,1,2,1 become 0,1,3,4, so the partners of
  // atom 2 lie at positions 1 and 2. Entry 0 stays 0 and serves as the start of atom 1's run.
  for (std::size_t a = 1; a <= n; ++a) f[a] += f[a - 1];  // f[a] = end of atom a's run
  {
    // The write cursors are a separate copy because the walk still needs f as the run limits. They
    // are released at the end of the block.
    HeapArray<std::int64_t> fill_pos(natom + 1);
    std::span<std::int64_t> pos = fill_pos.span();
    pos[0] = 0;
    for (std::size_t a = 1; a <= n; ++a) pos[a] = f[a - 1];
    for (std::size_t k = 0; k < bond_i.size(); ++k) {
      const std::int64_t i = bond_i[k], j = bond_j[k];
      if (!valid(i) || !valid(j)) continue;
      // Each bond is entered from both ends, hence the table size of twice the bond count. The
      // example above gives the table 2,1,3,2.
      pt[static_cast<std::size_t>(pos[static_cast<std::size_t>(i)]++)] = j;
      pt[static_cast<std::size_t>(pos[static_cast<std::size_t>(j)]++)] = i;
    }
  }
  // Depth-first walk with an explicit stack: per level the atom and the
  // position reached in its partner run.  Atoms are numbered in pre-order.
  HeapArray<std::int64_t> stack_atom(natom), stack_pos(natom);
  // A depth of natom is enough, because an atom is marked when it is pushed and so can't be pushed
  // twice.
  std::span<std::int64_t> sa = stack_atom.span(), sp = stack_pos.span();
  auto sel = [&](std::int64_t a) { return selected[static_cast<std::size_t>(a - 1)] == 1; };
  std::int64_t nset = 0;
  for (std::int64_t a = 1; a <= natom; ++a) {
    // Scanning in ascending order means a new set always begins at its lowest atom, which fixes
    // the numbering of the sets.
    if (set[static_cast<std::size_t>(a - 1)] != 0 || !sel(a)) continue;
    ++nset;
    std::size_t top = 0;
    sa[0] = a;
    sp[0] = f[static_cast<std::size_t>(a - 1)];
    set[static_cast<std::size_t>(a - 1)] = nset;
    for (;;) {
      const std::int64_t at = sa[top];
      // The position is advanced before going deeper, so on return to this level the walk
      // continues with the next partner.
      if (sp[top] < f[static_cast<std::size_t>(at)]) {
        const std::int64_t p = pt[static_cast<std::size_t>(sp[top]++)];
        // An atom that isn't selected is not walked through: in a chain 1-2-3 with atom 2 left
        // out, atoms 1 and 3 form two sets. The test for 0 stops rings and repeated bonds from
        // visiting an atom again.
        if (sel(p) && set[static_cast<std::size_t>(p - 1)] == 0) {
          set[static_cast<std::size_t>(p - 1)] = nset;
          ++top;
          sa[top] = p;
          sp[top] = f[static_cast<std::size_t>(p - 1)];
        }
        continue;
      }
      // top is unsigned, so the bottom of the stack has to be recognised before the decrement.
      if (top == 0) break;
      --top;
    }
  }
  return nset;
}

// Resolves the name to an array first and writes afterwards, so an unknown name changes nothing.
// values must hold NATOM entries, as must only when it isn't empty.
bool cpatpr(std::string_view name, std::span<const double> values, std::span<const std::int64_t> only) {
  // True means the atom keeps its old value; an empty list of flags therefore lets each atom be
  // written.
  auto keep = [&](std::int64_t i) { return !only.empty() && only[static_cast<std::size_t>(i)] == 0; };
  Mtf& m = mtf();
  const std::int64_t natom = m.NATOM;
  // Cutting to four characters and padding with blanks lets XCOMP match "XCOM" and DX match "DX
  // ". The comparison is case-sensitive.
  std::string key(name.substr(0, std::min<std::size_t>(4, name.size())));
  key.resize(4, ' ');
  Coord& c = coord();
  CoordC& cc = coordc();
  Cnstd& k = cnstd();
  Deriv& d = deriv();
  Vec1<double>* target = nullptr;
  double factor = 1.0;
  if (key == "X   ") target = &c.X;
  else if (key == "Y   ") target = &c.Y;
  else if (key == "Z   ") target = &c.Z;
  else if (key == "B   ") target = &c.B;
  else if (key == "Q   ") target = &c.Q;
  else if (key == "XCOM") target = &cc.XCOMP;
  else if (key == "YCOM") target = &cc.YCOMP;
  else if (key == "ZCOM") target = &cc.ZCOMP;
  else if (key == "BCOM") target = &cc.BCOMP;
  else if (key == "QCOM") target = &cc.QCOMP;
  else if (key == "REFX") target = &k.REFX;
  else if (key == "REFY") target = &k.REFY;
  else if (key == "REFZ") target = &k.REFZ;
  else if (key == "HARM") target = &k.HARMONIC;
  else if (key == "ZHAR") target = &k.ZHARMONIC;
  else if (key == "FBET") target = &k.FBETA;
  else if (key == "RMSD") target = &k.RMSD;
  else if (key == "MASS") target = &m.MASS;
  else if (key == "CHAR") target = &m.CHARGE;
  else if (key == "DX  ") target = &d.DX;
  else if (key == "DY  ") target = &d.DY;
  else if (key == "DZ  ") target = &d.DZ;
  else if (key == "VX  " || key == "VY  " || key == "VZ  ") {
    // Velocities are the one group that is rescaled: a value of 100 is stored as 4.888821.
    target = key[1] == 'X' ? &d.VX : key[1] == 'Y' ? &d.VY : &d.VZ;
    factor = 0.04888821;  // Angstrom/ps to the internal time unit
  } else if (name.size() >= 6 && name.substr(0, 5) == "STORE" && name[5] >= '1' && name[5] <= '9') {
    // The digit lies beyond the four-character key, so the full name is used here: STORE3 gives s
    // = 3 and index entry 2.
    const std::int64_t s = name[5] - '0';
    prepare_store(s);
    // Fetched after prepare_store has been called for this store. This is a plain zero-based
    // pointer, unlike the one-based arrays written further down.
    double* a = heap_r8(STORE_ARRAYS().index[static_cast<std::size_t>(s - 1)]);
    for (std::int64_t i = 0; i < natom; ++i)
      if (!keep(i)) a[i] = values[static_cast<std::size_t>(i)];
    return true;
  }
  if (target == nullptr) {
    dsperr("CPATPR", " invalid atom object for this command");
    return false;
  }
  // The array is given room for natom atoms before the first write.
  target->ensure(natom);
  for (std::int64_t i = 1; i <= natom; ++i)
    if (!keep(i - 1)) (*target)(i) = values[static_cast<std::size_t>(i - 1)] * factor;
  return true;
}

// Handles one CONNect statement: parse up to the end word, compute, then report. Nothing is
// computed until parsing is over, so the order of the options doesn't matter.
void connec() {
  Reader& r = rdr();
  const Mtf& m = mtf();
  const std::int64_t natom = m.NATOM;
  HeapArray<std::int64_t> flags(natom);
  std::span<std::int64_t> fl = flags.span();
  // Without a selection the statement covers the whole molecule.
  std::fill(fl.begin(), fl.end(), 1);
  std::int64_t nsel = natom;
  bool print = false, whole = true;
  std::string setidto, nsetto;

  constexpr const char* prompt = "CONNECT>";
  pusend(prompt);
  r.PARSER_DONE = false;
  while (!r.PARSER_DONE) {
    nextwd(prompt);
    const std::string key = word_key(4);
    if (key == "HELP") {
      zebhelp("zeb-connectivity");
    } else if (key == "SELE") {
      read_atom_selection("CONNECT", fl, nsel).note(whole);
    } else if (key == "PRIN") {
      nextlo("PRINT=", print);
    } else if (word_is("SETIDTO")) {
      nextst("SETIDTO=", setidto, 160);
    } else if (word_is("NSETTO")) {
      nextst("NSETTO=", nsetto, 160);
    } else {
      chkend(prompt, r.PARSER_DONE);
    }
  }
  // Cleared again so that the flag which ended this loop isn't left set for the parser that called
  // it.
  r.PARSER_DONE = false;
  // whole gathers the outcome of the selections read above. Stopping here leaves $MSET and the
  // atom properties as they were.
  if (!whole) {
    selection_refused("CONNectivity", "nothing computed");
    return;
  }

  HeapArray<std::int64_t> set_of(natom);
  std::span<std::int64_t> set = set_of.span();
  const auto nb = static_cast<std::size_t>(m.NBOND);
  // The spans are cut to NBOND entries, so anything the arrays hold beyond the current bonds is
  // not seen.
  const std::int64_t nset = connected_sets(natom, std::span<const std::int64_t>(m.BOND_I.data(), nb),
                                           std::span<const std::int64_t>(m.BOND_J.data(), nb), fl, set);

  wrout(" CONNECt: selected atoms form " + ff::I(nset, 6) + " covalently disconnected set(s)");
  declar_real("MSET", static_cast<double>(nset));

  // Members of each set in increasing atom number: a counting sort by set.
  HeapArray<std::int64_t> size_of(nset + 1), start_of(nset + 2), members(natom);
  std::span<std::int64_t> size = size_of.span(), start = start_of.span(), mem = members.span();
  std::fill(size.begin(), size.end(), 0);
  for (std::int64_t i = 0; i < natom; ++i)
    if (set[static_cast<std::size_t>(i)] > 0) ++size[static_cast<std::size_t>(set[static_cast<std::size_t>(i)])];
  // Set sizes 2 and 3 give start[1] = 0, start[2] = 2 and start[3] = 5, so set 2 occupies members
  // 2 to 4. The extra last entry closes the final set, and with no sets at all both entries
  // assigned here still exist.
  start[0] = start[1] = 0;
  for (std::int64_t s = 1; s <= nset; ++s)
    start[static_cast<std::size_t>(s + 1)] = start[static_cast<std::size_t>(s)] + size[static_cast<std::size_t>(s)];

  if (print) {
    // The filling moves its cursors forward, so it works on a copy; the unchanged start values
    // bound the printing loop.
    HeapArray<std::int64_t> fillp(nset + 2);
    std::span<std::int64_t> fp = fillp.span();
    std::copy(start.begin(), start.end(), fp.begin());
    for (std::int64_t i = 1; i <= natom; ++i) {
      const std::int64_t s = set[static_cast<std::size_t>(i - 1)];
      // Atoms are visited in ascending order, which leaves each set's members sorted. Atoms with
      // set number 0 are not listed.
      if (s > 0) mem[static_cast<std::size_t>(fp[static_cast<std::size_t>(s)]++)] = i;
    }
    std::string seg, res, rn, nm;
    for (std::int64_t s = 1; s <= nset; ++s) {
      wrout("");
      wrout(" CONNECt: list of all atoms in set " + ff::I(s, 6));
      for (std::int64_t k = start[static_cast<std::size_t>(s)]; k < start[static_cast<std::size_t>(s + 1)]; ++k) {
        atomid(mem[static_cast<std::size_t>(k)], seg, res, rn, nm);
        wrout("              (" + pad4(seg) + " " + pad4(res) + " " + pad4(rn) + " " + pad4(nm) +
              ")");
      }
    }
  }

  if (!setidto.empty() || !nsetto.empty()) {
    HeapArray<double> ids(natom), sizes(natom);
    std::span<double> id = ids.span(), sz = sizes.span();
    for (std::int64_t i = 0; i < natom; ++i) {
      const std::int64_t s = set[static_cast<std::size_t>(i)];
      id[static_cast<std::size_t>(i)] = static_cast<double>(s);
      // Each atom gets the size of its own set, so the atoms of a three-atom set all get 3; atoms
      // that aren't selected get 0 in both arrays.
      sz[static_cast<std::size_t>(i)] = s > 0 ? static_cast<double>(size[static_cast<std::size_t>(s)]) : 0.0;
    }
    // A name that is no atom property is a parse error cpatpr reports; the other one is still stored.
    if (!setidto.empty()) (void)cpatpr(setidto, id);
    // Stored second, so if both options name the same property, the sizes replace the set numbers.
    if (!nsetto.empty()) (void)cpatpr(nsetto, sz);
  }
}

namespace {
const StatementRegistrar conn_stmt("CONN", connec);
// The constant exists only to run this lambda during static initialisation. The hooks need
// wrappers because a function pointer doesn't carry cpatpr's default argument.
const bool cpatpr_registered = [] {
  atom_property_hooks().cpatpr = [](std::string_view n, std::span<const double> v) { return cpatpr(n, v); };
  atom_property_hooks().cpatpr_selected = [](std::string_view n, std::span<const double> v,
                                             std::span<const std::int64_t> only) { return cpatpr(n, v, only); };
  return true;
}();
}  // namespace

}  // namespace zeb
