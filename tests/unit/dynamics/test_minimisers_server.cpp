// The energy and gradient of a protein served over two pipes, so that scipy can minimise the same function;
// run by tests/oracle/test_minimisers_scipy.py and tools/count_lbfgs_evaluations.py, skipped otherwise.
//
// Requests (native 8-byte integers and doubles) on the descriptor in
// ZEB_MINSERVER_IN, answers on ZEB_MINSERVER_OUT:
//   1 SETUP  len, text (protein of data/proteins), len, text (selection of the free atoms),
//            len, text (statements run after loading, e.g. FLAGs)       -> n, x0[n]
//   2 EVAL   x[n]                                                      -> f, g[n]
//   3 CG     accuracy, max_calls, first_drop                           -> code, calls, f, x[n]
//   4 LBFGS  m, grad_tol, max_iter, max_eval, rms_stop                 -> reason, iterations, evals,
//                                                                         evals_to_rms, f, xbest[n]
//   5 START  x[n]: the start of later CG and LBFGS runs              -> nothing
//   0 QUIT
// CG and LBFGS start from x0; evals_to_rms counts the evaluations up to the
// first whose r.m.s. gradient over the free coordinates is at most rms_stop
// (the run stops there; -1 when never).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "dynamics/lbfgs.hpp"
#include "dynamics/powell.hpp"
#include "minimise_fixture.hpp"
#include "unit/common/shared_state.hpp"

namespace zeb {
namespace {

struct Pipe {
  int in = -1, out = -1;
  void read_bytes(void* p, std::size_t n) {
    auto* c = static_cast<char*>(p);
    while (n > 0) {
      const ssize_t k = ::read(in, c, n);
      if (k <= 0) throw std::runtime_error("server: input closed");
      c += k, n -= static_cast<std::size_t>(k);
    }
  }
  void write_bytes(const void* p, std::size_t n) {
    const auto* c = static_cast<const char*>(p);
    while (n > 0) {
      const ssize_t k = ::write(out, c, n);
      if (k <= 0) throw std::runtime_error("server: output closed");
      c += k, n -= static_cast<std::size_t>(k);
    }
  }
  std::int64_t i() {
    std::int64_t v;
    read_bytes(&v, sizeof v);
    return v;
  }
  double d() {
    double v;
    read_bytes(&v, sizeof v);
    return v;
  }
  std::string s() {
    std::string t(static_cast<std::size_t>(i()), ' ');
    read_bytes(t.data(), t.size());
    return t;
  }
  std::vector<double> v(std::size_t n) {
    std::vector<double> t(n);
    read_bytes(t.data(), n * sizeof(double));
    return t;
  }
  void put(std::int64_t v) { write_bytes(&v, sizeof v); }
  void put(double v) { write_bytes(&v, sizeof v); }
  void put(std::span<const double> v) { write_bytes(v.data(), v.size() * sizeof(double)); }
};

struct StopHere {};

double rms(std::span<const double> g) {
  double s = 0.0;
  for (const double v : g) s += v * v;
  return std::sqrt(s / static_cast<double>(std::max<std::size_t>(g.size(), 1)));
}

TEST(MinimiserServer, Serve) {
  const zeb::test::KeepSettings keep;  // the dump sets its own levels and reporters
  const char* fin = std::getenv("ZEB_MINSERVER_IN");
  const char* fout = std::getenv("ZEB_MINSERVER_OUT");
  if (!fin || !fout) GTEST_SKIP() << "run by the oracle harness";
  Pipe p{std::atoi(fin), std::atoi(fout)};
  std::vector<double> x0;
  std::size_t n = 0;
  for (;;) {
    const std::int64_t op = p.i();
    if (op == 0) break;
    if (op == 1) {
      const std::string protein = p.s(), free_sel = p.s(), extra = p.s();
      // The selected atoms are marked in B; all others are fixed.
      const test::ScriptRun r =
          test::load_protein(protein, "do (b = 0) (all)\ndo (b = 1) (" + free_sel + ")\n" + extra + "\n");
      ASSERT_FALSE(r.aborted) << r.out;
      Mtf& m = mtf();
      for (std::int64_t a = 1; a <= m.NATOM; ++a) m.FIXED(a) = coord().B(a) > 0.5 ? 0 : 1;
      x0 = test::free_coordinates();
      n = x0.size();
      p.put(static_cast<std::int64_t>(n));
      p.put(x0);
    } else if (op == 5) {
      x0 = p.v(n);
    } else if (op == 2) {
      std::vector<double> x = p.v(n), g(n);
      double f = 0;
      test::free_atom_energy(x, f, g);
      p.put(f);
      p.put(g);
    } else if (op == 3) {
      const double accuracy = p.d();
      const std::int64_t max_calls = p.i();
      const double drop = p.d();
      std::vector<double> x = x0, g(n), work(6 * n);
      std::int64_t calls = 0;
      double f = 0;
      const CgFunction fun = [&](std::int64_t, std::span<double> xs, double& fv, std::span<double> gs) {
        ++calls;
        test::free_atom_energy(xs, fv, gs);
      };
      const std::int64_t code = zxcgr(fun, static_cast<std::int64_t>(n), accuracy, max_calls, drop, x, g, f, work);
      p.put(code);
      p.put(calls);
      p.put(f);
      p.put(x);
    } else if (op == 4) {
      const std::int64_t m = p.i();
      const double tol = p.d();
      const std::int64_t max_iter = p.i(), max_eval = p.i();
      const double rms_stop = p.d();
      const std::size_t pairs = static_cast<std::size_t>(m);
      std::vector<double> x = x0, g(n), diag(n), xbest(n), work(n * (2 * pairs + 1) + 2 * pairs);
      std::int64_t evals = 0, evals_to_rms = -1;
      double f = 0;
      const LbfgsFunction fun = [&](std::int64_t, std::span<double> xs, double& fv, std::span<double> gs,
                                    std::int64_t, bool print_now) {
        if (print_now) return;
        ++evals;
        test::free_atom_energy(xs, fv, gs);
        if (rms_stop > 0 && evals_to_rms < 0 && rms(gs) <= rms_stop) {
          evals_to_rms = evals;
          throw StopHere{};
        }
      };
      LbfgsResult res;
      try {
        res = zxlbfgs(fun, static_cast<std::int64_t>(n), m, x, g, f, false, diag, 0, tol, max_iter, work, xbest,
                      max_eval);
      } catch (const StopHere&) {
        res.reason = LbfgsResult::CONVERGED;
      }
      p.put(static_cast<std::int64_t>(res.reason));
      p.put(res.iterations);
      p.put(evals);
      p.put(evals_to_rms);
      p.put(f);
      p.put(xbest);
    }
  }
}

}  // namespace
}  // namespace zeb
