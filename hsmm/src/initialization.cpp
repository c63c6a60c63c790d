#include "hsmm/src/initialization.h"

#include <cmath>
#include <cstdint>

namespace talvo::hsmm {
namespace {

constexpr ModelError kStreamCountsDiffer{"initialization stream counts differ"};
constexpr ModelError kBoundaries{"initialization boundaries are unordered or out of range"};
constexpr ModelError kDurationState{"initialization duration state is out of range"};
constexpr ModelError kEmissionState{"initialization emission state is out of range"};
constexpr ModelError kFeatureDimensions{"initialization feature dimensions differ"};
constexpr ModelError kSingleComponent{"initialization requires single-component emissions"};
constexpr ModelError kNonFinite{"initialization observations must be finite"};

bool in_range(std::int32_t index, std::size_t count) {
  return index >= 0 && static_cast<std::size_t>(index) < count;
}

Result<void, ModelError> check_segments(const ModelSufficientStatistics& statistics, const ObservationData& observation,
                                        const SegmentationData& segmentation) {
  const std::int64_t frames = static_cast<std::int64_t>(observation.frames);
  std::int64_t previous = 0;
  for (std::size_t i = 0; i < segmentation.boundaries.size(); ++i) {
    const std::int64_t boundary = segmentation.boundaries[i];
    if (boundary < previous || boundary > frames) return fail(kBoundaries);
    previous = boundary;
    if (!in_range(segmentation.duration_states[i], statistics.durations.size())) return fail(kDurationState);
    for (std::size_t k = 0; k < statistics.streams.size(); ++k) {
      const std::int32_t state = segmentation.output_states[k][i];
      const std::vector<GaussianSufficientStatistics>& records = statistics.streams[k].emissions;
      if (!in_range(state, records.size())) return fail(kEmissionState);
      const GaussianSufficientStatistics& record = records[static_cast<std::size_t>(state)];
      if (record.dimensions != observation.streams[k].dimensions) return fail(kFeatureDimensions);
      if (record.occupancy.size() != 1) return fail(kSingleComponent);
    }
  }
  return {};
}

// One frame x counted fully for a single-component record:
// total += 1, occupancy += 1, first_order[j] += x[j], second_order[j] += x[j]^2.
void count_frame(GaussianSufficientStatistics& record, const float* x) {
  record.total += 1.0f;
  record.occupancy[0] += 1.0f;
  for (std::size_t j = 0; j < record.dimensions; ++j) {
    record.first_order[j] += x[j];
    record.second_order[j] += x[j] * x[j];
  }
}

// Zeroed pooled records, one single-component record per observation stream.
Result<PooledStatistics, ModelError> pooled_shape(const ObservationData& observation) {
  PooledStatistics pooled;
  for (const ObservationStreamData& stream : observation.streams) {
    auto first = statistics::zeros(stream.dimensions);
    if (!first) return fail(first.error());
    auto second = statistics::zeros(stream.dimensions);
    if (!second) return fail(second.error());
    GaussianSufficientStatistics record;
    record.first_order = std::move(*first);
    record.second_order = std::move(*second);
    record.occupancy = {0.0f};
    record.dimensions = stream.dimensions;
    pooled.push_back(std::move(record));
  }
  return pooled;
}

// Pooled records from earlier utterances must fit this one's streams.
Result<PooledStatistics, ModelError> check_pooled(const PooledStatistics& pooled, const ObservationData& observation) {
  if (pooled.size() != observation.streams.size()) return fail(kStreamCountsDiffer);
  for (std::size_t k = 0; k < pooled.size(); ++k) {
    const GaussianSufficientStatistics& record = pooled[k];
    if (record.occupancy.size() != 1) return fail(kSingleComponent);
    if (record.dimensions != observation.streams[k].dimensions || record.first_order.size() != record.dimensions ||
        record.second_order.size() != record.dimensions) {
      return fail(kFeatureDimensions);
    }
  }
  return pooled;
}

}  // namespace

Result<void, ModelError> collect_initialization(ModelSufficientStatistics& statistics, const ModelParameters& model,
                                                const ObservationData& observation, const SegmentationData& segmentation,
                                                PooledStatistics* pooled) {
  if (auto checked = statistics.validate_for(model); !checked) return fail(checked.error());
  if (auto checked = observation.validate(); !checked) return fail(checked.error());
  if (auto checked = segmentation.validate(); !checked) return fail(checked.error());
  if (observation.streams.size() != statistics.streams.size() ||
      observation.streams.size() != segmentation.output_states.size()) {
    return fail(kStreamCountsDiffer);
  }
  if (auto checked = check_segments(statistics, observation, segmentation); !checked) return fail(checked.error());
  for (const ObservationStreamData& stream : observation.streams) {
    for (float value : stream.values) {
      if (!std::isfinite(value)) return fail(kNonFinite);
    }
  }

  PooledStatistics pooled_counted;
  if (pooled != nullptr) {
    auto shaped = pooled->empty() ? pooled_shape(observation) : check_pooled(*pooled, observation);
    if (!shaped) return fail(shaped.error());
    pooled_counted = std::move(*shaped);
  }

  ModelSufficientStatistics counted = statistics;
  std::size_t start = 0;
  for (std::size_t i = 0; i < segmentation.boundaries.size(); ++i) {
    const std::size_t end = static_cast<std::size_t>(segmentation.boundaries[i]);
    const float length = static_cast<float>(end - start);
    DurationSufficientStatistics& duration =
        counted.durations[static_cast<std::size_t>(segmentation.duration_states[i])];
    duration.first_order += length;
    duration.second_order += length * length;
    duration.occupancy += 1.0f;
    for (std::size_t t = start; t < end; ++t) {
      for (std::size_t k = 0; k < observation.streams.size(); ++k) {
        const ObservationStreamData& stream = observation.streams[k];
        GaussianSufficientStatistics& record =
            counted.streams[k].emissions[static_cast<std::size_t>(segmentation.output_states[k][i])];
        const float* x = stream.values.data() + t * stream.dimensions;
        count_frame(record, x);
        if (pooled != nullptr) count_frame(pooled_counted[k], x);
      }
    }
    start = end;
  }

  if (auto checked = counted.validate_for(model); !checked) return fail(checked.error());
  statistics = std::move(counted);
  if (pooled != nullptr) *pooled = std::move(pooled_counted);
  return {};
}

}  // namespace talvo::hsmm
