// What the classes of file-based batch extraction do: the SPTK programs
// (SptkPrograms, the toolkit's own record), the extractor choice (Extractor)
// and the module function that reads a recording's WAVE file and writes its
// raw and parameter files.
#pragma once

#include <cstdint>
#include <string>

#include "base/src/error.h"
#include "base/src/result.h"
#include "python/src/api/api.h"
#include "python/src/api/batch.h"
#include "python/src/callbacks.h"
#include "toolkit/src/batch.h"

namespace talvo::python::api::host {

using SptkPrograms = toolkit::batch::SptkPrograms;

// Fixed when made; nothing of it can be read back from Python.
struct Extractor {
  toolkit::batch::Extractor value;
};

// SptkPrograms
SptkPrograms sptk_programs_create();

// Extractor
Result<Extractor, Message> extractor_native(std::uint32_t preset);
Extractor extractor_sptk(const SptkPrograms& programs);
Extractor extractor_lua(std::string interpreter, std::string script, std::string executable_directory);

// batch_extract_file
Result<batch::BatchOutputs, batch::ExtractError> batch_extract_file(const std::string& stem,
                                                                    const batch::BatchOptions& options,
                                                                    const Extractor& extractor,
                                                                    const callbacks::Function& uniform);

}  // namespace talvo::python::api::host
