/*
 * Builds the extractor choices for file-based batch extraction and runs one file's extraction,
 * with a Python callback supplying the uniform random draws. A native extractor takes a preset
 * number checked by features::preset. The SPTK and Lua extractors take their inputs as given.
 */
#include "python/src/api/host.h"

#include <utility>

namespace talvo::python::api::host {
namespace {

constexpr Message non_number_draw{"uniform callback must return a number"};

}  // namespace

SptkPrograms sptk_programs_create() { return SptkPrograms{}; }

Result<Extractor, Message> extractor_native(std::uint32_t preset) {
  auto checked = features::preset(preset);
  if (!checked) return fail(checked.error());
  return Extractor{toolkit::batch::NativeExtractor{checked.value()}};
}

Extractor extractor_sptk(const SptkPrograms& programs) { return Extractor{toolkit::batch::SptkExtractor{programs}}; }

Extractor extractor_lua(std::string interpreter, std::string script, std::string executable_directory) {
  return Extractor{
      toolkit::batch::LuaExtractor{std::move(interpreter), std::move(script), std::move(executable_directory)}};
}

Result<batch::BatchOutputs, batch::ExtractError> batch_extract_file(const std::string& stem,
                                                                    const batch::BatchOptions& options,
                                                                    const Extractor& extractor,
                                                                    const callbacks::Function& uniform) {
  auto core = batch::core_options(options);
  if (!core) return fail(core.error());
  // Wraps the Python callable so the toolkit can draw from it. The wrapper records a raised
  // exception or a non-number return for the checks made after extraction.
  audio::CallableUniform draws(uniform);
  auto written = toolkit::batch::extract_file(stem, core.value(), extractor.value, draws);
  // What went wrong in Python is reported in place of the invalid draw it
  // caused: the exception unchanged, or a value that is not a number.
  if (draws.raised()) return fail(*draws.raised());
  if (draws.returned_non_number()) return fail(non_number_draw);
  // Only when every draw was valid does the toolkit's own error reach the caller, converted by
  // batch::carried.
  if (!written) return fail(batch::carried(written.error()));
  return std::move(written).value();
}

}  // namespace talvo::python::api::host
