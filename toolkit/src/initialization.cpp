#include "toolkit/src/initialization.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "hsmm/src/initialization.h"
#include "hsmm/src/statistics.h"
#include "hsmm/src/update.h"
#include "base/src/saturate.h"

namespace talvo::toolkit::initialization {
namespace {

constexpr ModelError kInvalidRatio{"variance floor ratio must be finite and nonnegative"};
constexpr ModelError kUnpaired{"initialization requires paired observation/segmentation samples"};
constexpr ModelError kNoFramesOrStates{"initialization requires frames and states"};
constexpr ModelError kFrameCountOverflow{"corpus frame count overflows"};
constexpr ModelError kSegmentCountOverflow{"corpus segment count overflows"};
constexpr ModelError kNoEmissions{"stream requires emission states"};
constexpr ModelError kFloorOverflow{"variance floor overflows"};
constexpr ModelError kFallbackOverflow{"fallback duration variance overflows"};

// The update settings of initialization: global floors 0.05 (frames^2) and
// 0.01, explicit durations.
constexpr hsmm::UpdateOptions kUpdate{0.05f, 0.01f, false};

// Equal segments: boundary k (1-based) is floor(k * T / N), the quotient in
// 32 bits and the product in 64. With T / N rounded down in 32 bits the last
// boundary may fall one frame short of T; that frame is then not counted.
void flatten(hsmm::SegmentationData& segmentation, std::size_t frames) {
  const std::size_t segments = segmentation.boundaries.size();
  const float step = static_cast<float>(frames) / static_cast<float>(segments);
  for (std::size_t k = 0; k < segments; ++k) {
    const double end = std::floor(static_cast<double>(k + 1) * static_cast<double>(step));
    segmentation.boundaries[k] = saturating_cast<std::int32_t>(end);
  }
}

// An emission state that no frame reached (a phone the data never uses)
// would keep the template's parameters, zero variances from a model
// definition, which no training or alignment can score. It takes its
// stream's pooled sums instead, so the update gives it the mean and variance
// of all the stream's frames, floored like every state. States that counted
// frames keep their own sums. Only single-component records of the pooled
// shape can take them; any other unused state keeps the template's values.
void give_unused_states_pooled(hsmm::ModelSufficientStatistics& statistics, const hsmm::PooledStatistics& pooled) {
  for (std::size_t k = 0; k < statistics.streams.size() && k < pooled.size(); ++k) {
    for (hsmm::GaussianSufficientStatistics& record : statistics.streams[k].emissions) {
      if (record.total == 0.0f && record.occupancy.size() == 1 && record.dimensions == pooled[k].dimensions) {
        record = pooled[k];
      }
    }
  }
}

}  // namespace

Result<hsmm::ModelParameters, ModelError> initialize(const hsmm::ModelParameters& model, const hsmm::AlignedDataset& dataset,
                                                     const InitializationOptions& options) {
  const float ratio = options.variance_floor_ratio;
  if (!std::isfinite(ratio) || ratio < 0.0f) return fail(kInvalidRatio);
  if (dataset.observations.empty() || dataset.observations.size() != dataset.segmentations.size()) {
    return fail(kUnpaired);
  }
  auto statistics = hsmm::ModelSufficientStatistics::from_model(model);
  if (!statistics) return fail(statistics.error());
  // Fresh zeroed statistics always pass the whole-record check, so checking
  // them here rather than before the first sample changes no error; each
  // sample then costs what its segments touch, not the model's size.
  auto counter = hsmm::InitializationCounter::prepare(*statistics, model);
  if (!counter) return fail(counter.error());

  // Global tying already pools every frame into each stream's first state.
  hsmm::PooledStatistics pooled;
  hsmm::PooledStatistics* pool = options.globally_tied ? nullptr : &pooled;

  std::size_t corpus_frames = 0;
  std::size_t corpus_segments = 0;
  for (std::size_t i = 0; i < dataset.observations.size(); ++i) {
    const hsmm::ObservationData& observation = dataset.observations[i];
    if (dataset.segmentations[i].boundaries.empty() || observation.frames == 0) return fail(kNoFramesOrStates);
    hsmm::SegmentationData segmentation = dataset.segmentations[i];
    const std::int64_t frames = static_cast<std::int64_t>(observation.frames);
    for (std::int32_t& boundary : segmentation.boundaries) {
      if (boundary > frames) boundary = static_cast<std::int32_t>(frames);
    }
    if (options.flat_start) flatten(segmentation, observation.frames);
    if (options.globally_tied) {
      for (std::vector<std::int32_t>& outputs : segmentation.output_states) std::fill(outputs.begin(), outputs.end(), 0);
    }
    if (auto counted = counter->add(observation, segmentation, pool); !counted) {
      return fail(counted.error());
    }
    if (corpus_frames > std::numeric_limits<std::size_t>::max() - observation.frames) return fail(kFrameCountOverflow);
    corpus_frames += observation.frames;
    const std::size_t segments = segmentation.boundaries.size();
    if (corpus_segments > std::numeric_limits<std::size_t>::max() - segments) return fail(kSegmentCountOverflow);
    corpus_segments += segments;
  }

  give_unused_states_pooled(*statistics, pooled);

  hsmm::ModelParameters result = model;
  if (auto updated = hsmm::update(result, *statistics, kUpdate); !updated) return fail(updated.error());

  if (options.globally_tied) {
    for (hsmm::StreamParameters& stream : result.streams) {
      if (stream.emissions.empty()) return fail(kNoEmissions);
      std::fill(stream.emissions.begin() + 1, stream.emissions.end(), stream.emissions.front());
    }
  }

  for (hsmm::StreamParameters& stream : result.streams) {
    for (hsmm::GaussianMixtureParameters& mixture : stream.emissions) {
      const std::size_t n = std::min(mixture.variance_floors.size(), mixture.variances.size());
      for (std::size_t j = 0; j < n; ++j) {
        const float floor = mixture.variances[j] * ratio;
        if (!std::isfinite(floor)) return fail(kFloorOverflow);
        mixture.variance_floors[j] = floor;
      }
    }
  }

  // Duration states no segment used still hold the template's values; a
  // mean of 0 (from a model definition) gets the average segment length.
  const float mean_length = static_cast<float>(corpus_frames) / static_cast<float>(corpus_segments);
  const float variance = mean_length * mean_length;
  const bool unusable = !std::isfinite(variance);
  for (hsmm::DurationParameters& duration : result.durations) {
    if (duration.mean != 0.0f) continue;
    if (unusable) return fail(kFallbackOverflow);
    duration.mean = mean_length;
    duration.variance = variance;
  }
  return result;
}

}  // namespace talvo::toolkit::initialization
