// Sufficient statistics: the sums that training gathers over utterances and
// that the update turns into new model parameters. A record is shaped exactly
// like one model: per stream and emission state the Gaussian sums, per
// duration state the duration sums. Records are made zeroed from a model, only
// ever added into (by the expectation steps, the initialization counts and
// merging), and checked against the model they belong to before use.
//
// A sparse record holds only the records that some utterances touched, and
// `TouchedRecords` are the records one utterance adds into: with them the
// work of an utterance follows the utterance, not the model.
//
// All sums are 32-bit floats. Gaussian sums are component-major
// (element k * D + j is component k, dimension j).
#pragma once

#include <cstddef>
#include <map>
#include <vector>

#include "base/src/error.h"
#include "base/src/result.h"
#include "hsmm/src/data.h"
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
//
// Records are kept in state order, so that a part of the states (as the
// workers merge them side by side) is found without walking the others.
struct SparseSufficientStatistics {
  std::vector<std::map<std::size_t, GaussianSufficientStatistics>> streams;  // per stream: state -> record
  std::map<std::size_t, DurationSufficientStatistics> durations;            // state -> record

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

// The statistics an utterance adds into: a model's whole record, or a sparse
// record that gets each record the utterance touches when it is first
// touched.
class StatisticsTarget {
 public:
  StatisticsTarget(ModelSufficientStatistics& whole) : whole_(&whole) {}
  StatisticsTarget(SparseSufficientStatistics& sparse) : sparse_(&sparse) {}

  ModelSufficientStatistics* whole() const { return whole_; }
  SparseSufficientStatistics* sparse() const { return sparse_; }

 private:
  ModelSufficientStatistics* whole_ = nullptr;
  SparseSufficientStatistics* sparse_ = nullptr;
};

// The records of a target that one utterance adds into, so that adding it
// costs the utterance, not the model, and stays all or nothing without a copy
// of the whole record: per segment its duration record and, per stream, its
// emission record, each record held once however many segments use it. They
// are saved when gathered, so that `restore` puts back exactly what was there
// (and drops the records a sparse target made for the utterance). Afterwards
// `validate` checks them as ModelSufficientStatistics::validate_for would
// meet them, emission records by stream and state, then duration records: for
// a target that was valid before, the other records are unchanged and valid
// and the shapes of these cannot have changed, so its first failure is the
// one the whole check would report.
class TouchedRecords {
 public:
  // The records of the segmentation's states, every one of which must be
  // within the model. Fails only when a sparse target cannot make a record it
  // lacks, leaving the target as it was.
  [[nodiscard]] static Result<TouchedRecords, ModelError> gather(StatisticsTarget target,
                                                                 const ModelParameters& model,
                                                                 const SegmentationData& segmentation);

  GaussianSufficientStatistics& emission(std::size_t stream, std::size_t segment) const {
    return *emission_of_[stream * segments_ + segment];
  }
  DurationSufficientStatistics& duration(std::size_t segment) const { return *duration_of_[segment]; }

  // Every record as it was when gathered.
  void restore();

  [[nodiscard]] Result<void, ModelError> validate(const ModelParameters& model) const;

 private:
  struct Key {
    std::size_t stream = 0;
    std::size_t state = 0;
    friend auto operator<=>(const Key&, const Key&) = default;
  };
  struct Emission {
    Key key;
    GaussianSufficientStatistics* record = nullptr;
  };
  struct Duration {
    std::size_t state = 0;
    DurationSufficientStatistics* record = nullptr;
  };

  explicit TouchedRecords(StatisticsTarget target);
  Result<void, ModelError> find_all(const ModelParameters& model, const SegmentationData& segmentation);

  StatisticsTarget target_;
  std::size_t sparse_streams_ = 0;  // a sparse target's stream count when gathered
  std::size_t segments_ = 0;
  std::vector<Emission> emissions_;  // distinct, by stream and state
  std::vector<Duration> durations_;  // distinct, by state
  std::vector<GaussianSufficientStatistics> saved_emissions_;
  std::vector<DurationSufficientStatistics> saved_durations_;
  std::vector<Key> made_emissions_;  // made in a sparse target when gathered
  std::vector<std::size_t> made_durations_;
  std::vector<GaussianSufficientStatistics*> emission_of_;  // stream s, segment j at s * segments + j
  std::vector<DurationSufficientStatistics*> duration_of_;  // per segment
};

namespace statistics {

// n zero floats, or "statistics allocation failed".
[[nodiscard]] Result<std::vector<float>, ModelError> zeros(std::size_t n);

}  // namespace statistics

}  // namespace talvo::hsmm
