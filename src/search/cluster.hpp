// Clustering of the highest rotation-function peaks under crystal symmetry, and the rotation-space asymmetric unit.
#pragma once

// Usual usage (a rotation search, after its scan):
//   ClusterTable t{lunit, eps, nr, a1, a2, a3, score, nlist, mode, selfsym, limits, prefix};
//   rfclus(t);            // listings on standard output, LIST rows, $RESULT and prefix symbols
// score holds -RF (the best rotation has the smallest entry).  The operators
// are those of the crystal's list (ixcryst), in their orthogonal form
// INTR S(n) TR with the crystal's cell matrices; operators of determinant
// other than +1 are skipped.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "geometry/rotate.hpp"
#include "services/heap_array.hpp"

namespace zeb {

// Six bounds of the three angles of a mode: low1, high1, low2, high2, low3, high3.
using AngleLimits = std::array<double, 6>;

struct ClusterTable {
  std::int64_t lunit = 0;  // LIST file unit, open for writing; 0 or less: none
  double eps = 0.2;        // cluster radius (distance between matrices)
  std::int64_t nrot = 0;
  std::span<const double> ang1, ang2, ang3, score;  // nrot entries each
  std::int64_t nlist = 0;  // highest peaks clustered, at most nrot
  std::string mode = "EULE";  // "EULE", "LATT" or "SPHE"
  bool selfsym = false;       // operators on both sides of a rotation
  AngleLimits limits{};       // the search ranges, for the reported angles
  std::string prefix = " ";   // $symbol prefix, upper case; blank: none
};

// The work lists of one clustering (rank: nrot; the rest nlist, matrices 9 nlist).
struct ClusterWork {
  std::span<std::int64_t> rank;
  std::span<double> peakrot, pairrot;
  std::span<std::int64_t> head, listorder;
  std::span<bool> near, duplicate;
  std::span<std::int64_t> opright, opleft;
};

// rfclus: allocates the work lists on the heap, clusters, frees them.
void rfclus(const ClusterTable& t);
// rfclu2: the clustering on the caller's work lists.
void rfclu2(const ClusterTable& t, const ClusterWork& w);

// rotasy: the angles replaced by the first equivalent (crystal operators on
// the left, and on the right too with selfsym; the redundancy of the angle
// convention) that lies inside the limits, in the order theta2, theta3,
// theta1 (0.001 degree tolerance); unchanged when none comes before them.
void rotasy(bool selfsym, std::string_view mode, double& a1, double& a2, double& a3, const AngleLimits& lim);

// The orthogonal form INTR S TR of every operator of the crystal's list whose
// rotation part has determinant +1 (with its 1-based number).
struct OrthOperator {
  std::int64_t number = 1;
  Mat3 m{};
};
std::vector<OrthOperator> proper_orthogonal_operators();

// A x B for matrices stored by columns.
Mat3 mat3_product(const Mat3& a, const Mat3& b);

// ---- Operator lists of the statements and the rotation-peak store ----
//
// Usual usage (SEARch DIREct, SEARch CLUSter):
//   ClusterOperators ops;     // the crystal's first operator
//   ops.add();                // SYMMetry=( ... ), read and parsed
//   rfclus_under(ops, table); // the clustering under ops; the crystal's own list back after
// The peak store lives for the run: clusini at start-up, clusfre at teardown.

// A list of symmetry operators held apart from the crystal's (capacity
// XRMSYM, translations over SYMMDEN), in the layout of the crystal's list.
struct ClusterOperators {
  ClusterOperators();
  std::int64_t count = 1;
  std::vector<std::int64_t> symmop, symmrotit;
  // SYMMetry=: one operator text read and appended (xrsypa rules).
  void add();
  // The listing of xsypri.
  void print();
};

// rfclus with the clustering reading `ops` in place of the crystal's
// operators; the crystal's count and operators are in place again on return,
// however the call ends.
void rfclus_under(ClusterOperators& ops, const ClusterTable& t);

// The LIST file and clustering words the search statements read alike, at
// their defaults.
struct ClusterListSettings {
  std::string list;  // LIST=: blank for none
  bool formatted = true, debug = false;
  std::int64_t nlist = 100;
  double eps = 0.2;
};
// One of those keywords (LIST, EPSIlon, NLISt, DEBUg, FORMatted, and
// ASYMmetric, read and dropped); false when the word is none of them.
[[nodiscard]] bool cluster_list_keyword(ClusterListSettings& s);

// SYMBol=: the $symbol prefix of the clustering, at most 160 characters,
// upper-cased; an empty word (or one too long, reported) leaves one blank.
void read_symbol_prefix(std::string& prefix);

// Records `irsh` and `prsh`: the rotation peaks typed into SEARch CLUSter.
struct PeakStore {
  std::int64_t PEAK_CAPACITY = 0;  // 0 until the first SEARch CLUSter, then 100, 200, ...
  std::int64_t PEAK_COUNT = 0;
  HeapArray<double> PEAK_ANG1, PEAK_ANG2, PEAK_ANG3;  // degrees, as typed
  HeapArray<double> PEAK_SCORE;                       // -RF
};
PeakStore& peak_store();

// addpeak: entry n (1-based) of the four arrays: the angles and -rf.
void addpeak(double t1, double t2, double t3, double rf, std::int64_t n, std::span<double> a1, std::span<double> a2,
             std::span<double> a3, std::span<double> s);
// clusini: the store empty (start-up: no block held).
void clusini();
// clusfre: the four blocks released (ANG3, ANG2, ANG1, SCORE); the counts stay.
void clusfre();
// sclust: SEARch CLUSter ... END (inside XRAY, after the two words).
void sclust();

}  // namespace zeb
