// What the batch extraction classes do with their values: the settings of an
// extraction (BatchOptions), the paths it writes (BatchOutputs, the
// toolkit's own record) and the in-memory result of a native extraction
// (BatchExtraction). The file-based extraction and its extractor choice live
// in host.h.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "base/src/error.h"
#include "base/src/result.h"
#include "python/src/api/api.h"
#include "python/src/api/audio.h"
#include "python/src/api/features.h"
#include "python/src/callbacks.h"
#include "toolkit/src/batch.h"

namespace talvo::python::api::batch {

using BatchOutputs = toolkit::batch::BatchOutputs;

struct BatchOptions {
  std::string input_extension = toolkit::batch::Options{}.input_extension;
  audio::AudioOptions audio;
};

struct BatchExtraction {
  audio::Audio audio;
  features::Features features;
  BatchOutputs outputs;
};

using ExtractError = std::variant<Message, IoError, SignalError, PythonException>;

// The toolkit's settings: the policy codes are checked here ("invalid
// boundary policy", "invalid kernel policy").
Result<toolkit::batch::Options, Message> core_options(const BatchOptions& options);
// A batch error as the I/O error that carries its text to Python.
IoError carried(const toolkit::batch::Error& error);

// BatchOptions
BatchOptions batch_options_create();
audio::AudioOptions batch_options_audio(const BatchOptions& options);
void batch_options_set_audio(BatchOptions& options, const audio::AudioOptions& value);

// BatchOutputs
BatchOutputs batch_outputs_create(std::string raw, std::string parameters, std::optional<std::string> mfcc);

// BatchExtraction
BatchExtraction batch_extraction_create(const audio::Audio& audio, const features::Features& features,
                                        const BatchOutputs& outputs);
audio::Audio batch_extraction_audio(const BatchExtraction& extraction);
void batch_extraction_set_audio(BatchExtraction& extraction, const audio::Audio& value);
features::Features batch_extraction_features(const BatchExtraction& extraction);
void batch_extraction_set_features(BatchExtraction& extraction, const features::Features& value);
BatchOutputs batch_extraction_outputs(const BatchExtraction& extraction);
void batch_extraction_set_outputs(BatchExtraction& extraction, const BatchOutputs& value);
Result<BatchExtraction, ExtractError> batch_extraction_extract(const audio::Wave& wave, const std::string& stem,
                                                               const BatchOptions& options, std::uint32_t value,
                                                               const callbacks::Function& uniform);
Result<BatchExtraction, ExtractError> batch_extraction_extract_with_sequence(const audio::Wave& wave,
                                                                             const std::string& stem,
                                                                             const BatchOptions& options,
                                                                             std::uint32_t value,
                                                                             audio::DitherSequence& sequence);

}  // namespace talvo::python::api::batch
