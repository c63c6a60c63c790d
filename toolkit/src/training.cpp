#include "toolkit/src/training.h"

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>
#include <optional>
#include <thread>
#include <utility>

#include "hsmm/src/estimation.h"

namespace talvo::toolkit::training {
namespace {

constexpr ModelError kInvalidSettings{"invalid training iteration, worker or threshold setting"};
constexpr ModelError kNoFiles{"training requires input files"};
constexpr ModelError kUnpaired{"training requires paired samples in every file"};
constexpr ModelError kNoFramesOrStates{"training requires frames and states"};
constexpr ModelError kSampleNotFinite{"sample likelihood is not finite"};
constexpr ModelError kMeanNotFinite{"training likelihood is not finite"};
constexpr ModelError kWorkerNotStarted{"training worker could not be started"};
constexpr ModelError kWorkerPanicked{"training worker panicked"};
constexpr ModelError kInconsistentLengths{"segmentation arrays have inconsistent lengths"};
constexpr ModelError kStopped{"training stopped by its observer"};

constexpr std::size_t kLegacyLimit = 2147483647;

// Training's own order of the sample checks: lengths, then "no segments",
// then the jump rule, then "no frames".
Result<void, ModelError> check_sample(const hsmm::ObservationData& observation,
                                      const hsmm::SegmentationData& segmentation) {
  if (auto checked = observation.validate(); !checked) return fail(checked.error());
  const std::size_t segments = segmentation.boundaries.size();
  if (segmentation.duration_states.size() != segments || segmentation.outgoing.size() != segments) {
    return fail(kInconsistentLengths);
  }
  for (const std::vector<std::int32_t>& outputs : segmentation.output_states) {
    if (outputs.size() != segments) return fail(kInconsistentLengths);
  }
  if (segments == 0) return fail(kNoFramesOrStates);
  if (auto checked = segmentation.validate(); !checked) return fail(checked.error());
  if (observation.frames == 0) return fail(kNoFramesOrStates);
  return {};
}

// One file's statistics as the workers gather them: only the records its
// samples touched, so that a file costs what it touches, not the model.
struct SparseEstimate {
  hsmm::SparseSufficientStatistics statistics;
  std::vector<float> likelihoods;
};

using FileOutcome = Result<SparseEstimate, ModelError>;

// What the workers share: the order in which files are taken (longest
// first), the next position in it, and the lowest failed file. Every slot is
// written by the one worker that took its file and read only after every
// worker has finished its files.
struct SharedWork {
  const hsmm::PreparedExpectation& prepared;
  // When given, the model's mixture check, which every file reports first
  // when it fails: what making each file its own whole statistics checks.
  const Result<void, ModelError>* shapes;
  std::span<const PreparedFile> files;
  std::vector<std::optional<FileOutcome>>& outcomes;
  std::span<const std::size_t> order;
  std::atomic<std::size_t> next;
  std::atomic<std::size_t> first_failure{std::numeric_limits<std::size_t>::max()};

  // With `total`, the workers also merge the files' statistics into it once
  // every file is done, each worker its own part of the records (file after
  // file, so every record sums in file order), and then free the statistics
  // of the files they ran themselves. Done one file at a time on the calling
  // thread, the merge and above all the freeing of each file's many small
  // records took a few percent of an iteration with every core but one idle.
  // `runner[f]`: the worker that ran file f. `finished` holds every started
  // worker at the end of its files, then again after its part of the merge.
  hsmm::ModelSufficientStatistics* total = nullptr;
  std::barrier<>* finished = nullptr;
  std::vector<std::size_t> runner{};
  std::size_t parts = 1;

  void failed(std::size_t file) {
    std::size_t current = first_failure.load(std::memory_order_relaxed);
    while (file < current && !first_failure.compare_exchange_weak(current, file, std::memory_order_relaxed)) {
    }
  }
};

// estimate_file's samples with a prepared model, into statistics valid for
// its model (made for it and changed only by the expectation steps).
Result<std::vector<float>, ModelError> estimate_samples(hsmm::StatisticsTarget statistics,
                                                       const hsmm::PreparedExpectation& prepared,
                                                       const PreparedFile& file, const Options& options) {
  const std::size_t samples = std::min(file.observations.size(), file.segmentations.size());
  std::vector<float> row;
  row.reserve(samples);
  const hsmm::HsmmOptions hsmm_options = options.hsmm_options();
  for (std::size_t j = 0; j < samples; ++j) {
    const hsmm::ObservationData& observation = file.observations[j];
    const hsmm::SegmentationData& segmentation = file.segmentations[j];
    auto likelihood =
        options.geometric
            ? hsmm::estimate_geometric(statistics, prepared, observation, segmentation, options.geometric_temperature,
                                       options.pruning_slope)
            : hsmm::estimate_hsmm(statistics, prepared, observation, segmentation, hsmm_options);
    if (!likelihood) return fail(likelihood.error());
    float value = *likelihood;
    if (options.mean_frame_likelihood) value = value / static_cast<float>(observation.frames);
    if (!std::isfinite(value)) return fail(kSampleNotFinite);
    row.push_back(value);
  }
  return row;
}

// One file's own statistics and likelihoods.
FileOutcome estimate_one(const SharedWork& work, const PreparedFile& file, const Options& options) {
  if (work.shapes != nullptr && !*work.shapes) return fail(work.shapes->error());
  SparseEstimate estimate;
  auto row = estimate_samples(estimate.statistics, work.prepared, file, options);
  if (!row) return fail(row.error());
  estimate.likelihoods = std::move(*row);
  return estimate;
}

// A worker's body: the file at its own first position, then the file at the
// next position nobody has taken, until none is left. A file after a failed
// one is skipped: the caller never looks past the first failure in file
// order, and every file before it is still run by some worker. An exception
// never leaves the thread: the file it came from gets the "panicked" outcome.
void run_worker(SharedWork& work, std::size_t position, Options options) noexcept {
  const std::size_t worker = position;  // worker w starts at position w
  for (std::size_t p = position; p < work.order.size(); p = work.next.fetch_add(1, std::memory_order_relaxed)) {
    const std::size_t f = work.order[p];
    if (f > work.first_failure.load(std::memory_order_relaxed)) continue;
    try {
      work.outcomes[f].emplace(estimate_one(work, work.files[f], options));
      if (!*work.outcomes[f]) work.failed(f);
    } catch (...) {
      work.outcomes[f].emplace(fail(kWorkerPanicked));
      work.failed(f);
    }
    if (work.total != nullptr) work.runner[f] = worker;
  }
  if (work.total == nullptr) return;
  work.finished->arrive_and_wait();
  // Every file is done; without a failure every one succeeded.
  const bool merging = work.first_failure.load(std::memory_order_relaxed) == std::numeric_limits<std::size_t>::max();
  if (merging) {
    for (std::optional<FileOutcome>& outcome : work.outcomes) {
      work.total->merge_part(outcome->value().statistics, worker, work.parts);
    }
  }
  work.finished->arrive_and_wait();
  for (std::size_t f = 0; f < work.outcomes.size(); ++f) {
    if (merging && work.runner[f] == worker) {
      hsmm::SparseSufficientStatistics dropped = std::move(work.outcomes[f]->value().statistics);
    }
  }
}

// File positions, longest file (most frames) first, so that no long file is
// left to start last while the other workers are idle.
std::vector<std::size_t> longest_first(std::span<const PreparedFile> files) {
  std::vector<std::size_t> frames(files.size(), 0);
  for (std::size_t f = 0; f < files.size(); ++f) {
    for (const hsmm::ObservationData& observation : files[f].observations) frames[f] += observation.frames;
  }
  std::vector<std::size_t> order(files.size());
  for (std::size_t f = 0; f < order.size(); ++f) order[f] = f;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return frames[a] > frames[b]; });
  return order;
}

// The expectation step on worker threads, with the outcomes of
// `parallel_estimates` (each file's statistics holding the records it
// touched). With `total`, every file's statistics are merged into it in file
// order, and the estimates returned keep only the likelihoods. `shapes` as in
// SharedWork.
Result<std::vector<SparseEstimate>, ModelError> run_workers(const hsmm::PreparedExpectation& prepared,
                                                            const Result<void, ModelError>* shapes,
                                                            std::span<const PreparedFile> files,
                                                            const Options& options,
                                                            hsmm::ModelSufficientStatistics* total) {
  const std::size_t file_count = files.size();
  const std::size_t workers = std::max<std::size_t>(1, std::min(file_count, options.workers));

  // Files of uneven length balance themselves: worker w starts on the file
  // at position w of the longest-first order, then each takes the next
  // position nobody has taken. Each file gets its own statistics in its own
  // slot, so the result does not depend on which worker ran it or when.
  const std::vector<std::size_t> order = longest_first(files);
  std::vector<std::optional<FileOutcome>> outcomes(file_count);
  SharedWork work{prepared, shapes, files, outcomes, order, workers};
  std::optional<std::barrier<>> finished;
  if (total != nullptr) {
    try {
      work.runner.assign(file_count, 0);
      finished.emplace(static_cast<std::ptrdiff_t>(workers));
      work.total = total;
      work.finished = &*finished;
      work.parts = workers;
    } catch (...) {
      // Without them the statistics are merged below, after the workers.
    }
  }
  std::vector<std::optional<std::thread>> threads(workers);
  for (std::size_t w = 0; w < workers; ++w) {
    try {
      threads[w].emplace(run_worker, std::ref(work), w, options);
    } catch (...) {
      // The worker's first file carries the start failure; the others still
      // start and take the remaining files, and no longer wait for this one.
      outcomes[order[w]].emplace(fail(kWorkerNotStarted));
      work.failed(order[w]);
      if (work.finished != nullptr) work.finished->arrive_and_drop();
    }
  }
  for (std::optional<std::thread>& thread : threads) {
    if (thread) thread->join();
  }

  // The first error in file order wins. A file nobody ran comes after a
  // failed one, unless no worker started at all.
  std::vector<SparseEstimate> estimates;
  estimates.reserve(file_count);
  for (std::optional<FileOutcome>& outcome : outcomes) {
    if (!outcome) return fail(kWorkerNotStarted);
    if (!*outcome) return fail(outcome->error());
    estimates.push_back(std::move(outcome->value()));
  }
  if (total != nullptr && work.total == nullptr) {
    for (SparseEstimate& estimate : estimates) {
      total->merge(estimate.statistics);
      hsmm::SparseSufficientStatistics dropped = std::move(estimate.statistics);
    }
  }
  return estimates;
}

}  // namespace

hsmm::HsmmOptions Options::hsmm_options() const {
  hsmm::HsmmOptions hsmm;
  hsmm.duration_extra = duration_extra;
  hsmm.temperature = hsmm_temperature;
  hsmm.duration_weight = duration_weight;
  hsmm.state_radius = state_radius;
  hsmm.duration_extra_factor = duration_extra_factor;
  return hsmm;
}

Result<void, ModelError> check(const hsmm::ModelParameters& model, const Options& options) {
  if (auto checked = model.validate(); !checked) return fail(checked.error());
  if (options.iterations > kLegacyLimit || options.workers == 0 || !std::isfinite(options.termination_threshold)) {
    return fail(kInvalidSettings);
  }
  return {};
}

Result<std::vector<PreparedFile>, ModelError> prepare_files(std::span<const hsmm::AlignedDataset> files) {
  std::vector<PreparedFile> prepared;
  prepared.reserve(files.size());
  for (const hsmm::AlignedDataset& file : files) {
    if (file.observations.empty() || file.observations.size() != file.segmentations.size()) return fail(kUnpaired);
    PreparedFile ready{file.segmentations, std::span<const hsmm::ObservationData>(file.observations)};
    for (std::size_t j = 0; j < ready.segmentations.size(); ++j) {
      const hsmm::ObservationData& observation = file.observations[j];
      hsmm::SegmentationData& segmentation = ready.segmentations[j];
      if (auto checked = check_sample(observation, segmentation); !checked) return fail(checked.error());
      // Frames fit i32 (checked above), so the comparison is exact.
      const auto frames = static_cast<std::int32_t>(observation.frames);
      for (std::int32_t& boundary : segmentation.boundaries) boundary = std::min(boundary, frames);
    }
    prepared.push_back(std::move(ready));
  }
  return prepared;
}

float annealing_temperature(const Options& options, std::size_t iteration) {
  if (!options.deterministic_annealing) return 1.0f;
  const float ratio = static_cast<float>(iteration + 1) / static_cast<float>(options.iterations);
  return std::sqrt(ratio);
}

Result<std::vector<float>, ModelError> estimate_file(hsmm::ModelSufficientStatistics& statistics,
                                                    const hsmm::ModelParameters& model, const PreparedFile& file,
                                                    const Options& options) {
  // Each sample's step checks the statistics against the model first. They
  // pass for every sample once they pass for the first, since a step leaves
  // them valid, so the check runs once, where the first sample would run it;
  // without samples nothing is checked.
  if (std::min(file.observations.size(), file.segmentations.size()) == 0) return std::vector<float>{};
  if (auto checked = statistics.validate_for(model); !checked) return fail(checked.error());
  return estimate_samples(statistics, hsmm::PreparedExpectation(model), file, options);
}

Result<std::vector<FileEstimate>, ModelError> parallel_estimates(const hsmm::ModelParameters& model,
                                                                std::span<const PreparedFile> files,
                                                                const Options& options) {
  // Each file's whole statistics are made from the model before its samples
  // run, which checks every mixture's shape: every file reports that check's
  // failure first.
  const Result<void, ModelError> shapes = model.validate();
  const hsmm::PreparedExpectation prepared(model);
  auto sparse = run_workers(prepared, &shapes, files, options, nullptr);
  if (!sparse) return fail(sparse.error());
  std::vector<FileEstimate> estimates;
  estimates.reserve(sparse->size());
  for (SparseEstimate& estimate : *sparse) {
    // A whole record that starts at +0 and receives the file's records holds
    // exactly the sums the file's own whole statistics would.
    auto statistics = hsmm::ModelSufficientStatistics::from_model(model);
    if (!statistics) return fail(statistics.error());
    statistics->merge(estimate.statistics);
    estimates.push_back(FileEstimate{std::move(*statistics), std::move(estimate.likelihoods)});
  }
  return estimates;
}

void merge(hsmm::ModelSufficientStatistics& target, hsmm::ModelSufficientStatistics&& source) {
  target.merge(source);
  hsmm::ModelSufficientStatistics dropped = std::move(source);
}

Result<float, ModelError> mean_log_likelihood(std::span<const std::vector<float>> rows, float temperature) {
  float total = 0.0f;
  for (const std::vector<float>& row : rows) {
    float file_mean = 0.0f;
    const float count = static_cast<float>(row.size());
    for (float value : row) file_mean += value / count;
    total += file_mean;
  }
  const float mean = total / static_cast<float>(rows.size()) / temperature;
  if (!std::isfinite(mean)) return fail(kMeanNotFinite);
  return mean;
}

hsmm::UpdateOptions update_options(const Options& options) {
  return hsmm::UpdateOptions{0.05f, 0.01f, options.geometric};
}

Result<IterationReport, ModelError> run_iteration(hsmm::ModelParameters& model, std::span<const PreparedFile> files,
                                                  const Options& options, std::size_t iteration) {
  Options settings = options;
  const float temperature = annealing_temperature(options, iteration);
  settings.hsmm_temperature = temperature;
  settings.geometric_temperature = temperature;

  auto statistics = hsmm::ModelSufficientStatistics::from_model(model);
  if (!statistics) return fail(statistics.error());
  // The model's emissions are prepared once for every sample of the
  // iteration, and the statistics, fresh from the model, stay valid for it
  // through every step: no sample checks or copies the whole of either.
  const hsmm::PreparedExpectation prepared(model);

  std::vector<std::vector<float>> rows;
  rows.reserve(files.size());
  if (settings.workers == 1 || files.size() == 1) {
    for (const PreparedFile& file : files) {
      auto row = estimate_samples(*statistics, prepared, file, settings);
      if (!row) return fail(row.error());
      rows.push_back(std::move(*row));
    }
  } else {
    // The mixture shapes passed when the statistics were made above, so the
    // files need not check them again.
    auto estimates = run_workers(prepared, nullptr, files, settings, &*statistics);
    if (!estimates) return fail(estimates.error());
    for (SparseEstimate& estimate : *estimates) rows.push_back(std::move(estimate.likelihoods));
  }

  auto mean = mean_log_likelihood(rows, temperature);
  if (!mean) return fail(mean.error());
  if (auto updated = hsmm::update(model, *statistics, update_options(settings)); !updated) {
    return fail(updated.error());
  }
  IterationReport report;
  report.file_likelihoods = std::move(rows);
  report.iteration = iteration;
  report.temperature = temperature;
  report.mean_log_likelihood = *mean;
  return report;
}

bool stops_early(const Options& options, std::size_t iteration, float previous, float current) {
  return options.termination_threshold > 0.0f && iteration >= 1 && previous + options.termination_threshold > current;
}

Result<TrainingResult, ModelError> train(const hsmm::ModelParameters& model, std::span<const hsmm::AlignedDataset> files,
                                         const Options& options) {
  return train(model, files, options, Observer());
}

Result<TrainingResult, ModelError> train(const hsmm::ModelParameters& model, std::span<const hsmm::AlignedDataset> files,
                                         const Options& options, const Observer& observer) {
  if (auto checked = check(model, options); !checked) return fail(checked.error());
  TrainingResult result;
  result.model = model;
  if (options.iterations == 0) return result;
  if (files.empty()) return fail(kNoFiles);
  auto prepared = prepare_files(files);
  if (!prepared) return fail(prepared.error());

  float previous = 0.0f;
  for (std::size_t i = 0; i < options.iterations; ++i) {
    auto report = run_iteration(result.model, *prepared, options, i);
    if (!report) return fail(report.error());
    if (observer && !observer(*report)) return fail(kStopped);
    const float current = report->mean_log_likelihood;
    result.iterations.push_back(std::move(*report));
    if (stops_early(options, i, previous, current)) break;
    previous = current;
  }
  return result;
}

}  // namespace talvo::toolkit::training
