/*
 * Backs the Python Assignment, UntiedModel and Model.untie members. The constructors build the
 * toolkit records from their parts without checking them. The untied model's three fields are read
 * and replaced as whole copies. The summary is written to text and returned as bytes, and untying
 * passes straight to the toolkit.
 */
#include "python/src/api/untying.h"

namespace talvo::python::api::untying {

Assignment assignment_create(std::size_t state, std::size_t file, std::size_t segment) {
  return Assignment{state, file, segment};
}

UntiedModel untied_create(const hsmm::ModelParameters& model, const SegmentationDocument& segmentation,
                          const Assignments& assignments) {
  return UntiedModel{model, segmentation, assignments};
}

// Each getter returns the field by value, so Python edits to the result do not reach the stored
// record.
hsmm::ModelParameters untied_model(const UntiedModel& untied) { return untied.model; }
// Setters replace one field without comparing it with the other two. A mismatch between
// assignments and the document only surfaces in untied_write_summary.
void untied_set_model(UntiedModel& untied, const hsmm::ModelParameters& value) { untied.model = value; }
SegmentationDocument untied_segmentation(const UntiedModel& untied) { return untied.segmentation; }
void untied_set_segmentation(UntiedModel& untied, const SegmentationDocument& value) { untied.segmentation = value; }
Assignments untied_assignments(const UntiedModel& untied) { return untied.assignments; }
void untied_set_assignments(UntiedModel& untied, const Assignments& value) { untied.assignments = value; }

Result<std::vector<std::uint8_t>, IoError> untied_write_summary(const UntiedModel& untied) {
  std::string text;
  // On failure the IoError is returned and no bytes are produced. On success each char of the text
  // becomes one byte, so a 12-character summary gives 12 bytes.
  if (auto written = untied.write_summary(text); !written) return fail(written.error());
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

Result<UntiedModel, IoError> model_untie(const hsmm::ModelParameters& model, const SegmentationDocument& document) {
  return toolkit::untying::untie(model, document);
}

}  // namespace talvo::python::api::untying
