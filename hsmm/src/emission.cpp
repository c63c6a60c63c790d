#include "hsmm/src/emission.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

#include "base/src/saturate.h"
#include "hsmm/src/scalar.h"

namespace talvo::hsmm {
namespace {

constexpr std::size_t I32_LIMIT = 2147483647;

bool finite_nonnegative(float v) { return std::isfinite(v) && !(v < 0.0f); }

// The model's side of the sampling checks, asked of the model itself: every
// mixture's shape, a stream's weight, and the dimensions of every mixture of
// a stream, used or not.
struct WholeModel {
  const ModelParameters& model;

  Result<void, ModelError> shapes() const { return model.validate(); }
  bool weight_valid(std::size_t stream) const { return finite_nonnegative(model.streams[stream].weight); }
  bool dimensions_match(std::size_t stream, std::size_t dimension) const {
    for (const GaussianMixtureParameters& mixture : model.streams[stream].emissions) {
      if (mixture.dimensions != dimension) return false;
    }
    return true;
  }
};

// The same, read from a model prepared once: its emissions were prepared,
// which needs every mixture's shape and every stream weight to pass, and its
// mixtures' dimensions were taken per stream.
struct PreparedModel {
  const PreparedModelParameters& prepared;

  Result<void, ModelError> shapes() const { return {}; }
  bool weight_valid(std::size_t) const { return true; }
  bool dimensions_match(std::size_t stream, std::size_t dimension) const {
    return prepared.dimensions.all_equal(stream, dimension);
  }
};

// The checks of sample_emission_densities, in their order.
template <class ModelSide>
Result<void, ModelError> check_sampling(const ModelParameters& model, const ModelSide& side,
                                        const ObservationData& observation, const SegmentationData& segmentation,
                                        EmissionSampling sampling, float temperature, float radius_or_slope) {
  if (auto checked = observation.validate(); !checked) return checked;
  if (auto checked = segmentation.validate(); !checked) return checked;
  if (auto checked = side.shapes(); !checked) return checked;
  const std::size_t frames = observation.frames;
  const std::size_t segments = segmentation.boundaries.size();
  if (segments == 0 || segments > I32_LIMIT || frames == 0) {
    return fail(ModelError{"emission sampling requires positive frame and state counts"});
  }
  if (model.streams.size() != observation.streams.size() ||
      model.streams.size() != segmentation.output_states.size()) {
    return fail(ModelError{"model, observation, and segmentation stream counts differ"});
  }
  if (!finite_nonnegative(temperature)) return fail(ModelError{"temperature must be finite and nonnegative"});
  if (sampling == EmissionSampling::StateRadius) {
    if (!finite_nonnegative(radius_or_slope)) {
      return fail(ModelError{"state pruning radius must be finite and nonnegative"});
    }
    std::int64_t previous = 0;
    for (const std::int32_t boundary : segmentation.boundaries) {
      if (boundary < previous || boundary < 0 || static_cast<std::uint64_t>(boundary) > frames) {
        return fail(ModelError{"segment boundaries must be ordered within the observation"});
      }
      previous = boundary;
    }
    if (static_cast<std::uint64_t>(segmentation.boundaries.back()) != frames) {
      return fail(ModelError{"final segment boundary must match the frame count"});
    }
  } else if (sampling != EmissionSampling::All) {
    if (!finite_nonnegative(radius_or_slope)) {
      return fail(ModelError{"linear pruning slope must be finite and nonnegative"});
    }
  }
  for (std::size_t i = 0; i < model.streams.size(); ++i) {
    const StreamParameters& stream = model.streams[i];
    if (!side.weight_valid(i)) return fail(ModelError{"stream weights must be finite and nonnegative"});
    for (const std::int32_t state : segmentation.output_states[i]) {
      if (state < 0 || static_cast<std::size_t>(state) >= stream.emissions.size()) {
        return fail(ModelError{"emission state is out of range"});
      }
    }
    if (!side.dimensions_match(i, observation.streams[i].dimensions)) {
      return fail(ModelError{"emission and observation dimensions differ"});
    }
  }
  return {};
}

// One stream of the cells a kernel scores: the mixture the segment uses and
// the stream's frames, dimension-major, lane i of dimension d at
// x[d * stride + i].
struct StreamBlock {
  const float* x = nullptr;
  std::size_t stride = 0;
  const GaussianMixtureParameters* mixture = nullptr;
  const float* normalizers = nullptr;
  float weight = 0.0f;
};

// The helpers below pass vectors wider than the baseline's registers, which
// would change how they pass between functions. They carry no target of
// their own, so that no call mixes two conventions, and every one of them
// is always inlined into its kernel, so none is ever called: the AVX2
// kernel compiles all of their arithmetic for AVX2. (Both compilers warn of
// the wide vectors at each call; GCC does so after the last line of the
// file, so the warning stays off for the rest of it.)
#pragma GCC diagnostic ignored "-Wpsabi"

// Vector types of four and eight lanes, and the moves between a float
// vector and two double vectors of half its lanes each. GCC takes no vector
// size that depends on a template parameter, so each width is spelt out.
// The conversions round as the scalar ones do: widening is exact and
// narrowing rounds to nearest. The eight-lane moves are written with the
// compilers' generic vector operations rather than AVX intrinsics, which
// would need the AVX target on the helper itself.
struct FourLanes {
  typedef float F __attribute__((vector_size(16)));
  typedef std::int32_t I __attribute__((vector_size(16)));
  typedef std::uint32_t U __attribute__((vector_size(16)));
  typedef double D __attribute__((vector_size(16)));

  [[gnu::always_inline]] static D low(const F& x) { return _mm_cvtps_pd(x); }
  [[gnu::always_inline]] static D high(const F& x) { return _mm_cvtps_pd(_mm_movehl_ps(x, x)); }
  [[gnu::always_inline]] static F join(const D& low, const D& high) {
    return _mm_movelh_ps(_mm_cvtpd_ps(low), _mm_cvtpd_ps(high));
  }
};
struct EightLanes {
  typedef float F __attribute__((vector_size(32)));
  typedef std::int32_t I __attribute__((vector_size(32)));
  typedef std::uint32_t U __attribute__((vector_size(32)));
  typedef double D __attribute__((vector_size(32)));
  typedef float Half __attribute__((vector_size(16)));

  // Widened lane by lane: the compilers fuse these into one four-lane
  // conversion, where GCC splits a generic four-lane convert into halves.
  [[gnu::always_inline]] static D low(const F& x) { return D{x[0], x[1], x[2], x[3]}; }
  [[gnu::always_inline]] static D high(const F& x) { return D{x[4], x[5], x[6], x[7]}; }
  [[gnu::always_inline]] static F join(const D& low, const D& high) {
    return __builtin_shufflevector(__builtin_convertvector(low, Half), __builtin_convertvector(high, Half), 0, 1, 2,
                                   3, 4, 5, 6, 7);
  }
};

// Frames side by side, each lane doing exactly what scalar.h and
// PreparedGaussianView do for one frame. Every helper is always inlined, so
// that each kernel compiles all of its arithmetic for its own target.
template <class Width>
struct Lanes {
  using F = typename Width::F;
  using I = typename Width::I;
  using U = typename Width::U;
  using D = typename Width::D;
  static constexpr std::size_t COUNT = sizeof(F) / sizeof(float);

  [[gnu::always_inline]] static F all(float v) { return F{} + v; }
  [[gnu::always_inline]] static F load(const float* p) {
    F v;
    std::memcpy(&v, p, sizeof v);
    return v;
  }

  // fast_pow2 in every lane, for p not a NaN and below 128.
  [[gnu::always_inline]] static F pow2(const F& p) {
    const F offset = reinterpret_cast<F>((p < 0.0f) & reinterpret_cast<I>(all(1.0f)));  // 1 or 0
    const F u = p > -126.0f ? p : all(-126.0f);
    const I w = __builtin_convertvector(u, I);  // |u| <= 128: fits
    const F z = (u - __builtin_convertvector(w, F)) + offset;
    const F v = (((u + 121.274055f) + (27.728024f / (4.8425255f - z))) + (-1.4901291f * z)) * 8388608.0f;
    // The scalar code truncates v into the unsigned 32-bit range, but for
    // every p below 128 v lies within [2^23, 255 x 2^23] (checked over every
    // float), where the signed truncation gives the same pattern.
    return reinterpret_cast<F>(__builtin_convertvector(v, I));
  }

  // fast_exp in every lane.
  [[gnu::always_inline]] static F exp(const F& x) {
    const I nan = x != x;
    const F p = x * 1.442695f;
    const I overflow = p >= 128.0f;
    const F power = pow2((nan | overflow) ? all(0.0f) : p);
    const F result = overflow ? all(std::numeric_limits<float>::infinity()) : power;
    return nan ? x : result;
  }

  // fast_log in every lane. The pattern n becomes the nearest float as its
  // two 16-bit halves, both exact, added with one rounding: the rounding of
  // the scalar unsigned conversion.
  [[gnu::always_inline]] static F log(const F& x) {
    const U n = reinterpret_cast<U>(x);
    const F m = reinterpret_cast<F>((n & 0x007FFFFFu) | 0x3F000000u);
    const F y = __builtin_convertvector(reinterpret_cast<I>(n >> 16), F) * 65536.0f +
                __builtin_convertvector(reinterpret_cast<I>(n & 0xFFFFu), F);
    const F log2 = (((y * 0x1p-23f) + (-124.22552f)) + (-1.4980303f * m)) + (-1.72588f / (m + 0.35208872f));
    return log2 * 0.6931472f;
  }

  // density = 0.5 n_c - 0.5 q, with q = sum_d (x[d] - mean[d])^2 / variance[d]
  // per lane in d order (32 bits) and the difference in 64 bits, rounded to
  // 32: the component log-density of every lane.
  [[gnu::always_inline]] static F density(const StreamBlock& block, const float* x, std::size_t c) {
    const GaussianMixtureParameters& mixture = *block.mixture;
    const std::size_t dimensions = mixture.dimensions;
    const float* mean = mixture.means.data() + c * dimensions;
    const float* variance = mixture.variances.data() + c * dimensions;
    F q = {};
    for (std::size_t d = 0; d < dimensions; ++d) {
      const F diff = load(x + d * block.stride) - mean[d];
      q = q + (diff * diff) / variance[d];
    }
    const double half_normalizer = 0.5 * static_cast<double>(block.normalizers[c]);
    return Width::join(half_normalizer - 0.5 * Width::low(q), half_normalizer - 0.5 * Width::high(q));
  }

  // Independent chains side by side: the exponentials of the components of
  // a group of streams, and the logarithms of the group, are each computed
  // one after the other before their results are used, so that the
  // processor overlaps them. A chain of one is far too long to keep the
  // units busy on its own.
  static constexpr std::size_t GROUP = 4;

  // The mixture sum s = sum_c w_c fast_exp(density_c) of a stream of two or
  // more components, in 64 bits in component order, rounded to 32.
  [[gnu::always_inline]] static F mixture_sum(const StreamBlock& block, const float* x) {
    const GaussianMixtureParameters& mixture = *block.mixture;
    const std::size_t components = mixture.components();
    D sums_low = {};  // lanes 0 .. COUNT / 2 - 1
    D sums_high = {};
    for (std::size_t first = 0; first < components; first += GROUP) {
      const std::size_t count = std::min(GROUP, components - first);
      F e[GROUP];
      for (std::size_t i = 0; i < count; ++i) e[i] = density(block, x, first + i);
      for (std::size_t i = 0; i < count; ++i) e[i] = exp(e[i]);
      for (std::size_t i = 0; i < count; ++i) {
        const double weight = mixture.weights[first + i];
        sums_low = sums_low + weight * Width::low(e[i]);
        sums_high = sums_high + weight * Width::high(e[i]);
      }
    }
    return Width::join(sums_low, sums_high);
  }

  // temperature x max(fast_log(s), -1e15), the maximum in 64 bits rounded to
  // 32.
  [[gnu::always_inline]] static F tempered_log(const F& s, float temperature) {
    const F r = log(s);
    const D floor = D{} + -1e15;
    const D r_low = Width::low(r);
    const D r_high = Width::high(r);
    return temperature * Width::join(r_low > floor ? r_low : floor, r_high > floor ? r_high : floor);
  }

  // score = sum over streams of log_probability x weight, a 32-bit sum from
  // 0 in stream order, for the frames at `offset` of the blocks' rows. The
  // log-probability of a stream is PreparedGaussianView::log_probability
  // for a nonzero temperature and finite frames (both checked before
  // scoring): temperature x density of a single component, the tempered log
  // of the mixture sum otherwise.
  [[gnu::always_inline]] static void score(const StreamBlock* blocks, std::size_t streams, std::size_t offset,
                                           float temperature, float* out) {
    F score = {};
    for (std::size_t first = 0; first < streams; first += GROUP) {
      const std::size_t count = std::min(GROUP, streams - first);
      F value[GROUP];
      if (temperature == 0.0f) {
        for (std::size_t i = 0; i < count; ++i) value[i] = all(0.0f);
      } else if (few_components(blocks + first, count)) {
        // Every component density of the group, then every exponential, then
        // the sums: up to GROUP x GROUP chains side by side.
        F e[GROUP * GROUP];
        std::size_t n = 0;
        for (std::size_t i = 0; i < count; ++i) {
          const StreamBlock& block = blocks[first + i];
          for (std::size_t c = 0; c < block.mixture->components(); ++c) e[n++] = density(block, block.x + offset, c);
        }
        n = 0;
        for (std::size_t i = 0; i < count; ++i) {
          const GaussianMixtureParameters& mixture = *blocks[first + i].mixture;
          const std::size_t components = mixture.components();
          if (components == 1) {
            value[i] = temperature * e[n++];
            continue;
          }
          for (std::size_t c = 0; c < components; ++c) e[n + c] = exp(e[n + c]);
          n += components;
        }
        n = 0;
        for (std::size_t i = 0; i < count; ++i) {
          const GaussianMixtureParameters& mixture = *blocks[first + i].mixture;
          const std::size_t components = mixture.components();
          if (components == 1) {
            ++n;
            continue;
          }
          D sums_low = {};
          D sums_high = {};
          for (std::size_t c = 0; c < components; ++c, ++n) {
            const double weight = mixture.weights[c];
            sums_low = sums_low + weight * Width::low(e[n]);
            sums_high = sums_high + weight * Width::high(e[n]);
          }
          value[i] = Width::join(sums_low, sums_high);
        }
      } else {
        for (std::size_t i = 0; i < count; ++i) {
          const StreamBlock& block = blocks[first + i];
          value[i] = block.mixture->components() == 1 ? temperature * density(block, block.x + offset, 0)
                                                      : mixture_sum(block, block.x + offset);
        }
      }
      if (temperature != 0.0f) {
        for (std::size_t i = 0; i < count; ++i) {
          if (blocks[first + i].mixture->components() > 1) value[i] = tempered_log(value[i], temperature);
        }
      }
      for (std::size_t i = 0; i < count; ++i) score = score + value[i] * blocks[first + i].weight;
    }
    std::memcpy(out, &score, sizeof score);
  }

  // Whether no stream of the group has more than GROUP components.
  [[gnu::always_inline]] static bool few_components(const StreamBlock* blocks, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      if (blocks[i].mixture->components() > GROUP) return false;
    }
    return true;
  }
};

constexpr std::size_t BASELINE_LANES = Lanes<FourLanes>::COUNT;
constexpr std::size_t AVX2_LANES = Lanes<EightLanes>::COUNT;
constexpr std::size_t MAX_LANES = AVX2_LANES;

// Scores lanes frames at `offset` of the blocks' rows into out[0 .. lanes).
using ScoreKernel = void (*)(const StreamBlock* blocks, std::size_t streams, std::size_t offset, float temperature,
                             float* out);

__attribute__((flatten)) void score_baseline(const StreamBlock* blocks, std::size_t streams, std::size_t offset,
                                             float temperature, float* out) {
  Lanes<FourLanes>::score(blocks, streams, offset, temperature, out);
}

__attribute__((target("avx2"), flatten)) void score_avx2(const StreamBlock* blocks, std::size_t streams,
                                                         std::size_t offset, float temperature, float* out) {
  Lanes<EightLanes>::score(blocks, streams, offset, temperature, out);
}

// Whether every value is finite: x x 0 is 0 for a finite x and NaN for an
// infinite or NaN one, and a NaN stays in a sum. Two sums of four lanes keep
// the additions from waiting on one another.
bool all_finite(const float* values, std::size_t count) {
  using F = FourLanes::F;
  constexpr std::size_t LANES = sizeof(F) / sizeof(float);
  F even = {};
  F odd = {};
  std::size_t i = 0;
  for (; i + 2 * LANES <= count; i += 2 * LANES) {
    even = even + Lanes<FourLanes>::load(values + i) * 0.0f;
    odd = odd + Lanes<FourLanes>::load(values + i + LANES) * 0.0f;
  }
  const F sum = even + odd;
  float rest = 0.0f;
  for (; i < count; ++i) rest = rest + values[i] * 0.0f;
  for (std::size_t lane = 0; lane < LANES; ++lane) rest = rest + sum[lane];
  return rest == 0.0f;
}

// A run of frames of every stream turned dimension-major, so that the lanes
// of one dimension load as one vector: dimension d of frame t of stream s at
// row(s)[d * stride() + t - begin()]. Each row has room for a whole block of
// lanes past its last frame. The segments' frame runs only move forward, so
// the window moves forward too, and a frame is copied about once however
// many segments score it.
class FrameWindow {
 public:
  explicit FrameWindow(const ObservationData& observation) : observation_(observation) {}

  std::size_t begin() const { return begin_; }
  std::size_t stride() const { return stride_; }
  const float* row(std::size_t s) const { return values_.data() + offsets_[s]; }

  // Holds at least frames [first, last) afterwards; false when memory runs
  // out.
  bool cover(std::size_t first, std::size_t last) {
    if (first >= begin_ && last <= end_) return true;
    // Twice the run asked for, and at least a chunk that keeps every stream
    // in a core's cache, so that a window serves many segments.
    constexpr std::size_t CHUNK_FRAMES = 2048;
    const std::size_t wanted = std::max(CHUNK_FRAMES, 2 * (last - first));
    begin_ = first;
    end_ = std::max(last, std::min(observation_.frames, first + wanted));
    const std::size_t needed = end_ - begin_ + MAX_LANES - 1;
    if (needed > stride_) {
      std::size_t total = 0;
      for (const ObservationStreamData& stream : observation_.streams) total += stream.dimensions * needed;
      try {
        offsets_.resize(observation_.streams.size());
        values_.assign(total, 0.0f);
      } catch (const std::bad_alloc&) {
        return false;
      } catch (const std::length_error&) {
        return false;
      }
      stride_ = needed;
      std::size_t offset = 0;
      for (std::size_t s = 0; s < offsets_.size(); ++s) {
        offsets_[s] = offset;
        offset += observation_.streams[s].dimensions * stride_;
      }
    }
    // In tiles of frames small enough to stay in the first-level cache while
    // each of their dimensions is written out as a run.
    constexpr std::size_t TILE_FRAMES = 64;
    for (std::size_t s = 0; s < offsets_.size(); ++s) {
      const ObservationStreamData& stream = observation_.streams[s];
      const std::size_t dimensions = stream.dimensions;
      float* out = values_.data() + offsets_[s];
      for (std::size_t tile = begin_; tile < end_; tile += TILE_FRAMES) {
        const std::size_t tile_end = std::min(end_, tile + TILE_FRAMES);
        // Squares of four frames by four dimensions turn over in registers;
        // the frames and dimensions left over go one by one.
        std::size_t d = 0;
        for (; d + 4 <= dimensions; d += 4) {
          std::size_t t = tile;
          for (; t + 4 <= tile_end; t += 4) {
            const float* x = stream.values.data() + t * dimensions + d;
            __m128 a = _mm_loadu_ps(x);
            __m128 b = _mm_loadu_ps(x + dimensions);
            __m128 c = _mm_loadu_ps(x + 2 * dimensions);
            __m128 e = _mm_loadu_ps(x + 3 * dimensions);
            _MM_TRANSPOSE4_PS(a, b, c, e);
            float* row = out + d * stride_ + (t - begin_);
            _mm_storeu_ps(row, a);
            _mm_storeu_ps(row + stride_, b);
            _mm_storeu_ps(row + 2 * stride_, c);
            _mm_storeu_ps(row + 3 * stride_, e);
          }
          for (; t < tile_end; ++t) {
            for (std::size_t k = d; k < d + 4; ++k) out[k * stride_ + (t - begin_)] = stream.values[t * dimensions + k];
          }
        }
        for (; d < dimensions; ++d) {
          float* row = out + d * stride_;
          for (std::size_t t = tile; t < tile_end; ++t) row[t - begin_] = stream.values[t * dimensions + d];
        }
      }
    }
    return true;
  }

 private:
  const ObservationData& observation_;
  std::vector<float> values_;
  std::vector<std::size_t> offsets_;  // per stream, where its rows start
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::size_t stride_ = 0;
};

}  // namespace

RadiusRange radius_range(std::size_t k, std::size_t segments, float radius) {
  const float position = static_cast<float>(k);
  const float below = position - radius;
  const double floor_at_zero = std::max(static_cast<double>(below), 0.0);
  const float last = static_cast<float>(segments - 1);
  const float above = position + radius;
  const float capped = std::isnan(above) ? last : std::min(above, last);
  const auto hi = std::min(segments - 1, saturating_cast<std::size_t>(capped));
  return {saturating_cast<std::size_t>(floor_at_zero), hi};
}

Result<SegmentBand, ModelError> segment_band(std::span<const std::int32_t> boundaries, std::size_t frames,
                                             float radius, ModelError on_allocation_failure) {
  const std::size_t segments = boundaries.size();
  const std::size_t last_frame = frames - 1;
  const auto start = [&](std::size_t k) -> std::size_t {
    return k == 0 ? 0 : static_cast<std::size_t>(boundaries[k - 1]);
  };
  const auto finish = [&](std::size_t k) -> std::size_t {  // inclusive
    return std::min(static_cast<std::size_t>(boundaries[k]), last_frame);
  };
  SegmentBand result;
  std::vector<RadiusRange> ranges;
  std::vector<BandRow> rows;
  try {
    ranges.resize(segments);
    rows.assign(frames, BandRow{std::numeric_limits<std::size_t>::max(), 0});
    result.columns.assign(segments, BandRow{});
  } catch (const std::bad_alloc&) {
    return fail(on_allocation_failure);
  } catch (const std::length_error&) {
    return fail(on_allocation_failure);
  }
  for (std::size_t k = 0; k < segments; ++k) ranges[k] = radius_range(k, segments, radius);

  // Rows: the union of the radius ranges of the segments whose frames hold
  // the frame. Each frame belongs to one segment, plus those that share its
  // boundary, so this walks O(frames + segments) cells.
  for (std::size_t k = 0; k < segments; ++k) {
    if (ranges[k].empty() || start(k) > finish(k)) continue;
    for (std::size_t t = start(k); t <= finish(k); ++t) {
      rows[t].begin = std::min(rows[t].begin, ranges[k].lo);
      rows[t].end = std::max(rows[t].end, ranges[k].hi + 1);
    }
  }
  for (BandRow& row : rows) {
    if (row.begin >= row.end) row = BandRow{};
  }

  // Columns: both bounds of the radius ranges grow with k, so the segments
  // whose range holds j form one run [first, last]: the first k with hi >= j
  // up to the last k with lo <= j. Their frames join into one run too, as
  // neighbouring segments share their boundary frame. Segments starting at
  // the frame count have no frames and end the runs.
  std::size_t with_frames = 0;  // segments 0 .. with_frames - 1 have frames
  while (with_frames < segments && start(with_frames) <= last_frame) ++with_frames;
  std::size_t first = 0;
  std::size_t after_last = 0;  // one past the last k with lo <= j
  for (std::size_t j = 0; j < segments; ++j) {
    while (first < segments && ranges[first].hi < j) ++first;
    while (after_last < segments && ranges[after_last].lo <= j) ++after_last;
    const std::size_t end = std::min(after_last, with_frames);
    if (first >= end) continue;
    result.columns[j] = BandRow{start(first), finish(end - 1) + 1};
  }

  auto band = Band::create(frames, segments, std::move(rows), on_allocation_failure);
  if (!band) return fail(band.error());
  result.band = std::move(*band);
  return result;
}

std::size_t slope_width(float slope, std::size_t segments) {
  const float product = slope * static_cast<float>(segments);
  const std::size_t width = saturating_cast<std::size_t>(product);
  if (slope > 0.0f && width == 0) return 1;
  return width;
}

BandRow slope_range(std::size_t t, std::size_t frames, std::size_t segments, std::size_t width) {
  const auto middle = static_cast<std::size_t>(static_cast<unsigned __int128>(t) * segments / frames);
  const std::size_t lo = middle > width ? middle - width : 0;
  const std::size_t reach = middle > std::numeric_limits<std::size_t>::max() - width
                                ? std::numeric_limits<std::size_t>::max()
                                : middle + width;
  return {lo, std::min(reach, segments)};
}

Result<std::shared_ptr<const Band>, ModelError> slope_band(std::size_t frames, std::size_t segments,
                                                           std::size_t width, ModelError on_allocation_failure) {
  std::vector<BandRow> rows;
  try {
    rows.resize(frames);
  } catch (const std::bad_alloc&) {
    return fail(on_allocation_failure);
  } catch (const std::length_error&) {
    return fail(on_allocation_failure);
  }
  for (std::size_t t = 0; t < frames; ++t) rows[t] = slope_range(t, frames, segments, width);
  return Band::create(frames, segments, std::move(rows), on_allocation_failure);
}

namespace {

// The scoring of sample_emission_densities once its checks have passed.
Result<StateScoreTable, ModelError> score_cells(detail::EmissionKernel kernel, const ModelParameters& model,
                                                const ObservationData& observation,
                                                const SegmentationData& segmentation, EmissionSampling sampling,
                                                const PreparedEmissions& prepared, float temperature,
                                                float radius_or_slope) {
  using detail::EmissionKernel;
  const std::size_t frames = observation.frames;
  const std::size_t segments = segmentation.boundaries.size();
  constexpr ModelError NO_TABLE{"emission table allocation failed"};

  std::vector<BandRow> columns;
  Result<std::shared_ptr<const Band>, ModelError> band = fail(NO_TABLE);
  if (sampling == EmissionSampling::StateRadius) {
    auto segment = segment_band(segmentation.boundaries, frames, radius_or_slope, NO_TABLE);
    if (!segment) return fail(segment.error());
    band = std::move(segment->band);
    columns = std::move(segment->columns);
  } else {
    band = sampling == EmissionSampling::All
               ? Band::full(frames, segments, NO_TABLE)
               : slope_band(frames, segments, slope_width(radius_or_slope, segments), NO_TABLE);
    if (!band) return fail(band.error());
    // Every row is one run and the runs move right with the frames, so each
    // segment's frames form one run too.
    try {
      columns.assign(segments, BandRow{std::numeric_limits<std::size_t>::max(), 0});
    } catch (const std::bad_alloc&) {
      return fail(NO_TABLE);
    }
    for (std::size_t t = 0; t < frames; ++t) {
      const BandRow row = (*band)->row(t);
      for (std::size_t j = row.begin; j < row.end; ++j) {
        columns[j].begin = std::min(columns[j].begin, t);
        columns[j].end = t + 1;
      }
    }
  }
  auto table = StateScoreTable::create(*band, LOG_ZERO, NO_TABLE);
  if (!table) return fail(table.error());

  const std::span<float> stored = table->stored();
  const Band& cell = table->band();
  const ScoreKernel score = kernel == EmissionKernel::Avx2 ? score_avx2 : score_baseline;
  const std::size_t lanes = kernel == EmissionKernel::Avx2 ? AVX2_LANES : BASELINE_LANES;
  const std::size_t streams = model.streams.size();
  FrameWindow window(observation);
  std::vector<StreamBlock> blocks;
  try {
    blocks.resize(streams);
  } catch (const std::bad_alloc&) {
    return fail(NO_TABLE);
  }
  // A frame that holds a non-finite value fails the call if any cell of it is
  // scored, whichever segment that is, so each scored frame is checked once,
  // when it is first met: the runs of the segments move forward, and a frame
  // between two runs is scored by no segment.
  std::size_t checked = 0;
  // Segment by segment, so that each segment's mixtures serve all its frames.
  for (std::size_t j = 0; j < segments; ++j) {
    const BandRow column = columns[j];
    if (column.begin >= column.end) continue;
    const std::size_t first = std::max(checked, column.begin);
    for (std::size_t s = 0; s < streams && first < column.end; ++s) {
      const ObservationStreamData& stream = observation.streams[s];
      if (!all_finite(stream.values.data() + first * stream.dimensions, (column.end - first) * stream.dimensions)) {
        return fail(ModelError{"observation must have matching dimensions and finite values"});
      }
    }
    checked = std::max(checked, column.end);
    if (!window.cover(column.begin, column.end)) return fail(NO_TABLE);
    for (std::size_t s = 0; s < streams; ++s) {
      const PreparedGaussianParameters& mixture =
          prepared[s][static_cast<std::size_t>(segmentation.output_states[s][j])];
      blocks[s] = {window.row(s), window.stride(), mixture.mixture, mixture.normalizers.data(),
                   model.streams[s].weight};
    }
    // Whole blocks of lanes; the last one's lanes past the run read frames
    // (or padding) whose scores are dropped. A last run that fits four lanes
    // takes the four-lane kernel, which computes the same values, rather
    // than wasting more than half of a wider block.
    // The column's cells are in the band by construction, so they are
    // written straight into the stored values.
    float out[MAX_LANES];
    for (std::size_t t = column.begin; t < column.end; t += lanes) {
      const std::size_t count = std::min(lanes, column.end - t);
      const ScoreKernel block_kernel = count <= BASELINE_LANES ? score_baseline : score;
      block_kernel(blocks.data(), streams, t - window.begin(), temperature, out);
      for (std::size_t i = 0; i < count; ++i) stored[cell.offset(t + i) + (j - cell.row(t + i).begin)] = out[i];
    }
  }
  return table;
}

detail::EmissionKernel best_kernel() {
  return __builtin_cpu_supports("avx2") ? detail::EmissionKernel::Avx2 : detail::EmissionKernel::Baseline;
}

}  // namespace

namespace detail {

Result<StateScoreTable, ModelError> sample_emission_densities_with(EmissionKernel kernel, const ModelParameters& model,
                                                                   const ObservationData& observation,
                                                                   const SegmentationData& segmentation,
                                                                   EmissionSampling sampling,
                                                                   const PreparedEmissions& prepared,
                                                                   float temperature, float radius_or_slope) {
  if (auto checked = check_sampling(model, WholeModel{model}, observation, segmentation, sampling, temperature,
                                    radius_or_slope);
      !checked) {
    return fail(checked.error());
  }
  return score_cells(kernel, model, observation, segmentation, sampling, prepared, temperature, radius_or_slope);
}

}  // namespace detail

Result<StateScoreTable, ModelError> sample_emission_densities(const ModelParameters& model,
                                                              const ObservationData& observation,
                                                              const SegmentationData& segmentation,
                                                              EmissionSampling sampling,
                                                              const PreparedEmissions& prepared, float temperature,
                                                              float radius_or_slope) {
  return detail::sample_emission_densities_with(best_kernel(), model, observation, segmentation, sampling, prepared,
                                                temperature, radius_or_slope);
}

Result<StateScoreTable, ModelError> sample_emission_densities(const ModelParameters& model,
                                                              const ObservationData& observation,
                                                              const SegmentationData& segmentation,
                                                              EmissionSampling sampling,
                                                              const PreparedModelParameters& prepared,
                                                              float temperature, float radius_or_slope) {
  if (prepared.model != &model) {
    return sample_emission_densities(model, observation, segmentation, sampling, prepared.emissions, temperature,
                                     radius_or_slope);
  }
  if (auto checked = check_sampling(model, PreparedModel{prepared}, observation, segmentation, sampling,
                                    temperature, radius_or_slope);
      !checked) {
    return fail(checked.error());
  }
  return score_cells(best_kernel(), model, observation, segmentation, sampling, prepared.emissions, temperature,
                     radius_or_slope);
}

Result<StateScoreTable, ModelError> emission_log_probabilities(const ModelParameters& model,
                                                               const ObservationData& observation,
                                                               const SegmentationData& segmentation,
                                                               EmissionSampling sampling, float temperature,
                                                               float radius_or_slope) {
  auto prepared = prepare_emissions(model.streams);
  if (!prepared) return fail(prepared.error());
  return sample_emission_densities(model, observation, segmentation, sampling, *prepared, temperature,
                                   radius_or_slope);
}

}  // namespace talvo::hsmm
