// What the Python classes that carry training data between Python and the
// toolkit core do: the in-memory map of feature files, and the loaders that
// turn a segmentation document and its feature files into datasets.
//
// Feature files are looked up by the exact bytes of a document's file name:
// no case folding, trimming or path normalisation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/src/error.h"
#include "base/src/result.h"
#include "hsmm/src/data_operations.h"
#include "hsmm/src/model.h"
#include "toolkit/src/dataset.h"
#include "toolkit/src/segmentation.h"

namespace talvo::python::api {

using toolkit::dataset::FeatureMap;

// FeatureFiles
FeatureMap feature_files_create();
std::size_t feature_files_length(const FeatureMap& files);
std::vector<std::string> feature_files_names(const FeatureMap& files);
std::optional<std::vector<std::uint8_t>> feature_files_get(const FeatureMap& files, const std::string& filename);
void feature_files_set(FeatureMap& files, std::string filename, std::vector<std::uint8_t> bytes);
bool feature_files_remove(FeatureMap& files, const std::string& filename);
void feature_files_clear(FeatureMap& files);

// Dataset loaders: every file of the document in one dataset, from the map
// or from disk.
Result<hsmm::AlignedDataset, IoError> dataset_load(const toolkit::labels::SegmentationDocument& document,
                                                   const hsmm::ModelParameters& model, const FeatureMap& files,
                                                   std::size_t maximum_frames);
Result<hsmm::AlignedDataset, IoError> dataset_load_files(const toolkit::labels::SegmentationDocument& document,
                                                         const hsmm::ModelParameters& model,
                                                         std::size_t maximum_frames);

// Training loaders: one dataset per file of the document, each holding the
// whole file or, with `isolated`, its isolated phone groups.
Result<std::vector<hsmm::AlignedDataset>, IoError> datasets_load_training_files(
    const toolkit::labels::SegmentationDocument& document, const hsmm::ModelParameters& model,
    const FeatureMap& files, std::size_t maximum_frames, bool isolated);
Result<std::vector<hsmm::AlignedDataset>, IoError> datasets_load_training_paths(
    const toolkit::labels::SegmentationDocument& document, const hsmm::ModelParameters& model,
    std::size_t maximum_frames, bool isolated);

}  // namespace talvo::python::api
