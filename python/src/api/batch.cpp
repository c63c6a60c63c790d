/*
 * Carries a batch extraction request from Python to the toolkit's native extractor and carries the
 * result back. Both extract entry points first run `check` (preset, then policy codes through
 * `core_options`, then output paths built from the stem). They then call
 * `toolkit::batch::prepare_native` on the decoded wave with a source of dither draws, and wrap the
 * result with the checked outputs through `from_core`. The remaining functions construct, read and
 * set fields of the bound records, always by value. Toolkit batch errors reach Python as an
 * `IoError` through `carried`.
 */
#include "python/src/api/batch.h"

#include <utility>

namespace talvo::python::api::batch {
namespace {

// Converts the native audio through `audio::from_core`, takes the features as they are, and pairs
// them with the output paths that `check` computed before the extraction ran.
BatchExtraction from_core(toolkit::batch::NativeExtraction extraction, BatchOutputs outputs) {
  return BatchExtraction{audio::from_core(std::move(extraction.audio)), std::move(extraction.features),
                         std::move(outputs)};
}

// The checks shared by both in-memory extractions, in their order: the
// preset, the policy codes, then the paths (with no MFCC path, as for the
// native extractor).
struct Checked {
  std::uint32_t preset;
  toolkit::batch::Options options;
  BatchOutputs outputs;
};

// Stops at the first failure, so a bad preset is reported even when the stem or policy codes are
// also bad. Preset and option failures keep their own error types; only a path failure is turned
// into an `IoError` through `carried`.
Result<Checked, ExtractError> check(const std::string& stem, const BatchOptions& options, std::uint32_t value) {
  auto preset = features::preset(value);
  if (!preset) return fail(preset.error());
  auto core = core_options(options);
  if (!core) return fail(core.error());
  auto paths = toolkit::batch::output_paths(stem, core.value(), false);
  if (!paths) return fail(carried(paths.error()));
  // Only the `outputs` part of the path result is kept; the options are moved out because
  // `Checked` owns them from here on.
  return Checked{preset.value(), std::move(core).value(), std::move(paths->outputs)};
}

}  // namespace

// Audio options are converted first; on failure that error is returned unchanged and no toolkit
// `Options` is built. The input extension is passed through without any check here.
Result<toolkit::batch::Options, Message> core_options(const BatchOptions& options) {
  auto audio = audio::core_options(options.audio);
  if (!audio) return fail(audio.error());
  return toolkit::batch::Options{options.input_extension, audio.value()};
}

// Only the error's display text survives; whatever kind the batch error had becomes
// `IoError::other`.
IoError carried(const toolkit::batch::Error& error) { return IoError::other(error.display()); }

// The input extension starts as the toolkit's own default and the audio options start
// default-constructed.
BatchOptions batch_options_create() { return BatchOptions{}; }
// Returns a copy, so changing the returned options from Python has no effect until it is passed
// back through the setter.
audio::AudioOptions batch_options_audio(const BatchOptions& options) { return options.audio; }
void batch_options_set_audio(BatchOptions& options, const audio::AudioOptions& value) { options.audio = value; }

// `mfcc` may be empty; the in-memory extractions in this file never compute one.
BatchOutputs batch_outputs_create(std::string raw, std::string parameters, std::optional<std::string> mfcc) {
  return BatchOutputs{std::move(raw), std::move(parameters), std::move(mfcc)};
}

BatchExtraction batch_extraction_create(const audio::Audio& audio, const features::Features& features,
                                        const BatchOutputs& outputs) {
  return BatchExtraction{audio, features, outputs};
}

// Each getter returns a copy and each setter replaces a whole field, so a field read from Python
// is detached from the record it came from.
audio::Audio batch_extraction_audio(const BatchExtraction& extraction) { return extraction.audio; }
void batch_extraction_set_audio(BatchExtraction& extraction, const audio::Audio& value) { extraction.audio = value; }
features::Features batch_extraction_features(const BatchExtraction& extraction) { return extraction.features; }
void batch_extraction_set_features(BatchExtraction& extraction, const features::Features& value) {
  extraction.features = value;
}
BatchOutputs batch_extraction_outputs(const BatchExtraction& extraction) { return extraction.outputs; }
void batch_extraction_set_outputs(BatchExtraction& extraction, const BatchOutputs& value) {
  extraction.outputs = value;
}

// `value` is the preset code checked by `features::preset`. `uniform` is a Python callable that
// supplies dither draws.
Result<BatchExtraction, ExtractError> batch_extraction_extract(const audio::Wave& wave, const std::string& stem,
                                                               const BatchOptions& options, std::uint32_t value,
                                                               const callbacks::Function& uniform) {
  auto checked = check(stem, options, value);
  if (!checked) return fail(std::move(checked).error());
  // The wrapper records any exception the callable raises. It must stay alive across
  // `prepare_native` so that the exception can be inspected afterwards.
  audio::CallableUniform draws(uniform);
  auto extracted =
      toolkit::batch::prepare_native(audio::decoded(wave), checked->options.audio, checked->preset, draws);
  // An exception raised by `uniform` wins over the failure it caused.
  if (draws.raised()) return fail(*draws.raised());
  // Reached only when `uniform` raised nothing; a toolkit failure then becomes an `IoError`.
  if (!extracted) return fail(carried(extracted.error()));
  return from_core(std::move(extracted).value(), std::move(checked->outputs));
}

// Same path as `batch_extraction_extract`, except the draws come from a `DitherSequence` rather
// than a Python callable, so there is no raised exception to check. The sequence is taken by
// mutable reference, so any state it changes while supplying draws stays changed for the caller.
Result<BatchExtraction, ExtractError> batch_extraction_extract_with_sequence(const audio::Wave& wave,
                                                                             const std::string& stem,
                                                                             const BatchOptions& options,
                                                                             std::uint32_t value,
                                                                             audio::DitherSequence& sequence) {
  auto checked = check(stem, options, value);
  if (!checked) return fail(std::move(checked).error());
  auto extracted =
      toolkit::batch::prepare_native(audio::decoded(wave), checked->options.audio, checked->preset, sequence);
  if (!extracted) return fail(carried(extracted.error()));
  return from_core(std::move(extracted).value(), std::move(checked->outputs));
}

}  // namespace talvo::python::api::batch
