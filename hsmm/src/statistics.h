// Sufficient statistics: the sums that training gathers over utterances and
// that the update turns into new model parameters. A record is shaped exactly
// like one model: per stream and emission state the Gaussian sums, per
// duration state the duration sums. Records are made zeroed from a model, only
// ever added into (by the expectation steps, the initialization counts and
// merging), and checked against the model they belong to before use.
//
// All sums are 32-bit floats. Gaussian sums are component-major
// (element k * D + j is component k, dimension j).
#pragma once

#include <cstddef>
#include <unordered_map>
#include <vector>

#include "base/src/error.h"
#include "base/src/result.h"
#include "hsmm/src/model.h"

namespace talvo::hsmm {

// Sums of one emission mixture of K components over D dimensions.
struct GaussianSufficientStatistics {
  std::vector<float> first_order;   // K x D: sum of component posterior * x
  std::vector<float> second_order;  // K x D: sum of component posterior * x^2
  std::vector<float> occupancy;     // K: sum of component posteriors
  std::size_t dimensions = 0;       // D
  float total = 0.0f;               // sum of the state posteriors of this emission state

  // A zeroed record shaped like `mixture`, after the mixture check.
  [[nodiscard]] static Result<GaussianSufficientStatistics, ModelError> from_gaussian(
      const GaussianMixtureParameters& mixture);

  // The mixture check, then shape, then value classes (sums of
  // probabilities and squares may not be negative; first-order sums may).
  [[nodiscard]] Result<void, ModelError> validate_for(const GaussianMixtureParameters& mixture) const;

  friend bool operator==(const GaussianSufficientStatistics&, const GaussianSufficientStatistics&) = default;
};

struct StreamSufficientStatistics {
  std::vector<GaussianSufficientStatistics> emissions;  // one per emission state, in stream order

  [[nodiscard]] static Result<StreamSufficientStatistics, ModelError> from_stream(const StreamParameters& stream);

  friend bool operator==(const StreamSufficientStatistics&, const StreamSufficientStatistics&) = default;
};

// Explicit durations: sums of p * d, p * d^2 and p over duration posteriors p
// of durations d (frames). Geometric durations: entering posteriors, nothing,
// and the state occupancy. Initialization counts: length, length^2 and 1.
struct DurationSufficientStatistics {
  float first_order = 0.0f;
  float second_order = 0.0f;
  float occupancy = 0.0f;

  // All three finite and nonnegative, else "duration statistics must be
  // finite and nonnegative".
  [[nodiscard]] Result<void, ModelError> validate() const;

  friend bool operator==(const DurationSufficientStatistics&, const DurationSufficientStatistics&) = default;
};

// The statistics of the part of a model that some utterances touched: the
// records of the emission states and duration states their segmentations
// use, each under its index in the model. A record is made zeroed from its
// mixture when first touched, and then receives exactly the additions the
// model's whole record would, in the same order, so it holds the same bits.
//
// Merging it adds what merging the whole record would: every record left out
// would hold +0 sums, and adding +0 changes no bit of a sum that started at
// +0 (such a sum is never -0: in round-to-nearest x + y is -0 only when both
// are -0). Training gives each file such a record when its files run on
// worker threads, so that a file costs what it touches, not the model.
struct SparseSufficientStatistics {
  std::vector<std::unordered_map<std::size_t, GaussianSufficientStatistics>> streams;  // per stream: state -> record
  std::unordered_map<std::size_t, DurationSufficientStatistics> durations;            // state -> record

  friend bool operator==(const SparseSufficientStatistics&, const SparseSufficientStatistics&) = default;
};

struct ModelSufficientStatistics {
  std::vector<StreamSufficientStatistics> streams;      // one per model stream
  std::vector<DurationSufficientStatistics> durations;  // one per duration state

  [[nodiscard]] static Result<ModelSufficientStatistics, ModelError> from_model(const ModelParameters& model);

  [[nodiscard]] Result<void, ModelError> validate_for(const ModelParameters& model) const;

  // Adds `source` into this record element by element, over the common
  // length of each pair of lists. Both records are expected to come from
  // `from_model` on the same model, so nothing is skipped in practice.
  void merge(const ModelSufficientStatistics& source);

  // What `merge` adds for part `part` of `parts` (part < parts): the
  // durations with part 0, and of each stream the emission records
  // [part n / parts, (part + 1) n / parts). Different parts touch different
  // records, so threads may merge them side by side; each record still
  // receives its sources in the order they are merged.
  void merge_part(const ModelSufficientStatistics& source, std::size_t part, std::size_t parts);

  // The same for the records a sparse record holds: each is added into the
  // record of its index, and indices beyond this record are skipped.
  void merge(const SparseSufficientStatistics& source);
  void merge_part(const SparseSufficientStatistics& source, std::size_t part, std::size_t parts);

  friend bool operator==(const ModelSufficientStatistics&, const ModelSufficientStatistics&) = default;
};

namespace statistics {

// n zero floats, or "statistics allocation failed".
[[nodiscard]] Result<std::vector<float>, ModelError> zeros(std::size_t n);

}  // namespace statistics

}  // namespace talvo::hsmm
