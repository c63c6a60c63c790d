/*
 * Turns raw float feature files and labelled state lists into the aligned observation and
 * segmentation data of the HSMM library. model_shape reduces a validated model to its stream
 * dimensions and its emission and duration counts, and every later check reads that shape.
 * FeatureSource reads a file from disk or from an in-memory map, frame_layout bounds how many
 * values the reader accepts, and split_frames spreads the frame-major values over the streams.
 * read_states turns each label state into a boundary, duration, emission and jump entry checked
 * against the shape. For isolated training, cut_groups breaks an utterance into runs of states of
 * one phoneme with rising indices, each with its own frames; isolated_groups hands the runs back
 * as label states, while load_training reads them straight into segmentations.
 */
#include "toolkit/src/dataset.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>
#include <variant>

#include "base/src/path.h"

namespace talvo::toolkit::dataset {
namespace {

// The reader's budget is capped well below the largest count so that the
// byte count of a full budget (4 per value) stays representable.
constexpr std::uint64_t sample_budget_cap = (std::uint64_t{1} << 61) - 1;

// Largest state count and boundary of a segmentation (signed 32-bit).
constexpr std::uint64_t i32_maximum = 2147483647;

// Every data error raised in this file is an invalid-data I/O error carrying a fixed message.
IoError invalid(const char* message) { return IoError::invalid_data(message); }

// The width of one frame and the limit on values read, both derived from the model's dimensions
// and the frame limit.
struct FrameLayout {
  std::size_t width = 0;     // values per frame, all streams together
  std::uint64_t budget = 0;  // most values accepted
};

// Example: dimensions {25, 1} give a width of 26, and a limit of 1000 frames gives a budget of
// 26000 values. Refuses an empty list, a zero dimension, a dimension above the legacy count limit
// and a frame limit above frame_limit_maximum.
Result<FrameLayout, IoError> frame_layout(std::span<const std::size_t> dimensions, std::uint64_t maximum_frames) {
  const bool dimensions_usable =
      !dimensions.empty() && std::all_of(dimensions.begin(), dimensions.end(), [](std::size_t d) {
        return d >= 1 && d <= hsmm::LEGACY_COUNT_LIMIT;
      });
  if (!dimensions_usable || maximum_frames > frame_limit_maximum) {
    return fail(invalid("invalid observation dimensions or frame limit"));
  }
  FrameLayout layout;
  for (const std::size_t d : dimensions) {
    // The width is the sum of all the dimensions, so a sum that wraps fails here rather than
    // giving a small width.
    if (__builtin_add_overflow(layout.width, d, &layout.width)) {
      return fail(invalid("observation frame width overflows"));
    }
  }
  std::uint64_t budget;
  // An overflowing product saturates rather than failing; the cap below then brings it to 2^61 -
  // 1, so that 4 bytes per value still fit in 64 bits.
  if (__builtin_mul_overflow(maximum_frames, std::uint64_t{layout.width}, &budget)) {
    budget = std::numeric_limits<std::uint64_t>::max();
  }
  layout.budget = std::min(budget, sample_budget_cap);
  return layout;
}

// Splits frame-major values of `width` per frame into the streams. A single
// stream holds them as they are and takes them over without a copy.
Result<hsmm::ObservationData, IoError> split_frames(std::vector<float>&& values,
                                                    std::span<const std::size_t> dimensions, std::size_t width) {
  // The reader does not know the frame width, so a partial last frame is caught here: 27 values
  // with a width of 26 fail.
  if (values.size() % width != 0) {
    return fail(invalid("rawfloat size does not match complete model frames"));
  }
  const std::size_t frames = values.size() / width;
  // With one stream, frame-major order is already the stream's own order, so the vector is adopted
  // whole.
  if (dimensions.size() == 1) {
    auto observation = hsmm::ObservationData::adopt(frames, dimensions[0], std::move(values));
    if (!observation) return fail(invalid_error(observation.error()));
    return std::move(observation).value();
  }
  auto observation = hsmm::ObservationData::create(frames, dimensions);
  if (!observation) return fail(invalid_error(observation.error()));
  const float* source = values.data();
  // Each frame holds its streams one after another. With dimensions {2, 1}, the values a0 a1 b0
  // a0' a1' b0' put a0 a1 a0' a1' in the first stream and b0 b0' in the second, at offset t times
  // the stream's dimension.
  for (std::size_t t = 0; t < frames; ++t) {
    for (auto& stream : observation->streams) {
      std::copy_n(source, stream.dimensions, stream.values.begin() + static_cast<std::ptrdiff_t>(t * stream.dimensions));
      source += stream.dimensions;
    }
  }
  return std::move(observation).value();
}

// The "d" of a jump object as a signed 64-bit integer: a JSON integer
// without fraction or exponent that fits. Nothing for anything else.
std::optional<std::int64_t> jump_delta(const json::Value& jump) {
  // Anything that is not an object, or an object without "d", gives nothing, and so do fractional
  // and non-numeric values.
  const auto* object = jump.as_object();
  if (object == nullptr) return std::nullopt;
  const auto found = object->find("d");
  if (found == object->end()) return std::nullopt;
  const auto& d = found->second.data;
  // A non-negative integer may arrive as u64. Values above the largest i64 give nothing instead of
  // wrapping to a negative.
  if (const auto* u = std::get_if<std::uint64_t>(&d)) {
    if (*u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(*u);
  }
  if (const auto* i = std::get_if<std::int64_t>(&d)) return *i;
  return std::nullopt;
}

// The outgoing jumps of one state: its skip jumps in order, then the delta-1
// step with the probability they leave. r is kept in 32 bits, as the stored
// probabilities are, and the sum of the skips in 64 bits for the test.
// Entries that `keep` refuses are passed over as if the list did not hold
// them.
template <class Keep>
Result<std::vector<hsmm::JumpParameters>, IoError> read_jumps(const std::optional<std::vector<json::Value>>& jmp,
                                                              Keep&& keep) {
  // rest starts at the whole probability and each kept skip subtracts its share from it. A missing
  // or empty list therefore yields the single jump {1, 1.0}.
  std::vector<hsmm::JumpParameters> jumps;
  float rest = 1.0f;
  double sum = 0.0;
  if (jmp) {
    for (const auto& entry : *jmp) {
      if (!keep(entry)) continue;
      // Every kept entry needs a delta that fits i32, a delta-1 entry included, even though that
      // entry's value is rebuilt below.
      const auto delta = jump_delta(entry);
      if (!delta || *delta < std::numeric_limits<std::int32_t>::min() ||
          *delta > std::numeric_limits<std::int32_t>::max()) {
        return fail(invalid("jump offset must fit i32"));
      }
      // The object access holds because jump_delta returns a value only for objects.
      const auto& object = *entry.as_object();
      const auto p = object.find("p");
      const auto probability = p == object.end() ? std::nullopt : p->second.as_f64();
      // The negated range test also refuses NaN. A delta-1 entry's probability is checked here but
      // otherwise unused.
      if (!probability || !(*probability >= 0.0 && *probability <= 1.0)) {
        return fail(invalid("jump probability must be between zero and one"));
      }
      // The delta-1 step is always the last jump and gets what the skips leave.
      if (*delta == 1) continue;
      // Duplicate skip deltas are not merged; each is kept as its own jump.
      jumps.push_back({static_cast<std::int32_t>(*delta), static_cast<float>(*probability)});
      sum += *probability;
      rest = static_cast<float>(static_cast<double>(rest) - *probability);
    }
  }
  // The test uses the double sum. The float rest can dip slightly below zero even when the sum is
  // at most one, and the clamp then makes it zero.
  if (sum > 1.0) return fail(invalid("extra jump probabilities exceed one"));
  // Example: skips +2 with 0.3 and -1 with 0.5 give {2, 0.3}, {-1, 0.5}, {1, 0.2}.
  jumps.push_back({1, std::max(rest, 0.0f)});
  return jumps;
}

// The shared path for byte spans and files: layout errors are reported before anything is read,
// and size errors after.
template <class Source>
Result<hsmm::ObservationData, IoError> read_any(Source&& source, std::span<const std::size_t> dimensions,
                                                std::uint64_t maximum_frames) {
  auto layout = frame_layout(dimensions, maximum_frames);
  if (!layout) return fail(std::move(layout.error()));
  auto values = rawfloat::read(std::forward<Source>(source), layout->budget);
  if (!values) return fail(std::move(values.error()));
  return split_frames(std::move(*values), dimensions, layout->width);
}

// What isolation asks of an utterance before anything else: the observation
// check of the HSMM library, then frames and states to cut.
Result<void, IoError> check_group_input(const hsmm::ObservationData& observation,
                                        std::span<const labels::State> states) {
  // The library's own observation check comes first. Zero frames or an empty state list then fail,
  // as neither can yield a group.
  if (auto checked = observation.validate(); !checked) return fail(invalid_error(checked.error()));
  if (observation.frames == 0 || states.empty()) return fail(invalid("isolation requires frames and states"));
  return {};
}

// Frames [start, end) of every stream of `observation`.
Result<hsmm::ObservationData, IoError> frame_range(const hsmm::ObservationData& observation, std::size_t start,
                                                   std::size_t end) {
  // The caller must give start < end <= frames. Example: a stream of dimension 3 and frames [2, 5)
  // copy values [6, 15) into a part of 3 frames.
  std::vector<std::size_t> dims;
  for (const auto& stream : observation.streams) dims.push_back(stream.dimensions);
  auto part = hsmm::ObservationData::create(end - start, dims);
  if (!part) return fail(invalid_error(part.error()));
  for (std::size_t s = 0; s < dims.size(); ++s) {
    const auto& values = observation.streams[s].values;
    std::copy(values.begin() + static_cast<std::ptrdiff_t>(start * dims[s]),
              values.begin() + static_cast<std::ptrdiff_t>(end * dims[s]), part->streams[s].values.begin());
  }
  return std::move(part).value();
}

// Whether a jump of the state at `position` in a group of `count` states
// stays inside the group; the delta-1 step always stays, an entry without a
// usable "d" never.
bool jump_inside(const json::Value& entry, std::size_t position, std::size_t count) {
  // Example: position 1 in a group of 3 accepts deltas from -1 to +1. A skip of +2 would leave the
  // group and is refused.
  const auto delta = jump_delta(entry);
  if (!delta) return false;
  if (*delta == 1) return true;
  // position + delta within [0, count - 1], without forming the sum.
  const auto lowest = -static_cast<std::int64_t>(position);
  const auto highest = static_cast<std::int64_t>(count - 1 - position);
  return *delta >= lowest && *delta <= highest;
}

// A group state's time: its end boundary counted from the group's first
// frame. Not capped at the group's frames: a boundary beyond the utterance
// stays beyond the group.
double group_time(std::int32_t boundary, std::size_t start) {
  // Example: a boundary of 40 in a group starting at frame 25 gives a time of 15.
  return static_cast<double>(boundary) - static_cast<double>(start);
}

// One segment per state: state i ends at `time(i)` (frames) and takes the
// skip jumps `keep(i, entry)` accepts.
template <class Time, class Keep>
Result<hsmm::SegmentationData, IoError> read_states(std::span<const labels::State> states, const ModelShape& shape,
                                                    Time&& time, Keep&& keep) {
  const std::size_t streams = shape.dimensions.size();
  // A count beyond i32 fails before the segmentation is allocated.
  if (states.size() > i32_maximum) return fail(invalid("segment count exceeds i32"));

  auto segmentation = hsmm::SegmentationData::create(streams, states.size());
  for (std::size_t i = 0; i < states.size(); ++i) {
    const auto& state = states[i];
    const double end = time(i);
    // The negated test also refuses NaN. The cast then truncates, so a time of 12.7 becomes
    // boundary 12.
    if (!(std::isfinite(end) && end >= 0.0 && end <= static_cast<double>(i32_maximum))) {
      return fail(invalid("state boundary must be finite, nonnegative and fit i32"));
    }
    segmentation.boundaries[i] = static_cast<std::int32_t>(end);

    // The duration index must exist and be below the model's duration count; a model with no
    // durations refuses every state.
    if (!state.dur || *state.dur >= shape.duration_count || *state.dur > i32_maximum) {
      return fail(invalid("duration state is missing or out of range"));
    }
    segmentation.duration_states[i] = static_cast<std::int32_t>(*state.dur);

    // Each state needs exactly one emission index per stream, each below that stream's emission
    // count.
    if (!state.out || state.out->size() != streams) return fail(invalid("output stream count does not match the model"));
    for (std::size_t k = 0; k < streams; ++k) {
      const std::uint64_t emission = (*state.out)[k];
      if (emission > i32_maximum || emission >= shape.emission_counts[k]) {
        return fail(invalid("emission state is out of range"));
      }
      segmentation.output_states[k][i] = static_cast<std::int32_t>(emission);
    }

    // keep receives the state's index, so callers can filter jumps by position; read_segmentation
    // keeps them all.
    auto jumps = read_jumps(state.jmp, [&](const json::Value& entry) { return keep(i, entry); });
    if (!jumps) return fail(std::move(jumps.error()));
    segmentation.outgoing[i] = std::move(*jumps);
  }
  // The whole segmentation goes through the library's check once every state has been filled in.
  if (auto checked = segmentation.validate(); !checked) return fail(invalid_error(checked.error()));
  return segmentation;
}

// A run of states cut out as one isolated group.
struct GroupSpan {
  std::size_t first = 0;  // the group's first state
  std::size_t count = 0;  // its number of states
  std::size_t start = 0;  // the group's first frame
};

// Cuts an utterance into its isolated groups, with every check of
// `isolated_groups` in its order: the utterance, its states read against the
// model, then group by group the states' identities and the frame interval,
// after which `take(span, frames, boundaries)` receives the group, its
// frames and the end boundaries of all the states, which the groups' times
// come from. Returns the segmentation of all the states.
template <class Take>
Result<hsmm::SegmentationData, IoError> cut_groups(const ModelShape& shape, const hsmm::ObservationData& observation,
                                                   std::span<const labels::State> states, Take&& take) {
  // The same order of checks as isolated_groups, so both fail with the same error on the same
  // input.
  if (auto checked = check_group_input(observation, states); !checked) return fail(std::move(checked.error()));
  // The whole utterance is read once, so every state is checked and every boundary known before
  // any group is cut.
  auto segmentation = read_segmentation(states, shape);
  if (!segmentation) return fail(std::move(segmentation.error()));
  const auto& boundaries = segmentation->boundaries;

  std::size_t first = 0;  // the group's first state
  std::size_t start = 0;  // the group's first frame
  // A group grows while the next state has the same name and a strictly greater index. Names a, a,
  // a, b with indices 0, 1, 2, 0 form the groups {0..2} and {3}; two states a with index 1 each
  // form two groups.
  while (first < states.size()) {
    auto current = identity(states[first].ext);
    if (!current) return fail(std::move(current.error()));
    std::size_t last = first;
    while (last + 1 < states.size()) {
      auto next = identity(states[last + 1].ext);
      if (!next) return fail(std::move(next.error()));
      if (next->name != current->name || next->index <= current->index) break;
      current = std::move(next);
      ++last;
    }

    // A last boundary beyond the utterance is cut down to its frame count.
    const std::size_t end = std::min(observation.frames, static_cast<std::size_t>(boundaries[last]));
    // Fails when the boundary does not pass the previous group's end, which includes every group
    // after the frames have run out.
    if (end <= start) return fail(invalid("isolated phoneme requires a positive frame interval"));

    auto frames = frame_range(observation, start, end);
    if (!frames) return fail(std::move(frames.error()));
    take(GroupSpan{first, last - first + 1, start}, std::move(*frames), std::span<const std::int32_t>(boundaries));
    first = last + 1;
    // The next group starts where this one ended, so the groups tile the frames from 0 without
    // gaps; frames after the last boundary are taken by no group.
    start = end;
  }
  return segmentation;
}

}  // namespace

// Carries a library model error's text as an invalid-data I/O error.
IoError invalid_error(const ModelError& error) { return IoError::invalid_data(error.display()); }

// Runs the whole model_shape check, so an invalid model gives no dimensions.
Result<std::vector<std::size_t>, IoError> dimensions(const hsmm::ModelParameters& model) {
  auto shape = model_shape(model);
  if (!shape) return fail(std::move(shape.error()));
  return std::move(shape->dimensions);
}

// The model is validated before its streams are read. Each stream's dimension is taken from its
// first emission, which needs a non-empty emission list.
Result<ModelShape, IoError> model_shape(const hsmm::ModelParameters& model) {
  if (model.streams.empty()) return fail(invalid("model requires observation streams"));
  if (auto checked = model.validate(); !checked) return fail(invalid_error(checked.error()));
  ModelShape shape;
  shape.dimensions.reserve(model.streams.size());
  shape.emission_counts.reserve(model.streams.size());
  for (const auto& stream : model.streams) {
    if (stream.emissions.empty()) return fail(invalid("stream requires emission states"));
    shape.dimensions.push_back(stream.emissions.front().dimensions);
    shape.emission_counts.push_back(stream.emissions.size());
  }
  // Bounds the duration index of every state read against this shape.
  shape.duration_count = model.durations.size();
  return shape;
}

// Both overloads take the same path and differ only in the source of the bytes.
Result<hsmm::ObservationData, IoError> read_observation(std::span<const std::uint8_t> bytes,
                                                        std::span<const std::size_t> dimensions,
                                                        std::uint64_t maximum_frames) {
  return read_any(bytes, dimensions, maximum_frames);
}

Result<hsmm::ObservationData, IoError> read_observation(rawfloat::FileReader file,
                                                        std::span<const std::size_t> dimensions,
                                                        std::uint64_t maximum_frames) {
  return read_any(std::move(file), dimensions, maximum_frames);
}

// A null map means features are read from disk by their file name.
FeatureSource FeatureSource::disk(std::uint64_t maximum_frames) { return FeatureSource(nullptr, maximum_frames); }

// Keeps the address of `files`, which must outlive the source and every read made through it.
FeatureSource FeatureSource::memory(const FeatureMap& files, std::uint64_t maximum_frames) {
  return FeatureSource(&files, maximum_frames);
}

// Only disk sources check names; a memory source looks names up exactly as given. The first name
// check_path refuses ends the check.
Result<void, IoError> FeatureSource::check_names(std::span<const labels::SegmentedFile> files) const {
  if (files_ != nullptr) return {};
  for (const auto& file : files) {
    if (auto checked = check_path({file.filename}); !checked) return checked;
  }
  return {};
}

// A name missing from the map is a not-found error rather than invalid data.
Result<hsmm::ObservationData, IoError> FeatureSource::read(const std::string& filename,
                                                           std::span<const std::size_t> dimensions) const {
  if (files_ == nullptr) {
    auto file = rawfloat::FileReader::open(filename);
    if (!file) return fail(std::move(file.error()));
    return read_observation(std::move(*file), dimensions, maximum_frames_);
  }
  const auto found = files_->find(filename);
  if (found == files_->end()) return fail(IoError::not_found("feature file is missing"));
  return read_observation(found->second, dimensions, maximum_frames_);
}

}  // namespace talvo::toolkit::dataset

namespace talvo::toolkit::dataset {

// Derives the shape anew on each call; the loaders derive it once and call the shape overload.
Result<hsmm::SegmentationData, IoError> read_segmentation(std::span<const labels::State> states,
                                                          const hsmm::ModelParameters& model) {
  auto shape = model_shape(model);
  if (!shape) return fail(std::move(shape.error()));
  return read_segmentation(states, *shape);
}

// The label times are the boundaries as given, and every jump entry is kept.
Result<hsmm::SegmentationData, IoError> read_segmentation(std::span<const labels::State> states,
                                                          const ModelShape& shape) {
  return read_states(
      states, shape, [&](std::size_t i) { return states[i].time; },
      [](std::size_t, const json::Value&) { return true; });
}

// Checks the shape and all names before the first file is read. Files yield one observation and
// one segmentation each, in file order, and any failure returns no dataset at all.
Result<hsmm::AlignedDataset, IoError> load(std::span<const labels::SegmentedFile> files,
                                           const hsmm::ModelParameters& model, const FeatureSource& source) {
  auto shape = model_shape(model);
  if (!shape) return fail(std::move(shape.error()));
  if (auto checked = source.check_names(files); !checked) return fail(std::move(checked).error());
  hsmm::AlignedDataset dataset;
  for (const auto& file : files) {
    auto observation = source.read(file.filename, shape->dimensions);
    if (!observation) return fail(std::move(observation.error()));
    auto segmentation = read_segmentation(file.states, *shape);
    if (!segmentation) return fail(std::move(segmentation.error()));
    dataset.observations.push_back(std::move(*observation));
    dataset.segmentations.push_back(std::move(*segmentation));
  }
  return dataset;
}

// Reads the features from disk by file name.
Result<hsmm::AlignedDataset, IoError> load(std::span<const labels::SegmentedFile> files,
                                           const hsmm::ModelParameters& model, std::uint64_t maximum_frames) {
  return load(files, model, FeatureSource::disk(maximum_frames));
}

// Reads the features from `features` by file name.
Result<hsmm::AlignedDataset, IoError> load_resolved(std::span<const labels::SegmentedFile> files,
                                                    const hsmm::ModelParameters& model, const FeatureMap& features,
                                                    std::uint64_t maximum_frames) {
  return load(files, model, FeatureSource::memory(features, maximum_frames));
}

// Returns one dataset per file. A non-isolated file gives one observation and segmentation pair,
// while an isolated file gives one pair per group.
Result<std::vector<hsmm::AlignedDataset>, IoError> load_training(std::span<const labels::SegmentedFile> files,
                                                                 const hsmm::ModelParameters& model,
                                                                 const FeatureSource& source, bool isolated) {
  auto shape = model_shape(model);
  if (!shape) return fail(std::move(shape.error()));
  if (auto checked = source.check_names(files); !checked) return fail(std::move(checked).error());
  std::vector<hsmm::AlignedDataset> datasets;
  for (const auto& file : files) {
    auto observation = source.read(file.filename, shape->dimensions);
    if (!observation) return fail(std::move(observation.error()));
    hsmm::AlignedDataset dataset;
    if (!isolated) {
      auto segmentation = read_segmentation(file.states, *shape);
      if (!segmentation) return fail(std::move(segmentation.error()));
      dataset.observations.push_back(std::move(*observation));
      dataset.segmentations.push_back(std::move(*segmentation));
    } else {
      // The groups as `isolated_groups` cuts them, each group's states then
      // read as that function rebases and filters them, without copying them.
      std::vector<GroupSpan> spans;
      auto whole = cut_groups(*shape, *observation, file.states,
                              [&](const GroupSpan& span, hsmm::ObservationData&& frames,
                                  std::span<const std::int32_t>) {
                                dataset.observations.push_back(std::move(frames));
                                spans.push_back(span);
                              });
      if (!whole) return fail(std::move(whole.error()));
      // Observations pushed during the cut and segmentations pushed here line up by group order.
      for (const GroupSpan& span : spans) {
        auto segmentation = read_states(
            std::span(file.states).subspan(span.first, span.count), *shape,
            [&](std::size_t l) { return group_time(whole->boundaries[span.first + l], span.start); },
            [&](std::size_t l, const json::Value& entry) { return jump_inside(entry, l, span.count); });
        if (!segmentation) return fail(std::move(segmentation.error()));
        dataset.segmentations.push_back(std::move(*segmentation));
      }
    }
    // Each file's dataset stays separate even when it holds several groups.
    datasets.push_back(std::move(dataset));
  }
  return datasets;
}

// Reads the features from disk by file name.
Result<std::vector<hsmm::AlignedDataset>, IoError> load_training_files(std::span<const labels::SegmentedFile> files,
                                                                       const hsmm::ModelParameters& model,
                                                                       std::uint64_t maximum_frames, bool isolated) {
  return load_training(files, model, FeatureSource::disk(maximum_frames), isolated);
}

// Reads the features from `features` by file name.
Result<std::vector<hsmm::AlignedDataset>, IoError> load_training_resolved(
    std::span<const labels::SegmentedFile> files, const hsmm::ModelParameters& model, bool isolated,
    const FeatureMap& features, std::uint64_t maximum_frames) {
  return load_training(files, model, FeatureSource::memory(features, maximum_frames), isolated);
}

// ext[0] must be a string and ext[1] an integer held as u64. Negative, fractional or missing
// values fail with the message for their position.
Result<PhoneIdentity, IoError> identity(std::span<const json::Value> ext) {
  const std::string* name = ext.empty() ? nullptr : ext[0].as_string();
  if (name == nullptr) return fail(invalid("isolation requires a phoneme in ext[0]"));
  const std::uint64_t* index = ext.size() < 2 ? nullptr : std::get_if<std::uint64_t>(&ext[1].data);
  if (index == nullptr) return fail(invalid("isolation requires a state index in ext[1]"));
  return PhoneIdentity{*name, *index};
}

// The utterance is checked before the model; cut_groups repeats that check and gives the same
// result.
Result<std::vector<IsolatedGroup>, IoError> isolated_groups(const hsmm::ModelParameters& model,
                                                            const hsmm::ObservationData& observation,
                                                            std::span<const labels::State> states) {
  // The utterance's own checks come before the model's.
  if (auto checked = check_group_input(observation, states); !checked) return fail(std::move(checked.error()));
  auto shape = model_shape(model);
  if (!shape) return fail(std::move(shape.error()));
  return isolated_groups(*shape, observation, states);
}

// Each group returns copies of its label states, with times rebased to the group's first frame and
// jumps leaving the group removed. first_state and first_frame locate the group within the
// utterance.
Result<std::vector<IsolatedGroup>, IoError> isolated_groups(const ModelShape& shape,
                                                            const hsmm::ObservationData& observation,
                                                            std::span<const labels::State> states) {
  std::vector<IsolatedGroup> groups;
  auto whole = cut_groups(shape, observation, states,
                          [&](const GroupSpan& span, hsmm::ObservationData&& frames,
                              std::span<const std::int32_t> boundaries) {
                            IsolatedGroup group;
                            group.observation = std::move(frames);
                            const auto first = states.begin() + static_cast<std::ptrdiff_t>(span.first);
                            group.states.assign(first, first + static_cast<std::ptrdiff_t>(span.count));
                            for (std::size_t l = 0; l < span.count; ++l) {
                              auto& state = group.states[l];
                              state.time = group_time(boundaries[span.first + l], span.start);
                              if (state.jmp) {
                                // Drops entries without a usable "d" along with those leaving the
                                // group; delta-1 entries always stay.
                                std::erase_if(*state.jmp, [&](const json::Value& entry) {
                                  return !jump_inside(entry, l, span.count);
                                });
                              }
                            }
                            group.first_state = span.first;
                            group.first_frame = span.start;
                            groups.push_back(std::move(group));
                          });
  if (!whole) return fail(std::move(whole.error()));
  return groups;
}

}  // namespace talvo::toolkit::dataset
