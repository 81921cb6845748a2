// The COORdinate statement: reading coordinate files and whole-set actions (copy, swap, move, fit, compare).
#include "model/corman.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "geometry/rotate.hpp"
#include "geometry/xsymm.hpp"
#include "interpreter/define.hpp"
#include "interpreter/parser.hpp"
#include "interpreter/seams.hpp"
#include "interpreter/util.hpp"
#include "interpreter/zeb.hpp"
#include "model/coorio.hpp"
#include "model/read_selection.hpp"
#include "model/rotlsq.hpp"
#include "services/fformat.hpp"
#include "services/heap_array.hpp"
#include "services/output.hpp"
#include "services/report.hpp"
#include "services/state.hpp"
#include "store/coord.hpp"
#include "store/initia.hpp"
#include "store/mtf.hpp"

namespace zeb {
namespace {

// Parses one COOR statement word by word and then runs the action it chose on the selected atoms.
// corman makes one flag per atom and hands them to corma2, whose loop passes words to the
// coordinate record reader or collects options such as vector, centre and rotation. The geometry
// of an action is worked out after the loop, so its options can come in any order; SYMM takes its
// operator on the spot. The actions work directly on the shared main and comparison stores, and
// atoms with unknown coordinates are counted for one closing message.
bool message5() { return timer().MESSAGE_LEVEL >= 5; }

std::string f126(double v) { return ff::F(v, 12, 6); }
std::string f125(double v) { return ff::F(v, 12, 5); }

// A crystal-symmetry operator in orthogonal coordinates: r' = M r + t.
struct OrthogonalOperator {
  bool valid = false;
  // Stored by columns: row i, column j (from 1) is at (i-1) + 3*(j-1), so row 1, column 2 is entry
  // 3.
  CellMatrix m{};
  double t[3] = {0, 0, 0};
};

// Turns the operator text into M = O S F and t = O s, where S and s are its rotation and
// translation, F takes orthogonal to fractional coordinates and O takes them back. A return with
// valid still false tells corma2 to leave the atoms in place.
OrthogonalOperator read_symmetry_operator() {
  OrthogonalOperator op;
  std::string text;
  nextex("SYMMetry=", text, 160);
  if (text.empty() || text[0] != '(') return op;  // the reader has reported it
  std::int64_t count = 0;
  std::array<std::int64_t, 12> sym{};
  std::array<std::int64_t, 9> rotit{};
  xrsypa(text, 1, count, sym, rotit, SYMMDEN);
  if (rdr().ERROR_FLAG) return op;
  op.valid = true;
  if (count == 0) {
    // The identity is never stored by the reader; it moves nothing.
    op.m = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    return op;
  }
  // The cell is needed from here on; the identity has already returned, so it works without a
  // usable cell.
  if (!cell_usable("COOR")) {
    op.valid = false;
    return op;
  }
  const XCrystD& d = dxcryst();
  const CellMatrix& O = d.FRACTOORTH;
  const CellMatrix& F = d.ORTHTOFRAC;
  std::span<std::int64_t> s(sym);
  // The product S F comes first: it takes an orthogonal vector to fractional space and rotates it
  // there. The second product puts O in front, which brings the result back to orthogonal space.
  CellMatrix rf{};
  for (int i = 1; i <= 3; ++i)
    for (int j = 1; j <= 3; ++j) {
      double v = 0;
      for (int k = 1; k <= 3; ++k)
        v += static_cast<double>(symmop_at(s, 1, 1, i, k)) * F[static_cast<std::size_t>((k - 1) + 3 * (j - 1))];
      rf[static_cast<std::size_t>((i - 1) + 3 * (j - 1))] = v;
    }
  for (int i = 1; i <= 3; ++i)
    for (int j = 1; j <= 3; ++j) {
      double v = 0;
      for (int k = 1; k <= 3; ++k)
        v += O[static_cast<std::size_t>((i - 1) + 3 * (k - 1))] * rf[static_cast<std::size_t>((k - 1) + 3 * (j - 1))];
      op.m[static_cast<std::size_t>((i - 1) + 3 * (j - 1))] = v;
    }
  // Translations are held as whole numbers of 1/SYMMDEN, so an entry of SYMMDEN/2 is half a cell
  // edge. The cast before the division keeps the fraction.
  const double frac[3] = {static_cast<double>(symmop_at(s, 1, 1, 1, 4)) / SYMMDEN,
                          static_cast<double>(symmop_at(s, 1, 1, 2, 4)) / SYMMDEN,
                          static_cast<double>(symmop_at(s, 1, 1, 3, 4)) / SYMMDEN};
  trvec3(O, frac, op.t);
  return op;
}

void print_matrix(const char* title, const CellMatrix& m) {
  wrout(title);
  for (int i = 0; i < 3; ++i)
    wrout(" " + f126(m[static_cast<std::size_t>(i)]) + " " + f126(m[static_cast<std::size_t>(i + 3)]) + " " +
          f126(m[static_cast<std::size_t>(i + 6)]));
}

}  // namespace

// Reads words until PARSER_DONE, then acts. The flags are overwritten: they start as all ones, so
// a statement without a selection works on the whole structure.
void corma2(std::span<std::int64_t> flags) {
  Reader& r = rdr();
  const Mtf& m = mtf();
  const std::int64_t natom = m.NATOM;
  Coord& c = coord();
  CoordC& cc = coordc();
  Cnstd& cn = cnstd();

  std::string action = "READ", disposition = "MAIN", reference = "MAIN";
  std::fill(flags.begin(), flags.end(), 1);
  std::int64_t nsel = natom;
  bool convert = true, lsq = true, use_mass = false, distance_given = false, rotation_given = false;
  bool whole = true;  // false once a selection was refused: then no atom is read or moved
  double vector[3] = {0, 0, 0}, centre[3] = {0, 0, 0};
  double angle = 0, distance = 0, factor = 0;
  Mat3 rot = mat3_identity();
  OrthogonalOperator symop;
  (void)reference;  // REFErence= is accepted and has no effect
  auto selected = [&](std::int64_t i) { return flags[static_cast<std::size_t>(i - 1)] == 1; };
  CoorUndo undo;

  pusend("COOR>");
  r.PARSER_DONE = false;
  while (!r.PARSER_DONE) {
    const std::string prompt = action == "READ" ? std::string("COOR>") : "COOR-" + action + ">";
    nextwd(prompt);
    CoordSet set{};
    // A word can be coordinate data while no other action is chosen and the disposition names a
    // known set. An unknown disposition therefore turns reading off until another one is given.
    const bool reading = action == "READ" && coordinate_set(disposition, set);
    // A file's own REMARK record (the record name at column 1) is a record
    // to skip, not the REMArks statement: its text is left uninterpreted.
    const bool remark_record = reading && r.CURRENT_WORD == "REMARK" && !r.QUOTED && r.WORD_START == 1;
    bool used = false;
    if (!remark_record) miscom(prompt, used);
    if (used) continue;
    if (reading) {
      if (!cread(set, flags, convert, undo)) {
        // All or nothing: what the records before it stored goes back.
        undo.undo();
        refuse_damaged_record("COOR", "no coordinate changed");
        return;
      }
    }
    const std::string k4 = word_key(4), k3 = word_key(3);
    if (k4 == "HELP") {
      zebhelp("zeb-coordinate");
    } else if (k4 == "DISP" && action == "READ") {
      nexta4("DISPosition=", disposition);
      if (!coordinate_set(disposition, set)) dsperr("COOR", "unknown value for disposition");
      if (message5()) wrout(" COOR: coordinates read into " + disposition + " set");
    } else if (k4 == "SELE") {
      // Records are read with the flags as they stand at that moment, so a selection has to come
      // before the records it is meant to limit. After a refusal whole stays false, even if a
      // later selection succeeds.
      if (!read_atom_selection("COOR", flags, nsel)) {
        whole = false;
        std::fill(flags.begin(), flags.end(), 0);
        nsel = 0;
        continue;
      }
      if (nsel < natom && message5()) wrout(" COOR: using atom subset.");
    } else if (k4 == "CONV") {
      nextlo("CONVert-chainid-to-segid=", convert);
    } else if (k4 == "READ") {
      action = "READ";
    } else if (k4 == "REFE") {
      nexta4("REFErence=", reference);
    } else if (k4 == "VECT") {
      nextvf("VECTor=", vector);
    } else if (k4 == "CENT") {
      nextvf("CENTer-of-rotation=", centre);
    } else if (k4 == "MATR" || k4 == "EULE" || k4 == "LATT" || k4 == "SPHE" || k4 == "AXIS" || k4 == "QUAT") {
      // A matrix given in one of these forms wins over VECTor and ANGLe, which ROTA uses only when
      // rotation_given is still false.
      matpar(k4, rot);
      rotation_given = true;
      if (message5()) matpri(rot);
      matdcl(rot);
    } else if (k4 == "ANGL") {
      nextf("ANGLe=", angle);
    } else if (k4 == "DIST") {
      nextf("DISTance=", distance);
      distance_given = true;
    } else if (k4 == "FACT") {
      nextf("FACTor=", factor);
    } else if (k4 == "MASS") {
      nextlo("MASS=", use_mass);
    } else if (k3 == "LSQ") {
      // An action is accepted only while the state is still READ: in SWAP COPY the second word
      // goes to chkend. The word READ resets the choice.
      nextlo("LSQ=", lsq);
    } else if (action == "READ" && (k4 == "SWAP" || k4 == "INIT" || k4 == "COPY" || k4 == "ROTA" || k4 == "TRAN" ||
                                    k4 == "ORIE" || k4 == "ORTH" || k4 == "FRAC" || k4 == "RGYR")) {
      action = k4;
    } else if (action == "READ" && (k3 == "FIT" || k3 == "RMS")) {
      // The key is padded to four characters because the tests further down compare with "FIT "
      // and "RMS ".
      action = k3 + " ";
    } else if (action == "READ" && k4 == "SYMM") {
      action = "SYMM";
      symop = read_symmetry_operator();
    } else {
      chkend(prompt, r.PARSER_DONE);
    }
  }
  r.PARSER_DONE = false;

  if (!whole) return selection_refused("COOR", action == "READ" ? "no atom read after it" : "no atom moved");
  if (action == "READ") return;
  // VECTor serves as the rotation axis here. The matrix is built after the loop, when both axis
  // and angle are final.
  if (action == "ROTA" && !rotation_given) {
    double t1 = 0, t2 = 0;
    Quat q{};
    Vec3 axis{vector[0], vector[1], vector[2]};
    rotmat(rot, t1, t2, angle, q, axis, "AXIS");
    if (message5()) matpri(rot);
    matdcl(rot);
  }
  if (nsel < 1) return;

  std::int64_t missing = 0;
  bool report_missing = true;
  if (action == "SWAP") {
    for (std::int64_t i = 1; i <= natom; ++i) {
      if (!selected(i)) continue;
      // An atom unknown in either set is counted once, because || stops at the first failure. It
      // is swapped all the same, so the unknown mark changes sides with it.
      if (!initia(i, c.X, c.Y, c.Z) || !initia(i, cc.XCOMP, cc.YCOMP, cc.ZCOMP)) ++missing;
      std::swap(c.X(i), cc.XCOMP(i));
      std::swap(c.Y(i), cc.YCOMP(i));
      std::swap(c.Z(i), cc.ZCOMP(i));
    }
    if (message5()) wrout(" COOR: selected coordinates swaped (main<->comp)");
  } else if (action == "COPY") {
    for (std::int64_t i = 1; i <= natom; ++i) {
      if (!selected(i)) continue;
      if (!initia(i, c.X, c.Y, c.Z)) ++missing;
      cc.XCOMP(i) = c.X(i);
      cc.YCOMP(i) = c.Y(i);
      cc.ZCOMP(i) = c.Z(i);
    }
    if (message5()) wrout(" COOR: selected main coordinates copied to comp");
  } else if (action == "INIT") {
    for (std::int64_t i = 1; i <= natom; ++i) {
      if (!selected(i)) continue;
      c.X(i) = c.Y(i) = c.Z(i) = UNKNOWN_COORD;
    }
    report_missing = false;
    if (message5()) wrout(" COOR: selected main coordinates initialized");
  } else if (action == "ROTA") {
    for (std::int64_t i = 1; i <= natom; ++i) {
      if (!selected(i)) continue;
      if (!initia(i, c.X, c.Y, c.Z)) {
        ++missing;
        continue;
      }
      // The offsets from the centre are saved first because each new component needs all three old
      // ones. With centre (1,0,0) and a first matrix column of (0,1,0), the point (2,0,0) has
      // offset (1,0,0) and goes to (1,1,0).
      const double px = c.X(i) - centre[0], py = c.Y(i) - centre[1], pz = c.Z(i) - centre[2];
      c.X(i) = rot[0] * px + rot[3] * py + rot[6] * pz + centre[0];
      c.Y(i) = rot[1] * px + rot[4] * py + rot[7] * pz + centre[1];
      c.Z(i) = rot[2] * px + rot[5] * py + rot[8] * pz + centre[2];
    }
    if (message5()) {
      wrout(" COOR: rotation center =" + f126(centre[0]) + f126(centre[1]) + f126(centre[2]));
      wrout(" COOR: selected coordinates rotated");
    }
  } else if (action == "TRAN") {
    if (distance_given) {
      // DISTance sets the length and VECTor just the direction: (3,0,4) with distance 10 gives s =
      // 25 and becomes (6,0,8). A vector no longer than 1e-5 becomes zero, so nothing moves. s is
      // computed before the loop overwrites the components.
      const double s = vector[0] * vector[0] + vector[1] * vector[1] + vector[2] * vector[2];
      for (double& v : vector) v = s > 1e-10 ? v * distance / std::sqrt(s) : 0.0;
    }
    for (std::int64_t i = 1; i <= natom; ++i) {
      if (!selected(i)) continue;
      if (!initia(i, c.X, c.Y, c.Z)) {
        ++missing;
        continue;
      }
      c.X(i) += vector[0];
      c.Y(i) += vector[1];
      c.Z(i) += vector[2];
    }
    if (message5()) {
      wrout(" COOR: translation vector =( " + f126(vector[0]) + f126(vector[1]) + f126(vector[2]) + " )");
      wrout(" COOR: selected coordinates translated");
    }
  } else if (action == "SYMM") {
    if (symop.valid) {
      const CellMatrix& M = symop.m;
      for (std::int64_t i = 1; i <= natom; ++i) {
        if (!selected(i)) continue;
        if (!initia(i, c.X, c.Y, c.Z)) {
          ++missing;
          continue;
        }
        double px = 0, py = 0, pz = 0;
        trcoor(M, c.X(i), c.Y(i), c.Z(i), px, py, pz);
        c.X(i) = px + symop.t[0];
        c.Y(i) = py + symop.t[1];
        c.Z(i) = pz + symop.t[2];
      }
      if (message5()) wrout(" COOR: applied symmetry operator to selected coordinates");
    }
  } else if ((action == "ORTH" || action == "FRAC") && !cell_usable("COOR")) {
    // A cell without volume has no coordinates of its own: nothing moves.
  } else if (action == "ORTH" || action == "FRAC") {
    const XCrystD& d = dxcryst();
    const CellMatrix& M = action == "ORTH" ? d.FRACTOORTH : d.ORTHTOFRAC;
    for (std::int64_t i = 1; i <= natom; ++i) {
      if (!initia(i, c.X, c.Y, c.Z)) {
        ++missing;
        continue;
      }
      if (!selected(i)) continue;
      double px = 0, py = 0, pz = 0;
      trcoor(M, c.X(i), c.Y(i), c.Z(i), px, py, pz);
      c.X(i) = px;
      c.Y(i) = py;
      c.Z(i) = pz;
    }
    if (message5()) print_matrix(action == "ORTH" ? " ORTHO: transformation matrix =" : " FRACT: transformation matrix =", M);
  } else if (action == "RMS ") {
    double W = 0, S = 0;
    for (std::int64_t i = 1; i <= natom; ++i) {
      if (!selected(i)) continue;
      if (!initia(i, c.X, c.Y, c.Z) || !initia(i, cc.XCOMP, cc.YCOMP, cc.ZCOMP)) {
        ++missing;
        continue;
      }
      const double w = use_mass ? m.MASS(i) : 1.0;
      const double dx = c.X(i) - cc.XCOMP(i), dy = c.Y(i) - cc.YCOMP(i), dz = c.Z(i) - cc.ZCOMP(i);
      const double d2 = dx * dx + dy * dy + dz * dz;
      W += w;
      S += w * d2;
      // The per-atom entry is the plain distance, without the weight. Atoms that are unselected or
      // unknown keep the entry they had.
      cn.RMSD(i) = std::sqrt(d2);
    }
    // Two atoms of weight 1 that lie 3 and 4 away from their partners give S = 25, W = 2 and rms =
    // 3.5355. With no usable atom W is 0, and the test avoids a division by zero.
    const double rms = W > 0 ? std::sqrt(S / W) : 0.0;
    if (message5()) {
      wrout(" COOR: ATTENTION: atom rms differences copied to RMSD array. ");
      wrout(" COOR: rms= " + f126(rms) + ", square sum= " + ff::F(S, 12, 4) + ", denominator= " + ff::F(W, 12, 4));
    }
    declar_real("RESULT", rms);
    declar_real("RMS", rms);
  } else if (action == "RGYR") {
    double W = 0, sx = 0, sy = 0, sz = 0;
    for (std::int64_t i = 1; i <= natom; ++i) {
      if (!selected(i)) continue;
      if (!initia(i, c.X, c.Y, c.Z)) {
        ++missing;
        continue;
      }
      // FACTor is taken off each weight, so a light atom can count negatively: masses 12 and 1
      // with factor 2 give weights 10 and -1, and W = 9.
      const double w = (use_mass ? m.MASS(i) : 1.0) - factor;
      W += w;
      sx += w * c.X(i);
      sy += w * c.Y(i);
      sz += w * c.Z(i);
    }
    // The negated test also catches a sum that is not a number. RG and the centre are not declared
    // in this case.
    if (!(W > 1e-10)) {
      wrout(" %COOR-RGYR-ERR: Net \"mass\"=" + f125(W));
    } else {
      const double cx = sx / W, cy = sy / W, cz = sz / W;
      double S = 0;
      // A second pass, since the centre has to be known first; unknown atoms were already counted
      // in the first. Unit weights at x = 0 and x = 2 give centre 1, S = 2 and a radius of 1.
      for (std::int64_t i = 1; i <= natom; ++i) {
        if (!selected(i) || !initia(i, c.X, c.Y, c.Z)) continue;
        const double w = (use_mass ? m.MASS(i) : 1.0) - factor;
        const double dx = c.X(i) - cx, dy = c.Y(i) - cy, dz = c.Z(i) - cz;
        S += w * (dx * dx + dy * dy + dz * dz);
      }
      const double q = S / W;
      // With negative weights S can fall below zero although W is positive. The root is then taken
      // of the size and the sign is kept, so q = -4 gives -2.
      const double rg = S == 0.0 ? 0.0 : (q < 0 ? -std::sqrt(std::fabs(q)) : std::sqrt(std::fabs(q)));
      wrout(" COOR: Radius of gyration=" + f125(rg) + " Net \"mass\"=" + f125(W));
      wrout(" COOR: center-of-\"mass\" = (" + f125(cx) + " " + f125(cy) + " " + f125(cz) + " )");
      declar_real("RG", rg);
      declar_real("XCM", cx);
      declar_real("YCM", cy);
      declar_real("ZCM", cz);
    }
  } else if (action == "ORIE" || action == "FIT ") {
    const bool fit = action == "FIT ";
    for (std::int64_t i = 1; i <= natom; ++i) {
      if (!selected(i)) continue;
      // FIT needs the atom known in both sets, ORIE in the main set alone. Flags and nsel are
      // lowered together, so orintc gets just the atoms with known positions.
      const bool unknown = !initia(i, c.X, c.Y, c.Z) || (fit && !initia(i, cc.XCOMP, cc.YCOMP, cc.ZCOMP));
      if (!unknown) continue;
      flags[static_cast<std::size_t>(i - 1)] = 0;
      --nsel;
      ++missing;
    }
    if (nsel >= 1) {
      HeapArray<std::int64_t> pairs(2 * natom);
      orintc(natom, c.X, c.Y, c.Z, cc.XCOMP, cc.YCOMP, cc.ZCOMP, m.MASS, use_mass, fit, pairs.span(), flags, !lsq);
    }
  }
  if (report_missing && missing > 0)
    wrout(" %COOR-ERR: " + ff::I(missing, 5) + " missing coordinates encountered");
}

void corman() {
  HeapArray<std::int64_t> flags(mtf().NATOM);
  corma2(flags.span());
}

namespace {
StatementRegistrar reg("COOR", reading_data(corman));  // coordinate files come in through it
}  // namespace

}  // namespace zeb
