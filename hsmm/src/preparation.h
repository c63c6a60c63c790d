// Values derived from a model once and reused for every frame and file: the
// emission normalisers of every mixture, and caches of duration scores.
//
// `prepare_emissions` makes every mixture of every stream ready for scoring.
// `prepare_duration_states` does that and, for the selected duration states,
// caches the weighted and tempered score of every duration from 0 frames up
// to `count` - 1 (alignment caches 300). The prepared values refer to the
// model they came from and must not outlive it; once built they are only read,
// so one preparation serves many alignments in turn.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "base/src/error.h"
#include "base/src/result.h"
#include "hsmm/src/model.h"
#include "hsmm/src/probability.h"

namespace talvo::hsmm {

// Per stream, in model order, one prepared mixture per emission state.
using PreparedEmissions = std::vector<std::vector<PreparedGaussianParameters>>;

// Checks every stream weight (finite, nonnegative) and every mixture, and
// computes the normalisers.
Result<PreparedEmissions, ModelError> prepare_emissions(const std::vector<StreamParameters>& streams);

// Per stream of a model, whether all of the stream's mixtures have one
// dimension, and which: what an utterance's stream must have to be scored by
// any of them. Taken once for many utterances, so that the check costs the
// stream, not its mixtures.
class MixtureDimensions {
 public:
  // "prepared stream list allocation failed" when the list cannot be made.
  static Result<MixtureDimensions, ModelError> of(const std::vector<StreamParameters>& streams);

  // Whether every mixture of stream `stream` has `dimension` dimensions; true
  // for a stream without mixtures.
  bool all_equal(std::size_t stream, std::size_t dimension) const {
    const Stream& s = streams_[stream];
    return s.mixtures == 0 || (s.shared && s.dimension == dimension);
  }

 private:
  struct Stream {
    std::size_t mixtures = 0;
    std::size_t dimension = 0;  // of the first mixture
    bool shared = true;         // every other mixture has it too
  };
  std::vector<Stream> streams_;
};

struct DurationPreparationOptions {
  std::size_t count = 300;      // cached durations: 0 to count - 1 frames
  float duration_weight = 1.0f;
  float temperature = 1.0f;
};

// The cached scores of one duration state.
struct DurationPreparation {
  std::vector<float> cache;  // entry i: the score of lasting i frames
  std::size_t count = 0;
  float duration_weight = 0.0f;
  float temperature = 0.0f;
  float normalizer = 0.0f;   // -0.5 ln(2 pi variance)

  static Result<DurationPreparation, ModelError> create(const DurationParameters& duration,
                                                        const DurationPreparationOptions& options);

  // The score of lasting d frames, by the cache's own rule: the log-domain
  // zero below the state's minimum at every temperature, 0 at temperature 0,
  // otherwise temperature x weight x ln N(d).
  float score(const DurationParameters& duration, std::size_t d) const;
};

struct PreparedDurationParameters {
  DurationPreparation preparation;
  const DurationParameters* duration = nullptr;
};

// A model made ready for scoring many utterances (alignment, or the
// expectation steps of a training iteration); it refers to the model. Its
// emissions were prepared, which checks every mixture's shape and values and
// every stream weight: those checks pass for the model, and what is left to
// check of it per utterance (the mixtures' dimensions) is taken per stream.
struct PreparedModelParameters {
  PreparedEmissions emissions;
  MixtureDimensions dimensions;
  std::vector<std::optional<PreparedDurationParameters>> durations;  // one slot per duration state, or none
  const ModelParameters* model = nullptr;
  DurationPreparationOptions options;
};

// Prepares the emissions and caches the durations of the `selected` states
// (repeats are prepared once).
Result<PreparedModelParameters, ModelError> prepare_duration_states(const ModelParameters& model,
                                                                    const DurationPreparationOptions& options,
                                                                    const std::vector<std::size_t>& selected);

// Prepares the emissions only, with prepare_emissions' checks and errors; no
// duration state is cached (the slots are left out).
Result<PreparedModelParameters, ModelError> prepare_scoring(const ModelParameters& model);

// The cached source of duration scores handed to the explicit-duration passes.
struct PreparedHsmmDurations {
  const PreparedModelParameters& prepared;

  // The score of state `state` lasting d frames: from the cache below its
  // count, computed by the same rule beyond it.
  Result<float, ModelError> log_probability(std::size_t state, std::size_t d) const;
};

}  // namespace talvo::hsmm
