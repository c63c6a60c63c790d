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

}  // namespace

Result<void, ModelError> collect_initialization(ModelSufficientStatistics& statistics, const ModelParameters& model,
                                                const ObservationData& observation,
                                                const SegmentationData& segmentation) {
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
        record.total += 1.0f;
        record.occupancy[0] += 1.0f;
        for (std::size_t j = 0; j < stream.dimensions; ++j) {
          record.first_order[j] += x[j];
          record.second_order[j] += x[j] * x[j];
        }
      }
    }
    start = end;
  }

  if (auto checked = counted.validate_for(model); !checked) return fail(checked.error());
  statistics = std::move(counted);
  return {};
}

}  // namespace talvo::hsmm
