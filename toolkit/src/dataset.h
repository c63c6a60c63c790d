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
// Isolated phone groups cut an utterance into its phone occurrences: a group
// is a run of consecutive states whose `ext` names one phone with strictly
// increasing state indices, with the frames from the previous group's end up
// to its last state's end boundary. Its states' times are rebased to its first
// frame and jumps that would leave it are dropped, so each group can be
// trained or aligned as an utterance of its own.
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
#include <string_view>
#include <vector>

#include "base/src/error.h"
#include "base/src/result.h"
#include "hsmm/src/data.h"
#include "hsmm/src/data_operations.h"
#include "hsmm/src/model.h"
#include "toolkit/src/json.h"
#include "toolkit/src/rawfloat.h"
#include "toolkit/src/segmentation.h"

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

// What reading feature files and state lists needs from a model. Checking a
// model walks every mixture, so a caller reading many files or groups takes
// this once and hands it down: the work per file then follows the file, not
// the model. Holds only counts; it does not refer to the model.
struct ModelShape {
  std::vector<std::size_t> dimensions;       // per stream, as `dimensions` gives them
  std::vector<std::size_t> emission_counts;  // per stream, the number of emission states
  std::size_t duration_count = 0;            // the number of duration states
};

// The checks of `dimensions`, in its order and with its errors, then the counts.
[[nodiscard]] Result<ModelShape, IoError> model_shape(const hsmm::ModelParameters& model);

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

  // Refuses, from disk, file names holding a NUL byte, so that a document
  // naming one fails before any of its files is opened; in memory the names
  // are only keys.
  [[nodiscard]] Result<void, IoError> check_names(std::span<const labels::SegmentedFile> files) const;

  [[nodiscard]] Result<hsmm::ObservationData, IoError> read(const std::string& filename,
                                                            std::span<const std::size_t> dimensions) const;

 private:
  FeatureSource(const FeatureMap* files, std::uint64_t maximum_frames) : files_(files), maximum_frames_(maximum_frames) {}

  const FeatureMap* files_;  // null: read from disk
  std::uint64_t maximum_frames_;
};

// One segment per state: boundaries from the states' times (not tied to a
// frame count or required to increase), duration and emission states checked
// against the model, skip jumps checked and completed by the delta-1 step.
[[nodiscard]] Result<hsmm::SegmentationData, IoError> read_segmentation(std::span<const labels::State> states,
                                                                        const hsmm::ModelParameters& model);
// The same against a shape taken before (the model's checks are not repeated).
[[nodiscard]] Result<hsmm::SegmentationData, IoError> read_segmentation(std::span<const labels::State> states,
                                                                        const ModelShape& shape);

// One observation and one segmentation per file, in file order.
[[nodiscard]] Result<hsmm::AlignedDataset, IoError> load(std::span<const labels::SegmentedFile> files,
                                                         const hsmm::ModelParameters& model,
                                                         const FeatureSource& source);
[[nodiscard]] Result<hsmm::AlignedDataset, IoError> load(std::span<const labels::SegmentedFile> files,
                                                         const hsmm::ModelParameters& model,
                                                         std::uint64_t maximum_frames);
[[nodiscard]] Result<hsmm::AlignedDataset, IoError> load_resolved(std::span<const labels::SegmentedFile> files,
                                                                  const hsmm::ModelParameters& model,
                                                                  const FeatureMap& features,
                                                                  std::uint64_t maximum_frames);

// One dataset per file (one training file each): the whole file as one
// sample, or with `isolated` one sample per isolated phone group.
[[nodiscard]] Result<std::vector<hsmm::AlignedDataset>, IoError> load_training(
    std::span<const labels::SegmentedFile> files, const hsmm::ModelParameters& model, const FeatureSource& source,
    bool isolated);
[[nodiscard]] Result<std::vector<hsmm::AlignedDataset>, IoError> load_training_files(
    std::span<const labels::SegmentedFile> files, const hsmm::ModelParameters& model, std::uint64_t maximum_frames,
    bool isolated);
[[nodiscard]] Result<std::vector<hsmm::AlignedDataset>, IoError> load_training_resolved(
    std::span<const labels::SegmentedFile> files, const hsmm::ModelParameters& model, bool isolated,
    const FeatureMap& features, std::uint64_t maximum_frames);

// One isolated phone group cut out of an utterance.
struct IsolatedGroup {
  hsmm::ObservationData observation;  // the group's frames, every stream
  std::vector<labels::State> states;  // times counted from the group's first frame
  std::uint64_t first_state = 0;      // index of the group's first state in the utterance
  std::uint64_t first_frame = 0;      // utterance frame at which the group starts

  friend bool operator==(const IsolatedGroup&, const IsolatedGroup&) = default;
};

// A state's phone: `ext[0]` names it, `ext[1]` is the state's index within it.
struct PhoneIdentity {
  std::string_view name;  // borrowed from the `ext` it was read from
  std::uint64_t index = 0;
};

[[nodiscard]] Result<PhoneIdentity, IoError> identity(std::span<const json::Value> ext);

// The isolated phone groups of an utterance, in state order. Frames after the
// last state's end boundary belong to no group.
[[nodiscard]] Result<std::vector<IsolatedGroup>, IoError> isolated_groups(const hsmm::ModelParameters& model,
                                                                          const hsmm::ObservationData& observation,
                                                                          std::span<const labels::State> states);
// The same against a shape taken before. The observation and state checks
// still come first, so the errors are those of the model form for a model
// that passed its checks.
[[nodiscard]] Result<std::vector<IsolatedGroup>, IoError> isolated_groups(const ModelShape& shape,
                                                                          const hsmm::ObservationData& observation,
                                                                          std::span<const labels::State> states);

}  // namespace talvo::toolkit::dataset
