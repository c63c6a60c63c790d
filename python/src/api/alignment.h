// What the alignment methods of Model do: convert the Python alignment
// settings into the toolkit core's, then align one observation to a state
// list, or every file of a segmentation document with its features taken
// from an in-memory map or read from disk. Nothing given is changed; the
// result is new.
#pragma once

#include <cstddef>
#include <variant>
#include <vector>

#include "base/src/error.h"
#include "base/src/result.h"
#include "hsmm/src/data.h"
#include "hsmm/src/model.h"
#include "python/src/api/api.h"
#include "python/src/api/options.h"
#include "toolkit/src/alignment.h"
#include "toolkit/src/dataset.h"
#include "toolkit/src/segmentation.h"

namespace talvo::python::api {

using AlignmentError = std::variant<Message, IoError>;

Result<std::vector<toolkit::labels::State>, AlignmentError> model_align_states(
    const hsmm::ModelParameters& model, const hsmm::ObservationData& observation,
    const std::vector<toolkit::labels::State>& states, const AlignmentOptions& options);

Result<toolkit::labels::SegmentationDocument, AlignmentError> model_align_document(
    const hsmm::ModelParameters& model, const toolkit::labels::SegmentationDocument& document,
    const toolkit::dataset::FeatureMap& files, std::size_t maximum_frames, const AlignmentOptions& options);

Result<toolkit::labels::SegmentationDocument, AlignmentError> model_align_document_files(
    const hsmm::ModelParameters& model, const toolkit::labels::SegmentationDocument& document,
    const AlignmentOptions& options);

}  // namespace talvo::python::api
