// Dataset loading: turning the feature files named by a segmentation document
// into the per-utterance records of the HSMM library, checked against a model.
//
// A feature file is a raw float file (rawfloat.h) holding frame after frame,
// each frame the model's streams side by side in model order: F frames of a
// model whose stream dimensions sum to W are F * W values. Files are found
// either on disk, by opening each file's `filename` exactly as written, or in
// an in-memory map from file name to bytes, by exact name.
//
// A state list becomes a segmentation with one segment per state: the state's
// `time` (frames) truncated to the end boundary, `dur` the duration state,
// `out` one emission state per stream and `jmp` the skip jumps, followed by the
// delta-1 step carrying the probability the skips leave.
//
// Every error here is an I/O-style error; the HSMM library's fixed texts come
// as kind invalid data with the same text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "base/src/error.h"
#include "base/src/result.h"
#include "hsmm/src/data.h"
#include "hsmm/src/model.h"
#include "toolkit/src/rawfloat.h"

namespace talvo::toolkit::dataset {

// Feature files held in memory, by file name.
using FeatureMap = std::map<std::string, std::vector<std::uint8_t>, std::less<>>;

// The largest frame limit a reader accepts (the stored format's frame range).
inline constexpr std::uint64_t frame_limit_maximum = 2147483647;

// The HSMM library's error as an invalid-data error with the same text.
IoError invalid_error(const ModelError& error);

// The per-stream dimensions of `model`: for each stream the dimension of its
// first emission state. Every mixture's shape is checked first.
[[nodiscard]] Result<std::vector<std::size_t>, IoError> dimensions(const hsmm::ModelParameters& model);

// Reads one observation of at most `maximum_frames` frames with the given
// stream dimensions, from bytes in memory or from an opened file (which is
// consumed and closed).
[[nodiscard]] Result<hsmm::ObservationData, IoError> read_observation(std::span<const std::uint8_t> bytes,
                                                                      std::span<const std::size_t> dimensions,
                                                                      std::uint64_t maximum_frames);
[[nodiscard]] Result<hsmm::ObservationData, IoError> read_observation(rawfloat::FileReader file,
                                                                      std::span<const std::size_t> dimensions,
                                                                      std::uint64_t maximum_frames);

// Where the feature files of a document come from, with the frame limit for
// each file. A map source only borrows its map.
class FeatureSource {
 public:
  // Opens each file name as a path, relative to the working directory.
  static FeatureSource disk(std::uint64_t maximum_frames);
  // Looks each file name up in `files`; an absent name is kind not found.
  static FeatureSource memory(const FeatureMap& files, std::uint64_t maximum_frames);

  [[nodiscard]] Result<hsmm::ObservationData, IoError> read(const std::string& filename,
                                                            std::span<const std::size_t> dimensions) const;

 private:
  FeatureSource(const FeatureMap* files, std::uint64_t maximum_frames) : files_(files), maximum_frames_(maximum_frames) {}

  const FeatureMap* files_;  // null: read from disk
  std::uint64_t maximum_frames_;
};

}  // namespace talvo::toolkit::dataset
