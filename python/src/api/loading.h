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
#include "toolkit/src/dataset.h"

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

}  // namespace talvo::python::api
