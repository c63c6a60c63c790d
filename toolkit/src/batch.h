// Batch extraction: one recording in, its feature files out.
//
// For a stem S (a path without extension) extraction reads the WAVE file
// S + input extension, prepares its audio, writes the prepared samples to
// S + ".raw" and produces the features in S + ".param": natively, with the
// SPTK programs frame, mfcc and delta (which also leave S + ".mfcc"), or with
// a Lua interpreter running a user's extractor script. File names are plain
// concatenations; nothing is normalised.
//
// External programs are started by path with argument vectors, never through
// a shell. Every started program is either waited for or, when the operation
// ends early, killed and reaped (`Running`). Files written before a failing
// step stay on disk.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "base/src/error.h"
#include "base/src/result.h"
#include "signal/src/wave.h"
#include "toolkit/src/audio.h"
#include "toolkit/src/features.h"
#include "toolkit/src/process.h"

namespace talvo::toolkit::batch {

// The settings of one extraction.
struct Options {
  // Appended to the stem to name the input recording.
  std::string input_extension = ".wav";
  // How the recording is prepared; by default kept at its own rate, without
  // dither or normalisation.
  AudioOptions audio;
};

// The three SPTK programs: paths, or bare names searched for in PATH.
struct SptkPrograms {
  std::string frame = "frame";
  std::string mfcc = "mfcc";
  std::string delta = "delta";
};

// Native features with one of the fixed presets 0, 1 or 2 (callers refuse
// other codes; any other would act as 0).
struct NativeExtractor {
  std::uint32_t preset = 0;
};

// The SPTK pipeline frame | mfcc, then delta.
struct SptkExtractor {
  SptkPrograms programs;
};

// A user's extractor script run by a Lua interpreter.
struct LuaExtractor {
  std::string interpreter;
  std::string script;
  std::string executable_directory;  // handed to the script with "/" appended
};

using Extractor = std::variant<NativeExtractor, SptkExtractor, LuaExtractor>;

// The paths an extraction writes; `mfcc` only for the SPTK extractor.
struct BatchOutputs {
  std::string raw;
  std::string parameters;
  std::optional<std::string> mfcc;
  friend bool operator==(const BatchOutputs&, const BatchOutputs&) = default;
};

// The prepared audio and native features of one recording.
struct NativeExtraction {
  Audio audio;
  Features features;
};

// The feature settings of a native preset: 12 coefficients from 36 filters,
// frames of 512 samples every 80, placed for 16000 Hz, with delta and
// acceleration; preset 1 adds the linear energy, preset 2 is PLP rather than
// MFCC. Any code other than 1 and 2 gives preset 0.
FeatureOptions preset_options(std::uint32_t preset);

// The input recording's path and the outputs of a stem.
struct OutputPaths {
  std::string input;
  BatchOutputs outputs;
};

// A program that could not be started.
struct LaunchFailure {
  std::string program;  // as the caller gave it
  IoError error;
  friend bool operator==(const LaunchFailure&, const LaunchFailure&) = default;
};

// A program that ended unsuccessfully.
struct ExitFailure {
  std::string program;  // as the caller gave it
  process::ExitStatus status;
  friend bool operator==(const ExitFailure&, const ExitFailure&) = default;
};

// The error of batch extraction: an I/O error (paths, WAVE reading, files,
// pipes, waits), a signal error (audio preparation, native features), a
// program that could not be started, or one that failed.
struct Error {
  std::variant<IoError, SignalError, LaunchFailure, ExitFailure> value;

  Error(IoError error) : value(std::move(error)) {}
  Error(SignalError error) : value(error) {}
  Error(LaunchFailure failure) : value(std::move(failure)) {}
  Error(ExitFailure failure) : value(std::move(failure)) {}

  // The I/O or signal error's own text; "cannot launch P: E"; "P failed with S".
  std::string display() const;
  friend bool operator==(const Error&, const Error&) = default;
};

// The input path (stem + input extension) and the output paths of `stem`,
// with the MFCC path when `sptk`. Refuses a stem or input extension holding a
// NUL byte, then fails with "audio input must differ from extraction outputs"
// when the input path names an output, compared as paths component by
// component. Touches no file.
[[nodiscard]] Result<OutputPaths, Error> output_paths(const std::string& stem, const Options& options, bool sptk);

// Prepares the first channel of `wave` with `audio_options` and extracts its
// features with `preset`. Reads and writes no file; failures are signal errors.
[[nodiscard]] Result<NativeExtraction, Error> prepare_native(signal::DecodedWave wave, const AudioOptions& audio_options,
                                                             std::uint32_t preset, audio::UniformSource& uniform);
[[nodiscard]] Result<NativeExtraction, Error> prepare_native(signal::DecodedWave wave, const AudioOptions& audio_options,
                                                             std::uint32_t preset, audio::DitherSequence& uniform);

// Reads stem + input extension, prepares its audio with dither drawn from
// `uniform`, writes the samples to stem + ".raw" and the features to
// stem + ".param" with `extractor`. Returns the paths written. A native
// extraction computes the features before writing anything; the external
// extractors run on the raw file, which stays when they fail.
//
// Before the recording is read, the paths are derived (`output_paths`), the
// extractor's program, script and directory paths are refused if one holds a
// NUL byte, and an input that is the same file as an existing output (same
// device and inode, through symbolic links) fails with "audio input must
// differ from extraction outputs". The Lua extractor removes an existing
// stem + ".param" before the interpreter starts.
[[nodiscard]] Result<BatchOutputs, Error> extract_file(const std::string& stem, const Options& options,
                                                       const Extractor& extractor, audio::UniformSource& uniform);

// A started child that is either waited for or, when dropped unwaited,
// killed and reaped, so no program outlives an aborted extraction.
class Running {
 public:
  // Starts `command`; a failure is the launch error naming its program.
  [[nodiscard]] static Result<Running, Error> start(process::Command command);
  // Waits for the child: a failed wait is an I/O error, an unsuccessful
  // status the exit failure naming `program`.
  [[nodiscard]] static Result<void, Error> wait(Running& running, const std::string& program);

  Running(Running&&) noexcept = default;
  Running& operator=(Running&&) = delete;
  ~Running() { child_.kill_and_reap(); }

  process::Child& child() { return child_; }

 private:
  explicit Running(process::Child child) : child_(std::move(child)) {}
  process::Child child_;
};

// Runs frame on `raw` piped into mfcc, which writes `mfcc`, then delta on
// `mfcc`, which writes `parameters`. Each output file is created just before
// the program that writes it starts.
[[nodiscard]] Result<void, Error> sptk(const SptkPrograms& programs, const std::string& raw, const std::string& mfcc,
                                       const std::string& parameters);

// Runs the user's extractor `script` under the bootstrap program, which the
// interpreter reads from its standard input. The script is expected to write
// stem + ".param"; that is not checked.
[[nodiscard]] Result<void, Error> lua(const std::string& interpreter, const std::string& script,
                                      const std::string& stem, const std::string& raw,
                                      const std::string& executable_directory);

}  // namespace talvo::toolkit::batch
