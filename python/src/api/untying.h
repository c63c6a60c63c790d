// What the Python untying classes do with their values: the functions behind
// Assignment, Assignments, UntiedModel and Model.untie. An untied model is
// the toolkit's record as it is; its three fields are set independently, and
// only the summary checks that the assignments point into the document.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/src/error.h"
#include "base/src/result.h"
#include "hsmm/src/model.h"
#include "toolkit/src/segmentation.h"
#include "toolkit/src/untying.h"

namespace talvo::python::api::untying {

using toolkit::labels::SegmentationDocument;
using toolkit::untying::Assignment;
using toolkit::untying::UntiedModel;
using Assignments = std::vector<Assignment>;

// Assignment
Assignment assignment_create(std::size_t state, std::size_t file, std::size_t segment);

// UntiedModel
UntiedModel untied_create(const hsmm::ModelParameters& model, const SegmentationDocument& segmentation,
                          const Assignments& assignments);
hsmm::ModelParameters untied_model(const UntiedModel& untied);
void untied_set_model(UntiedModel& untied, const hsmm::ModelParameters& value);
SegmentationDocument untied_segmentation(const UntiedModel& untied);
void untied_set_segmentation(UntiedModel& untied, const SegmentationDocument& value);
Assignments untied_assignments(const UntiedModel& untied);
void untied_set_assignments(UntiedModel& untied, const Assignments& value);
Result<std::vector<std::uint8_t>, IoError> untied_write_summary(const UntiedModel& untied);

// Model.untie
Result<UntiedModel, IoError> model_untie(const hsmm::ModelParameters& model, const SegmentationDocument& document);

}  // namespace talvo::python::api::untying
