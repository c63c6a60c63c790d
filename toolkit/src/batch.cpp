#include "toolkit/src/batch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <string_view>
#include <utility>
#include <vector>

#include "base/src/path.h"
#include "toolkit/src/rawfloat.h"

namespace talvo::toolkit::batch {

namespace {

// Fed to the Lua interpreter's standard input. It takes the script path, the
// stem, the raw file and the executable-directory prefix as arg[1] to arg[4];
// lets the script require modules that sit beside it (after the
// interpreter's preload and path searchers); offers `try_execute`, which runs
// a command and raises an error when it fails; then loads the script, which
// must return the extractor function, and calls it.
constexpr std::string_view lua_bootstrap = R"lua(local script, stem, raw, prefix = arg[1], arg[2], arg[3], arg[4]
local directory = script:match("^(.*[/\\])") or "./"
local searchers = package.searchers or package.loaders
table.insert(searchers, 3, function(name)
  local relative = name:gsub("%.", "/")
  local messages = {}
  for _, path in ipairs({directory .. relative .. ".lua", directory .. relative .. "/init.lua"}) do
    local loader, message = loadfile(path)
    if loader then
      return loader, path
    end
    messages[#messages + 1] = "\n\t" .. message
  end
  return table.concat(messages)
end)
local function try_execute(command)
  local status, kind, code = os.execute(command)
  if status ~= true and status ~= 0 then
    error("extractor command failed: " .. command .. " (" .. tostring(kind) .. ", " .. tostring(code) .. ")")
  end
end
_G.try_execute = try_execute
local script_chunk = assert(loadfile(script))
local extractor = script_chunk()
if type(extractor) ~= "function" then
  error("extractor script must return a function")
end
extractor(try_execute, stem, raw, prefix)
)lua";

constexpr std::string_view raw_suffix = ".raw";
constexpr std::string_view parameter_suffix = ".param";
constexpr std::string_view mfcc_suffix = ".mfcc";

// The components of a path as the file system sees them: a leading root,
// then the names between separators. Repeated and trailing separators and "."
// components make no difference, except a "." that starts a relative path;
// letter case and ".." do, since a ".." after a symbolic link need not undo it.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> parts;
  const bool rooted = path.starts_with('/');
  if (rooted) parts.emplace_back("/");
  if (!rooted && (path == "." || path.starts_with("./"))) parts.emplace_back(".");
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") parts.push_back(part);
    start = end + 1;
  }
  return parts;
}

bool same_path(std::string_view a, std::string_view b) { return components(a) == components(b); }

// The largest recording read, in sample frames: every sample count must fit
// a signed 32-bit integer further on.
constexpr std::uint64_t maximum_wave_frames = std::numeric_limits<std::int32_t>::max();

// Only the first channel and the rate of a decoded wave are prepared. A rate
// beyond the signed 32-bit range wraps negative and is refused by the
// preparation's rate check.
Audio first_channel(signal::DecodedWave wave) {
  return {std::move(wave.samples), static_cast<std::int32_t>(wave.sample_rate)};
}

template <class Uniform>
Result<NativeExtraction, Error> prepare_native_with(signal::DecodedWave wave, const AudioOptions& audio_options,
                                                    std::uint32_t preset, Uniform& uniform) {
  auto prepared = audio::prepare(first_channel(std::move(wave)), audio_options, uniform);
  if (!prepared) return fail(prepared.error());
  auto features = features::extract(prepared->samples, preset_options(preset));
  if (!features) return fail(features.error());
  return NativeExtraction{std::move(*prepared), std::move(*features)};
}

Error input_clash() { return IoError::invalid_input("audio input must differ from extraction outputs"); }

// The paths an extractor hands to its programs, checked before the recording
// is read so that a refused path leaves every file as it was.
Result<void, IoError> check_extractor_paths(const Extractor& extractor) {
  if (const auto* sptk = std::get_if<SptkExtractor>(&extractor)) {
    return check_path({sptk->programs.frame, sptk->programs.mfcc, sptk->programs.delta});
  }
  if (const auto* lua = std::get_if<LuaExtractor>(&extractor)) {
    return check_path({lua->interpreter, lua->script, lua->executable_directory});
  }
  return {};
}

// Whether two existing files are one: same device and inode.
bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Refuses an input that is the same file as an output that already exists.
// The lexical comparison of `output_paths` cannot see that a ".." after a
// directory, a leading "./" or a symbolic link leads to an output, and
// writing that output would overwrite the recording it was read from. Both
// sides follow symbolic links. A missing or unreadable input is left for the
// WAVE reader to report.
Result<void, Error> check_distinct_files(const OutputPaths& paths) {
  struct stat input {};
  if (::stat(paths.input.c_str(), &input) != 0) return {};
  const auto& outputs = paths.outputs;
  for (const std::string* output : {&outputs.raw, &outputs.parameters, outputs.mfcc ? &*outputs.mfcc : nullptr}) {
    struct stat existing {};
    if (output != nullptr && ::stat(output->c_str(), &existing) == 0 && same_file(input, existing)) {
      return fail(input_clash());
    }
  }
  return {};
}

// Removes the file at `path`; a file that does not exist is no failure.
Result<void, IoError> remove_if_present(const std::string& path) {
  if (auto checked = check_path({path}); !checked) return checked;
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(IoError::from_os(errno));
  return {};
}

process::Command command(const std::string& program, std::vector<std::string> arguments, process::Stdio input,
                         process::Stdio output) {
  return {program, std::move(arguments), std::move(input), std::move(output)};
}

}  // namespace

std::string Error::display() const {
  struct Display {
    std::string operator()(const IoError& error) const { return error.display(); }
    std::string operator()(const SignalError& error) const { return error.display(); }
    std::string operator()(const LaunchFailure& failure) const {
      return "cannot launch " + failure.program + ": " + failure.error.display();
    }
    std::string operator()(const ExitFailure& failure) const {
      return failure.program + " failed with " + failure.status.display();
    }
  };
  return std::visit(Display{}, value);
}

Result<OutputPaths, Error> output_paths(const std::string& stem, const Options& options, bool sptk) {
  if (auto checked = check_path({stem, options.input_extension}); !checked) return fail(std::move(checked).error());
  OutputPaths paths;
  paths.input = stem + options.input_extension;
  paths.outputs.raw = stem + std::string(raw_suffix);
  paths.outputs.parameters = stem + std::string(parameter_suffix);
  if (same_path(paths.input, paths.outputs.raw) || same_path(paths.input, paths.outputs.parameters)) {
    return fail(input_clash());
  }
  if (sptk) {
    paths.outputs.mfcc = stem + std::string(mfcc_suffix);
    if (same_path(paths.input, *paths.outputs.mfcc)) return fail(input_clash());
  }
  return paths;
}

FeatureOptions preset_options(std::uint32_t preset) {
  FeatureOptions options;
  options.order = 12;
  options.channels = 36;
  options.frame_length = 512;
  options.hop = 80.0f;
  options.sample_rate_hz = 16000.0f;
  options.minimum_bandwidth_hz = 400.0f;
  options.warp = 1.0f;
  options.kind = preset == 2 ? feature_plp : feature_mfcc;
  options.energy = preset == 1 ? energy_linear : energy_none;
  options.include_dc = false;
  options.delta = true;
  options.acceleration = true;
  return options;
}

Result<NativeExtraction, Error> prepare_native(signal::DecodedWave wave, const AudioOptions& audio_options,
                                               std::uint32_t preset, audio::UniformSource& uniform) {
  return prepare_native_with(std::move(wave), audio_options, preset, uniform);
}

Result<NativeExtraction, Error> prepare_native(signal::DecodedWave wave, const AudioOptions& audio_options,
                                               std::uint32_t preset, audio::DitherSequence& uniform) {
  return prepare_native_with(std::move(wave), audio_options, preset, uniform);
}

Result<BatchOutputs, Error> extract_file(const std::string& stem, const Options& options, const Extractor& extractor,
                                         audio::UniformSource& uniform) {
  const auto* sptk_extractor = std::get_if<SptkExtractor>(&extractor);
  auto paths = output_paths(stem, options, sptk_extractor != nullptr);
  if (!paths) return fail(paths.error());
  if (auto checked = check_extractor_paths(extractor); !checked) return fail(std::move(checked).error());
  if (auto distinct = check_distinct_files(*paths); !distinct) return fail(std::move(distinct).error());
  BatchOutputs& outputs = paths->outputs;
  auto wave = signal::wave::read_file(paths->input, maximum_wave_frames);
  if (!wave) return fail(std::move(wave).error());

  if (const auto* native = std::get_if<NativeExtractor>(&extractor)) {
    // Features first, so that a recording they fail on leaves no file.
    auto extracted = prepare_native(std::move(*wave), options.audio, native->preset, uniform);
    if (!extracted) return fail(extracted.error());
    if (auto written = rawfloat::write(outputs.raw, extracted->audio.samples); !written) {
      return fail(std::move(written).error());
    }
    if (auto written = rawfloat::write(outputs.parameters, extracted->features.values); !written) {
      return fail(std::move(written).error());
    }
    return std::move(outputs);
  }

  auto prepared = audio::prepare(first_channel(std::move(*wave)), options.audio, uniform);
  if (!prepared) return fail(prepared.error());
  if (auto written = rawfloat::write(outputs.raw, prepared->samples); !written) return fail(std::move(written).error());
  if (sptk_extractor != nullptr) {
    if (auto run = sptk(sptk_extractor->programs, outputs.raw, *outputs.mfcc, outputs.parameters); !run) {
      return fail(std::move(run).error());
    }
    return std::move(outputs);
  }
  const auto& lua_extractor = std::get<LuaExtractor>(extractor);
  // The script is trusted to write the parameter file but not checked to have
  // done so: removing an earlier one first means a script that writes nothing
  // leaves no file, rather than old features that pass for fresh ones.
  if (auto removed = remove_if_present(outputs.parameters); !removed) return fail(std::move(removed).error());
  if (auto run = lua(lua_extractor.interpreter, lua_extractor.script, stem, outputs.raw,
                     lua_extractor.executable_directory);
      !run) {
    return fail(std::move(run).error());
  }
  return std::move(outputs);
}

Result<Running, Error> Running::start(process::Command command) {
  std::string program = command.program;
  auto child = process::spawn(std::move(command));
  if (!child) return fail(LaunchFailure{std::move(program), std::move(child).error()});
  return Running(std::move(*child));
}

Result<void, Error> Running::wait(Running& running, const std::string& program) {
  auto status = running.child_.wait();
  if (!status) return fail(std::move(status).error());
  if (!status->success()) return fail(ExitFailure{program, *status});
  return {};
}

Result<void, Error> sptk(const SptkPrograms& programs, const std::string& raw, const std::string& mfcc,
                         const std::string& parameters) {
  // Declared in start order so that, on an early return, the children still
  // running are killed and reaped in reverse order: consumer before producer.
  auto frame = Running::start(command(programs.frame, {"-l", "512", "-p", "80", raw}, process::Stdio::inherit(),
                                      process::Stdio::pipe()));
  if (!frame) return fail(frame.error());

  auto frames = process::Stdio::from(frame->child().take_output());
  auto mfcc_file = process::create_file(mfcc);
  if (!mfcc_file) return fail(std::move(mfcc_file).error());
  auto cepstra = Running::start(command(programs.mfcc, {"-l", "512", "-m", "12", "-s", "16"}, std::move(frames),
                                        process::Stdio::from(std::move(*mfcc_file))));
  if (!cepstra) return fail(cepstra.error());

  // The consumer first: its failure is the one to report, and a producer
  // whose reader is gone ends on its own or is killed on the way out.
  if (auto waited = Running::wait(*cepstra, programs.mfcc); !waited) return waited;
  if (auto waited = Running::wait(*frame, programs.frame); !waited) return waited;

  auto parameter_file = process::create_file(parameters);
  if (!parameter_file) return fail(std::move(parameter_file).error());
  auto delta = Running::start(command(programs.delta,
                                      {"-l", "12", "-d", "-0.5", "0", "0.5", "-d", "0.25", "0", "-0.5", "0", "0.25",
                                       mfcc},
                                      process::Stdio::inherit(), process::Stdio::from(std::move(*parameter_file))));
  if (!delta) return fail(delta.error());
  return Running::wait(*delta, programs.delta);
}

Result<void, Error> lua(const std::string& interpreter, const std::string& script, const std::string& stem,
                        const std::string& raw, const std::string& executable_directory) {
  // The slash is appended even after one already there: scripts join the
  // prefix and a program name by plain concatenation.
  auto running = Running::start(command(interpreter, {"-", script, stem, raw, executable_directory + "/"},
                                        process::Stdio::pipe(), process::Stdio::inherit()));
  if (!running) return fail(running.error());
  // On a failed write the interpreter is killed and reaped as `running` goes.
  if (auto written = running->child().write_input(lua_bootstrap); !written) return fail(std::move(written).error());
  running->child().close_input();
  return Running::wait(*running, interpreter);
}

}  // namespace talvo::toolkit::batch
