/*
 * Tests the training layer end to end and piece by piece: `train` runs whole iterations, while
 * `prepare_files`, `estimate_file`, `parallel_estimates`, `merge` and the helpers for likelihood,
 * annealing and early stopping are checked alone. A seeded generator makes small synthetic files
 * of three well-separated phones, and `starting_model` gives a deliberately poor model that
 * training must improve. Most checks compare results across worker counts bit for bit through
 * `same_bits`, so a change to the order in which per-file statistics are merged shows up as a
 * failure. Error tests pin which message wins when several faults are present, fixing the order of
 * validation.
 */
#include "toolkit/src/training.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace talvo::toolkit::training {
namespace {

using hsmm::AlignedDataset;
using hsmm::ModelParameters;
using hsmm::ObservationData;
using hsmm::SegmentationData;

// Compares raw bit patterns rather than using ==, so 0.0f and -0.0f differ and a NaN equals itself
// when its bits match; this is stricter than numeric equality.
bool same_bits(float a, float b) { return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b); }

// Checks only the emission weights, means and variances and the duration means and variances;
// stream weights, variance floors and other fields are not compared.
bool same_model_bits(const ModelParameters& a, const ModelParameters& b) {
  const auto same = [](const std::vector<float>& x, const std::vector<float>& y) {
    if (x.size() != y.size()) return false;
    for (std::size_t i = 0; i < x.size(); ++i) {
      if (!same_bits(x[i], y[i])) return false;
    }
    return true;
  };
  if (a.streams.size() != b.streams.size() || a.durations.size() != b.durations.size()) return false;
  for (std::size_t s = 0; s < a.streams.size(); ++s) {
    // Walks the emissions of `a` and reads `b` through at(), so a `b` stream with fewer emissions
    // throws instead of reading past its end.
    for (std::size_t e = 0; e < a.streams[s].emissions.size(); ++e) {
      const auto& x = a.streams[s].emissions[e];
      const auto& y = b.streams[s].emissions.at(e);
      if (!same(x.weights, y.weights) || !same(x.means, y.means) || !same(x.variances, y.variances)) return false;
    }
  }
  for (std::size_t d = 0; d < a.durations.size(); ++d) {
    if (!same_bits(a.durations[d].mean, b.durations[d].mean) ||
        !same_bits(a.durations[d].variance, b.durations[d].variance)) {
      return false;
    }
  }
  return true;
}

// A small deterministic source of noise in [-0.5, 0.5).
class Noise {
 public:
  explicit Noise(std::uint32_t seed) : state_(seed) {}
  float next() {
    // Unsigned arithmetic wraps modulo 2^32, so a given seed always yields the same sequence on
    // every platform.
    state_ = state_ * 1664525u + 1013904223u;
    // Keeps the top 24 bits, which a float holds exactly, and divides by 2^24 to get [0, 1);
    // subtracting 0.5 gives the documented [-0.5, 0.5).
    return static_cast<float>(state_ >> 8) / 16777216.0f - 0.5f;
  }

 private:
  std::uint32_t state_;
};

// Three phones in a two-dimensional stream, centred at (-2, 0), (0, 2) and
// (2, 0); each utterance visits them in order for 6 to 10 frames each.
constexpr float kCentres[3][2] = {{-2.0f, 0.0f}, {0.0f, 2.0f}, {2.0f, 0.0f}};

AlignedDataset synthetic_file(std::uint32_t seed, std::size_t utterances) {
  Noise noise(seed);
  AlignedDataset file;
  for (std::size_t u = 0; u < utterances; ++u) {
    // Sized for one stream and three segments, as the indexing of boundaries and output states
    // below requires.
    SegmentationData segmentation = SegmentationData::create(1, 3);
    ObservationData observation;
    observation.streams.resize(1);
    observation.streams[0].dimensions = 2;
    std::int32_t end = 0;
    for (int k = 0; k < 3; ++k) {
      // Noise shifted to [0, 1) and scaled by 5 gives [0, 5), truncated after adding 6, so lengths
      // run from 6 to 10; for example, noise -0.1 gives 6 + 0.4 * 5 = 8.
      const auto length = static_cast<std::int32_t>(6 + (noise.next() + 0.5f) * 5.0f);
      for (std::int32_t t = 0; t < length; ++t) {
        // Values are interleaved per frame, dimension 0 then dimension 1, each the phone centre
        // plus noise in [-0.5, 0.5).
        for (int d = 0; d < 2; ++d) observation.streams[0].values.push_back(kCentres[k][d] + noise.next());
      }
      end += length;
      // Boundaries are cumulative exclusive ends, so the last one equals the utterance's frame
      // count, which the frames field below repeats.
      segmentation.boundaries[k] = end;
      // Each phone uses the duration state and emission state of its own index, so every file
      // shares the same three model states.
      segmentation.duration_states[k] = k;
      segmentation.output_states[0][k] = k;
    }
    observation.frames = static_cast<std::size_t>(end);
    file.observations.push_back(std::move(observation));
    file.segmentations.push_back(std::move(segmentation));
  }
  return file;
}

std::vector<AlignedDataset> synthetic_files(std::size_t count) {
  std::vector<AlignedDataset> files;
  // Seeds 17, 18, ... keep files distinct yet reproducible; each file has three utterances.
  for (std::size_t f = 0; f < count; ++f) files.push_back(synthetic_file(static_cast<std::uint32_t>(17 + f), 3));
  return files;
}

// A poor starting point: every phone a two-component mixture near the
// origin, every duration 5 frames.
ModelParameters starting_model() {
  ModelParameters model;
  hsmm::StreamParameters stream;
  for (int e = 0; e < 3; ++e) {
    // Two components over two dimensions, so means holds four values laid out component by
    // component: (c0 x, c0 y, c1 x, c1 y).
    hsmm::GaussianMixtureParameters mixture = *hsmm::GaussianMixtureParameters::create(2, 2);
    // For phone 0 this gives (-0.3, 0.2) and (0.4, 0.0), far from its true centre (-2, 0).
    mixture.means = {-0.3f + 0.1f * e, 0.2f, 0.4f, -0.1f * e};
    // Variance 4 in every dimension makes each starting mixture broad enough to overlap all three
    // clusters.
    mixture.variances = {4.0f, 4.0f, 4.0f, 4.0f};
    stream.emissions.push_back(mixture);
  }
  model.streams = {stream};
  hsmm::DurationParameters duration;
  duration.mean = 5.0f;
  duration.variance = 9.0f;
  // Mean 5 with variance 9 sits below the true lengths of 6 to 10 frames, leaving the duration
  // update something to correct.
  model.durations.assign(3, duration);
  return model;
}

// A threshold of 0 never triggers early stopping (see MeanAnnealingAndEarlyStop), so every
// requested iteration runs.
Options training_options(std::size_t iterations, bool geometric) {
  Options options;
  options.iterations = iterations;
  options.geometric = geometric;
  options.termination_threshold = 0.0f;
  options.state_radius = 1.0f;
  options.pruning_slope = 0.5f;
  return options;
}

TEST(Training, RaisesTheMeanLogLikelihood) {
  const std::vector<AlignedDataset> files = synthetic_files(3);
  for (bool geometric : {false, true}) {
    SCOPED_TRACE(geometric ? "geometric" : "explicit");
    auto result = train(starting_model(), files, training_options(4, geometric));
    ASSERT_TRUE(result) << result.error().message;
    ASSERT_EQ(result->iterations.size(), 4u);
    const auto& reports = result->iterations;
    // The first update from the poor start should raise the mean log likelihood by more than 1;
    // later iterations need only keep rising.
    EXPECT_GT(reports[1].mean_log_likelihood, reports[0].mean_log_likelihood + 1.0f);
    EXPECT_GT(reports[3].mean_log_likelihood, reports[1].mean_log_likelihood);
    for (std::size_t i = 0; i < reports.size(); ++i) {
      EXPECT_EQ(reports[i].iteration, i);
      // Without deterministic annealing the reported temperature is exactly 1.
      EXPECT_TRUE(same_bits(reports[i].temperature, 1.0f));
      // One row per file and one entry per utterance: three files with three utterances each.
      ASSERT_EQ(reports[i].file_likelihoods.size(), 3u);
      EXPECT_EQ(reports[i].file_likelihoods[0].size(), 3u);
    }
    // The first phone's mean moved towards (-2, 0).
    const auto& means = result->model.streams[0].emissions[0].means;
    // means[0] and means[2] are the x coordinates of the two components; they start at -0.3 + 0.4
    // = 0.1, and a sum below -2 means their average moved below -1.
    EXPECT_LT(means[0] + means[2], -2.0f);
  }
}

// Trains with two workers, checks that 3, 8 and 16 workers give the same
// bits, and returns the two-worker result.
Result<TrainingResult, ModelError> trained_alike_by_many_workers(const std::vector<AlignedDataset>& files,
                                                                 Options options) {
  // The two-worker run is the reference; every other count must match it exactly, model bits and
  // reports alike.
  options.workers = 2;
  auto two = train(starting_model(), files, options);
  EXPECT_TRUE(two) << two.error().message;
  // Returns the failed result unchanged so the caller's assertion sees the failure rather than a
  // value.
  if (!two) return two;
  for (std::size_t workers : {3u, 8u, 16u}) {
    options.workers = workers;
    auto other = train(starting_model(), files, options);
    EXPECT_TRUE(other) << other.error().message;
    if (!other) continue;
    EXPECT_TRUE(same_model_bits(two->model, other->model)) << workers;
    // Reports are compared with ==, so the per-file likelihood floats must match exactly as well.
    EXPECT_EQ(two->iterations, other->iterations) << workers;
  }
  return two;
}

TEST(Training, WorkerCountsAgree) {
  const std::vector<AlignedDataset> files = synthetic_files(5);
  for (bool geometric : {false, true}) {
    SCOPED_TRACE(geometric ? "geometric" : "explicit");
    Options options = training_options(2, geometric);
    auto two = trained_alike_by_many_workers(files, options);
    ASSERT_TRUE(two);
    // One worker sums all files into one record: equal up to rounding.
    options.workers = 1;
    // With one worker, the sums are accumulated in a different order, so only near equality with
    // the parallel result is expected.
    auto one = train(starting_model(), files, options);
    ASSERT_TRUE(one);
    const auto& a = one->model.streams[0].emissions[1];
    const auto& b = two->model.streams[0].emissions[1];
    for (std::size_t i = 0; i < a.means.size(); ++i) {
      // Tolerance is relative with a floor of 1e-4, so means near zero are not held to an
      // impossible precision.
      EXPECT_NEAR(a.means[i], b.means[i], 1e-4f * (1.0f + std::fabs(b.means[i])));
      EXPECT_NEAR(a.variances[i], b.variances[i], 1e-4f * b.variances[i]);
    }
    EXPECT_NEAR(one->model.durations[0].mean, two->model.durations[0].mean, 1e-4f);
    // The likelihoods of the first iteration come from the same model.
    EXPECT_EQ(one->iterations[0].file_likelihoods, two->iterations[0].file_likelihoods);
  }
}

TEST(Training, WorkerCountsAgreeOnFilesOfUnevenLength) {
  // One to eight utterances per file, the long files first and last, so that
  // workers finish their files at very different times.
  const std::size_t utterances[] = {8, 1, 2, 1, 6, 1, 3, 1, 1, 7};
  std::vector<AlignedDataset> files;
  for (std::size_t f = 0; f < std::size(utterances); ++f) {
    files.push_back(synthetic_file(static_cast<std::uint32_t>(40 + f), utterances[f]));
  }
  for (bool geometric : {false, true}) {
    SCOPED_TRACE(geometric ? "geometric" : "explicit");
    // Only agreement across two or more workers is checked here; the returned result just has to
    // exist.
    EXPECT_TRUE(trained_alike_by_many_workers(files, training_options(2, geometric)));
  }
}

TEST(Training, PerFileStatisticsMergedInOrderMatchTheSequentialSums) {
  const std::vector<AlignedDataset> files = synthetic_files(4);
  auto prepared = prepare_files(files);
  ASSERT_TRUE(prepared);
  const ModelParameters model = starting_model();
  const Options options = training_options(1, false);

  auto sequential = hsmm::ModelSufficientStatistics::from_model(model);
  ASSERT_TRUE(sequential);
  // Accumulates every file into one shared statistics object, in file order, giving the sequential
  // reference.
  for (const PreparedFile& file : *prepared) ASSERT_TRUE(estimate_file(*sequential, model, file, options));

  Options parallel_options = options;
  parallel_options.workers = 3;
  // Three workers for four files, so at least one worker handles more than one file.
  auto estimates = parallel_estimates(model, *prepared, parallel_options);
  ASSERT_TRUE(estimates);
  ASSERT_EQ(estimates->size(), 4u);
  auto merged = hsmm::ModelSufficientStatistics::from_model(model);
  ASSERT_TRUE(merged);
  // Per-file statistics are merged in the order of the returned vector, which is file order.
  for (FileEstimate& estimate : *estimates) merge(*merged, std::move(estimate.statistics));

  for (std::size_t e = 0; e < 3; ++e) {
    const auto& x = sequential->streams[0].emissions[e];
    const auto& y = merged->streams[0].emissions[e];
    // A different summation order changes rounding, so the totals are compared with a relative
    // tolerance.
    EXPECT_NEAR(x.total, y.total, 1e-4f * x.total);
    for (std::size_t i = 0; i < x.first_order.size(); ++i) {
      EXPECT_NEAR(x.first_order[i], y.first_order[i], 1e-3f);
      // Second-order sums grow with the squared values, so their tolerance scales with them and
      // has an absolute floor for small entries.
      EXPECT_NEAR(x.second_order[i], y.second_order[i], 1e-4f * x.second_order[i] + 1e-3f);
    }
  }
  for (std::size_t d = 0; d < 3; ++d) {
    EXPECT_NEAR(sequential->durations[d].first_order, merged->durations[d].first_order,
                1e-4f * sequential->durations[d].first_order);
  }
}

// A model with its own emission and duration states for every file, as
// untying makes one: each file touches only its own records.
ModelParameters state_per_file_model(std::size_t files) {
  // Builds a model with files * 3 emissions and durations; file f owns indices 3f to 3f + 2, each
  // a copy of the tied starting model.
  const ModelParameters tied = starting_model();
  ModelParameters model;
  model.streams.resize(1);
  for (std::size_t f = 0; f < files; ++f) {
    for (const auto& mixture : tied.streams[0].emissions) model.streams[0].emissions.push_back(mixture);
    for (const auto& duration : tied.durations) model.durations.push_back(duration);
  }
  return model;
}

std::vector<AlignedDataset> with_states_per_file(std::vector<AlignedDataset> files) {
  for (std::size_t f = 0; f < files.size(); ++f) {
    for (SegmentationData& segmentation : files[f].segmentations) {
      // Offsets every state of file f by 3f to match state_per_file_model; for example, file 2's
      // state 1 becomes 7.
      for (std::int32_t& state : segmentation.duration_states) state += static_cast<std::int32_t>(3 * f);
      for (std::int32_t& state : segmentation.output_states[0]) state += static_cast<std::int32_t>(3 * f);
    }
  }
  return files;
}

// With workers, each file's statistics hold only the records the file
// touched; merged in file order they must give the bits of each file's own
// whole statistics merged in file order, for a tied model and for one whose
// files share no state.
TEST(Training, WorkersMatchEachFilesWholeStatisticsMergedInFileOrder) {
  // The same five files serve both cases; the untied case only renumbers their states.
  const std::vector<AlignedDataset> tied_files = synthetic_files(5);
  struct Case {
    const char* name;
    ModelParameters model;
    std::vector<AlignedDataset> files;
  };
  const Case cases[] = {
      {"tied", starting_model(), tied_files},
      {"a state per file", state_per_file_model(5), with_states_per_file(tied_files)},
  };
  for (const Case& c : cases) {
    for (const bool geometric : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (geometric ? " geometric" : " explicit"));
      const Options options = training_options(1, geometric);
      auto prepared = prepare_files(c.files);
      ASSERT_TRUE(prepared);
      auto total = hsmm::ModelSufficientStatistics::from_model(c.model);
      ASSERT_TRUE(total);
      std::vector<std::vector<float>> rows;
      for (const PreparedFile& file : *prepared) {
        auto own = hsmm::ModelSufficientStatistics::from_model(c.model);
        ASSERT_TRUE(own);
        // Each file is estimated into its own fresh statistics, which returns that file's row of
        // utterance likelihoods.
        auto row = estimate_file(*own, c.model, file, options);
        ASSERT_TRUE(row);
        rows.push_back(*row);
        // Merged into the running total in file order, which is the order the workers' results
        // must reproduce.
        merge(*total, std::move(*own));
      }
      ModelParameters expected = c.model;
      // Applying the merged total to the model yields what a single training iteration must
      // produce, bit for bit.
      ASSERT_TRUE(hsmm::update(expected, *total, update_options(options)));
      for (const std::size_t workers : {2u, 3u, 8u}) {
        Options parallel = options;
        parallel.workers = workers;
        auto trained = train(c.model, c.files, parallel);
        ASSERT_TRUE(trained) << workers;
        EXPECT_TRUE(same_model_bits(trained->model, expected)) << workers;
        EXPECT_EQ(trained->iterations[0].file_likelihoods, rows) << workers;
        // Each file's own statistics, as the workers hand them back.
        auto estimates = parallel_estimates(c.model, *prepared, parallel);
        ASSERT_TRUE(estimates) << workers;
        auto merged = hsmm::ModelSufficientStatistics::from_model(c.model);
        ASSERT_TRUE(merged);
        for (FileEstimate& estimate : *estimates) merge(*merged, std::move(estimate.statistics));
        // The workers' statistics must equal the sequential total exactly, not merely within a
        // tolerance, in both the tied and untied layouts.
        EXPECT_TRUE(*merged == *total) << workers;
      }
    }
  }
}

// The model is prepared once per iteration and the statistics checked once
// per file; the errors are those of the first sample that meets them, and a
// file without samples checks nothing.
TEST(Training, ModelAndStatisticsErrorsAreThoseOfTheFirstSample) {
  const std::vector<AlignedDataset> files = synthetic_files(3);
  auto prepared = prepare_files(files);
  ASSERT_TRUE(prepared);
  const Options options = training_options(1, false);

  ModelParameters bad_values = starting_model();
  // A negative variance in the last emission makes the model's values invalid while its shape
  // stays correct.
  bad_values.streams[0].emissions[2].variances[1] = -1.0f;
  ModelParameters bad_weight = starting_model();
  bad_weight.streams[0].weight = -1.0f;
  ModelParameters bad_shape_and_weight = bad_weight;
  // Removing one variance floor breaks the shape on top of the bad stream weight, testing which
  // check runs first.
  bad_shape_and_weight.streams[0].emissions[1].variance_floors.pop_back();
  struct Case {
    const char* name;
    ModelParameters model;
    const char* message;
  };
  const Case cases[] = {
      {"emission values", bad_values,
       "emissions require finite means, positive variances, and nonnegative finite weights"},
      {"stream weight", bad_weight, "stream weights must be finite and nonnegative"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::size_t workers : {1u, 2u, 3u}) {
      Options settings = options;
      settings.workers = workers;
      auto trained = train(c.model, files, settings);
      ASSERT_FALSE(trained) << workers;
      EXPECT_EQ(trained.error().message, c.message) << workers;
      auto estimates = parallel_estimates(c.model, *prepared, settings);
      ASSERT_FALSE(estimates) << workers;
      EXPECT_EQ(estimates.error().message, c.message) << workers;
    }
    auto statistics = hsmm::ModelSufficientStatistics::from_model(c.model);
    ASSERT_TRUE(statistics);
    // A copy of the statistics shows that a failed estimate leaves them untouched.
    const hsmm::ModelSufficientStatistics before = *statistics;
    auto row = estimate_file(*statistics, c.model, (*prepared)[0], options);
    ASSERT_FALSE(row);
    EXPECT_EQ(row.error().message, c.message);
    EXPECT_TRUE(*statistics == before);
  }
  // Each file's whole statistics are made before its samples run: the shape
  // is refused before the weight.
  auto estimates = parallel_estimates(bad_shape_and_weight, *prepared, options);
  ASSERT_FALSE(estimates);
  EXPECT_EQ(estimates.error().message, "parameter lengths do not match dimensions");

  // Statistics of another model: refused at the first sample, not without one.
  const ModelParameters model = starting_model();
  auto other = hsmm::ModelSufficientStatistics::from_model(state_per_file_model(2));
  ASSERT_TRUE(other);
  // A file with no samples returns an empty row and succeeds, even with statistics built for a
  // different model.
  const PreparedFile empty{};
  auto nothing = estimate_file(*other, model, empty, options);
  ASSERT_TRUE(nothing);
  EXPECT_TRUE(nothing->empty());
  // The first real sample finds that the statistics (two files' worth of states) do not fit the
  // three-state model.
  auto refused = estimate_file(*other, model, (*prepared)[0], options);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "statistics stream or duration counts differ from the model");
}

TEST(Training, FirstErrorInFileOrderWins) {
  // Six files: whichever worker runs a file, and although the longest files
  // run first, the earliest failing file's error is the outcome.
  struct Case {
    const char* name;
    // Duration state 9 lies past the model's three duration states.
    std::vector<std::size_t> failing;  // files given an unknown duration state
    std::vector<std::size_t> bad_emission;
    // Eight utterances instead of three, so that file takes longer for its worker.
    std::vector<std::size_t> long_files;  // eight utterances instead of three
    const char* message;
  };
  const Case cases[] = {
      {"the second file beats the fifth", {1}, {4}, {}, "duration state is out of range"},
      {"the last file's error when all others succeed", {}, {5}, {}, "emission state is out of range"},
      {"the first file beats the fourth", {3}, {0}, {}, "emission state is out of range"},
      {"a short early file beats a long later one", {5}, {1}, {5}, "emission state is out of range"},
      {"a long early file beats a short later one", {1}, {4}, {1}, "duration state is out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<AlignedDataset> files = synthetic_files(6);
    for (std::size_t f : c.long_files) files[f] = synthetic_file(static_cast<std::uint32_t>(60 + f), 8);
    // Utterance 1 of each listed file gets the bad duration state; files have at least three
    // utterances, so the index exists.
    for (std::size_t f : c.failing) files[f].segmentations[1].duration_states[1] = 9;
    // Emission state 7 lies past the three emissions; placed in utterance 2 so it occurs later
    // within its file than the duration fault.
    for (std::size_t f : c.bad_emission) files[f].segmentations[2].output_states[0][0] = 7;
    Options options = training_options(1, false);
    // Whatever the worker count, the message must belong to the earliest failing file; for
    // example, the first case reports file 1's duration fault over file 4's emission fault.
    for (std::size_t workers : {2u, 3u, 8u}) {
      options.workers = workers;
      auto result = train(starting_model(), files, options);
      ASSERT_FALSE(result) << workers;
      EXPECT_EQ(result.error().message, c.message) << workers;
    }
  }
}

TEST(Training, SettingsAndFilesAreCheckedInOrder) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  ModelParameters bad_mixture = starting_model();
  // Removing one variance floor breaks the mixture shape, which is checked even before the worker
  // count.
  bad_mixture.streams[0].emissions[2].variance_floors.pop_back();
  AlignedDataset unpaired = synthetic_file(3, 2);
  unpaired.segmentations.pop_back();
  AlignedDataset no_frames = synthetic_file(3, 1);
  no_frames.observations[0].frames = 0;
  no_frames.observations[0].streams[0].values.clear();
  AlignedDataset no_segments = synthetic_file(3, 1);
  // A segmentation with no segments, while the utterance still has frames.
  no_segments.segmentations[0] = SegmentationData::create(1, 0);
  AlignedDataset bad_jumps = synthetic_file(3, 1);
  // Clearing segment 1's outgoing jumps removes its required closing transition.
  bad_jumps.segmentations[0].outgoing[1].clear();
  AlignedDataset short_outputs = synthetic_file(3, 1);
  short_outputs.segmentations[0].output_states[0].pop_back();
  AlignedDataset short_final = synthetic_file(3, 1);
  // The last boundary falls one frame short; unlike a boundary past the end, this is refused
  // rather than clamped.
  short_final.segmentations[0].boundaries[2] -= 1;

  struct Case {
    const char* name;
    ModelParameters model;
    std::vector<AlignedDataset> files;
    std::function<void(Options&)> change;
    const char* message;
  };
  const std::vector<AlignedDataset> good = synthetic_files(1);
  const Case cases[] = {
      {"bad mixture first", bad_mixture, {}, [](Options& o) { o.workers = 0; }, "parameter lengths do not match dimensions"},
      {"no workers, even without iterations", starting_model(), {},
       [](Options& o) {
         o.workers = 0;
         o.iterations = 0;
       },
       "invalid training iteration, worker or threshold setting"},
      {"NaN threshold", starting_model(), good, [&](Options& o) { o.termination_threshold = nan; },
       "invalid training iteration, worker or threshold setting"},
      {"too many iterations", starting_model(), good, [](Options& o) { o.iterations = 2147483648u; },
       "invalid training iteration, worker or threshold setting"},
      {"no files", starting_model(), {}, [](Options&) {}, "training requires input files"},
      {"unpaired", starting_model(), {unpaired}, [](Options&) {}, "training requires paired samples in every file"},
      {"empty file", starting_model(), {AlignedDataset{}}, [](Options&) {},
       "training requires paired samples in every file"},
      {"no frames", starting_model(), {no_frames}, [](Options&) {}, "training requires frames and states"},
      {"no segments", starting_model(), {no_segments}, [](Options&) {}, "training requires frames and states"},
      {"bad jumps", starting_model(), {bad_jumps}, [](Options&) {},
       "outgoing jumps must terminate with a single delta-1 transition"},
      {"short output states", starting_model(), {short_outputs}, [](Options&) {},
       "segmentation arrays have inconsistent lengths"},
      {"explicit: last boundary short of the frames", starting_model(), {short_final}, [](Options&) {},
       "final segment boundary must match the frame count"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options options = training_options(1, false);
    // Each case changes the valid defaults; the expected message fixes the order of checks from
    // model, to settings, to files, to segments.
    c.change(options);
    auto result = train(c.model, c.files, options);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, c.message);
  }
}

TEST(Training, ZeroIterationsReturnTheModelUnchanged) {
  Options options = training_options(0, false);
  // With zero iterations, an empty file list is accepted, whereas the "no files" case above fails
  // with one iteration.
  auto result = train(starting_model(), {}, options);
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->iterations.empty());
  EXPECT_EQ(result->model, starting_model());
}

TEST(Training, BoundariesBeyondTheFramesAreClamped) {
  std::vector<AlignedDataset> files = synthetic_files(1);
  // Pushing the final boundary 40 frames past the data tests clamping.
  files[0].segmentations[0].boundaries[2] += 40;
  const std::vector<AlignedDataset> original = files;
  auto prepared = prepare_files(files);
  ASSERT_TRUE(prepared);
  // The prepared copy ends exactly at the frame count, while the caller's files remain untouched
  // and training on them succeeds.
  EXPECT_EQ((*prepared)[0].segmentations[0].boundaries[2],
            static_cast<std::int32_t>(files[0].observations[0].frames));
  EXPECT_EQ(files, original);
  EXPECT_TRUE(train(starting_model(), files, training_options(1, false)));
}

TEST(Training, MeanFrameLikelihoodDividesByTheFrameCount) {
  const std::vector<AlignedDataset> files = synthetic_files(1);
  auto prepared = prepare_files(files);
  ASSERT_TRUE(prepared);
  const ModelParameters model = starting_model();
  Options options = training_options(1, false);
  auto statistics = hsmm::ModelSufficientStatistics::from_model(model);
  ASSERT_TRUE(statistics);
  auto whole = estimate_file(*statistics, model, (*prepared)[0], options);
  options.mean_frame_likelihood = true;
  // The same statistics receive both estimates; only the returned rows are compared.
  auto per_frame = estimate_file(*statistics, model, (*prepared)[0], options);
  ASSERT_TRUE(whole && per_frame);
  ASSERT_EQ(whole->size(), 3u);
  for (std::size_t j = 0; j < 3; ++j) {
    const float frames = static_cast<float>(files[0].observations[j].frames);
    // Each per-frame value is exactly the whole-utterance likelihood divided by that utterance's
    // frame count.
    EXPECT_TRUE(same_bits((*per_frame)[j], (*whole)[j] / frames));
  }
}

TEST(Training, MeanAnnealingAndEarlyStop) {
  const std::vector<std::vector<float>> rows = {{-10.0f, -20.0f}, {-30.0f}};
  // The result is a mean of per-file means: (-15 + -30) / 2 = -22.5, not the mean over utterances,
  // -20.
  EXPECT_TRUE(same_bits(*mean_log_likelihood(rows, 1.0f), -22.5f));
  // Dividing by temperature 0.5 doubles the value: -22.5 / 0.5 = -45.
  EXPECT_TRUE(same_bits(*mean_log_likelihood(rows, 0.5f), -45.0f));
  const std::vector<std::vector<float>> empty_row = {{}, {-4.0f}};
  // An empty row counts as a file with mean 0, giving (0 + -4) / 2 = -2.
  EXPECT_TRUE(same_bits(*mean_log_likelihood(empty_row, 1.0f), -2.0f));
  const std::vector<std::vector<float>> huge = {{-3e38f}, {-3e38f}};
  // -3e38 / 0.5 = -6e38 exceeds the float range, so the result is refused as non-finite.
  auto overflow = mean_log_likelihood(huge, 0.5f);
  ASSERT_FALSE(overflow);
  EXPECT_EQ(overflow.error().message, "training likelihood is not finite");

  Options options;
  options.iterations = 4;
  // Without deterministic annealing, every iteration runs at temperature 1.
  EXPECT_TRUE(same_bits(annealing_temperature(options, 2), 1.0f));
  options.deterministic_annealing = true;
  // With annealing over 4 iterations, the temperature is sqrt((i + 1) / 4): 0.5, sqrt(0.5),
  // sqrt(0.75), 1.
  const float expected[] = {0.5f, std::sqrt(0.5f), std::sqrt(0.75f), 1.0f};
  for (std::size_t i = 0; i < 4; ++i) EXPECT_TRUE(same_bits(annealing_temperature(options, i), expected[i])) << i;

  struct Stop {
    float threshold;
    std::size_t iteration;
    float previous;
    float current;
    bool stops;
  };
  const Stop stops[] = {
      {1.0f, 1, -100.0f, -99.5f, true},  {1.0f, 1, -100.0f, -98.0f, false}, {1.0f, 0, 0.0f, -500.0f, false},
      {0.0f, 3, -100.0f, -200.0f, false}, {-1.0f, 3, -100.0f, -200.0f, false},
  };
  for (const Stop& s : stops) {
    options.termination_threshold = s.threshold;
    EXPECT_EQ(stops_early(options, s.iteration, s.previous, s.current), s.stops) << s.threshold << " " << s.current;
  }
}

TEST(Training, AnnealedTemperaturesAreReported) {
  Options options = training_options(2, true);
  options.deterministic_annealing = true;
  // The geometric temperature setting does not change the reported annealing temperature, which
  // still follows sqrt((i + 1) / 2).
  options.geometric_temperature = 7.0f;
  auto result = train(starting_model(), synthetic_files(2), options);
  ASSERT_TRUE(result) << result.error().message;
  ASSERT_EQ(result->iterations.size(), 2u);
  EXPECT_TRUE(same_bits(result->iterations[0].temperature, std::sqrt(0.5f)));
  EXPECT_TRUE(same_bits(result->iterations[1].temperature, 1.0f));
}

TEST(Training, EarlyStopKeepsTheLastReportAndUpdate) {
  Options options = training_options(6, false);
  // Iteration 0 has nothing to compare with, so training stops at iteration 1 with two reports.
  options.termination_threshold = 1e6f;  // any iteration after the first stops
  auto result = train(starting_model(), synthetic_files(2), options);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->iterations.size(), 2u);
  Options two = training_options(2, false);
  auto reference = train(starting_model(), synthetic_files(2), two);
  ASSERT_TRUE(reference);
  // The stopping iteration's update is still applied: the model equals that of a plain
  // two-iteration run.
  EXPECT_TRUE(same_model_bits(result->model, reference->model));
}

TEST(Training, ObserverSeesEachReportBeforeItIsKept) {
  const std::vector<AlignedDataset> files = synthetic_files(2);
  const Options options = training_options(3, false);
  auto plain = train(starting_model(), files, options);
  ASSERT_TRUE(plain) << plain.error().message;

  std::vector<IterationReport> seen;
  // An observer that accepts every report changes nothing: it sees exactly the kept reports and
  // the model is the same.
  auto observed = train(starting_model(), files, options, [&](const IterationReport& report) {
    seen.push_back(report);
    return true;
  });
  ASSERT_TRUE(observed) << observed.error().message;
  EXPECT_EQ(seen, plain->iterations);
  EXPECT_TRUE(same_model_bits(observed->model, plain->model));

  // Refusing the second report ends training there, with nothing returned.
  std::size_t calls = 0;
  // The observer refuses on its second call, so no third call is made and train returns an error
  // instead of a model.
  auto stopped = train(starting_model(), files, options, [&](const IterationReport&) { return ++calls < 2; });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message, "training stopped by its observer");
  EXPECT_EQ(calls, 2u);
}

}  // namespace
}  // namespace talvo::toolkit::training
