/*
 * Three wrappers that each convert the Python alignment options into the toolkit's, return that
 * conversion's error if it fails, then call one toolkit alignment function and pass on its result
 * or its error as an AlignmentError.
 */
#include "python/src/api/alignment.h"

#include <utility>

namespace talvo::python::api {

Result<std::vector<toolkit::labels::State>, AlignmentError> model_align_states(
    const hsmm::ModelParameters& model, const hsmm::ObservationData& observation,
    const std::vector<toolkit::labels::State>& states, const AlignmentOptions& options) {
  auto core = core_alignment_options(options);
  // A bad option is reported before the model, observation or document is used.
  if (!core) return fail(core.error());
  auto aligned = toolkit::alignment::align_states(model, observation, states, *core);
  if (!aligned) return fail(std::move(aligned.error()));
  return std::move(aligned).value();
}

Result<toolkit::labels::SegmentationDocument, AlignmentError> model_align_document(
    const hsmm::ModelParameters& model, const toolkit::labels::SegmentationDocument& document,
    const toolkit::dataset::FeatureMap& files, std::size_t maximum_frames, const AlignmentOptions& options) {
  auto core = core_alignment_options(options);
  if (!core) return fail(core.error());
  // Features come from the given map, and maximum_frames is passed through unchanged.
  auto aligned = toolkit::alignment::align_document_resolved(model, document, *core, files, maximum_frames);
  if (!aligned) return fail(std::move(aligned.error()));
  return std::move(aligned).value();
}

Result<toolkit::labels::SegmentationDocument, AlignmentError> model_align_document_files(
    const hsmm::ModelParameters& model, const toolkit::labels::SegmentationDocument& document,
    const AlignmentOptions& options) {
  auto core = core_alignment_options(options);
  if (!core) return fail(core.error());
  // Unlike model_align_document, no feature map or frame limit is given; the toolkit call gets
  // only the model, the document and the converted options.
  auto aligned = toolkit::alignment::align_document(model, document, *core);
  if (!aligned) return fail(std::move(aligned.error()));
  return std::move(aligned).value();
}

}  // namespace talvo::python::api
