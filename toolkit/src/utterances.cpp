/*
 * Runs the split as a fixed chain of stages. It checks the options and features, builds the
 * two-phone map and its definition, the phone sequence, and an evenly spread one-file initial
 * segmentation. It then obtains a starting model: built and flat-start initialized for a fresh
 * source, otherwise the caller's. It trains that model unless it is already trained, aligns the
 * recording, renames the utterance states and turns them into labels. `starting` points at
 * whichever model the next stage reads, moving from the caller's model to the optional models kept
 * in the result. Each stage's failure is returned at once, converted to an invalid-data I/O error
 * by an `invalid` overload where needed.
 */
#include "toolkit/src/utterances.h"

#include <cassert>
#include <cmath>
#include <span>
#include <utility>

#include "hsmm/src/data.h"
#include "hsmm/src/data_operations.h"
#include "toolkit/src/alignment.h"
#include "toolkit/src/dataset.h"
#include "toolkit/src/initialization.h"
#include "toolkit/src/training.h"

namespace talvo::toolkit::utterances {
namespace {

// Counts and dimensions the stored formats carry as signed 32-bit integers.
constexpr std::uint64_t legacy_limit = 2147483647;
// Durations are searched up to this many seconds beyond a segment's length.
constexpr double duration_search_seconds = 10.0;
// The state radius is this fraction of the utterance count: with more
// utterances the initial boundaries may be further off.
constexpr double radius_per_utterance = 0.2;
// The linear pruning slope, passed to both training and alignment below.
constexpr float splitting_pruning_slope = 0.3f;

constexpr const char* silence = "sil";
// Also the name that `number_utterances` replaces with a running number.
constexpr const char* utterance = "utt";

// Rejects a hop that is not a positive finite number, and non-finite minimum durations. It also
// rejects counts past the signed 32-bit range, an empty matrix, storage other than frames x
// columns values, and any non-finite value. For example, 100 frames of 13 columns need exactly
// 1300 values.
bool usable(const Features& features, const UtteranceOptions& options) {
  if (!std::isfinite(options.hop_seconds) || !(options.hop_seconds > 0.0)) return false;
  if (!std::isfinite(options.minimum_silence_seconds) || !std::isfinite(options.minimum_voicing_seconds)) return false;
  if (options.iterations > legacy_limit) return false;
  if (features.frames == 0 || features.frames > legacy_limit) return false;
  if (features.columns == 0 || features.columns > legacy_limit) return false;
  // Both counts are below 2^31, so the product cannot overflow.
  if (std::uint64_t{features.frames} * features.columns != features.values.size()) return false;
  for (const float value : features.values) {
    if (!std::isfinite(value)) return false;
  }
  return true;
}

// One phone of one state with its own duration and emission state and a
// duration floor in seconds.
json::Value phone_value(std::uint64_t index, double minimum_seconds) {
  // "dur" and "out" carry the same index, and "out" has a single entry, so phone k uses duration
  // state k and emission state k in one stream.
  json::Object state{{"dur", json::Value(index)}, {"out", json::Value(json::Array{json::Value(index)})}};
  // One state per phone, so "durfloor" has one entry, in seconds.
  return json::Value(json::Object{{"states", json::Value(json::Array{json::Value(std::move(state))})},
                                  {"durfloor", json::Value(json::Array{json::Value(minimum_seconds)})}});
}

Result<labels::PhoneMap, IoError> two_phone_map(const UtteranceOptions& options) {
  // The map is written as JSON and then deserialized, so it passes through the same reader and
  // checks as a map read from a file.
  const json::Value document(json::Object{
      {"phone_map", json::Value(json::Object{{silence, phone_value(0, options.minimum_silence_seconds)},
                                             {utterance, phone_value(1, options.minimum_voicing_seconds)}})}});
  auto phone_map = labels::PhoneMap::deserialize_value(document);
  // The reader's error is converted by the matching `invalid` overload.
  if (!phone_map) return fail(invalid(phone_map.error()));
  return std::move(phone_map).value();
}

Result<std::vector<std::string>, IoError> phone_sequence(std::uint64_t utterances) {
  std::vector<std::string> phones;
  // Room for 2N + 1 names: N = 3 gives sil utt sil utt sil utt sil, seven entries. A failed
  // reservation comes back as an error rather than an exception.
  if (auto reserved = reserve(phones, 2 * utterances + 1); !reserved) return fail(reserved.error());
  phones.emplace_back(silence);
  for (std::uint64_t i = 0; i < utterances; ++i) {
    phones.emplace_back(utterance);
    phones.emplace_back(silence);
  }
  return phones;
}

labels::SegmentationDocument one_file(const std::string& filename, std::vector<labels::State> states) {
  labels::SegmentationDocument document;
  // The file gets no extra fields.
  document.file_list.push_back({filename, std::move(states), {}});
  return document;
}

// Names the utterances "0", "1", "2", ... in order; silences keep their name.
void number_utterances(std::vector<labels::State>& states) {
  std::uint64_t next = 0;
  for (labels::State& state : states) {
    // States without ext are skipped and do not advance the counter.
    if (state.ext.empty()) continue;
    const std::string* name = state.ext[0].as_string();
    // Only states named "utt" are renamed, so with N = 2 the two utterance states become "0" and
    // "1".
    if (name && *name == utterance) state.ext[0] = json::Value(std::to_string(next++));
  }
}

}  // namespace

IoError invalid(const ModelError& error) { return dataset::invalid_error(error); }
IoError invalid(const SignalError& error) { return IoError::invalid_data(error.display()); }
IoError invalid(const json::Error& error) { return IoError::invalid_data(error.display()); }

// The flag selects between the two allocation messages.
IoError invalid_reservation(bool beyond_maximum) {
  return IoError::invalid_data(beyond_maximum
                                   ? "memory allocation failed because the computed capacity exceeded the "
                                     "collection's maximum"
                                   : "memory allocation failed because the memory allocator returned an error");
}

IoError invalid_duration_search() { return IoError::invalid_data("duration search exceeds i32"); }

Result<SegmentedUtterances, IoError> split_features(const Features& features, const std::string& filename,
                                                    const UtteranceOptions& options,
                                                    const UtteranceModelSource& source) {
  const std::uint64_t n = options.utterances;
  // Checked before anything else. The limit is chosen so that N = 1073741823 gives 2N + 1 =
  // 2147483647 states.
  if (n > utterance_limit) return fail(IoError::invalid_data("utterance count exceeds the legacy state range"));
  if (!usable(features, options)) return fail(IoError::invalid_data("invalid utterance options or feature matrix"));
  // A hop of 0.1 s gives 100 extra frames, and a hop of 0.5 s gives 20.
  const double search = std::floor(duration_search_seconds / options.hop_seconds);
  // The negated comparison also fails when a tiny hop makes the quotient infinite.
  if (!(search <= static_cast<double>(legacy_limit))) return fail(invalid_duration_search());
  const auto duration_extra = static_cast<std::uint64_t>(search);

  SegmentedUtterances result;
  auto phone_map = two_phone_map(options);
  if (!phone_map) return fail(phone_map.error());
  result.phonemap = std::move(phone_map).value();

  // The definition takes the feature column count as the stream dimension, along with the hop.
  auto definition = phonemap::to_definition(result.phonemap, features.columns, options.hop_seconds);
  if (!definition) return fail(definition.error());
  result.definition = std::move(definition).value();

  auto phones = phone_sequence(n);
  if (!phones) return fail(phones.error());
  result.phones = std::move(phones).value();

  // The initial states are spread evenly over the recording's frames.
  auto initial = segmentation::initial(result.phones, result.phonemap, features.frames);
  if (!initial) return fail(initial.error());
  result.initial_segmentation = one_file(filename, std::move(initial).value());
  // The segmentation reader and the aligner below both read these states.
  const std::vector<labels::State>& initial_states = result.initial_segmentation.file_list[0].states;

  // The whole matrix is one stream of every column.
  hsmm::ObservationData observation;
  observation.frames = features.frames;
  // A single stream holding all `columns` values per frame, built from a copy of the feature
  // values.
  observation.streams.push_back({features.values, features.columns});

  const hsmm::ModelParameters* starting = source.model;
  assert(starting || source.kind == UtteranceModelSource::Kind::fresh);
  // For a fresh source, `source.model` is not read; the starting model is the one built from the
  // definition.
  if (source.kind == UtteranceModelSource::Kind::fresh) {
    auto built = result.definition.build();
    if (!built) return fail(invalid(built.error()));
    result.uninitialized_model = std::move(built).value();
    // The built model is stored in `result` first, so `starting` points at storage that outlives
    // this block.
    starting = &*result.uninitialized_model;
  }

  // The states are read against the starting model, which for a fresh source is still the
  // uninitialized one.
  auto segmentation = dataset::read_segmentation(initial_states, *starting);
  if (!segmentation) return fail(segmentation.error());
  hsmm::AlignedDataset data;
  data.observations.push_back(std::move(observation));
  data.segmentations.push_back(std::move(segmentation).value());

  if (source.kind == UtteranceModelSource::Kind::fresh) {
    const initialization::InitializationOptions flat{.variance_floor_ratio = 1.0f, .flat_start = true,
                                                     .globally_tied = true};
    // The initialized model then becomes the starting point for training.
    auto initialized = initialization::initialize(*starting, data, flat);
    if (!initialized) return fail(invalid(initialized.error()));
    result.initialized_model = std::move(initialized).value();
    starting = &*result.initialized_model;
  }

  // N = 3 gives floor(0.6) = 0 states of radius, and N = 10 gives 2.
  const auto radius = static_cast<float>(std::floor(radius_per_utterance * static_cast<double>(n)));
  if (source.kind == UtteranceModelSource::Kind::trained) {
    // The trained model is copied unchanged, and `result.iterations` stays empty.
    result.model = *starting;
  } else {
    // Explicit durations without geometric search, with annealing turned on.
    const training::Options settings{.iterations = options.iterations,
                                     .duration_extra = duration_extra,
                                     .hsmm_temperature = 1.0f,
                                     .duration_weight = 1.0f,
                                     .state_radius = radius,
                                     .duration_extra_factor = 1.0f,
                                     .geometric_temperature = 1.0f,
                                     .pruning_slope = splitting_pruning_slope,
                                     .workers = 1,
                                     .termination_threshold = 0.0f,  // never stop early
                                     .geometric = false,
                                     .deterministic_annealing = true,
                                     .mean_frame_likelihood = false};
    // Trains on a span over the single dataset built above.
    auto trained = training::train(*starting, std::span<const hsmm::AlignedDataset>(&data, 1), settings);
    if (!trained) return fail(invalid(trained.error()));
    // Keeps both the final model and the per-iteration reports.
    result.model = std::move(trained->model);
    result.iterations = std::move(trained->iterations);
  }

  // Uses the same duration search, radius and pruning slope as training, on the whole recording at
  // once.
  const alignment::AlignmentOptions aligning{.duration_extra = duration_extra,
                                             .hsmm_temperature = 1.0f,
                                             .duration_weight = 1.0f,
                                             .state_radius = radius,
                                             .duration_extra_factor = 1.0f,
                                             .geometric_temperature = 1.0f,
                                             .pruning_slope = splitting_pruning_slope,
                                             .geometric = false,
                                             .isolated = false};
  // The model finally used is aligned from the initial states, not from any intermediate
  // segmentation.
  auto aligned = alignment::align_states(result.model, data.observations[0], initial_states, aligning);
  if (!aligned) return fail(aligned.error());
  // Renaming comes before label conversion, so the labels carry "0", "1", ... instead of "utt".
  number_utterances(*aligned);

  auto labels = labels::from_states(*aligned, options.hop_seconds, false);
  if (!labels) return fail(labels.error());
  result.labels = std::move(labels).value();
  // Labels are computed first because the aligned states are moved into the document here.
  result.alignment = one_file(filename, std::move(aligned).value());
  return result;
}

}  // namespace talvo::toolkit::utterances
