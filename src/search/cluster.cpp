// Rotation-function peaks ranked, clustered under crystal symmetry, listed, written and declared; the rotation-space asymmetric unit.
#include "search/cluster.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <utility>

#include "geometry/xsymm.hpp"
#include "interpreter/define.hpp"
#include "interpreter/parser.hpp"
#include "interpreter/util.hpp"
#include "interpreter/zeb.hpp"
#include "services/checked_int.hpp"
#include "services/fformat.hpp"
#include "services/heap_array.hpp"
#include "services/machine_f.hpp"
#include "services/machvar.hpp"
#include "services/output.hpp"
#include "services/state.hpp"
#include "services/sort.hpp"
#include "services/string.hpp"
#include "xray/database/xparse.hpp"

namespace zeb {

// Ranks rotation-function peaks, groups those that crystal symmetry makes alike, and reports each
// group's best peak in listings, a file and symbols. In the CLUSter statement, sclust gathers
// peaks into a store that outlives the statement, then passes a table through rfclus_under, which
// lends the crystal the statement's operators, to rfclus for work space and rfclu2 for the
// analysis. There, proper_orthogonal_operators supplies the symmetry matrices and rotasy moves
// each reported peak into the angle limits. Scores are stored as -RF throughout, so an ascending
// sort puts the highest peak first and each output negates them again.
Mat3 mat3_product(const Mat3& a, const Mat3& b) {
  Mat3 c{};
  for (int i = 1; i <= 3; ++i)
    for (int j = 1; j <= 3; ++j) {
      double s = 0.0;
      for (int k = 1; k <= 3; ++k) s += m3(a, i, k) * m3(b, k, j);
      m3(c, i, j) = s;
    }
  return c;
}

// Returns the rotation parts of the crystal's operators in orthogonal coordinates, without
// translations. Each keeps its original number, because the callers recognise the identity by
// number 1 and print the numbers in the listing.
std::vector<OrthOperator> proper_orthogonal_operators() {
  XCrystI& x = ixcryst();
  const XCrystD& d = dxcryst();
  std::span<std::int64_t> op(x.SYMMOP);
  std::vector<OrthOperator> ops;
  for (std::int64_t n = 1; n <= x.NSYMOP; ++n) {
    auto s = [&](int i, int k) { return symmop_at(op, XRMSYM, n, i, k); };
    // Operator entries are integers, so the determinant is exact and can be compared with 1;
    // operators that change handedness give -1 and are left out, since they cannot map one
    // rotation onto another.
    const std::int64_t det = s(1, 1) * (s(2, 2) * s(3, 3) - s(2, 3) * s(3, 2)) -
                             s(1, 2) * (s(2, 1) * s(3, 3) - s(2, 3) * s(3, 1)) +
                             s(1, 3) * (s(2, 1) * s(3, 2) - s(2, 2) * s(3, 1));
    if (det != 1) continue;
    Mat3 sm{}, intr{}, tr{};
    for (int i = 1; i <= 3; ++i)
      for (int k = 1; k <= 3; ++k) {
        m3(sm, i, k) = static_cast<double>(s(i, k));
        m3(intr, i, k) = d.FRACTOORTH[static_cast<std::size_t>((i - 1) + 3 * (k - 1))];
        m3(tr, i, k) = d.ORTHTOFRAC[static_cast<std::size_t>((i - 1) + 3 * (k - 1))];
      }
    // Read from the right: orthogonal to fractional, the operator, then back to orthogonal. The
    // cell matrices are stored by columns, hence the index (i - 1) + 3 (k - 1).
    ops.push_back({n, mat3_product(mat3_product(intr, sm), tr)});
  }
  return ops;
}

namespace {

Mat3 matrix_of(double a1, double a2, double a3, std::string_view mode) {
  Mat3 r = mat3_identity();
  Quat q{};
  Vec3 axis{};
  rotmat(r, a1, a2, a3, q, axis, mode);
  return r;
}

// The value brought into [low - 0.001 P, low + P - 0.001 P).
double windowed(double x, double low, double period) {
  // Ten periods are added first so that the truncated quotient is positive and trunc rounds down.
  // With low = 0 and P = 360, -30 becomes 3570, the quotient 9.92 is cut to 9 and the result is
  // 330; 359.9 falls in the 0.001 P margin and becomes -0.1.
  const double b = 10.0 * period;
  return (x + b) - period * std::trunc((x + b - low) / period + 0.001);
}

// Orders angle triples by the second angle, then the third, then the first. Differences within
// 0.001 count as equal, so rounding noise does not decide and the triple found earlier is kept.
bool comes_before(const std::array<double, 3>& c, const std::array<double, 3>& b) {
  constexpr double tol = 0.001;
  if (c[1] < b[1] - tol) return true;
  if (!(c[1] < b[1] + tol)) return false;
  return c[2] < b[2] - tol || (c[2] < b[2] + tol && c[0] < b[0] - tol);
}

// LATT angles as the Eulerian angles they stand for, in [0, 360).
void latt_to_euler(double tp, double& t1, double t2, double tm, double& t3) {
  // The offset of ten turns makes the argument of fmod positive, and its small extra part keeps a
  // value just under a full turn from rounding noise at 0. For tp = 100 and tm = 200 the results
  // are 150 and, from -50, 310.
  t1 = std::fmod((tp + tm) * 0.5 + 3600.000001, 360.0);
  t3 = std::fmod((tp - tm) * 0.5 + 3600.000001, 360.0);
  (void)t2;
}

std::string angles_field(double a, double b, double c) { return ff::F(a, 8, 3) + ff::F(b, 8, 3) + ff::F(c, 8, 3); }

}  // namespace

// Finds the symmetry-equivalent description of a rotation that lies within the limits and comes
// first in the order of comes_before. It tries each operator pair, turns the product back into
// angles, and windows all the angle triples that stand for the same rotation. The search starts
// from the input angles, so they are returned unchanged when no candidate beats them.
void rotasy(bool selfsym, std::string_view mode, double& a1, double& a2, double& a3, const AngleLimits& lim) {
  const Mat3 rot = matrix_of(a1, a2, a3, mode);
  std::array<double, 3> best{a1, a2, a3};
  const bool latt = mode == "LATT";
  // In LATT mode the first and third angles are the sum and difference of two Eulerian angles, so
  // they repeat only after two turns.
  const std::array<double, 3> period{latt ? 720.0 : 360.0, 360.0, latt ? 720.0 : 360.0};
  const std::vector<OrthOperator> ops = proper_orthogonal_operators();
  for (std::size_t i = 0; i < ops.size(); ++i) {
    if (!selfsym && ops[i].number != 1) continue;  // the identity alone on the right
    for (const OrthOperator& left : ops) {
      const Mat3 symm = mat3_product(mat3_product(left.m, rot), ops[i].m);
      double c1 = 0.0, c2 = 0.0, c3 = 0.0;
      Quat q{};
      Vec3 axis{};
      matrot(symm, c1, c2, c3, q, axis, mode);
      std::array<std::array<double, 3>, 4> cand{};
      int n = 0;
      // One rotation has several angle triples, and matrot returns just one; without the others, a
      // description inside the limits could be missed.
      if (mode == "EULE") {
        cand[n++] = {c1, c2, c3};
        cand[n++] = {c1 + 180.0, -c2, c3 + 180.0};
      } else if (latt) {
        // These follow from the Eulerian identity (t1 + 180, -t2, t3 + 180): the sum grows by 360
        // and the difference stays. One more turn of t1 adds 360 to both.
        cand[n++] = {c1, c2, c3};
        cand[n++] = {c1 + 360.0, -c2, c3};
        cand[n++] = {c1 + 360.0, c2, c3 + 360.0};
        cand[n++] = {c1 + 720.0, -c2, c3 + 360.0};
      } else {
        // A turn by kappa about an axis equals a turn by -kappa about the opposite axis, and the
        // same axis can be written with -psi and phi + 180.
        cand[n++] = {c1, c2, c3};
        cand[n++] = {180.0 - c1, c2 + 180.0, -c3};
        cand[n++] = {c1 + 180.0, c2, -c3};
        cand[n++] = {-c1, c2 + 180.0, c3};
      }
      for (int k = 0; k < n; ++k) {
        std::array<double, 3> w{};
        bool inside = true;
        for (int s = 0; s < 3; ++s) {
          w[s] = windowed(cand[k][s], lim[2 * s], period[s]);
          // lim holds a lower and an upper bound for each angle in turn, at 2 s and 2 s + 1.
          if (!(w[s] <= lim[2 * s + 1] + 0.001)) inside = false;
        }
        if (inside && comes_before(w, best)) best = w;
      }
    }
  }
  a1 = best[0];
  a2 = best[1];
  a3 = best[2];
}

void rfclus(const ClusterTable& t) {
  // Ranking covers the whole table, so rank needs nrot places; the other arrays serve only the
  // nlist best peaks.
  HeapArray<std::int64_t> rank(t.nrot);
  HeapArray<double> peakrot(9 * t.nlist), pairrot(9 * t.nlist);
  HeapArray<std::int64_t> head(t.nlist), listorder(t.nlist);
  HeapArray<bool> near(t.nlist), duplicate(t.nlist);
  HeapArray<std::int64_t> opright(t.nlist), opleft(t.nlist);
  rfclu2(t, {rank.span(), peakrot.span(), pairrot.span(), head.span(), listorder.span(), near.span(),
             duplicate.span(), opright.span(), opleft.span()});
  // The blocks go back in the reverse order (the destructors).
}

void rfclu2(const ClusterTable& t, const ClusterWork& w) {
  // Two numberings run through this function: r is a rank, which indexes the work arrays, and
  // rank[r] is the peak's place in the caller's table, which indexes the angles and scores.
  // Capping nlist at nrot keeps each rank used below backed by a peak.
  const std::int64_t nlist = std::max<std::int64_t>(0, std::min(t.nlist, t.nrot));
  const auto at = [](std::int64_t i) { return static_cast<std::size_t>(i - 1); };
  // 1. Ranking: increasing score, near-equal scores by rotation number.
  sortp(t.nrot, w.rank, ordrrr{t.score});
  // 2. The best value (an empty table has none: 0).
  declar_real("RESULT", t.nrot > 0 ? -t.score[at(w.rank[0])] : 0.0);
  // 3. The peaks' matrices.
  for (std::int64_t r = 1; r <= nlist; ++r) {
    // Each peak starts as the head of its own cluster, reached by the identity on both sides; the
    // clustering step overwrites this when a peak joins a better one.
    w.duplicate[at(r)] = false;
    w.opright[at(r)] = w.opleft[at(r)] = 1;
    w.head[at(r)] = r;
    const std::size_t k = at(w.rank[at(r)]);
    const Mat3 m = matrix_of(t.ang1[k], t.ang2[k], t.ang3[k], t.mode);
    std::copy(m.begin(), m.end(), w.peakrot.begin() + static_cast<std::ptrdiff_t>(9 * (r - 1)));
  }
  // 4, 5. Greedy clustering by rank over the operator pairs.
  const std::vector<OrthOperator> ops = proper_orthogonal_operators();
  std::vector<const OrthOperator*> right;
  for (const OrthOperator& o : ops)
    if (t.selfsym || o.number == 1) right.push_back(&o);
  // Closeness is the sum of squared element differences of two matrices, compared with EPSIlon
  // squared. For rotations that differ by an angle k this sum is 4 (1 - cos k), so EPSIlon = 0.25
  // corresponds to about 10 degrees.
  const double eps2 = t.eps * t.eps;
  const auto nl = static_cast<std::size_t>(nlist);
  std::vector<double> d2(nl, 0.0);
  for (std::int64_t h = 1; h <= nlist; ++h) {
    // Only a peak that has not joined a better one gathers others. Since h runs by rank, the head
    // is the highest peak of its cluster, and members are compared with the head, not with each
    // other.
    if (w.head[at(h)] != h) continue;
    const double* ph = &w.peakrot[9 * at(h)];
    for (const OrthOperator* bop : right) {
      for (const OrthOperator& aop : ops) {
        // PAIRROT(r) = AOP x PEAKROT(r) x BOP, element by element across the later peaks.
        const std::size_t first = at(h) + 1;
        std::fill(d2.begin(), d2.end(), 0.0);
        for (int i = 1; i <= 3; ++i)
          for (int j = 1; j <= 3; ++j) {
            const std::size_t e = static_cast<std::size_t>((i - 1) + 3 * (j - 1));
            // pairrot keeps one matrix element for all peaks side by side, while peakrot keeps the
            // nine elements of one peak together; this lets the innermost peak loop write to
            // consecutive places.
            double* col = &w.pairrot[e * nl];
            for (std::size_t r = first; r < nl; ++r) {
              const double* p = &w.peakrot[9 * r];
              double s = 0.0;
              for (int k = 1; k <= 3; ++k) {
                double pk = 0.0;
                // The right product is formed first, then the left one, so s is element (i, j) of
                // AOP x PEAKROT x BOP.
                for (int l = 1; l <= 3; ++l) pk += p[(k - 1) + 3 * (l - 1)] * m3(bop->m, l, j);
                s += m3(aop.m, i, k) * pk;
              }
              col[r] = s;
              const double diff = s - ph[e];
              d2[r] += diff * diff;
            }
          }
        for (std::size_t r = first; r < nl; ++r) {
          // This fixed cut is separate from EPSIlon and corresponds to about 0.4 degrees between
          // two rotations. The mark only hides a peak from the first listing, and only if its
          // recorded operators are both the identity.
          if (d2[r] < 0.0001) w.duplicate[r] = true;
          w.near[r] = d2[r] < eps2;
        }
        for (std::size_t r = first; r < nl; ++r) {
          // A peak joins once: the best-ranked head that reaches it, and the first operator pair
          // that brings it near, are the ones recorded.
          if (!w.near[r] || w.head[r] != static_cast<std::int64_t>(r + 1)) continue;
          w.head[r] = h;
          w.opright[r] = bop->number;
          w.opleft[r] = aop.number;
        }
      }
    }
  }
  // 6. Listing order: by head, members by rank.
  sortp(nlist, w.listorder, order{std::span<const std::int64_t>(w.head.data(), nl), 1});

  const bool sphe = t.mode == "SPHE";
  const bool latt = t.mode == "LATT";
  const std::string header = sphe ? "     no.  priority     psi,    phi,    kappa           RF"
                                  : "     no.  priority     theta1, theta2, theta3          RF";
  const std::string rule = " " + std::string(59, '=');
  bool overflow = false;
  // F editing fills a field with asterisks when the number is too wide; the flag leads to one
  // warning after both listings.
  auto rf_field = [&overflow](double rf) {
    std::string f = ff::F(rf, 8, 4);
    if (f.find('*') != std::string::npos) overflow = true;
    return f;
  };
  // 7. First listing.
  wrout(" Clustered list (EPSIlon=" + ff::F(t.eps, 5, 2) + ") of first " + ff::I(nlist, 6) + " highest peaks");
  wrout(" (the [] indicate a symmetry operation)");
  wrout(header);
  wrout(rule);
  // Ranks start at 1, so -1 never matches a head and the first entry always opens a cluster.
  std::int64_t cluster = 0, last_head = -1;
  for (std::size_t e = 0; e < nl; ++e) {
    const std::int64_t r = w.listorder[e];
    const std::size_t ri = at(r);
    if (w.head[ri] != last_head) {
      if (cluster > 0) wrout(" ");
      ++cluster;
      last_head = w.head[ri];
    }
    const std::size_t k = at(w.rank[ri]);
    double a1 = t.ang1[k], a2 = t.ang2[k], a3 = t.ang3[k];
    if (latt) latt_to_euler(t.ang1[k], a1, a2, t.ang3[k], a3);
    const double rf = -t.score[k];
    // Brackets give the right operator, then the left one, and appear when either is not the
    // identity.
    if (w.opright[ri] != 1 || w.opleft[ri] != 1) {
      wrout(" " + ff::I(r, 6) + " " + ff::I(cluster, 6) + " [" + ff::I(w.opright[ri], 3) + "," +
            ff::I(w.opleft[ri], 3) + "] (" + angles_field(a1, a2, a3) + ")    " + rf_field(rf));
    } else if (!w.duplicate[ri]) {
      wrout(" " + ff::I(r, 6) + " " + ff::I(cluster, 6) + "           (" + angles_field(a1, a2, a3) + ")    " +
            rf_field(rf));
    }
  }
  // 8. Second listing, the LIST file and the symbols.
  wrout(" List of the highest peaks of the clusters (EPSIlon=" + ff::F(t.eps, 5, 2) + ")");
  wrout(header);
  wrout(rule);
  if (t.lunit > 0)
    put_line(t.lunit, sphe ? " ! index, psi, phi, kappa, RF-function (" + ff::F(t.eps, 5, 2) + ")"
                         : " ! index, theta1, theta2, theta3, RF-function (EPSIlon=" + ff::F(t.eps, 5, 2) + ")");
  std::string prefix = t.prefix;
  // A blank prefix means that no symbols are declared for the clusters; RESULT is set regardless.
  const bool named = prefix.find_first_not_of(' ') != std::string::npos;
  if (prefix.size() > 160) prefix.resize(160);
  cluster = 0;
  last_head = -1;
  for (std::size_t e = 0; e < nl; ++e) {
    const std::int64_t r = w.listorder[e];
    const std::size_t ri = at(r);
    // Entries are sorted by head with members in rank order, so the first entry of each run is the
    // head itself and the rest can be passed over.
    if (w.head[ri] == last_head) continue;
    last_head = w.head[ri];
    ++cluster;
    const std::size_t k = at(w.rank[ri]);
    double a1 = t.ang1[k], a2 = t.ang2[k], a3 = t.ang3[k];
    // Must come before the conversion below, because the limits and the candidate triples are in
    // the angles of the mode.
    rotasy(t.selfsym, t.mode, a1, a2, a3, t.limits);
    // The same variables serve as input and output here; that works because latt_to_euler takes tp
    // and tm by value and so still has both after writing t1.
    if (latt) latt_to_euler(a1, a1, a2, a3, a3);
    const double rf = -t.score[k];
    wrout(" " + ff::I(r, 6) + " " + ff::I(cluster, 6) + "       (" + angles_field(a1, a2, a3) + ")    " +
          rf_field(rf));
    if (t.lunit > 0) put_line(t.lunit, " " + ff::I(r, 6) + "  " + angles_field(a1, a2, a3) + "  " + ff::F(rf, 8, 4));
    if (named) {
      std::string n;
      // The cluster number ends each symbol name, so with the prefix P the second cluster's value
      // is P_RFVALUE_2.
      encodi(cluster, n, 20);
      declar_real(prefix + "_RFVALUE_" + n, rf);
      if (sphe) {
        declar_real(prefix + "_PSI_" + n, a1);
        declar_real(prefix + "_PHI_" + n, a2);
        declar_real(prefix + "_KAPPA_" + n, a3);
      } else {
        declar_real(prefix + "_THETA1_" + n, a1);
        declar_real(prefix + "_THETA2_" + n, a2);
        declar_real(prefix + "_THETA3_" + n, a3);
      }
    }
  }
  // Holds the number of clusters found, not the NLISt setting, so a script can loop over the
  // numbered symbols.
  if (named) declar_real(prefix + "_NLIST", static_cast<double>(cluster));
  if (overflow)
    wrout(" %RFCLUS-WRN: an RF value does not fit its listing field (asterisks); the $symbols hold the values.");
}

// ---- Operator lists of the statements, the peak store, SEARch CLUSter ----

ClusterOperators::ClusterOperators()
    : symmop(static_cast<std::size_t>(XRMSYM * 12), 0), symmrotit(static_cast<std::size_t>(XRMSYM * 9), 0) {
  // The crystal's first operator (the identity in P1) heads the list.
  XCrystI& x = ixcryst();
  for (int i = 1; i <= 3; ++i)
    for (int k = 1; k <= 4; ++k) symmop_at(symmop, XRMSYM, 1, i, k) = symmop_at(x.SYMMOP, XRMSYM, 1, i, k);
  for (int i = 1; i <= 3; ++i)
    for (int k = 1; k <= 3; ++k) symmop_at(symmrotit, XRMSYM, 1, i, k) = symmop_at(x.SYMMROTIT, XRMSYM, 1, i, k);
}

void ClusterOperators::add() {
  std::string text;
  nextex("SYMMetry=", text, 160);
  // An empty text (no group came: the reader has said so) adds nothing.
  if (!text.empty()) xrsypa(text, XRMSYM, count, symmop, symmrotit, SYMMDEN);
}

void ClusterOperators::print() { xsypri(XRMSYM, count, symmop, SYMMDEN); }

namespace {

// The crystal's operator count and list exchanged with a statement's for one call.
class OperatorExchange {
 public:
  // The swap undoes itself when repeated, so the destructor restores the crystal on each way out
  // of the scope, an exception included. Copying is deleted because a second object would swap
  // once more.
  explicit OperatorExchange(ClusterOperators& ops) : ops_(ops) { swap(); }
  ~OperatorExchange() { swap(); }
  OperatorExchange(const OperatorExchange&) = delete;
  OperatorExchange& operator=(const OperatorExchange&) = delete;

 private:
  void swap() {
    XCrystI& x = ixcryst();
    std::swap(x.NSYMOP, ops_.count);
    x.SYMMOP.swap(ops_.symmop);
  }
  ClusterOperators& ops_;
};

}  // namespace

void rfclus_under(ClusterOperators& ops, const ClusterTable& t) {
  // The object needs a name: an unnamed temporary would swap the operators back before rfclus
  // runs.
  const OperatorExchange exchange(ops);
  rfclus(t);
}

// Handles the keywords of the peak list and returns false for other words, so that a caller can
// try its own.
bool cluster_list_keyword(ClusterListSettings& s) {
  const std::string w4 = word_key(4);
  if (w4 == "LIST") {
    nextfi("LIST=", s.list, 160);
  } else if (w4 == "EPSI") {
    nextf("EPSIlon=", s.eps);
  } else if (w4 == "NLIS") {
    // A count of peaks: a negative one would size the work lists.
    std::int64_t n = s.nlist;
    if (nexti("NLISt=", n) && checked_int(n, 0, std::numeric_limits<std::int64_t>::max(), "SEARCH", "NLISt"))
      s.nlist = n;
  } else if (w4 == "DEBU") {
    nextlo("DEBUg=", s.debug);
  } else if (w4 == "FORM") {
    nextlo("FORMatted=", s.formatted);
  } else if (w4 == "ASYM") {
    // The asymmetric unit of rotation space has no use in the searches: read and dropped.
    skip_group();
  } else {
    return false;
  }
  return true;
}

void read_symbol_prefix(std::string& prefix) {
  // A single blank stands for "no prefix"; it is turned into an empty word for the reader and
  // restored afterwards.
  std::string word = prefix == " " ? std::string() : prefix;
  nextst("SYMBol=", word, 4096);
  std::string fitted;
  copyst(fitted, 160, word);  // reports a word that does not fit, and leaves the prefix blank
  prefix = fitted.empty() ? " " : fitted;
  if (prefix != " ")
    for (char& c : prefix) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
}

PeakStore& peak_store() {
  // One store serves the whole process, which is why peaks entered in one CLUSter statement are
  // still there in the next.
  static PeakStore p;
  return p;
}

void addpeak(double t1, double t2, double t3, double rf, std::int64_t n, std::span<double> a1, std::span<double> a2,
             std::span<double> a3, std::span<double> s) {
  const auto k = static_cast<std::size_t>(n - 1);
  a1[k] = t1;
  a2[k] = t2;
  a3[k] = t3;
  // n counts from 1. The sign is turned here to suit the ascending sort in rfclu2.
  s[k] = -rf;
}

void clusini() {
  PeakStore& p = peak_store();
  // Start-up makes the heap afresh: blocks of an earlier run in this process
  // are gone with it and are let go, not freed.
  for (HeapArray<double>* a : {&p.PEAK_ANG1, &p.PEAK_ANG2, &p.PEAK_ANG3, &p.PEAK_SCORE}) a->release();
  p.PEAK_CAPACITY = 0;
  p.PEAK_COUNT = 0;
}

void clusfre() {
  PeakStore& p = peak_store();
  if (p.PEAK_CAPACITY <= 0) return;
  p.PEAK_ANG3.reset();
  p.PEAK_ANG2.reset();
  p.PEAK_ANG1.reset();
  p.PEAK_SCORE.reset();
}

namespace {

constexpr std::int64_t kPeakStep = 100;

// The settings of one SEARch CLUSter, at their defaults.
struct ClusterSettings : ClusterListSettings {
  std::string mode = "EULE";
  bool cluster = false;
  std::string prefix = " ";
  ClusterOperators ops;
};

void store_peak(double t1, double t2, double t3, double rf) {
  PeakStore& p = peak_store();
  ++p.PEAK_COUNT;
  // The count is raised first, so the arrays must grow before addpeak writes to that place: the
  // 101st peak takes them from 100 to 200.
  if (p.PEAK_COUNT > p.PEAK_CAPACITY) {
    const std::int64_t grown = p.PEAK_CAPACITY + kPeakStep;
    p.PEAK_ANG1.resize(grown);
    p.PEAK_ANG2.resize(grown);
    p.PEAK_ANG3.resize(grown);
    p.PEAK_SCORE.resize(grown);
    p.PEAK_CAPACITY = grown;
  }
  addpeak(t1, t2, t3, rf, p.PEAK_COUNT, p.PEAK_ANG1.span(), p.PEAK_ANG2.span(), p.PEAK_ANG3.span(),
          p.PEAK_SCORE.span());
}

void cluster_block(ClusterSettings& s) {
  wrout(" " + std::string(11, '-') + "cluster analysis-parameters" + std::string(39, '-'));
  if (s.mode == "LATT") wrout(" | The quasi-orthogonal Eulerian angle method is used");
  else if (s.mode == "SPHE") wrout(" | The spherical polar angle method is used");
  else wrout(" | The equidistant Eulerian angle method is used");
  wrout(" | NLISt=" + ff::I(s.nlist, 8));
  wrout(" | EPSIlon=" + ff::F(s.eps, 5, 2));
  wrout(" | CLUSter=" + ff::L(s.cluster, 1));
  wrout(" | Symmetry operators for cluster analysis");
  s.ops.print();
  wrout(" " + std::string(79, '-'));
}

// One keyword of the statement; false when it is none.
bool cluster_keyword(ClusterSettings& s) {
  Reader& r = rdr();
  const std::string w4 = word_key(4);
  if (w4 == "HELP") {
    zebhelp("zeb-xray-search-cluster");
  } else if (w4 == "PEAK") {
    double t1 = 0.0, t2 = 0.0, t3 = 0.0, rf = 0.0;
    nextf("T1=", t1);
    nextf("T2=", t2);
    nextf("T3=", t3);
    nextf("RF=", rf);
    // The peak goes into the store as soon as it is read, not at the end of the statement.
    store_peak(t1, t2, t3, rf);
  } else if (w4 == "MODE") {
    std::string m = s.mode;
    nexta4("MODE= ", m);
    // A question mark asks for the current mode and must not be checked as a new one.
    if (!(!r.CURRENT_WORD.empty() && r.CURRENT_WORD[0] == '?')) {
      if (m == "EULE" || m == "LATT" || m == "SPHE") {
        s.mode = m;
      } else {
        wrout("SCLUST: Unknown rotation mode, using EULEr");
        // An unknown mode resets to EULE even if another mode had been chosen before.
        s.mode = "EULE";
      }
    }
  } else if (w4 == "CLUS") {
    nextlo("CLUSter=", s.cluster);
  } else if (w4 == "SYMM") {
    s.ops.add();
  } else if (w4 == "SYMB") {
    read_symbol_prefix(s.prefix);
  } else if (!cluster_list_keyword(s)) {
    // The question mark is tried last, after each keyword has been ruled out; other words are
    // passed back as unknown.
    if (r.CURRENT_WORD.empty() || r.CURRENT_WORD[0] != '?') return false;
    cluster_block(s);
  }
  return true;
}

}  // namespace

void sclust() {
  PeakStore& p = peak_store();
  // The first use allocates the store; later statements find the capacity set and add to the peaks
  // already held.
  if (p.PEAK_CAPACITY == 0) {
    p.PEAK_SCORE = HeapArray<double>(kPeakStep);
    p.PEAK_ANG1 = HeapArray<double>(kPeakStep);
    p.PEAK_ANG2 = HeapArray<double>(kPeakStep);
    p.PEAK_ANG3 = HeapArray<double>(kPeakStep);
    p.PEAK_CAPACITY = kPeakStep;
  }
  // Settings and operators start from their defaults in each statement, unlike the peaks.
  ClusterSettings s;
  parse_block("CLUSter>", [&] { return cluster_keyword(s); });
  // Further symmetry for the clustering has to come from the statement's own SYMMetry entries. The
  // test follows parsing, so peaks already read stay stored even when the analysis is refused.
  if (ixcryst().NSYMOP != 1) {
    wrndie(-5, "CLUSter", "P1 spacegroup must be selected.");
    return;
  }
  // 0 stands for "no file"; rfclu2 and the flush below test for a unit above 0.
  std::int64_t lunit = 0;
  if (!s.list.empty()) {
    bool error = false;
    assfil(s.list, lunit, "WRITE", "FORMATTED", error);
    if (error) return;
  }
  if (s.cluster) {
    const std::int64_t nlist = std::min(s.nlist, p.PEAK_COUNT);
    const bool timing = timer().TIMING_LEVEL > 0;
    const double start = timing ? vcpu() : 0.0;
    ClusterTable t;
    t.lunit = lunit;
    t.eps = s.eps;
    t.nrot = p.PEAK_COUNT;
    const auto n = static_cast<std::size_t>(p.PEAK_COUNT);
    // The arrays are usually longer than the data, so the spans are cut to the stored count,
    // leaving the unused places out of the ranking.
    t.ang1 = std::as_const(p.PEAK_ANG1).span().first(n);
    t.ang2 = std::as_const(p.PEAK_ANG2).span().first(n);
    t.ang3 = std::as_const(p.PEAK_ANG3).span().first(n);
    t.score = std::as_const(p.PEAK_SCORE).span().first(n);
    t.nlist = nlist;
    t.mode = s.mode;
    // Operators therefore act on the left side only, with the identity alone on the right.
    t.selfsym = false;
    t.limits = {};
    t.prefix = s.prefix;
    rfclus_under(s.ops, t);
    if (timing) wrout(" SCLUST: CPU-Time:  cluster analysis=" + ff::F(vcpu() - start, 10, 4));
  }
  if (lunit > 0) flush_kept(lunit);
}

namespace {

// Static initialisation registers CLUS as a word of the X-ray search statement; the two objects
// below make clusini and clusfre available as routines by name.
const bool cluster_registered = [] {
  register_xray_word(XrayWords::Search, "CLUS", sclust);
  return true;
}();
const RoutineRegistrar clusini_routine("clusini", [] { clusini(); });
const RoutineRegistrar clusfre_routine("clusfre", [] { clusfre(); });

}  // namespace

}  // namespace zeb
