#include "hsmm/src/geometric.h"

#include <algorithm>
#include <cmath>
#include <immintrin.h>

#include "hsmm/src/emission.h"
#include "hsmm/src/scalar.h"
#include "hsmm/src/vector_log.h"

namespace talvo::hsmm {

// The geometric Viterbi pass's scratch (see GeometricWorkspace).
struct GeometricWorkspace::Buffers {
  std::vector<BandRow> rows;                           // per frame: its stored run (stored_row)
  std::vector<std::size_t> offsets;                    // per frame: where its steps start
  std::vector<std::int8_t, Unset<std::int8_t>> steps;  // every frame's steps, frame after frame
  std::vector<float> scores[2];                        // the scores of frames t - 1 and t, by t % 2
  std::vector<float> previous;                         // one frame's gathered scores of frame t - 1
  std::vector<float> emitted;                          // and emissions of frame t
};

GeometricWorkspace::GeometricWorkspace() : buffers_(std::make_unique<Buffers>()) {}
GeometricWorkspace::~GeometricWorkspace() = default;
GeometricWorkspace::GeometricWorkspace(GeometricWorkspace&&) noexcept = default;
GeometricWorkspace& GeometricWorkspace::operator=(GeometricWorkspace&&) noexcept = default;

GeometricWorkspace::Buffers& buffers(GeometricWorkspace& workspace) { return *workspace.buffers_; }

namespace {

constexpr ModelError NO_TABLE{"inference allocation failed"};

using detail::BackwardRow;
using detail::ForwardRow;
using detail::GeometricKernels;

// Geometric back-pointer codes: the step into a cell.
constexpr std::int8_t STEP_NONE = -1;
constexpr std::int8_t STEP_STAY = 0;
constexpr std::int8_t STEP_LEAVE = 1;

// a + b formed in 64 bits and rounded once to 32 bits.
float wide_sum(float a, double b) { return static_cast<float>(static_cast<double>(a) + b); }

// stay: alpha[t-1][j] + stay[j]; leave: alpha[t-1][j-1] + leave[j-1]; each
// rounded to 32 bits; the stay wins ties.
template <bool Viterbi>
void forward_cell(const ForwardRow& row, std::size_t k) {
  const float stay_score = wide_sum(row.previous[k + 1], row.stay[k]);
  const float leave_score = wide_sum(row.previous[k], row.leave[k]);
  float acc = LOG_ZERO;
  std::int8_t step = STEP_NONE;
  if constexpr (Viterbi) {
    if (stay_score > LOG_ZERO) {
      acc = stay_score;
      step = STEP_STAY;
    }
    if (leave_score > acc) {
      acc = leave_score;
      step = STEP_LEAVE;
    }
    row.steps[k] = step;
  } else {
    acc = Scalar::log_add(Scalar::log_add(LOG_ZERO, stay_score), leave_score);
  }
  row.out[k] = acc + row.emissions[k];
}

template <bool Viterbi>
void forward_row_scalar(const ForwardRow& row) {
  for (std::size_t k = 0; k < row.count; ++k) forward_cell<Viterbi>(row, k);
}

// Eight values v[k] + w[k], each formed in 64 bits and rounded once.
__attribute__((target("avx2"))) inline __m256 wide_sums_avx2(const float* v, const double* w) {
  const __m256 values = _mm256_loadu_ps(v);
  const __m128 low = _mm256_cvtpd_ps(_mm256_add_pd(_mm256_cvtps_pd(_mm256_castps256_ps128(values)), _mm256_loadu_pd(w)));
  const __m128 high =
      _mm256_cvtpd_ps(_mm256_add_pd(_mm256_cvtps_pd(_mm256_extractf128_ps(values, 1)), _mm256_loadu_pd(w + 4)));
  return _mm256_set_m128(high, low);
}

// Eight segments side by side, each as forward_cell; the maximum keeps the
// strict comparisons (a NaN candidate never wins) and the steps follow the
// comparison masks.
template <bool Viterbi>
__attribute__((target("avx2"))) void forward_row_avx2(const ForwardRow& row) {
  std::size_t k = 0;
  const __m256 zero = _mm256_set1_ps(LOG_ZERO);
  for (; k + 8 <= row.count; k += 8) {
    const __m256 stay_score = wide_sums_avx2(row.previous + k + 1, row.stay + k);
    const __m256 leave_score = wide_sums_avx2(row.previous + k, row.leave + k);
    __m256 acc;
    if constexpr (Viterbi) {
      const __m256 stays = _mm256_cmp_ps(stay_score, zero, _CMP_GT_OQ);
      acc = _mm256_blendv_ps(zero, stay_score, stays);
      const __m256 leaves = _mm256_cmp_ps(leave_score, acc, _CMP_GT_OQ);
      acc = _mm256_blendv_ps(acc, leave_score, leaves);
      const int stayed = _mm256_movemask_ps(stays);
      const int left = _mm256_movemask_ps(leaves);
      for (int i = 0; i < 8; ++i) {
        row.steps[k + static_cast<std::size_t>(i)] =
            (left >> i) & 1 ? STEP_LEAVE : ((stayed >> i) & 1 ? STEP_STAY : STEP_NONE);
      }
    } else {
      acc = vector_log::log_add(vector_log::log_add(zero, stay_score), leave_score);
    }
    _mm256_storeu_ps(row.out + k, _mm256_add_ps(acc, _mm256_loadu_ps(row.emissions + k)));
  }
  for (; k < row.count; ++k) forward_cell<Viterbi>(row, k);
}

// x = next[i] + stay[i], y = next[i + 1] + leave[i], each rounded once to 32
// bits; beta = log_add(x, y).
inline void backward_cell(const BackwardRow& row, std::size_t k) {
  row.out[k] = Scalar::log_add(wide_sum(row.next[k], row.stay[k]), wide_sum(row.next[k + 1], row.leave[k]));
}

void backward_row_scalar(const BackwardRow& row) {
  for (std::size_t k = 0; k < row.count; ++k) backward_cell(row, k);
}

__attribute__((target("avx2"))) void backward_row_avx2(const BackwardRow& row) {
  std::size_t k = 0;
  for (; k + 8 <= row.count; k += 8) {
    const __m256 x = wide_sums_avx2(row.next + k, row.stay + k);
    const __m256 y = wide_sums_avx2(row.next + k + 1, row.leave + k);
    _mm256_storeu_ps(row.out + k, vector_log::log_add(x, y));
  }
  for (; k < row.count; ++k) backward_cell(row, k);
}


GeometricKernels geometric_kernels() {
  if (__builtin_cpu_supports("avx2")) return detail::avx2_geometric_kernels();
  return detail::baseline_geometric_kernels();
}

// The stored run of frame t in the tables of a pass: the sloped band, plus
// frame 0 of segment 0 (where every path starts) and the whole last frame
// (where the backward pass starts).
BandRow stored_row(std::size_t t, std::size_t frames, std::size_t segments, std::size_t width) {
  BandRow row = slope_range(t, frames, segments, width);
  if (t == 0) row = BandRow{0, std::max<std::size_t>(row.end, 1)};
  if (t + 1 == frames) row = BandRow{0, segments};
  return row;
}

// The forward recursion of `search`, frame by frame, over `rows`: where each
// frame's scores and (Viterbi) steps are kept, as
//   rows.row(t)     the stored run of frame t (stored_row)
//   rows.scores(t)  its scores, element i for segment row(t).begin + i
//   rows.steps(t)   its steps, laid out alike
//   rows.start(t)   called before frame t is computed; the scores and steps
//                   of frame t then read -1e15 and -1 wherever the pass does
//                   not write them, and those of frame t - 1 stay readable.
// A pass that keeps its whole table and one that keeps two frames of scores
// run the same arithmetic in the same order.
template <class Rows>
void run_forward(const Search& search, bool viterbi, Rows& rows, std::vector<float>& previous,
                 std::vector<float>& emitted) {
  const StateScoreTable& emis = *search.emission;
  const std::size_t frames = emis.frames();
  const std::size_t segments = emis.states();
  if (frames == 0 || segments == 0) return;
  rows.start(0);
  rows.scores(0)[0] = emis.at(0, 0);
  const GeometricKernels kernels = geometric_kernels();
  // The stored scores of frame t - 1 for segments from .. from + n - 1, and
  // -1e15 outside its run.
  const auto gather_previous = [&](std::size_t t, std::size_t from) {
    const BandRow stored = rows.row(t - 1);
    const float* const values = rows.scores(t - 1);
    for (std::size_t k = 0; k < previous.size(); ++k) {
      const std::size_t j = from + k;
      previous[k] = stored.contains(j) ? values[j - stored.begin] : LOG_ZERO;
    }
  };
  // The emissions of frame t for segments from .. from + n - 1.
  const auto gather_emitted = [&](std::size_t t, std::size_t from) {
    const BandRow stored = emis.band().row(t);
    const std::span<const float> values = emis.row(t);
    for (std::size_t k = 0; k < emitted.size(); ++k) {
      const std::size_t j = from + k;
      emitted[k] = stored.contains(j) ? values[j - stored.begin] : emis.fill();
    }
  };
  for (std::size_t t = 1; t < frames; ++t) {
    rows.start(t);
    // Segment j of frame t is element j - first of its scores and steps.
    const std::size_t first = rows.row(t).begin;
    float* const scores = rows.scores(t);
    std::int8_t* const steps = viterbi ? rows.steps(t) : nullptr;
    const BandRow range = slope_range(t, frames, segments, search.width);
    std::size_t j = range.begin;
    if (j == 0 && j < range.end) {
      // Segment 0 can only stay. Both frames' runs then start at segment 0.
      const float stay_score = wide_sum(rows.row(t - 1).contains(0) ? rows.scores(t - 1)[0] : LOG_ZERO,
                                        search.stay[0]);
      float acc = LOG_ZERO;
      std::int8_t step = STEP_NONE;
      if (viterbi) {
        if (stay_score > LOG_ZERO) {
          acc = stay_score;
          step = STEP_STAY;
        }
        steps[0] = step;
      } else {
        acc = Scalar::log_add(LOG_ZERO, stay_score);
      }
      scores[0] = acc + emis.at(t, 0);
      ++j;
    }
    if (j >= range.end) continue;
    const std::size_t count = range.end - j;
    previous.resize(count + 1);
    emitted.resize(count);
    gather_previous(t, j - 1);
    gather_emitted(t, j);
    const ForwardRow row{previous.data(), search.stay.data() + j, search.leave.data() + (j - 1), emitted.data(),
                         count,           scores + (j - first),   viterbi ? steps + (j - first) : nullptr};
    (viterbi ? kernels.viterbi : kernels.sum)(row);
  }
}

// The best path back from the last segment at the last frame, through the
// steps that `step_at(t, j)` reads, with the boundaries it gives.
template <class StepAt>
Result<void, ModelError> trace_path(std::size_t frames, std::size_t segments, StepAt step_at,
                                    GeometricAlignment& alignment) {
  constexpr ModelError NO_PATH{"no complete path survives the inference constraints"};
  if (frames == 0 || segments == 0) return fail(NO_PATH);
  try {
    alignment.path.resize(frames);
    alignment.boundaries.assign(segments, 0);
  } catch (const std::bad_alloc&) {
    return fail(NO_TABLE);
  }
  std::vector<std::size_t>& path = alignment.path;
  path[frames - 1] = segments - 1;
  for (std::size_t t = frames - 1; t >= 1; --t) {
    const std::int8_t step = step_at(t, path[t]);
    if (step < 0) return fail(NO_PATH);
    path[t - 1] = path[t] - static_cast<std::size_t>(step);
  }
  if (path[0] != 0) return fail(ModelError{"best path does not begin in the first state"});
  for (std::size_t t = 1; t < frames; ++t) {
    if (path[t] != path[t - 1]) alignment.boundaries[path[t] - 1] = t;
  }
  alignment.boundaries[segments - 1] = frames;
  return {};
}

}  // namespace

namespace detail {

GeometricKernels baseline_geometric_kernels() {
  return {forward_row_scalar<true>, forward_row_scalar<false>, backward_row_scalar};
}
GeometricKernels avx2_geometric_kernels() {
  return {forward_row_avx2<true>, forward_row_avx2<false>, backward_row_avx2};
}

}  // namespace detail

Result<std::shared_ptr<const Band>, ModelError> Band::create(std::size_t frames, std::size_t states,
                                                             std::vector<BandRow> rows,
                                                             ModelError on_allocation_failure) {
  assert(rows.size() == frames);
  std::shared_ptr<Band> band;
  try {
    band = std::shared_ptr<Band>(new Band());
    band->offsets_.resize(frames + 1);
  } catch (const std::bad_alloc&) {
    return fail(on_allocation_failure);
  } catch (const std::length_error&) {
    return fail(on_allocation_failure);
  }
  band->states_ = states;
  std::size_t offset = 0;
  for (std::size_t t = 0; t < frames; ++t) {
    if (rows[t].begin >= rows[t].end) rows[t] = BandRow{};
    assert(rows[t].end <= states);
    band->offsets_[t] = offset;
    offset += rows[t].size();
  }
  band->offsets_[frames] = offset;
  band->rows_ = std::move(rows);
  return std::shared_ptr<const Band>(std::move(band));
}

Result<std::shared_ptr<const Band>, ModelError> Band::full(std::size_t frames, std::size_t states,
                                                           ModelError on_allocation_failure) {
  std::vector<BandRow> rows;
  try {
    rows.assign(frames, BandRow{0, states});
  } catch (const std::bad_alloc&) {
    return fail(on_allocation_failure);
  } catch (const std::length_error&) {
    return fail(on_allocation_failure);
  }
  return create(frames, states, std::move(rows), on_allocation_failure);
}

Result<Search, ModelError> Search::create(const ModelParameters& model, const SegmentationData& segmentation,
                                          const StateScoreTable& emission, float temperature, float slope) {
  if (auto checked = segmentation.validate(); !checked) return fail(checked.error());
  const std::size_t segments = segmentation.boundaries.size();
  if (segments != emission.states()) return fail(ModelError{"emission state count differs from the segmentation"});
  if (!std::isfinite(slope) || slope < 0.0f || !std::isfinite(temperature) || temperature < 0.0f) {
    return fail(ModelError{"inference temperature and pruning slope must be finite and nonnegative"});
  }
  for (const std::int32_t state : segmentation.duration_states) {
    if (state < 0 || static_cast<std::size_t>(state) >= model.durations.size()) {
      return fail(ModelError{"duration state is out of range"});
    }
    if (!std::isfinite(model.durations[static_cast<std::size_t>(state)].mean)) {
      return fail(ModelError{"duration mean must be finite"});
    }
  }
  Search search;
  try {
    search.stay.resize(segments);
    search.leave.resize(segments);
  } catch (const std::bad_alloc&) {
    return fail(NO_TABLE);
  }
  // p = 1 / max(mean, 1.01) in 64 bits; 1 - p and p are rounded to 32 bits
  // before their logarithms, which are taken in 64 bits.
  const double scale = temperature;
  for (std::size_t j = 0; j < segments; ++j) {
    const double mean = model.durations[static_cast<std::size_t>(segmentation.duration_states[j])].mean;
    const double p = 1.0 / std::max(mean, 1.01);
    search.stay[j] = scale * std::log(static_cast<double>(static_cast<float>(1.0 - p)));
    search.leave[j] = scale * std::log(static_cast<double>(static_cast<float>(p)));
  }
  search.emission = &emission;
  search.width = slope_width(slope, segments);
  return search;
}

Result<StateScoreTable, ModelError> Search::empty_scores() const {
  const std::size_t frames = emission->frames();
  const std::size_t segments = emission->states();
  std::vector<BandRow> rows;
  try {
    rows.resize(frames);
  } catch (const std::bad_alloc&) {
    return fail(NO_TABLE);
  }
  const bool widened = frames > 0 && segments > 0;  // a first and a last frame to widen
  for (std::size_t t = 0; t < frames; ++t) {
    rows[t] = widened ? stored_row(t, frames, segments, width) : slope_range(t, frames, segments, width);
  }
  auto band = Band::create(frames, segments, std::move(rows), NO_TABLE);
  if (!band) return fail(band.error());
  return StateScoreTable::create(std::move(*band), LOG_ZERO, NO_TABLE);
}

Result<GeometricForward, ModelError> Search::forward(bool viterbi) const {
  auto scores = empty_scores();
  if (!scores) return fail(scores.error());
  GeometricForward result{std::move(*scores), {}};
  if (viterbi) {
    auto steps = BandedTable<std::int8_t>::create(result.scores.shared_band(), STEP_NONE, NO_TABLE);
    if (!steps) return fail(steps.error());
    result.steps = std::move(*steps);
  }
  // The whole table, made at -1e15 and -1 before the pass.
  struct WholeTable {
    GeometricForward& table;
    BandRow row(std::size_t t) const { return table.scores.band().row(t); }
    float* scores(std::size_t t) { return table.scores.row(t).data(); }
    std::int8_t* steps(std::size_t t) { return table.steps.row(t).data(); }
    void start(std::size_t) {}
  } rows{result};
  std::vector<float> previous;
  std::vector<float> emitted;
  run_forward(*this, viterbi, rows, previous, emitted);
  return result;
}

Result<StateScoreTable, ModelError> forward_geometric(const ModelParameters& model,
                                                      const SegmentationData& segmentation,
                                                      const StateScoreTable& emission, float temperature,
                                                      float slope) {
  auto search = Search::create(model, segmentation, emission, temperature, slope);
  if (!search) return fail(search.error());
  auto forward = search->forward(false);
  if (!forward) return fail(forward.error());
  return std::move(forward->scores);
}

Result<StateScoreTable, ModelError> backward_geometric(const ModelParameters& model,
                                                       const SegmentationData& segmentation,
                                                       const StateScoreTable& emission, float temperature,
                                                       float slope) {
  auto search = Search::create(model, segmentation, emission, temperature, slope);
  if (!search) return fail(search.error());
  auto scores = search->empty_scores();
  if (!scores) return fail(scores.error());
  StateScoreTable& beta = *scores;
  const std::size_t frames = emission.frames();
  const std::size_t segments = emission.states();
  if (frames == 0 || segments == 0) return scores;
  for (float& cell : beta.row(frames - 1)) cell = 0.0f;
  const GeometricKernels kernels = geometric_kernels();
  std::vector<float> next;
  for (std::size_t t = frames - 1; t-- > 0;) {
    const BandRow range = slope_range(t, frames, segments, search->width);
    if (range.begin >= range.end) continue;
    // next[k] = beta[t+1][i] + emis[t+1][i], i = range.begin + k, up to the
    // segment after the range.
    next.resize(std::min(range.end + 1, segments) - range.begin);
    for (std::size_t k = 0; k < next.size(); ++k) {
      const std::size_t i = range.begin + k;
      next[k] = beta.at(t + 1, i) + emission.at(t + 1, i);
    }
    const std::size_t leaving = std::min(range.end, segments - 1);  // segments with a next one
    if (range.begin < leaving) {
      const BackwardRow row{next.data(), search->stay.data() + range.begin, search->leave.data() + range.begin,
                            leaving - range.begin, &beta(t, range.begin)};
      kernels.backward(row);
    }
    if (range.end == segments) {
      // The last segment can only stay.
      const std::size_t i = segments - 1;
      beta(t, i) = wide_sum(next[i - range.begin], search->stay[i]);
    }
  }
  return scores;
}

Result<GeometricAlignment, ModelError> viterbi_geometric(const ModelParameters& model,
                                                         const SegmentationData& segmentation,
                                                         const StateScoreTable& emission, float temperature,
                                                         float slope) {
  auto search = Search::create(model, segmentation, emission, temperature, slope);
  if (!search) return fail(search.error());
  auto forward = search->forward(true);
  if (!forward) return fail(forward.error());
  const std::size_t frames = emission.frames();
  const std::size_t segments = emission.states();
  GeometricAlignment alignment;
  const auto step_at = [&](std::size_t t, std::size_t j) { return forward->steps.at(t, j); };
  if (auto traced = trace_path(frames, segments, step_at, alignment); !traced) return fail(traced.error());
  alignment.score = forward->scores.at(frames - 1, segments - 1);
  alignment.forward = std::move(forward->scores);
  return alignment;
}

Result<GeometricAlignment, ModelError> viterbi_geometric(const ModelParameters& model,
                                                         const SegmentationData& segmentation,
                                                         const StateScoreTable& emission, float temperature,
                                                         float slope, GeometricWorkspace& workspace) {
  auto search = Search::create(model, segmentation, emission, temperature, slope);
  if (!search) return fail(search.error());
  const std::size_t frames = emission.frames();
  const std::size_t segments = emission.states();
  GeometricWorkspace::Buffers& scratch = buffers(workspace);
  // Every frame's steps, frame after frame as in a banded table, and the
  // scores of the frame being computed and the one before it.
  struct TwoFrames {
    GeometricWorkspace::Buffers& scratch;
    BandRow row(std::size_t t) const { return scratch.rows[t]; }
    float* scores(std::size_t t) { return scratch.scores[t % 2].data(); }
    std::int8_t* steps(std::size_t t) { return scratch.steps.data() + scratch.offsets[t]; }
    void start(std::size_t t) {
      const std::size_t size = row(t).size();
      std::fill(scores(t), scores(t) + size, LOG_ZERO);
      std::fill(steps(t), steps(t) + size, STEP_NONE);
    }
  } rows{scratch};
  try {
    if (frames > 0 && segments > 0) {
      scratch.rows.resize(frames);
      scratch.offsets.resize(frames);
      std::size_t cells = 0;
      std::size_t widest = 0;
      for (std::size_t t = 0; t < frames; ++t) {
        scratch.rows[t] = stored_row(t, frames, segments, search->width);
        scratch.offsets[t] = cells;
        cells += scratch.rows[t].size();
        widest = std::max(widest, scratch.rows[t].size());
      }
      scratch.steps.resize(cells);
      for (std::vector<float>& frame : scratch.scores) frame.resize(widest);
    }
    run_forward(*search, true, rows, scratch.previous, scratch.emitted);
  } catch (const std::bad_alloc&) {
    return fail(NO_TABLE);
  } catch (const std::length_error&) {
    return fail(NO_TABLE);
  }
  GeometricAlignment alignment;
  const auto step_at = [&](std::size_t t, std::size_t j) {
    const BandRow stored = rows.row(t);
    return stored.contains(j) ? rows.steps(t)[j - stored.begin] : STEP_NONE;
  };
  if (auto traced = trace_path(frames, segments, step_at, alignment); !traced) return fail(traced.error());
  alignment.score = rows.scores(frames - 1)[segments - 1];
  return alignment;
}

}  // namespace talvo::hsmm
