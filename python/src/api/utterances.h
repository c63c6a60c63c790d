// What the Python utterance splitting classes do with their values: the
// functions behind UtteranceOptions, UtteranceModelSource, SegmentedUtterances
// and SegmentedWave. SegmentedUtterances holds the toolkit's result record as
// it is; its setters store any value without comparing it with the rest.
//
// SegmentedWave prepares a recording at 16000 Hz with a light dither,
// extracts `dimensions` columns per frame (the coefficients and the frame's
// linear energy) at the splitting's hop, and splits that matrix.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/src/error.h"
#include "base/src/result.h"
#include "hsmm/src/model.h"
#include "python/src/api/api.h"
#include "python/src/api/audio.h"
#include "python/src/callbacks.h"
#include "toolkit/src/features.h"
#include "toolkit/src/utterances.h"

namespace talvo::python::api::utterances {

using toolkit::utterances::SegmentedUtterances;
using toolkit::utterances::UtteranceOptions;

inline constexpr std::uint32_t SOURCE_FRESH = 0;
inline constexpr std::uint32_t SOURCE_INITIALIZED = 1;
inline constexpr std::uint32_t SOURCE_TRAINED = 2;

// Where splitting takes its model from: a kind code and, for kinds 1 and 2,
// the model. Fixed once made.
struct UtteranceModelSource {
  std::uint32_t kind = SOURCE_FRESH;
  std::optional<hsmm::ModelParameters> model;

  // The toolkit's view, borrowing the held model.
  toolkit::utterances::UtteranceModelSource view() const;
};

struct SegmentedWave {
  audio::Audio audio;            // prepared, 16000 Hz
  toolkit::Features features;    // extracted from the prepared audio
  SegmentedUtterances utterances;
};

// A failure of SegmentedWave's split methods.
using SplitError = std::variant<Message, SignalError, IoError, PythonException>;

// UtteranceOptions
UtteranceOptions utterance_options_create();

// UtteranceModelSource
UtteranceModelSource source_fresh();
UtteranceModelSource source_initialized(const hsmm::ModelParameters& model);
UtteranceModelSource source_trained(const hsmm::ModelParameters& model);
std::uint32_t source_kind(const UtteranceModelSource& source);
std::optional<hsmm::ModelParameters> source_model(const UtteranceModelSource& source);

// SegmentedUtterances
SegmentedUtterances segmented_create(const hsmm::ModelParameters& model, const toolkit::labels::PhoneMap& phonemap,
                                     const toolkit::definition::ModelDefinition& definition,
                                     const toolkit::labels::SegmentationDocument& initial_segmentation,
                                     const toolkit::labels::SegmentationDocument& alignment);
std::string segmented_phones_json(const SegmentedUtterances& segmented);
Result<void, IoError> segmented_set_phones_json(SegmentedUtterances& segmented, const std::string& json);
void segmented_clear_initialized_model(SegmentedUtterances& segmented);
void segmented_clear_uninitialized_model(SegmentedUtterances& segmented);
Result<SegmentedUtterances, IoError> segmented_split_features(const toolkit::Features& features,
                                                              const std::string& filename,
                                                              const UtteranceOptions& options,
                                                              const UtteranceModelSource& source);

// A getter and a setter of one field, copying in and out.
template <auto Field>
struct CopiedField;
template <class Record, class T, T Record::*Field>
struct CopiedField<Field> {
  static T get(const Record& record) { return record.*Field; }
  static void set(Record& record, const T& value) { record.*Field = value; }
};
// The same for an optional field: None when absent, a stored copy when set.
template <auto Field>
struct OptionalField;
template <class Record, class T, std::optional<T> Record::*Field>
struct OptionalField<Field> {
  static std::optional<T> get(const Record& record) { return record.*Field; }
  static void set(Record& record, const T& value) { record.*Field = value; }
};

// SegmentedWave
SegmentedWave wave_create(const audio::Audio& audio, const toolkit::Features& features,
                          const SegmentedUtterances& utterances);
Result<SegmentedWave, SplitError> wave_split(const audio::Wave& wave, const std::string& filename,
                                             std::size_t dimensions, std::uint32_t kind,
                                             const UtteranceOptions& options, const UtteranceModelSource& source,
                                             const callbacks::Function& uniform);
Result<SegmentedWave, SplitError> wave_split_with_sequence(const audio::Wave& wave, const std::string& filename,
                                                           std::size_t dimensions, std::uint32_t kind,
                                                           const UtteranceOptions& options,
                                                           const UtteranceModelSource& source,
                                                           audio::DitherSequence& sequence);

}  // namespace talvo::python::api::utterances
