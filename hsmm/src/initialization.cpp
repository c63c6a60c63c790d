/*
 * Turns hard segmentations into emission and duration sufficient statistics, with no posteriors.
 * `collect_initialization` checks the whole statistics record through
 * `InitializationCounter::prepare` and then hands one utterance to `add`; a caller can also call
 * `add` many times on one prepared counter. `add` runs every check on the utterance first and
 * builds any new pooled shape. It then saves the records the segments touch and the pooled
 * records, and counts each segment's duration and each of its frames in every stream. Only the
 * touched records are validated afterwards; on failure they and the pooled records are put back,
 * so the caller sees all of the utterance's counts or none.
 */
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

// A negative index fails before the cast, so it cannot wrap to a large unsigned value that would
// pass the bound.
bool in_range(std::int32_t index, std::size_t count) {
  return index >= 0 && static_cast<std::size_t>(index) < count;
}

// Walks the segments in order and checks each one's boundary, then its duration state, then its
// emission record in every stream, so the first failing segment decides the error. Boundaries must
// not decrease, must start at or above 0 and must stay within the frame count, but the last need
// not reach it. It reads `observation.streams[k]` for every statistics stream and relies on
// `check_utterance` having matched the stream counts first.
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
      // Exactly one occupancy entry is required because `count_frame` adds into component 0 only.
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
    // One component with zero occupancy: the shape `check_pooled` demands of pooled records on
    // later utterances.
    record.occupancy = {0.0f};
    record.dimensions = stream.dimensions;
    pooled.push_back(std::move(record));
  }
  return pooled;
}

// Pooled records from earlier utterances must fit this one's streams.
Result<void, ModelError> check_pooled(const PooledStatistics& pooled, const ObservationData& observation) {
  // Non-empty pooled records must match this utterance stream by stream, in count, component count
  // and dimension, or counting would mix incompatible frames.
  if (pooled.size() != observation.streams.size()) return fail(kStreamCountsDiffer);
  for (std::size_t k = 0; k < pooled.size(); ++k) {
    const GaussianSufficientStatistics& record = pooled[k];
    if (record.occupancy.size() != 1) return fail(kSingleComponent);
    if (record.dimensions != observation.streams[k].dimensions || record.first_order.size() != record.dimensions ||
        record.second_order.size() != record.dimensions) {
      return fail(kFeatureDimensions);
    }
  }
  return {};
}

// Everything asked of one utterance before anything is counted.
Result<void, ModelError> check_utterance(const ModelSufficientStatistics& statistics,
                                         const ObservationData& observation, const SegmentationData& segmentation) {
  if (auto checked = observation.validate(); !checked) return fail(checked.error());
  if (auto checked = segmentation.validate(); !checked) return fail(checked.error());
  if (observation.streams.size() != statistics.streams.size() ||
      observation.streams.size() != segmentation.output_states.size()) {
    return fail(kStreamCountsDiffer);
  }
  if (auto checked = check_segments(statistics, observation, segmentation); !checked) return fail(checked.error());
  // Every value is checked, including the values of frames after the last boundary, which are
  // never counted.
  for (const ObservationStreamData& stream : observation.streams) {
    for (float value : stream.values) {
      if (!std::isfinite(value)) return fail(kNonFinite);
    }
  }
  return {};
}

}  // namespace

Result<void, ModelError> collect_initialization(ModelSufficientStatistics& statistics, const ModelParameters& model,
                                                const ObservationData& observation, const SegmentationData& segmentation,
                                                PooledStatistics* pooled) {
  // A new counter is made on each call, so the whole-record walk runs every time.
  auto counter = InitializationCounter::prepare(statistics, model);
  if (!counter) return fail(counter.error());
  return counter->add(observation, segmentation, pooled);
}

Result<InitializationCounter, ModelError> InitializationCounter::prepare(ModelSufficientStatistics& statistics,
                                                                         const ModelParameters& model) {
  if (auto checked = statistics.validate_for(model); !checked) return fail(checked.error());
  // On failure no counter is returned, so `add` cannot run on statistics that were not checked.
  return InitializationCounter(statistics, model);
}

Result<void, ModelError> InitializationCounter::add(const ObservationData& observation,
                                                    const SegmentationData& segmentation, PooledStatistics* pooled) {
  ModelSufficientStatistics& statistics = *statistics_;
  if (auto checked = check_utterance(statistics, observation, segmentation); !checked) return fail(checked.error());

  PooledStatistics shaped;
  // An empty pooled list gets its zeroed shape here, before anything is saved or changed, so an
  // allocation failure leaves both the statistics and `pooled` as they were.
  if (pooled != nullptr) {
    if (pooled->empty()) {
      auto made = pooled_shape(observation);
      if (!made) return fail(made.error());
      shaped = std::move(*made);
    } else if (auto checked = check_pooled(*pooled, observation); !checked) {
      return fail(checked.error());
    }
  }

  // The records the segments name are saved before anything changes; the
  // checks above put every index in range.
  auto records = TouchedRecords::gather(StatisticsTarget(statistics), *model_, segmentation);
  // This failure also comes before any count, so nothing has changed yet.
  if (!records) return fail(records.error());
  if (pooled != nullptr) {
    // Copied into the member so its storage is reused across utterances. When `pooled` was empty
    // the copy is empty too, and restoring it on failure empties `pooled` again.
    saved_pooled_ = *pooled;
    if (pooled->empty()) *pooled = std::move(shaped);
  }

  const std::size_t segments = segmentation.boundaries.size();
  std::size_t start = 0;
  for (std::size_t i = 0; i < segments; ++i) {
    // Boundaries are exclusive segment ends: with boundaries {3, 5}, segment 0 covers frames 0 to
    // 2 (length 3) and segment 1 covers frames 3 and 4 (length 2). A repeated boundary gives a
    // zero-length segment, which still adds 1 to its duration occupancy and 0 to its sums.
    const std::size_t end = static_cast<std::size_t>(segmentation.boundaries[i]);
    const float length = static_cast<float>(end - start);
    DurationSufficientStatistics& duration = records->duration(i);
    // For length 3: first_order += 3, second_order += 9, occupancy += 1.
    duration.first_order += length;
    duration.second_order += length * length;
    duration.occupancy += 1.0f;
    for (std::size_t t = start; t < end; ++t) {
      for (std::size_t k = 0; k < observation.streams.size(); ++k) {
        const ObservationStreamData& stream = observation.streams[k];
        // Frames are stored one after another, `dimensions` floats each, so frame t starts at t x
        // dimensions.
        const float* x = stream.values.data() + t * stream.dimensions;
        count_frame(records->emission(k, i), x);
        // The same frame goes into the segment's own emission record and into the stream's pooled
        // record.
        if (pooled != nullptr) count_frame((*pooled)[k], x);
      }
    }
    start = end;
  }

  // The whole-record check on what changed, in its order.
  if (auto checked = records->validate(*model_); !checked) {
    // `restore` puts back the records saved by `gather`. The swap restores the pooled records from
    // before the utterance and leaves the changed ones in `saved_pooled_`, whose storage is reused
    // next time.
    records->restore();
    if (pooled != nullptr) pooled->swap(saved_pooled_);
    return fail(checked.error());
  }
  return {};
}

}  // namespace talvo::hsmm
