// Distance geometry: the MMDG statement, the stored bounds matrix and its file, bounds from covalent geometry, restraints and radii, and bound smoothing.
#pragma once

// Usual usage (scripts):
//   FLAGs INCLude NOE CDIH END             the terms whose data become bounds
//   MMDG REFErence=PARAmeter STOREBounds END
//        -> every distance bounded, smoothed by the triangle inequality, kept
//   MMDG WRITEBounds=b.dat END,  MMDG READBOunds=b.dat STOREBounds END
//   MMDG RECALLbounds METRization=(...) 10 END   -> one embedded structure
// After END the stages run in this order: dgsetul, dgseten (bonds, angles,
// dihedrals, impropers), dgsetno (NOE), dgsetdh (dihedral restraints),
// dgsetrg (rigid groups), dgsmoot; then, through DgEmbeddingHooks, the
// metrization, the final smoothing and the embedding.
//
// Bounds matrix: N x N single-precision reals, column by column (element
// (i, j) at (i-1) + (j-1) N); for atoms i < j element (i, j) is the upper and
// element (j, i) the lower bound of their distance in Angstrom, 1e10 no upper
// bound, 0 no lower bound, the diagonal 0.  Every stage computes in double
// precision and tightens a pair: the smaller upper, the larger lower bound.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "services/heap_array.hpp"

namespace zeb {

constexpr double DG_NO_UPPER = 1e10;            // an upper bound not known
constexpr double DG_UNSET_UPPER = 9999999000.0;  // upper bounds from here on count as not known
constexpr double DG_UNSET_LOWER = 0.0001;        // lower bounds up to here count as not known

// One bounds matrix over atoms 1..n (a view; the owner keeps the storage).
struct Bounds {
  float* m = nullptr;
  std::int64_t n = 0;

  Bounds() = default;
  Bounds(std::span<float> s, std::int64_t n_) : m(s.data()), n(n_) {}
  float& at(std::int64_t i, std::int64_t j) { return m[(i - 1) + (j - 1) * n]; }
  float at(std::int64_t i, std::int64_t j) const { return m[(i - 1) + (j - 1) * n]; }
  // The pair's bounds in either order of its atoms (a != b).
  double upper(std::int64_t a, std::int64_t b) const { return a < b ? at(a, b) : at(b, a); }
  double lower(std::int64_t a, std::int64_t b) const { return a < b ? at(b, a) : at(a, b); }
  // Tighten (a, b) by [lo, hi]: the upper bound first, then the lower one.
  // A pair of one atom is the diagonal, which stays 0.
  void merge(std::int64_t a, std::int64_t b, double lo, double hi);
};

// ---- The store (records `mmdgc` and `mmdgd`) ----

struct DgStore {
  HeapArray<float> DG_BOUNDS;             // DG_BOUNDS_INDEX: its index, 0 when none
  std::int64_t DG_SELECTED = 0;           // atoms of the DG energy term
  HeapArray<std::int64_t> DG_SELECTION;   // NATOM entries, the first DG_SELECTED the atom numbers
  std::int64_t DG_EXPONENT = 2;
  std::int64_t DG_VDW_STATE = 0;          // 0 not wanted, -1 wanted and not yet added, 1 added
  double DG_SCALE = 1.0;

  std::int64_t DG_BOUNDS_SIZE() const { return DG_BOUNDS.size(); }
  std::int64_t DG_SELECTION_SIZE() const { return DG_SELECTION.size(); }
  // The stored matrix over its N atoms (N^2 = DG_BOUNDS_SIZE).
  Bounds bounds();
};
DgStore& dg_store();

// Start-up values of the store.
void dginit();
// Releases the matrix; n = 0 also drops the DG selection, n > 0 allocates a
// matrix of n elements (contents undefined).
void dgresz(std::int64_t n);
// Every upper bound 1e10, every lower bound and the diagonal 0.
void dgsetul(Bounds b);

// ---- Bounds file ----
// Unformatted records: N^2 (int64), the N rows of the matrix (N float32
// each: the lower bounds to atoms 1..k-1, the diagonal, the upper bounds to
// atoms k+1..N), the van der Waals bounds state (int64).

// Records 2 to N+2 on an open unit; false on a write error.
[[nodiscard]] bool dgwrit(std::int64_t unit, const Bounds& b, std::int64_t vdw_state);

// What reading a bounds file found.
struct DgFile {
  enum Status { Read, WrongSize, Damaged } status = Damaged;
  std::int64_t size = 0;        // record 1
  std::int64_t vdw_state = 0;   // record N+2
  HeapArray<float> matrix;      // the N x N matrix when Read
  std::string problem;          // what is wrong when Damaged
};
// Reads the whole file from its start: record 1 must be natom^2, every row N
// reals, the last record the state and nothing after it.
DgFile dgread(std::int64_t unit, std::int64_t natom);

// ---- Bounds from covalent geometry ----

// The covalent stage over the structure's bonds, angles, dihedrals and
// impropers (each pass when its energy term is on), from the parameters
// (mode "PARA") or the reference coordinates (any other mode); accuracies in
// Angstrom and radians, not negative.
void dgseten(Bounds b, double bacc, double tacc, double pacc, double iacc, std::string_view mode);

// Range of the distance a-d of the chain a-b-c-d for dihedral angles between
// phi_lo and phi_hi, from the bounds of (a,b), (b,c), (c,d), (a,c) and (b,d),
// evaluated at the two ends of the range.
void dgdis14(const Bounds& b, std::int64_t a, std::int64_t bb, std::int64_t c, std::int64_t d, double phi_hi,
             double phi_lo, double& upper, double& lower);

// Bonds of every atom, in increasing bond number.
struct BondIndex {
  HeapArray<std::int64_t> start;  // bonds of atom a: entries start[a-1] .. start[a]-1
  HeapArray<std::int64_t> bonds;
  std::int64_t natom;
  BondIndex(std::int64_t natom, std::span<const std::int64_t> bi, std::span<const std::int64_t> bj);
  std::span<const std::int64_t> of(std::int64_t atom) const {
    if (atom < 1 || atom > natom) return {};
    return {bonds.data() + start[atom - 1], static_cast<std::size_t>(start[atom] - start[atom - 1])};
  }
};

// Every bond m that shares an atom with bond l (m != l), in increasing m.
// Bonds are 1-based and bi[l-1], bj[l-1] are the atoms of bond l.
template <class F>
void for_each_neighbour_bond(const BondIndex& x, std::span<const std::int64_t> bi, std::span<const std::int64_t> bj,
                             std::int64_t l, F&& f) {
  const auto p = x.of(bi[static_cast<std::size_t>(l - 1)]), q = x.of(bj[static_cast<std::size_t>(l - 1)]);
  std::size_t u = 0, v = 0;
  while (u < p.size() || v < q.size()) {
    std::int64_t m;
    if (v >= q.size() || (u < p.size() && p[u] < q[v])) m = p[u++];
    else if (u >= p.size() || q[v] < p[u]) m = q[v++];
    else m = p[u++], ++v;  // a bond sharing both atoms is met once
    if (m != l) f(m);
  }
}

// Every chain of three bonds J-I-K (I the central bond, K after J in the
// bond list) as atoms (a, b, c, d), I = (b, c): central bonds in list order,
// then J, then K, in increasing bond number.  Chains whose ends are one atom
// (three-membered rings) are left out.
void for_each_bond_chain(const BondIndex& x, std::span<const std::int64_t> bi, std::span<const std::int64_t> bj,
                         const std::function<void(std::int64_t, std::int64_t, std::int64_t, std::int64_t)>& f);

// The 1-4 bounds of the dihedral-angle restraints in use (target -/+ range).
void dgsetdh(Bounds b);

// Rigid groups: group g holds the atoms at positions start[g-1] .. start[g]-1
// (0-based) of `atoms`, with accuracy acc[g-1]; bounds D -/+ accuracy from the
// main coordinates for every pair within a group.
void dgsetrg(Bounds b, std::span<const std::int64_t> start, std::span<const std::int64_t> atoms,
             std::span<const double> acc);

// ---- Bounds from NOE restraints and van der Waals radii ----

// The single-pair NOE restraints outside the test set, with the pseudo-atom
// correction of multi-atom sets from the reference coordinates.
void dgsetno(Bounds b, bool verbose);

// The 1-2 and 1-3 partners of every atom.  With count_only the number of
// entries is returned and nothing is touched; otherwise first and second
// (count entries each) are the sort's scratch, exclptr (NATOM+1) and
// excllist (count) the list: the partners of atom a are
// excllist[exclptr[a-1] .. exclptr[a]-1], ascending.  The sort draws from
// the random generator.  Prints the count line when filling.
std::int64_t dgsetnx(bool count_only, std::span<std::int64_t> first, std::span<std::int64_t> second,
                     std::span<std::int64_t> exclptr, std::span<std::int64_t> excllist);

// Raises the lower bounds between listed atom i (position 1..n of `list`) and
// the other listed atoms to their van der Waals distance, except excluded
// pairs and pairs whose upper bound is not above it; b is n x n over the list.
void dgsetnn(std::int64_t i, std::span<const std::int64_t> list, Bounds b, std::span<const std::int64_t> exclptr,
             std::span<const std::int64_t> excllist);

// ---- Bound smoothing ----

// Distances of one single-source pass over the doubled graph: up(j) to the
// upper vertex +j, low(j) to the lower vertex -j.  Kept from one pass to the
// next, since a pass may start from the distances of the previous source.
struct SmoothingDistances {
  HeapArray<double> upper_block, lower_block;
  double* upper;  // entry j for atom j; entry 0 unused
  double* lower;
  std::int64_t n = 0;
  explicit SmoothingDistances(std::int64_t n_);
  double& up(std::int64_t j) { return upper[j]; }
  double& low(std::int64_t j) { return lower[j]; }
};

// Starting values of a pass from source s after the previous source r: r = 0
// afresh, another atom shifts r's distances by the upper bound of r and s,
// r = s keeps them.
void dgstart(SmoothingDistances& d, const Bounds& b, std::int64_t s, std::int64_t r);

// The full-matrix single-source pass: Dijkstra over every pair, first from
// the upper vertices (the smallest key first, the lowest-numbered among
// equal keys), then over the lower vertices (the highest-numbered first).
// It rewrites row s and column s.
//   FullSmoothing f(b);
//   for each source s: f.pass(s, previous source or 0);
// The pass reads a transposed copy of the matrix, which it keeps itself; a
// caller that changes bounds of atom a between passes calls f.changed(a).
class FullSmoothing {
 public:
  explicit FullSmoothing(Bounds b);
  void pass(std::int64_t s, std::int64_t r);
  void changed(std::int64_t a);  // row a and column a of the matrix changed
  SmoothingDistances& distances() { return dist_; }

 private:
  // Waiting vertices 1..n keyed by their distance, the smallest first.
  class KeyHeap {
   public:
    KeyHeap(std::int64_t n, bool high_first);
    void set(std::int64_t v, double key);  // insert, or lower the key
    [[nodiscard]] bool empty() const { return size_ == 0; }
    std::int64_t top() const { return h_[0]; }
    double top_key() const { return k_[h_[0]]; }
    void pop();
    void clear();

   private:
    [[nodiscard]] bool before(std::int64_t a, std::int64_t b) const;
    void place(std::int64_t k, std::int64_t v);
    void up(std::int64_t k);
    void down(std::int64_t k);
    HeapArray<std::int64_t> heap_, pos_;  // pos_: position + 1, 0 when not waiting
    HeapArray<double> key_;
    std::int64_t *h_, *p_;                // their storage
    double* k_;
    std::int64_t size_ = 0;
    bool high_first_;
  };
  void relax_upper(double dk, const float* u, const float* l, std::int64_t first, std::int64_t last);
  void relax_lower(double dk, const float* u, std::int64_t first, std::int64_t last);
  Bounds b_;
  HeapArray<float> rows_;  // the matrix transposed: its column k is row k of the matrix
  SmoothingDistances dist_;
  KeyHeap upper_, lower_;
};

// Adjacency of the connected pairs (upper bound below 9999999000 or lower
// bound above 0.0001): the partners of atom i are list[ptr[i-1] .. ptr[i]-1],
// ascending.  Built once; not updated while smoothing tightens bounds.
struct DgTree {
  HeapArray<std::int64_t> ptr;   // N+1 entries, ptr[0] = 0
  HeapArray<std::int64_t> list;  // twice the connected pairs
  std::span<const std::int64_t> partners(std::int64_t i) const {
    return {list.data() + ptr[i - 1], static_cast<std::size_t>(ptr[i] - ptr[i - 1])};
  }
};
// Twice the number of connected pairs.
std::int64_t dgconnections(const Bounds& b);
DgTree dgtree(const Bounds& b);
// The number of parts the atoms fall into when two atoms are joined by a known
// upper bound: the distances between two parts have no bound above.
std::int64_t dgparts(const Bounds& b);

// The sparse single-source pass over the adjacency structure, with an upper
// and a lower queue searched linearly; the same upper bounds as the full
// pass, possibly weaker lower ones.  It rewrites row s and column s and
// raises max_upper and max_lower to the longest queues met.
class SparseSmoothing {
 public:
  SparseSmoothing(Bounds b, const DgTree& tree);
  void pass(std::int64_t s, std::int64_t r);
  SmoothingDistances& distances() { return dist_; }
  std::int64_t max_upper = 0, max_lower = 0;

 private:
  struct Queue {
    HeapArray<std::int64_t> atom_block, mark_block;
    std::int64_t* atoms;  // the queue
    std::int64_t* marks;  // marks[j] != 0 while j is queued
    std::int64_t n, size = 0;
    explicit Queue(std::int64_t n);
    void start(std::int64_t s);
    void push(std::int64_t j);
    std::int64_t take(const double* key);
  };
  Bounds b_;
  const DgTree& tree_;
  SmoothingDistances dist_;
  Queue upper_, lower_;
};

// The whole smoothing: mode "AUTO" or "SPAR" counts the connections and
// takes the sparse passes for "SPAR" or fewer than N^2/5 of them; any other
// mode the full ones.  Every atom is a source in turn.
void dgsmoot(std::string_view mode, Bounds b);

// Position (1-based) of the first smallest element.
std::int64_t dgmndx(std::span<const double> a);

// How many of `limit` atoms a metrization count asks for: its magnitude, at
// most `limit` (the most negative integer has no magnitude of its own).
constexpr std::int64_t metrize_count(std::int64_t k, std::int64_t limit) {
  const std::int64_t m = k >= 0 ? k : (k < -limit ? limit : -k);
  return m < limit ? m : limit;
}

// ---- Seam of the embedding ----

// What one MMDG statement hands to the embedding stages.  Atom numbers of the
// substructure are its positions 1..n; `work` is the n x n matrix the stages
// work in (the stored matrix itself when the substructure is every atom and
// the bounds were not recalled).
struct DgEmbedding {
  bool random = true, verbose = false;
  std::string algorithm;                   // "AUTO", "FULL" or "SPAR"
  Bounds bounds;                           // all NATOM atoms
  std::span<const std::int64_t> substructure;  // n atom numbers, increasing
  Bounds work;                             // n x n
  std::span<std::int64_t> candidates;      // metrization candidates (positions), first `ncandidates`
  std::int64_t ncandidates = 0;
  std::int64_t nmetrize = 0;               // number to metrize
  std::span<double> keys;                  // n doubles of work (random keys)
  bool consistent = true;
  bool smooth = false;                     // the final smoothing may be skipped
  std::span<const std::int64_t> exclptr, excllist;  // empty without VDW
  std::span<double> metric;                // n(n+1)/2, packed by columns
  std::span<double> centroid;              // n squared centroid distances
  std::span<double> eigenvectors;          // n x 3, those of the three largest eigenvalues
  std::span<double> eigenvalues;           // n
  double rms = 0.0;
};

// Filled by the embedding module.  While `metrize` is empty an MMDG statement
// that would embed ends after building the bounds with a parse error.
struct DgEmbeddingHooks {
  // Copies the substructure's bounds into `work` and carries the candidate
  // flags (atom numbering in, substructure numbering out); returns their count.
  std::function<std::int64_t(DgEmbedding&)> reduce;
  std::function<void(DgEmbedding&)> metrize;   // trial distances of the metrized atoms ($MET_GAP)
  std::function<void(DgEmbedding&)> complete;  // smoothing and every other distance ($NON_MET_GAP)
  std::function<void(DgEmbedding&)> metric;    // metric matrix, centroid distances, rms
  std::function<bool(DgEmbedding&)> embed;     // X, Y, Z, RMSD, $DGSCALE; true on success
};
DgEmbeddingHooks& dg_embedding_hooks();

// ---- Statement ----

void mmdg();

}  // namespace zeb
