// Torsion-angle dynamics set-up: the DYNAmics TORSion statement, rotatable bonds, closed loops and the tree of rigid bodies.
#pragma once

// Usual usage: the DYNAmics dispatcher calls tormd for TORSion.  The
// statement reads its settings and "Torsion Topology>" declarations; when no
// tree exists it builds one, in this order:
//   getdih, getcon, fillxcl, xcldih, cntdih (count, fill), getpntr   rigid groups
//   dtorjnt, dtorest   joints, closed loops (opened, then the build runs once more)
//   torhp(NATOM, false), topology, setup   the trees of rigid bodies
// then hands the tree to the integrator through torsion_integrator_hooks().
// The tree stays in dtorsn() until the atom list changes (scratc), a
// TOPOlogy RESEt, or the fixed atoms no longer match it.
//
// Chains and links are stored compactly: the chains of tree t are the
// global chains chain(t, 1..NCHAIN(t)), and each chain owns CHAINLEN + 1
// consecutive link slots (the extra one is the INATM entry past its last
// link).  Element (t, c, l) of LINKGRP, INATM, OUTATM, COEFIN and COEFOUT is
// at slot(t, c, l).  All atom, group, tree, chain and link numbers are 1-based.

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "services/heap_array.hpp"

namespace zeb {

// Records `ldtorsn`, `ddtorsn`, `idtorsn` and the heap blocks of `pdtorsn`.
struct TorsionTree {
  // ldtorsn
  bool QTOPO = true;      // the tree must be built at the next DYNAmics TORSion
  bool REASSIGN = false;  // the next run starts from the main coordinates and velocities
  // ddtorsn
  double KDIHMAX = 100.0;
  // idtorsn
  std::int64_t ALCNATOM = 0, ALCNGROUP = 0, ALCMAXTREE = 0, ALCMAXCHAIN = 0, ALCMAXLENGTH = 0;
  std::int64_t NGROUP = 0, NTREE = 0, MAXBND = 0, MAXDPA = 0, MAXJNT = 0;
  std::int64_t MAXTREE = 0, MAXCHAIN = 0, MAXLENGTH = 0;  // <= 0: automatic (-1 for every new tree)
  std::int64_t NDOF = 0;

  // Groups: group g holds GRPLIST(GRPPTR(g)+1 .. GRPPTR(g+1)).
  HeapArray<std::int64_t> GRPPTR, GRPLIST;
  // Tree description (per group G, per tree T, per chain, per link slot).
  HeapArray<std::int64_t> NJOINT, LINKGRP, INATM, OUTATM, NAM1, CHAINLEN, NCHAIN;
  HeapArray<double> COEFIN, COEFOUT;
  HeapArray<std::int64_t> GRPSET;
  HeapArray<std::int64_t> CHAINBASE;  // per tree: global chains before its first (NTREE+1 entries used)
  HeapArray<std::int64_t> LINKBASE;   // per global chain: slots before its link 1
  // Body properties and integrator state.
  HeapArray<double> XCM, YCM, ZCM, MBODY, VBODY, QUAT1, QUAT2, QUAT3, QUAT4, XREL, YREL, ZREL;
  HeapArray<double> THETADOT, JAXX, JAXY, JAXZ, JPOSX, JPOSY, JPOSZ, GAMMA, FBODY, PHI, HAXIS, ACOR;
  HeapArray<double> PA, ZA, ALPHA, QSAVE1, QSAVE2, QSAVE3, QSAVE4, BASEA, TWRK1, TWRK2, THETADDOT;
  HeapArray<double> TWRK3, TWRK4, TWRK5;

  // Group g: its atoms, and their number.
  std::span<const std::int64_t> atoms(std::int64_t g) const {
    return GRPLIST.span().subspan(static_cast<std::size_t>(GRPPTR[g - 1]),
                                  static_cast<std::size_t>(GRPPTR[g] - GRPPTR[g - 1]));
  }
  std::int64_t natoms(std::int64_t g) const { return GRPPTR[g] - GRPPTR[g - 1]; }
  // 0-based global chain of chain c of tree t, and 0-based slot of its link l.
  std::int64_t chain(std::int64_t t, std::int64_t c) const { return CHAINBASE[t - 1] + c - 1; }
  std::int64_t slot(std::int64_t t, std::int64_t c, std::int64_t l) const {
    return LINKBASE[chain(t, c)] + l - 1;
  }
  std::int64_t& nchain(std::int64_t t) { return NCHAIN[t - 1]; }
  std::int64_t& chainlen(std::int64_t t, std::int64_t c) { return CHAINLEN[chain(t, c)]; }
  std::int64_t& linkgrp(std::int64_t t, std::int64_t c, std::int64_t l) { return LINKGRP[slot(t, c, l)]; }
  std::int64_t& inatm(std::int64_t t, std::int64_t c, std::int64_t l) { return INATM[slot(t, c, l)]; }
  std::int64_t& outatm(std::int64_t t, std::int64_t c, std::int64_t l) { return OUTATM[slot(t, c, l)]; }
  double& coefin(std::int64_t t, std::int64_t c, std::int64_t l) { return COEFIN[slot(t, c, l)]; }
  double& coefout(std::int64_t t, std::int64_t c, std::int64_t l) { return COEFOUT[slot(t, c, l)]; }
};
TorsionTree& dtorsn();

// torini: no tree (QTOPO true, NDOF 0); blocks left from an earlier heap are forgotten.
void torini();
// torhp: releases the tree arrays (and GRPPTR, GRPLIST when release is set)
// and, for n >= 1, allocates them again, zero-filled, for NGROUP, MAXTree and n atoms.
void torhp(std::int64_t n, bool release);

// The statement's declaration lists and the excluded bonds.
struct TorsionLists {
  HeapArray<std::int64_t> FIXJ, FIXK, FREEJ, FREEK;  // central atoms of FIX / FREE TORSion
  std::int64_t NFIXTOR = 0, NFREETOR = 0;
  HeapArray<std::int64_t> FIXGRP;  // FIX GROUp atoms, each once
  std::int64_t NFIXGRP = 0;
  HeapArray<std::int64_t> XCLA, XCLB, XCLFLAG;  // excluded bonds (NBOND entries each)
  std::int64_t NBNDXCL = 0;
  // Empty lists for natom atoms and nbond bonds.
  void allocate(std::int64_t natom, std::int64_t nbond);
};

// The tree of rigid bodies from the groups and the excluded bonds, then the
// link weights and one-atom bodies.  False when an error ended the build.
[[nodiscard]] bool topology(TorsionLists& lists);
[[nodiscard]] bool setup();

// What the body properties receive for one body (a base body: parent 0, no joint atoms, weights 1).
struct TorsionBody {
  std::int64_t parent = 0, body = 0;
  bool own_atoms = true, base = true;
  std::int64_t e = 0, f = 0, g = 0;  // joint atom, next atom, parent's joint atom
  double we = 1.0, wf = 1.0;         // weights of e and f
  bool grpset = false;
};

// The settings of one run, handed to the integrator with the tree of dtorsn().
struct TorsionRun {
  std::int64_t nstep = 0;
  double timestep = 0.001;  // ps
  std::int64_t nprint = 1;
  bool tcoupl = false, vscale = false, cmremove = true;
  std::int64_t cmperiodic = 0;
  std::int64_t nsavc = 0;
  bool ascii = false;
  std::string form = "12Z6";
  double scale = 10000.0, offset = 800.0;
  std::int64_t unit = 0;  // trajectory unit, 0 without a file; the integrator closes it
  bool first = true;      // first-frame flag of the trajectory writer
  std::span<const std::int64_t> csel;  // trajectory atoms
  // Work arrays of the integrator, NTREE reals (sumpos, sumvel: 7 per tree).
  std::span<double> xcmsav, ycmsav, zcmsav, sumpos, sumvel;
};

// Filled by the torsion integrator; while empty the set-up ends with a
// report at the hand-over and nothing moves.
struct TorsionIntegratorHooks {
  std::function<void(const TorsionBody&)> grprop;
  std::function<void(TorsionRun&)> tormd3;
};
TorsionIntegratorHooks& torsion_integrator_hooks();

// SEGID-RESID-RESNAME-NAME of atom a, each in its 4 characters (the atoms of torsion messages).
std::string atom_label(std::int64_t a);

// The TORSion branch of DYNAmics.
void tormd();

}  // namespace zeb
