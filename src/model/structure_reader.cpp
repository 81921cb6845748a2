// What the two structure-file readers share: the counted line source, the first failure and its report, and the image of a file checked and committed whole.
#include "model/structure_reader.hpp"

#include <initializer_list>

#include "interpreter/parser.hpp"
#include "interpreter/util.hpp"
#include "model/parmio.hpp"
#include "services/machine_f.hpp"
#include "services/output.hpp"
#include "services/report.hpp"
#include "store/mtf.hpp"

namespace zeb {

// Both ends are sticky: once eof or error is set, each later call returns false without touching
// the unit. The line counter moves only after a successful read, so on a failure it still names
// the last line that was delivered.
bool LineSource::next(std::string& text) {
  if (eof || error) return false;
  bool at_end = false;
  if (!unit_read_line(unit, text, at_end)) {
    if (at_end) eof = true;
    else error = true;
    return false;
  }
  ++line;
  // The command reader names a data file's lines in what it refuses: these
  // are lines of the file too.
  if (in_data()) ++rdr().DATA_LINE;
  return true;
}

// Reads straight from the unit instead of through next(), so the line count and the flags behind a
// failure report stay as they were. At stream level 1 nothing is discarded, and after eof there is
// nothing left to discard.
void LineSource::drain_included() {
  if (rdr().STREAM_LEVEL <= 1 || eof) return;
  std::string text;
  bool at_end = false;
  while (unit_read_line(unit, text, at_end)) {
  }
}

RecordsInput::RecordsInput(const std::string& who) {
  Reader& r = rdr();
  const auto level = static_cast<std::size_t>(r.STREAM_LEVEL);
  // The stream's own unit serves as long as its lines are not recorded, or the ring holds none
  // beyond RING_COUNT. Otherwise the records have to come from a second opening of the data file.
  if (!r.STREAM_RECORDED[level] || r.RING_COUNT >= r.RING_TOP) {
    unit_ = r.STREAM_UNIT[level];
    return;
  }
  if (!in_data()) {
    wrout(" %" + who + "-ERR: the records of a structure written into a loop are read on its first pass only;" +
          " read them from a file");
    wrndie(-5, who, "structure records not read again.");
    return;
  }
  bool err = false;
  assfil(r.DATA_FILE, unit_, "READ", "FORMATTED", err);
  if (err) {
    unit_ = 0;
    return;
  }
  // Set only once the open has succeeded, because the destructor closes the unit on the strength
  // of this flag; a unit borrowed from the stream must stay open.
  own_ = true;
  (void)unit_rewind(unit_);
  std::string text;
  bool eof = false;
  for (std::int64_t l = 0; l < r.DATA_LINE; ++l)
    if (!unit_read_line(unit_, text, eof)) break;
}

RecordsInput::~RecordsInput() {
  if (!own_) return;
  bool err = false;
  vclose(unit_, "KEEP", err);
}

// Keeps the first reason and its line; later calls cannot overwrite them. A negative line means
// the line read last. Setting error stops further next() calls, but not after eof, so that
// report_failure can still tell a short file from a bad one. The result is always false, so a
// caller can return it directly.
bool StructureReader::fail(const std::string& reason, std::int64_t line) {
  if (why.empty()) {
    why = reason;
    bad_line = line < 0 ? src_.line : line;
  }
  if (!src_.eof) src_.error = true;
  return false;
}

void StructureReader::report_failure(const std::string& who) {
  Reader& r = rdr();
  if (src_.eof) {
    r.INPUT_EOF = true;
    wrout(" %" + who + "-ERR: EOF during read");
  } else {
    r.ERROR_FLAG = true;
    wrout(" %" + who + "-ERR: error during read");
  }
  wrout(" %" + who + "-ERR: line " + std::to_string(bad_line) + ": " + why);
  drain();
}

// ---- The image of a file, checked and committed ----

bool StructureImage::validate(std::int64_t& bad_line, std::string& why) const {
  const auto n = static_cast<std::int64_t>(atoms.size());
  // Checks a flat list holding per atoms for each term, with one source line kept per term. For
  // angles (per = 3), entry k = 7 belongs to term 7 / 3 = 2, so lines[2] is reported.
  auto refs = [&](const std::vector<std::int64_t>& list, std::size_t per, const std::vector<std::int64_t>& lines,
                  const char* what) {
    for (std::size_t k = 0; k < list.size(); ++k) {
      if (list[k] < 1 || list[k] > n) {
        bad_line = lines[k / per];
        why = std::string(what) + " refers to atom " + std::to_string(list[k]) + ", outside 1.." + std::to_string(n);
        return false;
      }
    }
    return true;
  };
  if (!refs(bonds, 2, bond_line, "bond") || !refs(angles, 3, angle_line, "angle") ||
      !refs(dihedrals, 4, dihedral_line, "dihedral") || !refs(impropers, 4, improper_line, "improper") ||
      !refs(inb, 1, inb_line, "exclusion"))
    return false;
  if (static_cast<std::int64_t>(iblo.size()) != n) {
    bad_line = iblo_end_line;
    why = std::to_string(iblo.size()) + " exclusion pointers for " + std::to_string(n) + " atoms";
    return false;
  }
  // Pointers are running totals into inb, one per atom: they may repeat but not fall, and the last
  // must equal the size of inb. With three exclusions, 2, 2, 3 gives atom 1 the first two, atom 2
  // none and atom 3 the third.
  std::int64_t prev = 0;
  for (std::size_t k = 0; k < iblo.size(); ++k) {
    if (iblo[k] < prev || iblo[k] > static_cast<std::int64_t>(inb.size())) {
      bad_line = iblo_line[k];
      why = "exclusion pointer " + std::to_string(iblo[k]) + " out of order";
      return false;
    }
    prev = iblo[k];
  }
  if (prev != static_cast<std::int64_t>(inb.size())) {
    bad_line = iblo_end_line;
    why = "the last exclusion pointer is " + std::to_string(prev) + ", not the " + std::to_string(inb.size()) +
          " exclusions listed";
    return false;
  }
  if (n == 0 && !groups.empty()) {
    bad_line = group_line[0];
    why = "groups without atoms";
    return false;
  }
  if (n > 0 && groups.empty()) {
    bad_line = group_end_line;
    why = "no groups for " + std::to_string(n) + " atoms";
    return false;
  }
  // A base is the number of atoms before its group. With 10 atoms, bases 0, 4, 7 mean atoms 1-4,
  // 5-7 and 8-10; strict growth and a base below n rule out empty groups.
  for (std::size_t k = 0; k < groups.size(); ++k) {
    const bool first_ok = k > 0 || groups[0] == 0;
    if (!first_ok || (k > 0 && groups[k] <= groups[k - 1]) || groups[k] >= n) {
      bad_line = group_line[k];
      why = "group base " + std::to_string(groups[k]) + (k == 0 ? " (the first must be 0)" : " out of order");
      return false;
    }
  }
  return true;
}

// Appends the image behind the atoms already in the store, and checks nothing itself: the indices
// must have passed validate() first.
void StructureImage::commit() const {
  Mtf& m = mtf();
  const std::int64_t N = m.NATOM;
  const auto n = static_cast<std::int64_t>(atoms.size());
  m.reserve_atoms(N + n);
  for (std::int64_t k = 0; k < n; ++k) {
    const Atom& a = atoms[static_cast<std::size_t>(k)];
    const std::int64_t i = N + 1 + k;
    m.SEGID(i) = trim4(a.segid);
    m.RESID(i) = trim4(a.resid);
    m.RESNAME(i) = trim4(a.resname);
    m.NAME(i) = trim4(a.name);
    m.CHEMICAL(i) = trim4(a.chemical);
    m.ALTID(i).clear();
    m.CHARGE(i) = a.charge;
    m.MASS(i) = a.mass;
    m.NONB_TYPE(i) = 0;
    // vec() counts from 0 while the call operator counts from 1, hence i - 1 for the same atom.
    m.NONB_TYPE_T.vec()[static_cast<std::size_t>(i - 1)] = true;
  }
  // Appends one term list (atoms per term = number of columns); the values
  // come from the type-based look-up.  Returns the number of terms added.
  auto append = [&](const std::vector<std::int64_t>& list, std::int64_t count, void (Mtf::*reserve)(std::int64_t),
                    std::initializer_list<Vec1<std::int64_t>*> cols, std::initializer_list<Vec1<bool>*> flags) {
    const std::size_t per = cols.size();
    const auto added = static_cast<std::int64_t>(list.size() / per);
    (m.*reserve)(count + added);
    std::size_t s = 0;
    for (std::int64_t e = count + 1; e <= count + added; ++e) {
      // File numbers start at 1 for each image, so N moves them past the existing atoms: with N =
      // 100, bonds 1 2 2 3 become 101-102 and 102-103.
      for (Vec1<std::int64_t>* c : cols) (*c)(e) = list[s++] + N;
      for (Vec1<bool>* f : flags) f->vec()[static_cast<std::size_t>(e - 1)] = true;
    }
    return added;
  };
  const std::int64_t nb = append(bonds, m.NBOND, &Mtf::reserve_bonds, {&m.BOND_I, &m.BOND_J},
                                 {&m.BOND_MINIMUM_DISTANCE_T, &m.BOND_ENERGY_CONSTANT_T});
  const std::int64_t nt = append(angles, m.NTHETA, &Mtf::reserve_angles, {&m.ANGLE_I, &m.ANGLE_J, &m.ANGLE_K},
                                 {&m.ANGLE_MINIMUM_ANGLE_T, &m.ANGLE_ENERGY_CONSTANT_T, &m.UB_MINIMUM_DISTANCE_T,
                                  &m.UB_ENERGY_CONSTANT_T});
  // NTHETA is still the old count here, so the loop covers just the angles appended above.
  for (std::int64_t e = m.NTHETA + 1; e <= m.NTHETA + nt; ++e) m.UB_MINIMUM_DISTANCE(e) = m.UB_ENERGY_CONSTANT(e) = 0.0;
  const std::int64_t np =
      append(dihedrals, m.NPHI, &Mtf::reserve_dihedrals, {&m.DIHEDRAL_I, &m.DIHEDRAL_J, &m.DIHEDRAL_K, &m.DIHEDRAL_L},
             {&m.DIHEDRAL_MINIMUM_ANGLE_T, &m.DIHEDRAL_ENERGY_CONSTANT_T, &m.DIHEDRAL_PERIODICITY_T});
  const std::int64_t ni =
      append(impropers, m.NIMPHI, &Mtf::reserve_impropers, {&m.IMPROPER_I, &m.IMPROPER_J, &m.IMPROPER_K, &m.IMPROPER_L},
             {&m.IMPROPER_MINIMUM_ANGLE_T, &m.IMPROPER_ENERGY_CONSTANT_T, &m.IMPROPER_PERIODICITY_T});
  const std::int64_t nx = static_cast<std::int64_t>(inb.size());
  m.reserve_exclusions(m.NNB + nx);
  for (std::int64_t k = 0; k < nx; ++k) m.INB(m.NNB + 1 + k) = inb[static_cast<std::size_t>(k)] + N;
  // Pointers shift by the old number of exclusions, not of atoms, because they index INB.
  for (std::int64_t k = 0; k < n; ++k) m.IBLO(N + 1 + k) = iblo[static_cast<std::size_t>(k)] + m.NNB;
  const std::int64_t ng = static_cast<std::int64_t>(groups.size());
  m.reserve_groups(m.NGRP + ng);
  for (std::int64_t k = 0; k < ng; ++k) m.GROUP_BASE(m.NGRP + 1 + k) = groups[static_cast<std::size_t>(k)] + N;
  // Closing entry, so that the last group also ends where a next base stands. A later commit
  // overwrites it with its own first base, 0 + N, which is the same value.
  m.GROUP_BASE(m.NGRP + ng + 1) = N + n;

  // The counts rise only now, because every offset above is taken from the old ones.
  m.NATOM += n;
  m.NBOND += nb;
  m.NTHETA += nt;
  m.NPHI += np;
  m.NIMPHI += ni;
  m.NNB += nx;
  m.NGRP += ng;

  if (replace_title) {
    TitleStore& t = title_store();
    // Resetting the count makes add() start a new title; without replace_title the stored one is
    // left as it is.
    t.TITLE_COUNT = 0;
    for (const std::string& l : title) t.add(l);
  }
}

}  // namespace zeb
