#include "hsmm/src/duration_occupancy.h"

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cmath>
#include <limits>
#include <new>
#include <stdexcept>

#include "hsmm/src/emission.h"
#include "hsmm/src/scalar.h"
#include "hsmm/src/transitions.h"
#include "hsmm/src/vector_log.h"

namespace talvo::hsmm {
namespace {

constexpr ModelError kScoreDimensions{"duration occupancy score dimensions differ"};
constexpr ModelError kNormalizer{"duration occupancy normalizer must be finite"};
constexpr ModelError kCellAllocation{"duration occupancy allocation failed"};
constexpr ModelError kSliceAllocation{"duration slice allocation failed"};
constexpr ModelError kTailOverflow{"duration tail overflows"};
constexpr ModelError kDimensions{"duration occupancy dimensions differ"};
constexpr ModelError kStateAllocation{"state occupancy allocation failed"};
constexpr ModelError kRangeOverflow{"duration range overflows"};
constexpr ModelError kInvalidOccupancies{"occupancies require positive matching dimensions and finite nonnegative values"};

// Posteriors below this are dropped from the end of a run: they would add
// nothing visible to the occupancies and make the sums over runs longer.
constexpr double kTrimThreshold = 1e-5;

// 1e-7 keeps an all-zero row at zero and bounds the quotients.
constexpr double kRowEpsilon = 1e-7;

bool has_shape(const StateScoreTable& table, std::size_t frames, std::size_t states) {
  return table.frames() == frames && table.states() == states;
}

constexpr std::size_t kLanes = detail::PosteriorKernels::kLanes;

// A NaN exponent counts as 0 and the rest are capped at 0: no posterior
// exceeds 1.
float capped(float x) { return std::isnan(x) ? 0.0f : std::min(x, 0.0f); }

// The float T with double(p) < 1e-5 exactly when p < T, for every float p:
// the trim test in 32-bit lanes.
constexpr float trim_float() {
  float f = static_cast<float>(kTrimThreshold);
  if (static_cast<double>(f) < kTrimThreshold) f = std::bit_cast<float>(std::bit_cast<std::uint32_t>(f) + 1);
  return f;
}
constexpr float kTrimFloat = trim_float();
static_assert(static_cast<double>(kTrimFloat) >= kTrimThreshold &&
              static_cast<double>(std::bit_cast<float>(std::bit_cast<std::uint32_t>(kTrimFloat) - 1)) < kTrimThreshold);

void posteriors_scalar(const float* table, std::size_t length, const float* emissions, const float* after,
                       const float* entries, float total, float* out, std::int32_t* kept) {
  for (std::size_t k = 0; k < kLanes; ++k) {
    float sum = 0.0f;
    for (std::size_t d = 1; d < length; ++d) {
      sum += emissions[k + d - 1];
      const float x = table[d] + (after[k + d - 1] + sum) + entries[k] - total;
      out[(d - 1) * kLanes + k] = fast_exp(capped(x));
    }
    std::size_t count = length - 1;
    while (count > 1 && static_cast<double>(out[(count - 1) * kLanes + k]) < kTrimThreshold) --count;
    kept[k] = static_cast<std::int32_t>(count);
  }
}

void entries_scalar(double scaled_log_weight, const float* from, float* entries) {
  for (std::size_t k = 0; k < kLanes; ++k) {
    entries[k] = Scalar::log_add(entries[k], static_cast<float>(scaled_log_weight + static_cast<double>(from[k])));
  }
}

__attribute__((target("avx2"))) void posteriors_avx2(const float* table, std::size_t length, const float* emissions,
                                                      const float* after, const float* entries, float total,
                                                      float* out, std::int32_t* kept) {
  const __m256 entry = _mm256_loadu_ps(entries);
  const __m256 normalizer = _mm256_set1_ps(total);
  const __m256 zero = _mm256_setzero_ps();
  const __m256 trim = _mm256_set1_ps(kTrimFloat);
  __m256 sum = zero;
  // The last d whose value is kept, at least 1.
  __m256i last = _mm256_set1_epi32(1);
  for (std::size_t d = 1; d < length; ++d) {
    sum = _mm256_add_ps(sum, _mm256_loadu_ps(emissions + d - 1));
    const __m256 x = _mm256_sub_ps(
        _mm256_add_ps(_mm256_add_ps(_mm256_broadcast_ss(table + d), _mm256_add_ps(_mm256_loadu_ps(after + d - 1), sum)),
                      entry),
        normalizer);
    // capped: 0 where x > 0 or x is a NaN, else x (so -0 stays -0).
    const __m256 cap = _mm256_blendv_ps(x, zero, _mm256_cmp_ps(x, zero, _CMP_NLE_UQ));
    const __m256 p = vector_log::fast_exp_nonpositive(cap);
    _mm256_storeu_ps(out + (d - 1) * kLanes, p);
    const __m256 keeps = _mm256_cmp_ps(p, trim, _CMP_NLT_UQ);
    last = _mm256_castps_si256(_mm256_blendv_ps(_mm256_castsi256_ps(last),
                                                _mm256_castsi256_ps(_mm256_set1_epi32(static_cast<std::int32_t>(d))),
                                                keeps));
  }
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(kept), last);
}

__attribute__((target("avx2"))) void entries_avx2(double scaled_log_weight, const float* from, float* entries) {
  const __m256 values = _mm256_loadu_ps(from);
  const __m256d scaled = _mm256_set1_pd(scaled_log_weight);
  const __m128 low = _mm256_cvtpd_ps(_mm256_add_pd(scaled, _mm256_cvtps_pd(_mm256_castps256_ps128(values))));
  const __m128 high = _mm256_cvtpd_ps(_mm256_add_pd(scaled, _mm256_cvtps_pd(_mm256_extractf128_ps(values, 1))));
  const __m256 scores = _mm256_insertf128_ps(_mm256_castps128_ps256(low), high, 1);
  _mm256_storeu_ps(entries, vector_log::log_add(_mm256_loadu_ps(entries), scores));
}

constexpr std::size_t kSumLanes = detail::OccupancyKernels::kLanes;

void sums_scalar(const float* matrix, std::size_t width, std::size_t entries, std::size_t longest, std::size_t start,
                 float* out) {
  for (std::size_t k = 0; k < kSumLanes; ++k) {
    float sum = 0.0f;
    for (std::size_t u = 0; u < entries; ++u) {
      for (std::size_t i = u; i < longest; ++i) sum += matrix[i * width + start + k - u];
    }
    out[k] = sum;
  }
}

// Two groups of eight lanes, so that two chains of additions overlap.
__attribute__((target("avx2"))) void sums_avx2(const float* matrix, std::size_t width, std::size_t entries,
                                                std::size_t longest, std::size_t start, float* out) {
  __m256 low = _mm256_setzero_ps();
  __m256 high = _mm256_setzero_ps();
  for (std::size_t u = 0; u < entries; ++u) {
    const float* column = matrix + start - u;
    for (std::size_t i = u; i < longest; ++i) {
      low = _mm256_add_ps(low, _mm256_loadu_ps(column + i * width));
      high = _mm256_add_ps(high, _mm256_loadu_ps(column + i * width + 8));
    }
  }
  _mm256_storeu_ps(out, low);
  _mm256_storeu_ps(out + 8, high);
}

detail::OccupancyKernels occupancy_kernels() {
  if (__builtin_cpu_supports("avx2")) return detail::avx2_occupancy_kernels();
  return detail::baseline_occupancy_kernels();
}

detail::PosteriorKernels posterior_kernels() {
  if (__builtin_cpu_supports("avx2")) return detail::avx2_posterior_kernels();
  return detail::baseline_posterior_kernels();
}

}  // namespace

namespace detail {
PosteriorKernels baseline_posterior_kernels() { return {posteriors_scalar, entries_scalar}; }
PosteriorKernels avx2_posterior_kernels() { return {posteriors_avx2, entries_avx2}; }
OccupancyKernels baseline_occupancy_kernels() { return {sums_scalar}; }
OccupancyKernels avx2_occupancy_kernels() { return {sums_avx2}; }
}  // namespace detail

Result<DurationOccupancies, ModelError> duration_occupancies(const ModelParameters& model,
                                                             const SegmentationData& segmentation,
                                                             const StateScoreTable& emission,
                                                             const HsmmScoreTables& forward,
                                                             const HsmmScoreTables& backward, float total,
                                                             const HsmmOptions& options) {
  const std::size_t frames = emission.frames();
  const std::size_t states = emission.states();
  if (frames == 0 || states == 0 || !has_shape(forward.entry, frames, states) ||
      !has_shape(forward.exit, frames, states) || !has_shape(backward.entry, frames, states) ||
      !has_shape(backward.exit, frames, states)) {
    return fail(kScoreDimensions);
  }
  if (!std::isfinite(total)) return fail(kNormalizer);
  auto tables = prepare_hsmm_durations_with(model.durations, segmentation, frames, states, options, false, nullptr);
  if (!tables) return fail(tables.error());
  auto transitions = build_transitions(segmentation);
  if (!transitions) return fail(transitions.error());
  auto band = segment_band(segmentation.boundaries, frames, options.state_radius, kCellAllocation);
  if (!band) return fail(band.error());
  auto cells = BandedTable<DurationOccupancies::Run>::create(band->band, {}, kCellAllocation);
  if (!cells) return fail(cells.error());

  DurationOccupancies result;
  result.cells_ = std::move(*cells);
  const Band& rows = result.cells_.band();
  const detail::PosteriorKernels kernels = posterior_kernels();
  // Per segment j, the cells of its band column run kLanes at a time, lane k
  // entered at frame t0 + k: they share the duration table and read the
  // column's scores at consecutive frames. Frames past the last add 0 to the
  // emission sum (which never holds -0, so it keeps its value) and have
  // backward score 0.
  std::vector<float> emissions;
  std::vector<float> after;
  std::vector<float> entries;
  std::vector<float> from;
  std::vector<float> probabilities;
  try {
    // The last segment is skipped: nothing scores its duration backward.
    for (std::size_t j = 0; j + 1 < states; ++j) {
      const BandRow column = band->columns[j];
      const std::span<const float> table = tables->table(j);
      if (column.begin >= column.end || table.size() <= 1) continue;
      const std::size_t length = table.size();
      if (length - 1 > std::numeric_limits<std::size_t>::max() - (column.end - 1)) return fail(kTailOverflow);
      const std::size_t lanes = (column.end - column.begin + kLanes - 1) / kLanes * kLanes;
      const std::size_t span = lanes + length - 1;
      emissions.assign(span, 0.0f);
      after.assign(span, 0.0f);
      for (std::size_t i = 0; i < span && column.begin + i < frames; ++i) {
        emissions[i] = emission.at(column.begin + i, j);
        after[i] = backward.exit.at(column.begin + i, j);
      }

      // E: the log score of entering segment j at each frame, the log-sum
      // over incoming jumps of ln(w) x temperature + forward exit(t - 1,
      // source). A path starts only in segment 0 at frame 0.
      entries.assign(lanes, LOG_ZERO);
      from.assign(lanes, LOG_ZERO);
      for (const JumpParameters& jump : transitions->incoming[j]) {
        const std::int64_t source = static_cast<std::int64_t>(j) + jump.delta;
        if (jump.probability == 0.0f || source < 0) continue;
        for (std::size_t i = 0; i < lanes; ++i) {
          const std::size_t t = column.begin + i;
          from[i] = t == 0 ? LOG_ZERO : forward.exit.at(t - 1, static_cast<std::size_t>(source));
        }
        const double scaled =
            std::log(static_cast<double>(jump.probability)) * static_cast<double>(options.temperature);
        for (std::size_t i = 0; i < lanes; i += kLanes) kernels.entries(scaled, from.data() + i, entries.data() + i);
      }
      if (column.begin == 0) entries[0] = j == 0 ? 0.0f : LOG_ZERO;

      // p_d = exp(D_j[d] + (B + S) + E - total), with S the emissions of
      // frames t .. f and B the backward exit at f = t + d - 1.
      // Trailing values below 1e-5 are dropped; the first is always kept.
      probabilities.resize((length - 1) * kLanes);
      for (std::size_t i = 0; i < lanes; i += kLanes) {
        std::int32_t kept[kLanes];
        kernels.posteriors(table.data(), length, emissions.data() + i, after.data() + i, entries.data() + i, total,
                           probabilities.data(), kept);
        for (std::size_t k = 0; k < kLanes && column.begin + i + k < column.end; ++k) {
          const std::size_t t = column.begin + i + k;
          if (!rows.contains(t, j)) continue;
          const auto count = static_cast<std::size_t>(kept[k]);
          const std::size_t offset = result.pool_.size();
          result.cells_(t, j) = DurationOccupancies::Run{offset, count};
          result.pool_.resize(offset + count);
          for (std::size_t d = 0; d < count; ++d) result.pool_[offset + d] = probabilities[d * kLanes + k];
        }
      }
    }
  } catch (const std::bad_alloc&) {
    return fail(kSliceAllocation);
  } catch (const std::length_error&) {
    return fail(kSliceAllocation);
  }
  return result;
}

Result<StateScoreTable, ModelError> hsmm_state_occupancies(const ModelParameters& model,
                                                           const SegmentationData& segmentation,
                                                           const StateScoreTable& emission,
                                                           const DurationOccupancies& durations,
                                                           const HsmmOptions& options) {
  const std::size_t frames = emission.frames();
  const std::size_t states = emission.states();
  if (frames == 0 || states == 0 || durations.frames() != frames || durations.states() != states) {
    return fail(kDimensions);
  }
  auto tables = prepare_hsmm_durations_with(model.durations, segmentation, frames, states, options, false, nullptr);
  if (!tables) return fail(tables.error());
  auto band = segment_band(segmentation.boundaries, frames, options.state_radius, kStateAllocation);
  if (!band) return fail(band.error());
  auto occupancies = StateScoreTable::create(band->band, 0.0f, kStateAllocation);
  if (!occupancies) return fail(occupancies.error());

  const Band& rows = occupancies->band();
  // Segment 0 starts at frame 0: the probability that it lasts longer than t
  // frames, sum over d = t + 1 .. t + L - 1 of P(0, 0)(d).
  if (states > 0 && band->columns[0].begin < band->columns[0].end) {
    const std::size_t length = tables->table(0).size();
    const std::span<const float> run = durations.get(0, 0);
    for (std::size_t t = band->columns[0].begin; t < band->columns[0].end; ++t) {
      if (!rows.contains(t, 0)) continue;
      if (length > std::numeric_limits<std::size_t>::max() - t) return fail(kRangeOverflow);
      const std::size_t last = std::min(run.size(), t + length - 1);
      float occupancy = 0.0f;
      for (std::size_t i = t; i < last; ++i) occupancy += run[i];
      (*occupancies)(t, 0) = occupancy;
    }
  }

  // Segment j > 0 at frame t: entered u frames before (u = 0 .. min(L, t) -
  // 1) and lasting longer than u frames, sum over d >= u + 1 of P(t - u,
  // j)(d). A run never reaches past L - 1 entries, so the sum over d ends
  // with the run. The runs of a column go into a matrix by duration, frames
  // side by side, with zeros where a run is shorter, absent, or would be
  // entered at frame 0 or before: adding +0 to a sum that starts at +0 and
  // adds nonnegative values changes no bit, so each frame's sum is the one
  // taken run by run.
  const detail::OccupancyKernels kernels = occupancy_kernels();
  std::vector<float> matrix;
  std::vector<float> sums(kSumLanes);
  try {
    for (std::size_t j = 1; j < states; ++j) {
      const BandRow column = band->columns[j];
      if (column.begin >= column.end) continue;
      const std::size_t length = tables->table(j).size();
      std::size_t longest = 0;  // the longest run a frame of the column reads
      const std::size_t first_entry = column.begin >= length ? column.begin - length + 1 : 1;
      for (std::size_t s = first_entry; s < column.end; ++s) longest = std::max(longest, durations.get(s, j).size());
      if (longest + 1 > length) {
        // Runs longer than the table (posteriors made with other settings):
        // the sum over d stops at u + L - 1, cell by cell.
        for (std::size_t t = column.begin; t < column.end; ++t) {
          if (!rows.contains(t, j)) continue;
          float occupancy = 0.0f;
          for (std::size_t u = 0; u < std::min(length, t); ++u) {
            const std::span<const float> run = durations.get(t - u, j);
            const std::size_t last = std::min(run.size(), u + length - 1);
            for (std::size_t i = u; i < last; ++i) occupancy += run[i];
          }
          (*occupancies)(t, j) = occupancy;
        }
        continue;
      }
      const std::size_t entries = std::min(length, longest);
      // Matrix frames base .. base + width - 1, base = column.begin - entries + 1
      // (signed: it may fall before frame 0, where everything is 0).
      const std::size_t lanes = (column.end - column.begin + kSumLanes - 1) / kSumLanes * kSumLanes;
      const std::size_t behind = entries == 0 ? 0 : entries - 1;
      const std::size_t width = behind + lanes;
      matrix.assign(longest * width, 0.0f);
      for (std::size_t s = first_entry; s < column.end; ++s) {
        if (s + behind < column.begin) continue;
        const std::span<const float> run = durations.get(s, j);
        const std::size_t position = s + behind - column.begin;
        for (std::size_t i = 0; i < run.size(); ++i) matrix[i * width + position] = run[i];
      }
      for (std::size_t i = 0; i < lanes; i += kSumLanes) {
        kernels.sums(matrix.data(), width, entries, longest, behind + i, sums.data());
        for (std::size_t k = 0; k < kSumLanes && column.begin + i + k < column.end; ++k) {
          const std::size_t t = column.begin + i + k;
          if (rows.contains(t, j)) (*occupancies)(t, j) = sums[k];
        }
      }
    }
  } catch (const std::bad_alloc&) {
    return fail(kStateAllocation);
  } catch (const std::length_error&) {
    return fail(kStateAllocation);
  }

  // occupancy(t, j) / (sum_j occupancy(t, j) + 1e-7), the sum in 32 bits in
  // index order and the quotient in 64 bits.
  for (std::size_t t = 0; t < frames; ++t) {
    const std::span<float> row = occupancies->row(t);
    float sum = 0.0f;
    for (float value : row) sum += value;
    const double denominator = static_cast<double>(sum) + kRowEpsilon;
    for (float& value : row) {
      value = static_cast<float>(static_cast<double>(value) / denominator);
      if (!std::isfinite(value) || value < 0.0f) return fail(kInvalidOccupancies);
    }
  }
  return std::move(*occupancies);
}

}  // namespace talvo::hsmm
