// The non-bonded energy of one interaction-group pair: type look-up, list update, and the kernel passes over its lists.
#include "energy/enbond.hpp"

#include <algorithm>

#include "energy/energy.hpp"
#include "energy/nbinner.hpp"
#include "energy/nblist.hpp"
#include "geometry/xsymm.hpp"
#include "interpreter/print.hpp"
#include "model/parmio.hpp"
#include "services/output.hpp"
#include "services/report.hpp"
#include "services/state.hpp"
#include "store/coord.hpp"
#include "store/energy_terms.hpp"
#include "store/mtf.hpp"

namespace zeb {

// Adds the van der Waals and electrostatic energy and gradient of one group pair. enbond first
// refreshes the type tables, then the pair's lists, and only then walks the intra and 1-4 lists
// and hands over the image pass, as each step relies on the one before. One NbPass is filled and
// reused for the first two lists, and enbran picks the kernel for each and offers it a pruned list
// where that is allowed. Hooks and registration let other modules plug in without being called by
// name.
NonbondedHooks& nb_hooks() {
  static NonbondedHooks h;
  return h;
}

void enbran(const NbPass& pass, std::string_view mode) {
  // Starting at zero keeps the work size valid when there are no atoms or a count is negative;
  // runs of 3, 0 and 7 partners give 7.
  std::int64_t maxcnt = 0;
  for (std::int64_t i = 0; i < pass.n; ++i) maxcnt = std::max(maxcnt, pass.counts[i]);
  NbWork work(maxcnt);
  if (pass.n < 1) return;
  const NbKernelOptions o = NbKernelOptions::current();
  const NbKernel k = choose_kernel(mode, o);
  if (k == NbKernel::Analysis) {
    if (nb_hooks().enbanl) nb_hooks().enbanl(pass, work, pass.op);
    return;
  }
  if (k == NbKernel::None) {
    wrout(" %ENBOND-ERR: non-bonding option not supported");
    die();
  }
  // A copy, since the caller reuses its pass for the next list and the pruned pointers set below
  // belong to this call only.
  NbPass q = pass;
  InnerView inner;
  std::int64_t total = 0;
  for (std::int64_t i = 0; i < q.n; ++i) total += std::max<std::int64_t>(q.counts[i], 0);
  // Order matters: nb_inner_list is asked only for a pass with a pair number and a kernel that
  // adds nothing at or beyond CTOFNB. A kernel of longer reach would lose the pairs missing from
  // the pruned list.
  const bool pruned = q.prune_pair > 0 && nb_kernel_cut_off(k) &&
                      nb_inner_list(q.prune_pair, q.n, q.xj, q.yj, q.zj, o.ctofnb, nbnd().CUTNB, total, inner);
  if (pruned) {
    q.inner_counts = inner.counts, q.inner_part = inner.part;
    q.fill_counts = inner.fill_counts, q.fill_part = inner.fill_part, q.fill_cut = inner.cut;
    q.whole_counts = inner.whole_counts, q.cluster_lanes = inner.lanes;
  }
  run_kernel(k, q, o, work);
  // Reported only after the kernel returns, because the pruned runs are written while it walks the
  // full list.
  if (pruned && inner.fill_part) nb_inner_filled(q.prune_pair);
}

namespace {

// Atoms whose type could not be used at the last look-up; a change of that
// set must reach every pair's lists.
std::int64_t& untyped_before() {
  static std::int64_t n = 0;
  return n;
}

}  // namespace

void enbond(double& e_vdw, double& e_elec, double& e_pvdw, double& e_pele, double& e2_vdw, double& e2_elec,
            double& e2_pvdw, double& e2_pele, std::int64_t p, std::int64_t lastpair, std::string_view mode) {
  Lbnd& l = lbnd();
  Ibnd& b = ibnd();
  Mtf& m = mtf();
  const auto& f = enaccm();
  const bool timing = timer().TIMING_LEVEL > 1;
  const bool vdw = f.on(slot::VDW), elec = f.on(slot::ELEC), pvdw = f.on(slot::PVDW), pele = f.on(slot::PELE);

  if (l.NB_LOOKUP) {
    l.NB_LOOKUP = false;
    nbupda();
    const std::int64_t bad = nbtype_unusable_count();
    // Unusable types now or at the last look-up both force a rebuild. Only the count is kept, so
    // an unchanged count of 3 rebuilds too: it may stand for three other atoms.
    if (bad != 0 || untyped_before() != 0) nbd_rebuild_all();
    untyped_before() = bad;
    if (timing) dspcpu(" ENBOND: after parameter lookup");
  }

  if (nb_update_needed(p)) {
    const NonbondedSearchHooks& h = nb_search_hooks();
    if (h.grid_selected && h.fxpsear && h.grid_selected()) h.fxpsear(p, lastpair);
    else xpsear(p, lastpair);
    // A flag is cleared only when a term that uses its list is on, so the request for a rebuild
    // survives until such a term is switched on.
    if (vdw || elec) l.REBUILD_INTRA(p) = false;
    if (pvdw || pele) l.REBUILD_IMAGE(p) = false, l.IMAGE_CRYSTAL_COUNT(p) = crystal_change_count();
    l.REBUILD_ALL(p) = false;
  }

  // The driver keeps no second weights: the second energies get weight 0.
  Dener& d = dener();
  const double w2_vdw = 0.0, w2_elec = 0.0, w2_pvdw = 0.0, w2_pele = 0.0;
  const std::int64_t natom = m.NATOM;
  if ((vdw || elec) && natom > 0) {
    Coord& c = coord();
    Deriv& g = deriv();
    Para& par = para();
    NbPass pass;
    pass.e_vdw = &e_vdw;
    pass.e_elec = &e_elec;
    pass.e2_vdw = &e2_vdw;
    pass.e2_elec = &e2_elec;
    pass.n = natom;
    pass.charge = m.CHARGE.data();
    pass.ldim = MAXCN;
    pass.types = m.NONB_TYPE.data();
    pass.w_vdw = vdw ? d.weight(p, slot::VDW) : 0.0;
    pass.w_elec = elec ? d.weight(p, slot::ELEC) : 0.0;
    pass.w2_vdw = w2_vdw;
    pass.w2_elec = w2_elec;
    pass.x = pass.xj = c.X.data();
    pass.y = pass.yj = c.Y.data();
    pass.z = pass.zj = c.Z.data();
    pass.dx = g.DX.data();
    pass.dy = g.DY.data();
    pass.dz = g.DZ.data();
    pass.op = 1;
    // The list must have been built for the present number of atoms; otherwise its counts would be
    // read for the wrong atoms or past their end.
    if (b.INTRA_COUNT(p) > 0 && b.INTRA_ATOMLEN(p) == natom) {
      resnb(b.INTRA_LIST(p));
      pass.counts = heap_ints(b.INTRA_ATOMPTR(p));
      pass.list = &b.INTRA_LIST(p);
      pass.ta = par.NB_A.data();
      pass.tb = par.NB_B.data();
      pass.trmin = par.NB_RMIN.data();
      pass.prune_pair = p;
      enbran(pass, mode);
      // The same pass goes on to the 1-4 list, which must neither read nor fill the pruned intra
      // list.
      pass.prune_pair = 0;
      if (timing) dspcpu(" ENBOND: after intra interactions");
    }
    if (b.ONE4_COUNT(p) > 0 && b.ONE4_ATOMLEN(p) == natom) {
      const double e14 = nbnd().E14FAC;
      resnb(b.ONE4_LIST(p));
      pass.counts = heap_ints(b.ONE4_ATOMPTR(p));
      pass.list = &b.ONE4_LIST(p);
      pass.ta = par.NB_A14.data();
      pass.tb = par.NB_B14.data();
      pass.trmin = par.NB_RMIN14.data();
      // Changes the shared pass, so the 1-4 list has to come after the intra list. A factor of 0.4
      // turns a weight of 1 into 0.4; van der Waals terms get their 1-4 values from the tables
      // instead.
      pass.w_elec *= e14;
      pass.w2_elec *= e14;
      enbran(pass, mode);
      if (timing) dspcpu(" ENBOND: after 1-4 interactions");
    }
  }

  if ((pvdw || pele) && b.IMAGE_COUNT(p) > 0 && nb_hooks().image_pass) {
    const double w_pvdw = pvdw ? d.weight(p, slot::PVDW) : 0.0;
    const double w_pele = pele ? d.weight(p, slot::PELE) : 0.0;
    // The hook takes the electrostatic weight before the van der Waals one, the reverse of the
    // energies; all are doubles, so a swap would compile unnoticed.
    nb_hooks().image_pass(e_pvdw, e_pele, e2_pvdw, e2_pele, p, w_pele, w_pvdw, w2_pele, w2_pvdw, mode);
  }
}

void enbond_register() {
  register_nonbonded_term([](double& evdw, double& eelec, double& epvdw, double& epele, std::int64_t pair,
                             std::int64_t lastpair, std::string_view mode) {
    // The driver keeps no second energies.
    double e2[4] = {0, 0, 0, 0};
    enbond(evdw, eelec, epvdw, epele, e2[0], e2[1], e2[2], e2[3], pair, lastpair, mode);
  });
}

namespace {
// The bool only gives the registration an initialiser to run in, during static initialisation.
const bool registered = [] {
  enbond_register();
  return true;
}();
}  // namespace
}  // namespace zeb
