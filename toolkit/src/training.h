// Training: repeated expectation and maximisation of an HSMM over training
// files. A training file is one aligned dataset (observations paired by
// position with segmentations); each pair is one sample. Each iteration runs
// the HSMM library's expectation step over every sample of every file,
// accumulating sufficient statistics, then replaces the model by the
// library's update of those statistics.
//
// Training never changes its inputs: it works on a copy of the model and of
// the segmentations and only borrows the observations. With several workers
// and several files the expectation step of an iteration runs on worker
// threads, each taking the next file nobody has taken yet (longest first);
// each file then gets its own statistics, merged in file order, so the
// trained model does not depend on the number of workers once it is two or
// more, nor on which worker ran which file.
//
// The model is prepared once per iteration for every sample, and a file's
// own statistics hold only the records its samples touched, so that the work
// of a sample or a file follows its data, not the size of the model.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <vector>

#include "base/src/error.h"
#include "base/src/result.h"
#include "hsmm/src/data.h"
#include "hsmm/src/model.h"
#include "hsmm/src/hsmm.h"
#include "hsmm/src/statistics.h"
#include "hsmm/src/update.h"
#include "hsmm/src/data_operations.h"
#include "toolkit/src/results.h"

namespace talvo::toolkit::training {

struct Options {
  std::size_t iterations = 1;
  // The explicit-duration settings of the expectation step, in this order.
  std::size_t duration_extra = 30;      // frames searched beyond a segment's length
  float hsmm_temperature = 1.0f;        // replaced by the annealing temperature in every iteration
  float duration_weight = 1.0f;
  float state_radius = 5.0f;            // segments considered on each side of a segment
  float duration_extra_factor = 1.0f;   // factor on the segment length in the duration search limit
  float geometric_temperature = 1.0f;   // replaced by the annealing temperature in every iteration
  float pruning_slope = 0.3f;           // half-width of the geometric band, as a fraction of the segment count
  std::size_t workers = 1;              // most worker threads for the expectation step
  float termination_threshold = 1.0f;   // stop when the mean improves by less; 0 or less never stops
  bool geometric = false;               // geometric durations instead of explicit ones
  bool deterministic_annealing = false;
  bool mean_frame_likelihood = false;   // report each sample's log-likelihood per frame

  hsmm::HsmmOptions hsmm_options() const;
};

// One training file made ready for the iterations: its segmentations copied
// with every end boundary clamped to the sample's frame count, and a view of
// its observations. The view borrows the caller's dataset for the call.
struct PreparedFile {
  std::vector<hsmm::SegmentationData> segmentations;
  std::span<const hsmm::ObservationData> observations;
};

// One file's own statistics and per-sample log-likelihoods.
struct FileEstimate {
  hsmm::ModelSufficientStatistics statistics;
  std::vector<float> likelihoods;
};

// Trains a copy of `model` on `files`.
[[nodiscard]] Result<TrainingResult, ModelError> train(const hsmm::ModelParameters& model,
                                                      std::span<const hsmm::AlignedDataset> files, const Options& options);

// Sees each iteration's report once the model has been updated, before the
// report is kept. Returning false ends training at once: `train` then fails
// with "training stopped by its observer" and returns nothing, so an observer
// that fails keeps its own reason and hands it on itself.
using Observer = std::function<bool(const IterationReport&)>;

// `train`, showing every iteration's report to `observer` (may be empty).
[[nodiscard]] Result<TrainingResult, ModelError> train(const hsmm::ModelParameters& model,
                                                      std::span<const hsmm::AlignedDataset> files, const Options& options,
                                                      const Observer& observer);

// The steps of `train`, for callers that run the loop themselves.

// The mixture shapes of the model, then the iteration, worker and threshold settings.
[[nodiscard]] Result<void, ModelError> check(const hsmm::ModelParameters& model, const Options& options);

[[nodiscard]] Result<std::vector<PreparedFile>, ModelError> prepare_files(std::span<const hsmm::AlignedDataset> files);

// The temperature of iteration `iteration`: sqrt((i + 1) / iterations) in
// 32-bit floats with deterministic annealing, else 1.
float annealing_temperature(const Options& options, std::size_t iteration);

// Adds every sample of `file` into `statistics`; returns the samples'
// log-likelihoods in sample order.
[[nodiscard]] Result<std::vector<float>, ModelError> estimate_file(hsmm::ModelSufficientStatistics& statistics,
                                                                  const hsmm::ModelParameters& model,
                                                                  const PreparedFile& file, const Options& options);

// The expectation step on worker threads: per file, in file order, its own
// statistics and likelihoods. The error is that of the first failing file in
// file order ("training worker could not be started" counting for the first
// file of a worker whose thread did not start).
[[nodiscard]] Result<std::vector<FileEstimate>, ModelError> parallel_estimates(const hsmm::ModelParameters& model,
                                                                              std::span<const PreparedFile> files,
                                                                              const Options& options);

// Adds `source` into `target`; both come from `from_model` on one model.
void merge(hsmm::ModelSufficientStatistics& target, hsmm::ModelSufficientStatistics&& source);

// The mean over files of each file's mean sample value, divided by the
// temperature; "training likelihood is not finite" when it is not finite.
[[nodiscard]] Result<float, ModelError> mean_log_likelihood(std::span<const std::vector<float>> rows,
                                                           float temperature);

// The update settings of training: floors 0.05 and 0.01 and the duration mode.
hsmm::UpdateOptions update_options(const Options& options);

// Runs iteration `iteration` on `model` (replaced by its update on success)
// and returns its report.
[[nodiscard]] Result<IterationReport, ModelError> run_iteration(hsmm::ModelParameters& model,
                                                               std::span<const PreparedFile> files,
                                                               const Options& options, std::size_t iteration);

// Whether training stops after iteration `iteration`, whose mean is `current`.
bool stops_early(const Options& options, std::size_t iteration, float previous, float current);

}  // namespace talvo::toolkit::training
