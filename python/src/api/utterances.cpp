/*
 * Turns a recording into split utterances for Python. Kind, dimensions and feature settings are
 * checked first. The wave is then prepared at 16000 Hz, with dither drawn either from a callback
 * or from a DitherSequence. Features are extracted from the prepared samples and passed to the
 * toolkit splitter together with a borrowed view of the model source. Each stage's error becomes a
 * SplitError, and the checks come first, so a bad argument fails before any audio work or callback
 * call. The file also holds thin constructors and accessors for UtteranceModelSource,
 * SegmentedUtterances (whose phones cross as JSON) and SegmentedWave.
 */
#include "python/src/api/utterances.h"

#include <cassert>
#include <cmath>
#include <span>
#include <utility>

#include "python/src/api/documents.h"
#include "toolkit/src/json.h"

namespace talvo::python::api::utterances {
namespace {

// Returned by checked_features; the kind is tested before the dimensions, so a call with both
// wrong reports the kind.
constexpr Message invalid_kind{"invalid feature kind"};
constexpr Message too_few_dimensions{"utterance features require at least two dimensions"};

// Splitting extracts its features at this rate, after resampling to it.
constexpr std::uint32_t splitting_rate_hz = 16000;
// Enough dither that silent stretches of digital silence still have a
// variance to train on, too little to matter elsewhere.
constexpr float splitting_dither = 0.01f;

// checked_features rejects dimensions below 2 before calling this, so dimensions - 1 never wraps
// and the order is at least 1. For example, 13 dimensions give order 12 plus the energy column.
toolkit::FeatureOptions splitting_features(std::size_t dimensions, std::uint32_t kind, double hop_seconds) {
  toolkit::FeatureOptions options;
  // The kind has already been checked against feature_plp when this is reached through
  // checked_features.
  options.kind = static_cast<std::uint8_t>(kind);
  options.order = dimensions - 1;  // the energy fills the last column
  options.channels = 36;
  options.frame_length = 1024;
  // The hop is counted in samples at the splitting rate. For example, hop_seconds 0.01 gives 0.01
  // * 16000 = 160 samples per hop.
  options.hop = static_cast<float>(hop_seconds * static_cast<double>(splitting_rate_hz));
  options.sample_rate_hz = static_cast<float>(splitting_rate_hz);
  options.minimum_bandwidth_hz = 400.0f;
  options.warp = 1.0f;
  options.energy = toolkit::energy_linear;
  options.include_dc = false;
  options.delta = false;
  options.acceleration = false;
  return options;
}

// Resamples to the same rate the hop was computed for, so the hop in samples matches the prepared
// audio.
audio::AudioOptions splitting_audio() {
  audio::AudioOptions options;
  options.output_sample_rate = splitting_rate_hz;
  options.dither_level = splitting_dither;
  options.normalize = false;
  options.boundary = 0;
  options.kernel = 0;
  return options;
}

// The checks of both split methods before any audio work, and the feature
// settings they lead to. The settings are validated by extracting from an
// empty signal, so that a bad hop fails before `uniform` is ever called.
Result<toolkit::FeatureOptions, SplitError> checked_features(std::size_t dimensions, std::uint32_t kind,
                                                             const UtteranceOptions& options) {
  if (kind > toolkit::feature_plp) return fail(invalid_kind);
  if (dimensions < 2) return fail(too_few_dimensions);
  toolkit::FeatureOptions features = splitting_features(dimensions, kind, options.hop_seconds);
  // Only the error of this trial extraction is used; the empty result is discarded.
  if (auto validated = toolkit::features::extract(std::span<const float>(), features); !validated) {
    return fail(validated.error());
  }
  return features;
}

// Extraction from the prepared audio, then splitting.
Result<SegmentedWave, SplitError> split_prepared(audio::Audio prepared, const toolkit::FeatureOptions& settings,
                                                 const std::string& filename, const UtteranceOptions& options,
                                                 const UtteranceModelSource& source) {
  // Extraction reads prepared.samples through a span, so prepared is moved into the result only
  // after extraction and splitting have finished with it.
  auto features = toolkit::features::extract(std::span<const float>(prepared.samples), settings);
  if (!features) return fail(features.error());
  // source.view() borrows the source's model, which stays alive for the whole call.
  auto split = toolkit::utterances::split_features(*features, filename, options, source.view());
  if (!split) return fail(std::move(split).error());
  return SegmentedWave{std::move(prepared), std::move(features).value(), std::move(split).value()};
}

// Moves whichever alternative the error variant holds into SplitError. This compiles only if each
// alternative of E is also an alternative of SplitError. Used for the errors of audio preparation.
template <class E>
SplitError widened(E&& error) {
  return std::visit([](auto&& alternative) -> SplitError { return std::move(alternative); }, std::move(error));
}

}  // namespace

// A fresh source gives a null model even if one is held. Any other kind must hold a model, which
// the assert checks in debug builds. Any kind other than fresh and SOURCE_INITIALIZED is viewed as
// trained.
toolkit::utterances::UtteranceModelSource UtteranceModelSource::view() const {
  using Kind = toolkit::utterances::UtteranceModelSource::Kind;
  if (kind == SOURCE_FRESH) return {Kind::fresh, nullptr};
  assert(model.has_value());
  // The pointer points into this source's own optional, so the view is valid only while the source
  // lives unchanged.
  return {kind == SOURCE_INITIALIZED ? Kind::initialized : Kind::trained, &*model};
}

UtteranceOptions utterance_options_create() { return UtteranceOptions{}; }

// Each factory pairs its kind with a model, and only fresh comes without one.
UtteranceModelSource source_fresh() { return {SOURCE_FRESH, std::nullopt}; }
UtteranceModelSource source_initialized(const hsmm::ModelParameters& model) { return {SOURCE_INITIALIZED, model}; }
UtteranceModelSource source_trained(const hsmm::ModelParameters& model) { return {SOURCE_TRAINED, model}; }
std::uint32_t source_kind(const UtteranceModelSource& source) { return source.kind; }
std::optional<hsmm::ModelParameters> source_model(const UtteranceModelSource& source) { return source.model; }

// Only these five fields are filled; the rest, such as phones and the two optional models, keep
// their default values.
SegmentedUtterances segmented_create(const hsmm::ModelParameters& model, const toolkit::labels::PhoneMap& phonemap,
                                     const toolkit::definition::ModelDefinition& definition,
                                     const toolkit::labels::SegmentationDocument& initial_segmentation,
                                     const toolkit::labels::SegmentationDocument& alignment) {
  SegmentedUtterances segmented;
  segmented.model = model;
  segmented.phonemap = phonemap;
  segmented.definition = definition;
  segmented.initial_segmentation = initial_segmentation;
  segmented.alignment = alignment;
  return segmented;
}

std::string segmented_phones_json(const SegmentedUtterances& segmented) {
  return toolkit::json::write_strings(segmented.phones);
}

// If the JSON does not parse, phones stays as it was and the JSON error is wrapped by json_error
// into an IoError.
Result<void, IoError> segmented_set_phones_json(SegmentedUtterances& segmented, const std::string& json) {
  auto phones = toolkit::json::read_strings(json);
  if (!phones) return fail(json_error(phones.error()));
  segmented.phones = std::move(phones).value();
  return {};
}

void segmented_clear_initialized_model(SegmentedUtterances& segmented) { segmented.initialized_model.reset(); }
void segmented_clear_uninitialized_model(SegmentedUtterances& segmented) { segmented.uninitialized_model.reset(); }

// Splits features that were computed elsewhere, with no audio preparation and no check of their
// kind or width.
Result<SegmentedUtterances, IoError> segmented_split_features(const toolkit::Features& features,
                                                              const std::string& filename,
                                                              const UtteranceOptions& options,
                                                              const UtteranceModelSource& source) {
  return toolkit::utterances::split_features(features, filename, options, source.view());
}

SegmentedWave wave_create(const audio::Audio& audio, const toolkit::Features& features,
                          const SegmentedUtterances& utterances) {
  return SegmentedWave{audio, features, utterances};
}

// The order is: checks and feature settings, preparation with the uniform callback, then
// extraction and splitting. A preparation error is widened into SplitError.
Result<SegmentedWave, SplitError> wave_split(const audio::Wave& wave, const std::string& filename,
                                             std::size_t dimensions, std::uint32_t kind,
                                             const UtteranceOptions& options, const UtteranceModelSource& source,
                                             const callbacks::Function& uniform) {
  auto settings = checked_features(dimensions, kind, options);
  if (!settings) return fail(std::move(settings).error());
  auto prepared = audio::audio_prepare(wave, splitting_audio(), uniform);
  if (!prepared) return fail(widened(std::move(prepared).error()));
  return split_prepared(std::move(prepared).value(), *settings, filename, options, source);
}

// Same steps as wave_split, but dither comes from the sequence. The sequence is taken by non-const
// reference, so preparation can change it.
Result<SegmentedWave, SplitError> wave_split_with_sequence(const audio::Wave& wave, const std::string& filename,
                                                           std::size_t dimensions, std::uint32_t kind,
                                                           const UtteranceOptions& options,
                                                           const UtteranceModelSource& source,
                                                           audio::DitherSequence& sequence) {
  auto settings = checked_features(dimensions, kind, options);
  if (!settings) return fail(std::move(settings).error());
  auto prepared = audio::audio_prepare_with_sequence(wave, splitting_audio(), sequence);
  if (!prepared) return fail(widened(std::move(prepared).error()));
  return split_prepared(std::move(prepared).value(), *settings, filename, options, source);
}

}  // namespace talvo::python::api::utterances
