/*
 * Wraps the in-memory feature map as a Python container and loads datasets from a segmentation
 * document. The loaders either resolve feature files through that map or read them from disk. Each
 * loader passes only the document's file list to the toolkit, together with the model and the
 * frame limit.
 */
#include "python/src/api/loading.h"

#include <utility>

namespace talvo::python::api {

FeatureMap feature_files_create() { return FeatureMap{}; }
std::size_t feature_files_length(const FeatureMap& files) { return files.size(); }

// Names come out in the map's own iteration order. The vector is reserved to the map's size, so it
// fills without reallocating.
std::vector<std::string> feature_files_names(const FeatureMap& files) {
  std::vector<std::string> names;
  names.reserve(files.size());
  for (const auto& entry : files) names.push_back(entry.first);
  return names;
}

// A missing name gives an empty optional rather than an error. A found entry is returned as a copy
// of its bytes.
std::optional<std::vector<std::uint8_t>> feature_files_get(const FeatureMap& files, const std::string& filename) {
  const auto found = files.find(filename);
  if (found == files.end()) return std::nullopt;
  return found->second;
}

// insert_or_assign replaces the bytes of a name already present, so a name is never held twice.
void feature_files_set(FeatureMap& files, std::string filename, std::vector<std::uint8_t> bytes) {
  files.insert_or_assign(std::move(filename), std::move(bytes));
}

// Returns whether the name was there. Removing an absent name is not an error.
bool feature_files_remove(FeatureMap& files, const std::string& filename) {
  const auto found = files.find(filename);
  if (found == files.end()) return false;
  files.erase(found);
  return true;
}

void feature_files_clear(FeatureMap& files) { files.clear(); }

Result<hsmm::AlignedDataset, IoError> dataset_load(const toolkit::labels::SegmentationDocument& document,
                                                   const hsmm::ModelParameters& model, const FeatureMap& files,
                                                   std::size_t maximum_frames) {
  return toolkit::dataset::load_resolved(document.file_list, model, files, maximum_frames);
}

Result<hsmm::AlignedDataset, IoError> dataset_load_files(const toolkit::labels::SegmentationDocument& document,
                                                         const hsmm::ModelParameters& model,
                                                         std::size_t maximum_frames) {
  return toolkit::dataset::load(document.file_list, model, maximum_frames);
}

// The toolkit's two training loaders take their arguments in different orders. This one takes
// isolated before the map, while the disk-based one takes it after maximum_frames.
Result<std::vector<hsmm::AlignedDataset>, IoError> datasets_load_training_files(
    const toolkit::labels::SegmentationDocument& document, const hsmm::ModelParameters& model,
    const FeatureMap& files, std::size_t maximum_frames, bool isolated) {
  return toolkit::dataset::load_training_resolved(document.file_list, model, isolated, files, maximum_frames);
}

Result<std::vector<hsmm::AlignedDataset>, IoError> datasets_load_training_paths(
    const toolkit::labels::SegmentationDocument& document, const hsmm::ModelParameters& model,
    std::size_t maximum_frames, bool isolated) {
  return toolkit::dataset::load_training_files(document.file_list, model, maximum_frames, isolated);
}

}  // namespace talvo::python::api
