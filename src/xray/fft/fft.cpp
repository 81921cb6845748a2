// The crystallographic FFT layer on FFTW3: 3-D complex, real and half-complex grids, 1-D single-precision lines with kept handles.
#include "xray/fft/fft.hpp"

#include <fftw3.h>
#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <compare>
#include <cstdlib>
#include <map>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "services/constants.hpp"
#include "services/output.hpp"
#include "services/report.hpp"
#include "services/state.hpp"
#include "xray/fft/xfft.hpp"

namespace zeb {
namespace {

// The two precisions of FFTW behind one name.
template <class Real>
struct Fftw;
template <>
struct Fftw<double> {
  using Plan = fftw_plan;
  using Cpx = fftw_complex;
  static const char* version() { return fftw_version; }
  static Plan dft(int rank, const fftw_iodim64* dims, Cpx* p, unsigned flags) {
    return fftw_plan_guru64_dft(rank, dims, 0, nullptr, p, p, FFTW_BACKWARD, flags);
  }
  static void run(Plan p, Cpx* d) { fftw_execute_dft(p, d, d); }
  static void destroy(Plan p) { fftw_destroy_plan(p); }
  static void* alloc(std::size_t bytes) { return fftw_malloc(bytes); }
  static void release(void* p) { fftw_free(p); }
  static void cleanup() { fftw_cleanup(); }
};
template <>
struct Fftw<float> {
  using Plan = fftwf_plan;
  using Cpx = fftwf_complex;
  static const char* version() { return fftwf_version; }
  static Plan dft(int rank, const fftwf_iodim64* dims, Cpx* p, unsigned flags) {
    return fftwf_plan_guru64_dft(rank, dims, 0, nullptr, p, p, FFTW_BACKWARD, flags);
  }
  static void run(Plan p, Cpx* d) { fftwf_execute_dft(p, d, d); }
  static Plan lines(const fftwf_iodim64& dim, int vrank, const fftwf_iodim64* vec, Cpx* p, int sign, unsigned flags) {
    return fftwf_plan_guru64_dft(1, &dim, vrank, vec, p, p, sign, flags);
  }
  static Plan lines_c2r(const fftwf_iodim64& dim, const fftwf_iodim64& vec, Cpx* in, float* out, unsigned flags) {
    return fftwf_plan_guru64_dft_c2r(1, &dim, 1, &vec, in, out, flags);
  }
  static Plan lines_r2c(const fftwf_iodim64& dim, const fftwf_iodim64& vec, float* in, Cpx* out, unsigned flags) {
    return fftwf_plan_guru64_dft_r2c(1, &dim, 1, &vec, in, out, flags);
  }
  static Plan c2r(const int* n, Cpx* in, float* out, unsigned flags) {
    return fftwf_plan_dft_c2r(3, n, in, out, flags);
  }
  static Plan r2c(const int* n, float* in, Cpx* out, unsigned flags) {
    return fftwf_plan_dft_r2c(3, n, in, out, flags);
  }
  static void run_c2r(Plan p, Cpx* in, float* out) { fftwf_execute_dft_c2r(p, in, out); }
  static void run_r2c(Plan p, float* in, Cpx* out) { fftwf_execute_dft_r2c(p, in, out); }
  static void destroy(Plan p) { fftwf_destroy_plan(p); }
  static void* alloc(std::size_t bytes) { return fftwf_malloc(bytes); }
  static void release(void* p) { fftwf_free(p); }
  static void cleanup() { fftwf_cleanup(); }
};

// What a plan transforms: a complex grid of extents m1 x m2 with the lengths
// n1, n2, n3 ('c'), one half-complex line of length n1 to reals ('r'), or a
// real n1 x n2 x n3 grid from ('h') or to ('f') its half spectrum (float
// only), out of place, on arrays aligned as fftw_malloc aligns them or not
// (`aligned`).  The passes of a banded real transform (float only) on a half spectrum of
// rows m1 = n1 div 2 + 1 and m2 rows a plane: its third-axis lines of length
// n3 for n2 rows of n1 columns ('L', 'l'), its second-axis lines of length
// n2 for n1 columns of n3 planes ('K', 'k'), the upper case with the positive
// exponent; and the first-axis lines of length n1 of n2 x n3 rows to ('H')
// or from ('F') the reals.
struct PlanKey {
  char kind = 'c';
  std::int64_t m1 = 1, m2 = 1, n1 = 1, n2 = 1, n3 = 1;
  bool aligned = false;
  auto operator<=>(const PlanKey&) const = default;
};

// Complex elements a grid of the key reaches, from its first.
std::int64_t grid_span(std::int64_t m1, std::int64_t m2, std::int64_t n1, std::int64_t n2, std::int64_t n3) {
  return (n3 - 1) * m1 * m2 + (n2 - 1) * m1 + n1;
}

// The plans of one precision, made on first use and kept for the run; this
// one static owner destroys them at exit.  Planning is FFTW_ESTIMATE on
// scratch arrays (FFTW_MEASURE would cost every run seconds, and planning
// must never touch a caller's data); FFTW_UNALIGNED lets a plan run on any
// array, heap blocks being only 8-byte aligned.
//
// A half-complex line of length n runs on the complex plan of length n / 2
// (even n, the halves recombined as the real 3-D transforms do) or n (odd n,
// on the whole conjugate-symmetric line): FFTW's own real plans cost about
// five times as much to make, and every start-up makes 52 of them.
template <class Real>
class Plans {
 public:
  using Plan = typename Fftw<Real>::Plan;
  using Cpx = typename Fftw<Real>::Cpx;

  struct Entry {
    PlanKey key;
    Plan plan = nullptr;                 // 'c'
    std::int64_t inner = 0;              // 'r': the complex line's number, 0 for length 1
    std::vector<std::complex<Real>> w;   // 'r', even n: exp(+2 pi i q / n), q <= n / 4
  };

  Plans() = default;
  Plans(const Plans&) = delete;
  Plans& operator=(const Plans&) = delete;
  ~Plans() {
    for (const Entry& e : list_)
      if (e.plan != nullptr) Fftw<Real>::destroy(e.plan);
    Fftw<Real>::cleanup();
  }

  // The number (from 1) of the key's plan, 0 when FFTW could not make one.
  std::int64_t number(const PlanKey& key) {
    auto it = index_.find(key);
    if (it != index_.end()) return it->second;
    Entry e{key, nullptr, 0, {}};
    if (key.kind == 'r') {
      const std::int64_t n = key.n1;
      const std::int64_t h = n % 2 == 0 ? n / 2 : n;
      if (h > 1 && (e.inner = number(PlanKey{'c', h, 1, h, 1, 1})) == 0) return 0;
      if (n % 2 == 0)
        for (std::int64_t q = 0; q <= h / 2; ++q) {
          const double phase = TWOPI * static_cast<double>(q) / static_cast<double>(n);
          e.w.emplace_back(static_cast<Real>(std::cos(phase)), static_cast<Real>(std::sin(phase)));
        }
    } else if ((e.plan = make(key)) == nullptr) {
      return 0;
    }
    list_.push_back(std::move(e));
    const auto number = static_cast<std::int64_t>(list_.size());
    index_.emplace(key, number);
    return number;
  }
  // The entry of a number, nullptr for one that is not.
  const Entry* entry(std::int64_t number) const {
    if (number < 1 || number > static_cast<std::int64_t>(list_.size())) return nullptr;
    return &list_[static_cast<std::size_t>(number - 1)];
  }

 private:
  static Plan make(const PlanKey& k) {
    if constexpr (std::is_same_v<Real, float>) {
      if (k.kind == 'h' || k.kind == 'f') return make_real(k);
      if (std::string_view("LlKkHF").find(k.kind) != std::string_view::npos) return make_band_pass(k);
    }
    // A line needs no buffering, and planning without it is a third cheaper.
    const bool line = k.n2 == 1 && k.n3 == 1;
    const unsigned flags = FFTW_ESTIMATE | FFTW_UNALIGNED | (line ? FFTW_NO_BUFFERING : 0u);
    // Slowest axis first; axes of length 1 drop out.
    fftw_iodim64 dims[3];
    int rank = 0;
    const std::pair<std::int64_t, std::int64_t> axes[3] = {{k.n3, k.m1 * k.m2}, {k.n2, k.m1}, {k.n1, 1}};
    for (const auto& [n, stride] : axes)
      if (n > 1) dims[rank++] = {static_cast<std::ptrdiff_t>(n), static_cast<std::ptrdiff_t>(stride),
                                 static_cast<std::ptrdiff_t>(stride)};
    const auto elems = static_cast<std::size_t>(grid_span(k.m1, k.m2, k.n1, k.n2, k.n3));
    Cpx* scratch = static_cast<Cpx*>(Fftw<Real>::alloc(sizeof(Cpx) * elems));
    if (scratch == nullptr) return nullptr;
    const Plan p = Fftw<Real>::dft(rank, dims, scratch, flags);
    Fftw<Real>::release(scratch);
    return p;
  }

  // The out-of-place real 3-D plans (slowest axis first, as FFTW counts).
  static Plan make_real(const PlanKey& k) {
    const int n[3] = {static_cast<int>(k.n3), static_cast<int>(k.n2), static_cast<int>(k.n1)};
    const auto reals = static_cast<std::size_t>(k.n1 * k.n2 * k.n3);
    const auto cpx = static_cast<std::size_t>((k.n1 / 2 + 1) * k.n2 * k.n3);
    Real* r = static_cast<Real*>(Fftw<Real>::alloc(sizeof(Real) * reals));
    Cpx* c = static_cast<Cpx*>(Fftw<Real>::alloc(sizeof(Cpx) * cpx));
    Plan p = nullptr;
    if (r != nullptr && c != nullptr) {
      const unsigned flags = FFTW_ESTIMATE | (k.aligned ? 0u : FFTW_UNALIGNED);
      p = k.kind == 'h' ? Fftw<Real>::c2r(n, c, r, flags) : Fftw<Real>::r2c(n, r, c, flags | FFTW_DESTROY_INPUT);
    }
    Fftw<Real>::release(r);
    Fftw<Real>::release(c);
    return p;
  }

  // A banded pass, planned on scratch arrays of the key's alignment.
  static Plan make_band_pass(const PlanKey& k) {
    using D = fftwf_iodim64;
    const std::int64_t nh = k.m1, rows = k.n2 * k.n3;
    const bool real_pass = k.kind == 'H' || k.kind == 'F';
    const auto cpx = static_cast<std::size_t>(real_pass ? nh * rows : k.m1 * k.m2 * k.n3);
    Cpx* c = static_cast<Cpx*>(Fftw<Real>::alloc(sizeof(Cpx) * cpx));
    Real* r = real_pass ? static_cast<Real*>(Fftw<Real>::alloc(sizeof(Real) * static_cast<std::size_t>(k.n1 * rows)))
                        : nullptr;
    Plan p = nullptr;
    const unsigned flags = FFTW_ESTIMATE | (k.aligned ? 0u : FFTW_UNALIGNED);
    if (c != nullptr && (r != nullptr || !real_pass)) {
      const int sign = k.kind == 'L' || k.kind == 'K' ? FFTW_BACKWARD : FFTW_FORWARD;
      if (k.kind == 'L' || k.kind == 'l') {
        const D vec[2] = {{k.n2, k.m1, k.m1}, {k.n1, 1, 1}};
        p = Fftw<Real>::lines(D{k.n3, k.m1 * k.m2, k.m1 * k.m2}, 2, vec, c, sign, flags);
      } else if (k.kind == 'K' || k.kind == 'k') {
        const D vec[2] = {{k.n3, k.m1 * k.n2, k.m1 * k.n2}, {k.n1, 1, 1}};
        p = Fftw<Real>::lines(D{k.n2, k.m1, k.m1}, 2, vec, c, sign, flags);
      } else if (k.kind == 'H') {
        p = Fftw<Real>::lines_c2r(D{k.n1, 1, 1}, D{rows, nh, k.n1}, c, r, flags);
      } else {
        p = Fftw<Real>::lines_r2c(D{k.n1, 1, 1}, D{rows, k.n1, nh}, r, c, flags | FFTW_DESTROY_INPUT);
      }
    }
    Fftw<Real>::release(r);
    Fftw<Real>::release(c);
    return p;
  }

  std::map<PlanKey, std::int64_t> index_;
  std::vector<Entry> list_;
};

template <class Real>
Plans<Real>& plans() {
  static Plans<Real> p;
  return p;
}

std::function<bool(const FftKernelCall&)>& kernel_hook() {
  static std::function<bool(const FftKernelCall&)> h;
  return h;
}
std::function<void(std::int64_t&, std::int64_t&, std::int64_t&)>& fftprp_hook() {
  static std::function<void(std::int64_t&, std::int64_t&, std::int64_t&)> h;
  return h;
}

// The test seam after a transform; true raises the routine's failure flag.
template <class Real>
bool kernel_fault(std::string_view routine, std::int64_t n1, std::int64_t n2, std::int64_t n3, Real* data,
                  std::int64_t reals) {
  if (!kernel_hook()) return false;
  FftKernelCall c{routine, n1, n2, n3, {}, {}};
  if constexpr (std::is_same_v<Real, double>) c.d = {data, static_cast<std::size_t>(reals)};
  else c.f = {data, static_cast<std::size_t>(reals)};
  return kernel_hook()(c);
}

template <class Real>
void banner(const char* routine) {
  if (timer().MESSAGE_LEVEL > 10) wrout(std::string(" ") + routine + ": Using " + Fftw<Real>::version());
}

// Arguments outside a routine's contract are a fault of the calling code;
// they are refused before FFTW could reach outside the caller's array.
bool outside_contract(std::string_view routine) {
  wrndie(-5, routine, "grid lengths or extents outside the transform's contract");
  return true;
}

bool grid_ok(std::int64_t m1, std::int64_t m2, std::int64_t n1, std::int64_t n2, std::int64_t n3,
             std::size_t size) {
  return n1 >= 1 && n2 >= 1 && n3 >= 1 && m1 >= n1 && m2 >= n2 &&
         static_cast<std::size_t>(grid_span(m1, m2, n1, n2, n3)) <= size;
}

// The transform of a checked grid (no banner, no limit).
template <class Real>
bool transform(std::string_view routine, const PlanKey& key, std::complex<Real>* data) {
  if (key.n1 == 1 && key.n2 == 1 && key.n3 == 1) return false;  // the identity
  Plans<Real>& ps = plans<Real>();
  const std::int64_t number = ps.number(key);
  if (number == 0) {
    wrndie(-5, routine, "FFTW could not plan the transform");
    return true;
  }
  Fftw<Real>::run(ps.entry(number)->plan, reinterpret_cast<typename Fftw<Real>::Cpx*>(data));
  return false;
}

// Plane-pair pass of the real and half-complex transforms: plane l pairs with
// plane M - l for l = 0 ... n3 div 4, the twiddle w = exp(i l theta) advancing
// by recurrence; combine(a, b, wr, wi) rewrites an element a of plane l and its
// mate b of the other plane.
template <class Combine>
void plane_pairs(std::int64_t m1, std::int64_t m2, std::int64_t n1, std::int64_t n2, std::int64_t n3,
                 std::complex<double>* d, std::complex<double>* work, Combine combine) {
  const std::int64_t m = n3 / 2;
  const double theta = TWOPI / static_cast<double>(n3);
  const double c = std::cos(theta);
  const double s = std::sin(theta);
  double wr = 1.0;
  double wi = 0.0;
  for (std::int64_t l = 0; l <= n3 / 4; ++l) {
    const std::int64_t lm = m - l;
    const bool own_plane = l == lm;
    const std::int64_t rows = own_plane ? n2 / 2 + 1 : n2;
    for (std::int64_t k = 0; k < rows; ++k) {
      const std::int64_t km = (n2 - k) % n2;
      const std::int64_t n = own_plane && km == k ? n1 / 2 + 1 : n1;
      std::complex<double>* a = d + m1 * (k + m2 * l);
      std::complex<double>* b = d + m1 * (km + m2 * lm);
      work[0] = b[0];
      for (std::int64_t h = 1; h < n; ++h) work[h] = b[n1 - h];
      for (std::int64_t h = 0; h < n; ++h) combine(a[h], work[h], wr, wi);
      b[0] = work[0];
      for (std::int64_t h = 1; h < n; ++h) b[n1 - h] = work[h];
    }
    const double t = wr * c - wi * s;
    wi = wr * s + wi * c;
    wr = t;
  }
}

}  // namespace

void set_fft_kernel_hook(std::function<bool(const FftKernelCall&)> hook) { kernel_hook() = std::move(hook); }
void set_fftprp_hook(std::function<void(std::int64_t&, std::int64_t&, std::int64_t&)> hook) {
  fftprp_hook() = std::move(hook);
}

void fftprp(std::int64_t& base, std::int64_t& prime, std::int64_t& avoid) {
  base = 1;
  prime = 5;
  avoid = 2;
  ioxfft().FFTBASE = base;
  if (fftprp_hook()) fftprp_hook()(base, prime, avoid);
}

template <class Real>
bool fft3c(std::int64_t m1, std::int64_t m2, std::int64_t n1, std::int64_t n2, std::int64_t n3,
           std::span<std::complex<Real>> data) {
  banner<Real>("FFT3C");
  if (std::max(n2, n3) > FFT_MAXSEQ) {
    wrndie(-5, "FFT3C", "MaxSeq too small --> recompile program");
    return true;
  }
  if (!grid_ok(m1, m2, n1, n2, n3, data.size())) return outside_contract("FFT3C");
  if (transform<Real>("FFT3C", PlanKey{'c', m1, m2, n1, n2, n3}, data.data())) return true;
  return kernel_fault<Real>("FFT3C", n1, n2, n3, reinterpret_cast<Real*>(data.data()),
                            2 * grid_span(m1, m2, n1, n2, n3));
}

template bool fft3c<double>(std::int64_t, std::int64_t, std::int64_t, std::int64_t, std::int64_t,
                            std::span<std::complex<double>>);
template bool fft3c<float>(std::int64_t, std::int64_t, std::int64_t, std::int64_t, std::int64_t,
                           std::span<std::complex<float>>);

void* fft_alloc(std::size_t bytes) {
  // Grids of megabytes are new pages at every call: on huge pages they fault
  // in a few hundred times fewer steps.
  constexpr std::size_t kHuge = std::size_t{2} << 20;
  void* p = nullptr;
  if (bytes >= 2 * kHuge) {
    const std::size_t whole = (bytes + kHuge - 1) / kHuge * kHuge;
    if (posix_memalign(&p, kHuge, whole) != 0) return nullptr;
    madvise(p, whole, MADV_HUGEPAGE);
    return p;
  }
  return posix_memalign(&p, 64, std::max<std::size_t>(bytes, 1)) == 0 ? p : nullptr;
}
void fft_free(void* p) noexcept { std::free(p); }

namespace {

bool aligned_for_fftw(const void* p) { return fftwf_alignment_of(static_cast<float*>(const_cast<void*>(p))) == 0; }

// The plan of a real 3-D transform, 0 (reported) when FFTW made none.
std::int64_t real_plan(std::string_view routine, char kind, std::int64_t n1, std::int64_t n2, std::int64_t n3,
                       const void* a, const void* b) {
  const bool aligned = aligned_for_fftw(a) && aligned_for_fftw(b);
  const std::int64_t number = plans<float>().number(PlanKey{kind, n1, n2, n1, n2, n3, aligned});
  if (number == 0) wrndie(-5, routine, "FFTW could not plan the transform");
  return number;
}

bool real_grid_ok(std::int64_t n1, std::int64_t n2, std::int64_t n3, std::size_t reals, std::size_t cpx) {
  return n1 >= 1 && n2 >= 1 && n3 >= 1 && reals >= static_cast<std::size_t>(n1 * n2 * n3) &&
         cpx >= static_cast<std::size_t>((n1 / 2 + 1) * n2 * n3);
}

// The rows of a plane a band's third-axis lines run on: k <= K from 0, and
// the negative ones from `second` (moved down to an aligned start where that
// stays clear of the first), none when the band is the whole axis.
struct BandRows {
  std::int64_t first = 0, second = 0, second_rows = 0;
};
BandRows band_rows(std::int64_t nh, std::int64_t n2, std::int64_t k, const std::complex<float>* half) {
  if (2 * k + 1 >= n2) return {n2, n2, 0};
  BandRows b{k + 1, n2 - k, k};
  while (b.second > b.first && !aligned_for_fftw(half + nh * b.second)) --b.second;
  if (b.second <= b.first) b.second = n2 - k;
  b.second_rows = n2 - b.second;
  return b;
}

// The whole transform runs where the band leaves no line out.
bool band_is_whole(std::int64_t n1, std::int64_t n2, const HalfBand& band) {
  return band.h >= n1 / 2 && 2 * band.k + 1 >= n2;
}

// One pass of a banded transform on data (false when FFTW made no plan).
bool band_pass(PlanKey key, std::complex<float>* data, float* real = nullptr) {
  key.aligned = aligned_for_fftw(data) && (real == nullptr || aligned_for_fftw(real));
  Plans<float>& ps = plans<float>();
  const std::int64_t number = ps.number(key);
  if (number == 0) return false;
  auto* c = reinterpret_cast<fftwf_complex*>(data);
  const fftwf_plan p = ps.entry(number)->plan;
  if (key.kind == 'H') fftwf_execute_dft_c2r(p, c, real);
  else if (key.kind == 'F') fftwf_execute_dft_r2c(p, real, c);
  else fftwf_execute_dft(p, c, c);
  return true;
}

// The third- and second-axis passes over the band's columns (h <= H), the
// third axis only on its rows (|k| <= K).
bool band_columns(char third, char second, std::int64_t n1, std::int64_t n2, std::int64_t n3, const HalfBand& band,
                  std::complex<float>* half, bool third_first) {
  const std::int64_t nh = n1 / 2 + 1, hc = std::min(band.h, n1 / 2) + 1;
  auto third_pass = [&] {
    const BandRows b = band_rows(nh, n2, band.k, half);
    return band_pass(PlanKey{third, nh, n2, hc, b.first, n3}, half) &&
           (b.second_rows == 0 || band_pass(PlanKey{third, nh, n2, hc, b.second_rows, n3}, half + nh * b.second));
  };
  auto second_pass = [&] { return band_pass(PlanKey{second, nh, 1, hc, n2, n3}, half); };
  return third_first ? third_pass() && second_pass() : second_pass() && third_pass();
}

}  // namespace

bool fft3hr(std::int64_t n1, std::int64_t n2, std::int64_t n3, std::span<std::complex<float>> half,
            std::span<float> real, const HalfBand& band) {
  banner<float>("FFT3C");  // the layer's 3-D transforms share fft3c's line
  if (!real_grid_ok(n1, n2, n3, real.size(), half.size())) return outside_contract("FFT3HR");
  if (band_is_whole(n1, n2, band)) {
    const std::int64_t number = real_plan("FFT3HR", 'h', n1, n2, n3, half.data(), real.data());
    if (number == 0) return true;
    Fftw<float>::run_c2r(plans<float>().entry(number)->plan, reinterpret_cast<fftwf_complex*>(half.data()),
                         real.data());
  } else if (!band_columns('L', 'K', n1, n2, n3, band, half.data(), true) ||
             !band_pass(PlanKey{'H', n1 / 2 + 1, 1, n1, n2, n3}, half.data(), real.data())) {
    wrndie(-5, "FFT3HR", "FFTW could not plan the transform");
    return true;
  }
  return kernel_fault<float>("FFT3HR", n1, n2, n3, real.data(), n1 * n2 * n3);
}

bool fft3rh(std::int64_t n1, std::int64_t n2, std::int64_t n3, std::span<float> real,
            std::span<std::complex<float>> half, const HalfBand& band) {
  banner<float>("FFT3C");
  if (!real_grid_ok(n1, n2, n3, real.size(), half.size())) return outside_contract("FFT3RH");
  if (band_is_whole(n1, n2, band)) {
    const std::int64_t number = real_plan("FFT3RH", 'f', n1, n2, n3, real.data(), half.data());
    if (number == 0) return true;
    Fftw<float>::run_r2c(plans<float>().entry(number)->plan, real.data(),
                         reinterpret_cast<fftwf_complex*>(half.data()));
  } else if (!band_pass(PlanKey{'F', n1 / 2 + 1, 1, n1, n2, n3}, half.data(), real.data()) ||
             !band_columns('l', 'k', n1, n2, n3, band, half.data(), false)) {
    wrndie(-5, "FFT3RH", "FFTW could not plan the transform");
    return true;
  }
  return kernel_fault<float>("FFT3RH", n1, n2, n3, reinterpret_cast<float*>(half.data()),
                             2 * (n1 / 2 + 1) * n2 * n3);
}

namespace {

// The checks both real transforms make before they touch the grid.
bool half_grid_ok(std::int64_t m1, std::int64_t m2, std::int64_t n1, std::int64_t n2,
                  std::int64_t n3, std::size_t size, std::size_t work) {
  return n3 >= 2 && n3 % 2 == 0 && grid_ok(m1, m2, n1, n2, n3 / 2 + 1, size) &&
         work >= static_cast<std::size_t>(n1);
}

}  // namespace

bool fft3rc2(std::int64_t m1, std::int64_t m2, std::int64_t n1, std::int64_t n2, std::int64_t n3,
             std::span<std::complex<double>> data, std::span<std::complex<double>> work) {
  const std::int64_t m = n3 / 2;
  if (std::max(n2, m) > FFT_MAXSEQ) return fft3c<double>(m1, m2, n1, n2, m, data);  // refused there
  if (!half_grid_ok(m1, m2, n1, n2, n3, data.size(), work.size())) return outside_contract("FFT3RC2");
  if (fft3c<double>(m1, m2, n1, n2, m, data)) return true;
  std::complex<double>* d = data.data();
  for (std::int64_t k = 0; k < n2; ++k) std::copy_n(d + m1 * k, n1, d + m1 * (k + m2 * m));
  plane_pairs(m1, m2, n1, n2, n3, d, work.data(),
              [](std::complex<double>& a, std::complex<double>& b, double wr, double wi) {
                // E = (a + conj b) / 2 and O = (a - conj b) / 2i, the spectra of
                // the even and the odd planes; a = E + w O, b = conj(E - w O).
                const double er = 0.5 * (a.real() + b.real());
                const double ei = 0.5 * (a.imag() - b.imag());
                const double orr = 0.5 * (a.imag() + b.imag());
                const double oi = -0.5 * (a.real() - b.real());
                const double tr = wr * orr - wi * oi;
                const double ti = wr * oi + wi * orr;
                a = {er + tr, ei + ti};
                b = {er - tr, -(ei - ti)};
              });
  return false;
}

bool fft3cr2(std::int64_t m1, std::int64_t m2, std::int64_t n1, std::int64_t n2, std::int64_t n3,
             std::span<std::complex<double>> data, std::span<std::complex<double>> work) {
  // A refused grid is refused before the planes are combined: the spectrum stays.
  const std::int64_t m = n3 / 2;
  if (std::max(n2, m) > FFT_MAXSEQ) return fft3c<double>(m1, m2, n1, n2, m, data);
  if (!half_grid_ok(m1, m2, n1, n2, n3, data.size(), work.size())) return outside_contract("FFT3CR2");
  std::complex<double>* d = data.data();
  // The planes that are their own mates take their other half from rows k <= n2 div 2.
  for (const std::int64_t l : {std::int64_t{0}, m}) {
    for (std::int64_t k = 0; k <= n2 / 2; ++k) {
      const std::int64_t km = (n2 - k) % n2;
      const std::int64_t n = km == k ? n1 / 2 + 1 : n1;
      std::complex<double>* a = d + m1 * (k + m2 * l);
      std::complex<double>* b = d + m1 * (km + m2 * l);
      for (std::int64_t h = 1; h < n; ++h) b[n1 - h] = std::conj(a[h]);
      b[0] = std::conj(a[0]);
    }
  }
  plane_pairs(m1, m2, n1, n2, n3, d, work.data(),
              [](std::complex<double>& a, std::complex<double>& b, double wr, double wi) {
                // E' = a + conj b, V = i w (a - conj b); a = E' + V, b = conj(E' - V).
                const double er = a.real() + b.real();
                const double ei = a.imag() - b.imag();
                const double dr = a.real() - b.real();
                const double di = a.imag() + b.imag();
                const double vr = -(wr * di + wi * dr);
                const double vi = wr * dr - wi * di;
                a = {er + vr, ei + vi};
                b = {er - vr, -(ei - vi)};
              });
  return fft3c<double>(m1, m2, n1, n2, m, data);
}

namespace {

// The handle's plan for a line of n, made when the handle is empty; a handle
// left over from another length is not trusted.
template <class Real>
std::int64_t line_plan(const PlanKey& key, FftHandle& h) {
  Plans<Real>& ps = plans<Real>();
  const auto* held = ps.entry(h.PWORK);
  if (h.LWORK != 0 && held != nullptr && held->key == key) return h.PWORK;
  const std::int64_t number = ps.number(key);
  if (h.LWORK == 0 && number != 0) {
    h.LWORK = key.n1;
    h.PWORK = number;
  }
  return number;
}

}  // namespace

template <class Real>
bool sfft1c(std::int64_t n, std::span<std::complex<Real>> data, FftHandle& handle) {
  banner<Real>("SFFT1C");
  if (n <= 0) {
    handle = FftHandle{};
    return false;
  }
  if (data.size() < static_cast<std::size_t>(n)) return outside_contract("SFFT1C");
  const PlanKey key{'c', n, 1, n, 1, 1};
  const std::int64_t number = line_plan<Real>(key, handle);
  if (n == 1) return false;
  if (number == 0) {
    wrndie(-5, "SFFT1C", "FFTW could not plan the transform");
    return true;
  }
  Fftw<Real>::run(plans<Real>().entry(number)->plan, reinterpret_cast<typename Fftw<Real>::Cpx*>(data.data()));
  return kernel_fault<Real>("SFFT1C", n, 1, 1, reinterpret_cast<Real*>(data.data()), 2 * n);
}

template <class Real>
bool sfft1cr(std::int64_t n, std::span<Real> data, FftHandle& handle) {
  banner<Real>("SFFT1CR");
  if (n <= 0) {
    handle = FftHandle{};
    return false;
  }
  if (data.size() < static_cast<std::size_t>(n + 2)) return outside_contract("SFFT1CR");
  const PlanKey key{'r', n, 1, n, 1, 1};
  const std::int64_t number = line_plan<Real>(key, handle);
  if (n == 1) return false;  // r(0) = Re F(0)
  if (number == 0) {
    wrndie(-5, "SFFT1CR", "FFTW could not plan the transform");
    return true;
  }
  const auto& e = *plans<Real>().entry(number);
  const auto run = [&](std::complex<Real>* line) {
    Fftw<Real>::run(plans<Real>().entry(e.inner)->plan, reinterpret_cast<typename Fftw<Real>::Cpx*>(line));
  };
  auto* f = reinterpret_cast<std::complex<Real>*>(data.data());
  f[0].imag(0);
  if (n % 2 == 0) {
    // z(m) = r(2m) + i r(2m+1) is the transform of length h of
    // Z(q) = F(q) + conj F(h-q) + i w^q (F(q) - conj F(h-q)), which pairs q with h - q.
    const std::int64_t h = n / 2;
    f[h].imag(0);
    for (std::int64_t q = 0; q <= h / 2; ++q) {
      const std::complex<Real> a = f[q];
      const std::complex<Real> b = std::conj(f[h - q]);
      const std::complex<Real> w = e.w[static_cast<std::size_t>(q)];
      const std::complex<Real> sum = a + b;
      const std::complex<Real> dif = a - b;
      const std::complex<Real> v(-(w.real() * dif.imag() + w.imag() * dif.real()),
                                 w.real() * dif.real() - w.imag() * dif.imag());
      f[q] = sum + v;
      f[h - q] = std::conj(sum - v);
    }
    if (h > 1) run(f);
  } else {
    // The whole conjugate-symmetric line, outside the caller's n + 2 reals.
    static std::vector<std::complex<Real>> line;
    if (line.size() < static_cast<std::size_t>(n)) line.resize(static_cast<std::size_t>(n));
    line[0] = f[0];
    for (std::int64_t k = 1; 2 * k < n; ++k) {
      line[static_cast<std::size_t>(k)] = f[k];
      line[static_cast<std::size_t>(n - k)] = std::conj(f[k]);
    }
    run(line.data());
    for (std::int64_t j = 0; j < n; ++j) data[static_cast<std::size_t>(j)] = line[static_cast<std::size_t>(j)].real();
  }
  return kernel_fault<Real>("SFFT1CR", n, 1, 1, data.data(), n);
}

template bool sfft1c<float>(std::int64_t, std::span<std::complex<float>>, FftHandle&);
template bool sfft1c<double>(std::int64_t, std::span<std::complex<double>>, FftHandle&);
template bool sfft1cr<float>(std::int64_t, std::span<float>, FftHandle&);
template bool sfft1cr<double>(std::int64_t, std::span<double>, FftHandle&);

}  // namespace zeb
