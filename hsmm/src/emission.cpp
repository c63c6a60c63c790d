#include "hsmm/src/emission.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <stdexcept>

#include "base/src/saturate.h"
#include "hsmm/src/scalar.h"

namespace talvo::hsmm {
namespace {

constexpr std::size_t I32_LIMIT = 2147483647;

bool finite_nonnegative(float v) { return std::isfinite(v) && !(v < 0.0f); }

// The checks of sample_emission_densities, in their order.
Result<void, ModelError> check_sampling(const ModelParameters& model, const ObservationData& observation,
                                        const SegmentationData& segmentation, EmissionSampling sampling,
                                        float temperature, float radius_or_slope) {
  if (auto checked = observation.validate(); !checked) return checked;
  if (auto checked = segmentation.validate(); !checked) return checked;
  if (auto checked = model.validate(); !checked) return checked;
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
    if (!finite_nonnegative(stream.weight)) return fail(ModelError{"stream weights must be finite and nonnegative"});
    for (const std::int32_t state : segmentation.output_states[i]) {
      if (state < 0 || static_cast<std::size_t>(state) >= stream.emissions.size()) {
        return fail(ModelError{"emission state is out of range"});
      }
    }
    for (const GaussianMixtureParameters& mixture : stream.emissions) {
      if (mixture.dimensions != observation.streams[i].dimensions) {
        return fail(ModelError{"emission and observation dimensions differ"});
      }
    }
  }
  return {};
}

// Scores cells of one segment: the mixtures it uses in every stream, looked up
// once for all of its frames.
class SegmentScorer {
 public:
  SegmentScorer(const ModelParameters& model, const ObservationData& observation,
                const SegmentationData& segmentation, const PreparedEmissions& prepared, float temperature)
      : model_(model), observation_(observation), segmentation_(segmentation), prepared_(prepared),
        temperature_(temperature) {}

  // score(t, k) = sum over streams i of log_probability(x_i(t)) x weight_i,
  // a 32-bit sum from 0 in stream order.
  Result<float, ModelError> score(std::size_t t, std::size_t k) const {
    float score = 0.0f;
    for (std::size_t i = 0; i < model_.streams.size(); ++i) {
      const auto state = static_cast<std::size_t>(segmentation_.output_states[i][k]);
      const PreparedGaussianView view(prepared_[i][state]);
      const ObservationStreamData& stream = observation_.streams[i];
      const std::span<const float> x(stream.values.data() + t * stream.dimensions, stream.dimensions);
      auto log_probability = view.log_probability(x, temperature_);
      if (!log_probability) return fail(log_probability.error());
      score = score + *log_probability * model_.streams[i].weight;
    }
    return score;
  }

  // The scores of frames first .. first + count - 1 of segment k into `out`:
  // four frames side by side where they fit, each lane computing exactly what
  // score() computes (the squared distances of a lane summed in dimension
  // order, the rest per lane as written), so that a division serves four
  // frames at once.
  Result<void, ModelError> score_run(std::size_t k, std::size_t first, std::size_t count, float* out) const {
    std::size_t done = 0;
    for (; done + LANES <= count; done += LANES) {
      float* lanes = out + done;
      for (std::size_t i = 0; i < LANES; ++i) lanes[i] = 0.0f;
      for (std::size_t s = 0; s < model_.streams.size(); ++s) {
        float log_probabilities[LANES];
        if (auto scored = stream_block(s, k, first + done, log_probabilities); !scored) return scored;
        const float weight = model_.streams[s].weight;
        for (std::size_t i = 0; i < LANES; ++i) lanes[i] = lanes[i] + log_probabilities[i] * weight;
      }
    }
    for (; done < count; ++done) {
      auto score = this->score(first + done, k);
      if (!score) return fail(score.error());
      out[done] = *score;
    }
    return {};
  }

 private:
  static constexpr std::size_t LANES = 4;
  using Lanes = float __attribute__((vector_size(16)));

  // The tempered log-probabilities of frames t .. t + 3 in stream s under
  // segment k's mixture, as PreparedGaussianView::log_probability gives them.
  Result<void, ModelError> stream_block(std::size_t s, std::size_t k, std::size_t t, float* out) const {
    const PreparedGaussianParameters& prepared = prepared_[s][static_cast<std::size_t>(segmentation_.output_states[s][k])];
    const GaussianMixtureParameters& mixture = *prepared.mixture;
    const ObservationStreamData& stream = observation_.streams[s];
    const std::size_t dimensions = stream.dimensions;
    const float* x = stream.values.data() + t * dimensions;
    for (std::size_t i = 0; i < LANES * dimensions; ++i) {
      if (!std::isfinite(x[i])) return fail(ModelError{"observation must have matching dimensions and finite values"});
    }
    if (temperature_ == 0.0f) {
      for (std::size_t i = 0; i < LANES; ++i) out[i] = 0.0f;
      return {};
    }
    const std::size_t components = mixture.components();
    double sums[LANES] = {0.0, 0.0, 0.0, 0.0};
    for (std::size_t c = 0; c < components; ++c) {
      // q = sum_d (x[d] - mean[d])^2 / variance[d], per lane in d order.
      const float* mean = mixture.means.data() + c * dimensions;
      const float* variance = mixture.variances.data() + c * dimensions;
      Lanes q = {0.0f, 0.0f, 0.0f, 0.0f};
      for (std::size_t d = 0; d < dimensions; ++d) {
        const Lanes value = {x[d], x[dimensions + d], x[2 * dimensions + d], x[3 * dimensions + d]};
        const Lanes diff = value - mean[d];
        q = q + (diff * diff) / variance[d];
      }
      const double half_normalizer = 0.5 * static_cast<double>(prepared.normalizers[c]);
      for (std::size_t i = 0; i < LANES; ++i) {
        const float density = static_cast<float>(half_normalizer - 0.5 * static_cast<double>(q[i]));
        if (components == 1) {
          out[i] = temperature_ * density;
        } else {
          sums[i] = sums[i] + static_cast<double>(mixture.weights[c]) * static_cast<double>(fast_exp(density));
        }
      }
    }
    if (components > 1) {
      for (std::size_t i = 0; i < LANES; ++i) {
        const double r = fast_log(static_cast<float>(sums[i]));
        const double floored = r > static_cast<double>(-1e15) ? r : static_cast<double>(-1e15);
        out[i] = temperature_ * static_cast<float>(floored);
      }
    }
    return {};
  }

  const ModelParameters& model_;
  const ObservationData& observation_;
  const SegmentationData& segmentation_;
  const PreparedEmissions& prepared_;
  float temperature_;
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

Result<StateScoreTable, ModelError> sample_emission_densities(const ModelParameters& model,
                                                              const ObservationData& observation,
                                                              const SegmentationData& segmentation,
                                                              EmissionSampling sampling,
                                                              const PreparedEmissions& prepared, float temperature,
                                                              float radius_or_slope) {
  if (auto checked = check_sampling(model, observation, segmentation, sampling, temperature, radius_or_slope);
      !checked) {
    return fail(checked.error());
  }
  const std::size_t frames = observation.frames;
  const std::size_t segments = segmentation.boundaries.size();
  constexpr ModelError NO_TABLE{"emission table allocation failed"};
  const SegmentScorer scorer(model, observation, segmentation, prepared, temperature);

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
  // Segment by segment, so that each segment's mixtures serve all its frames.
  std::vector<float> scores;
  for (std::size_t j = 0; j < segments; ++j) {
    const BandRow column = columns[j];
    if (column.begin >= column.end) continue;
    try {
      scores.resize(column.end - column.begin);
    } catch (const std::bad_alloc&) {
      return fail(NO_TABLE);
    }
    if (auto scored = scorer.score_run(j, column.begin, scores.size(), scores.data()); !scored) {
      return fail(scored.error());
    }
    for (std::size_t t = column.begin; t < column.end; ++t) (*table)(t, j) = scores[t - column.begin];
  }
  return table;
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
