#include "hsmm/src/geometric.h"

#include <algorithm>
#include <cmath>

#include "hsmm/src/emission.h"
#include "hsmm/src/scalar.h"

namespace talvo::hsmm {
namespace {

constexpr ModelError NO_TABLE{"inference allocation failed"};

// Geometric back-pointer codes: the step into a cell.
constexpr std::int8_t STEP_NONE = -1;
constexpr std::int8_t STEP_STAY = 0;
constexpr std::int8_t STEP_LEAVE = 1;

// a + b formed in 64 bits and rounded once to 32 bits.
float wide_sum(float a, double b) { return static_cast<float>(static_cast<double>(a) + b); }

}  // namespace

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
  for (std::size_t t = 0; t < frames; ++t) rows[t] = slope_range(t, frames, segments, width);
  if (frames > 0 && segments > 0) {
    rows[0] = BandRow{0, std::max<std::size_t>(rows[0].end, 1)};
    rows[frames - 1] = BandRow{0, segments};
  }
  auto band = Band::create(frames, segments, std::move(rows), NO_TABLE);
  if (!band) return fail(band.error());
  return StateScoreTable::create(std::move(*band), LOG_ZERO, NO_TABLE);
}

Result<GeometricForward, ModelError> Search::forward(bool viterbi) const {
  auto scores = empty_scores();
  if (!scores) return fail(scores.error());
  GeometricForward result{std::move(*scores), {}};
  StateScoreTable& alpha = result.scores;
  if (viterbi) {
    auto steps = BandedTable<std::int8_t>::create(alpha.shared_band(), STEP_NONE, NO_TABLE);
    if (!steps) return fail(steps.error());
    result.steps = std::move(*steps);
  }
  const StateScoreTable& emis = *emission;
  const std::size_t frames = emis.frames();
  const std::size_t segments = emis.states();
  if (frames == 0 || segments == 0) return result;
  alpha(0, 0) = emis.at(0, 0);
  for (std::size_t t = 1; t < frames; ++t) {
    const BandRow range = slope_range(t, frames, segments, width);
    for (std::size_t j = range.begin; j < range.end; ++j) {
      // stay: alpha[t-1][j] + stay[j]; leave: alpha[t-1][j-1] + leave[j-1];
      // each rounded to 32 bits; the stay wins ties.
      const float stay_score = wide_sum(alpha.at(t - 1, j), stay[j]);
      float acc = LOG_ZERO;
      std::int8_t step = STEP_NONE;
      if (viterbi) {
        if (stay_score > LOG_ZERO) {
          acc = stay_score;
          step = STEP_STAY;
        }
      } else {
        acc = Scalar::log_add(LOG_ZERO, stay_score);
      }
      if (j > 0) {
        const float leave_score = wide_sum(alpha.at(t - 1, j - 1), leave[j - 1]);
        if (viterbi) {
          if (leave_score > acc) {
            acc = leave_score;
            step = STEP_LEAVE;
          }
        } else {
          acc = Scalar::log_add(acc, leave_score);
        }
      }
      alpha(t, j) = acc + emis.at(t, j);
      if (viterbi) result.steps(t, j) = step;
    }
  }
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
  for (std::size_t t = frames - 1; t-- > 0;) {
    const BandRow range = slope_range(t, frames, segments, search->width);
    for (std::size_t i = range.begin; i < range.end; ++i) {
      // x = (beta[t+1][i] + emis[t+1][i]) + stay[i], the stay in 64 bits;
      // y likewise from segment i + 1 with leave[i].
      float x = wide_sum(beta.at(t + 1, i) + emission.at(t + 1, i), search->stay[i]);
      if (i + 1 < segments) {
        const float y = wide_sum(beta.at(t + 1, i + 1) + emission.at(t + 1, i + 1), search->leave[i]);
        x = Scalar::log_add(x, y);
      }
      beta(t, i) = x;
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
  if (frames == 0 || segments == 0) return fail(ModelError{"no complete path survives the inference constraints"});
  GeometricAlignment alignment;
  try {
    alignment.path.resize(frames);
    alignment.boundaries.assign(segments, 0);
  } catch (const std::bad_alloc&) {
    return fail(NO_TABLE);
  }
  std::vector<std::size_t>& path = alignment.path;
  path[frames - 1] = segments - 1;
  for (std::size_t t = frames - 1; t >= 1; --t) {
    const std::int64_t from = forward->predecessor(t, path[t]);
    if (from < 0) return fail(ModelError{"no complete path survives the inference constraints"});
    path[t - 1] = static_cast<std::size_t>(from);
  }
  if (path[0] != 0) return fail(ModelError{"best path does not begin in the first state"});
  for (std::size_t t = 1; t < frames; ++t) {
    if (path[t] != path[t - 1]) alignment.boundaries[path[t] - 1] = t;
  }
  alignment.boundaries[segments - 1] = frames;
  alignment.score = forward->scores.at(frames - 1, segments - 1);
  alignment.forward = std::move(forward->scores);
  return alignment;
}

}  // namespace talvo::hsmm
