/*
 * Runs one expectation step for a single utterance, under either the explicit-duration model or
 * the geometric model, and returns the utterance log-likelihood after adding its statistics to a
 * target. Each path scores emissions inside a pruning band: the state-radius band for the duration
 * model and the slope band for the geometric one. It then runs forward and backward passes over
 * those scores and takes the likelihood from them. From there it derives occupancies, then
 * per-stream component occupancies through all_streams, and collects statistics last. Every step
 * returns its error at once, so no later step runs after a failure.
 */
#include "hsmm/src/estimation.h"

#include <vector>

#include "hsmm/src/duration_occupancy.h"
#include "hsmm/src/emission.h"
#include "hsmm/src/expectation.h"
#include "hsmm/src/geometric.h"
#include "hsmm/src/mixture_occupancy.h"
#include "hsmm/src/occupancy.h"
#include "hsmm/src/scalar.h"

namespace talvo::hsmm {
namespace {

// Errors raised by this file's own checks. All other failures are passed through unchanged from
// the step that produced them.
constexpr ModelError kForwardBackward{"forward/backward dimensions or state index do not match"};
constexpr ModelError kBackwardEmission{"backward and emission dimensions do not match"};
constexpr ModelError kNoPath{"no path survives the pruning band in the expectation step"};
constexpr ModelError kListAllocation{"mixture occupancy allocation failed"};

// A likelihood at or below half the log-domain zero comes from sums that
// include the zero itself: no path through the band is possible. Real
// likelihoods stay many orders of magnitude above it.
constexpr float kImpossible = 0.5f * LOG_ZERO;

// The component occupancies of every stream, stream 0 first.
Result<std::vector<MixtureOccupancies>, ModelError> all_streams(const ModelParameters& model,
                                                                const PreparedModelParameters& prepared,
                                                                const ObservationData& observation,
                                                                const SegmentationData& segmentation,
                                                                const StateScoreTable& occupancies,
                                                                float temperature, float radius_or_slope,
                                                                bool geometric) {
  // reserve can throw on a huge stream count, and that is turned into kListAllocation instead of
  // escaping. Because capacity then covers every stream, the push_back calls below never
  // reallocate.
  std::vector<MixtureOccupancies> mixtures;
  try {
    mixtures.reserve(model.streams.size());
  } catch (const std::exception&) {
    return fail(kListAllocation);
  }
  // Streams are processed in order and the first failing stream ends the loop. Its error is
  // returned, and the occupancies already computed for earlier streams are discarded.
  for (std::size_t s = 0; s < model.streams.size(); ++s) {
    auto stream = mixture_occupancies(model, prepared, observation, segmentation, occupancies, s, temperature,
                                      radius_or_slope, geometric);
    if (!stream) return fail(stream.error());
    mixtures.push_back(std::move(*stream));
  }
  return mixtures;
}

}  // namespace

// Convenience overload that validates the statistics against the model before anything else. It
// builds a fresh PreparedExpectation on every call, so the model-side preparation is paid once per
// utterance.
Result<float, ModelError> estimate_hsmm(ModelSufficientStatistics& statistics, const ModelParameters& model,
                                        const ObservationData& observation, const SegmentationData& segmentation,
                                        const HsmmOptions& options) {
  if (auto checked = statistics.validate_for(model); !checked) return fail(checked.error());
  return estimate_hsmm(statistics, PreparedExpectation(model), observation, segmentation, options);
}

Result<float, ModelError> estimate_hsmm(StatisticsTarget statistics, const PreparedExpectation& prepared,
                                        const ObservationData& observation, const SegmentationData& segmentation,
                                        const HsmmOptions& options) {
  // A failed preparation is stored in prepared and reported here, before any check on the
  // observation or segmentation.
  if (!prepared.scoring()) return fail(prepared.scoring().error());
  const PreparedModelParameters& scoring = *prepared.scoring();
  const ModelParameters& model = prepared.model();
  // The same state_radius is passed again to all_streams and collect_hsmm, so every later pass
  // walks the same band as these scores.
  auto emission = sample_emission_densities(model, observation, segmentation, EmissionSampling::StateRadius, scoring,
                                            options.temperature, options.state_radius);
  if (!emission) return fail(emission.error());
  auto forward = search_hsmm(model.durations, segmentation, *emission, options, false, nullptr);
  if (!forward) return fail(forward.error());
  auto backward = backward_hsmm(model, segmentation, *emission, options);
  if (!backward) return fail(backward.error());
  const StateScoreTable& forward_exit = forward->tables.exit;
  const StateScoreTable& backward_exit = backward->exit;
  // Segment 0 is read below, so at least one state is required as well as matching shapes.
  if (forward_exit.frames() != backward_exit.frames() || forward_exit.states() != backward_exit.states() ||
      forward_exit.states() == 0) {
    return fail(kForwardBackward);
  }

  // L = log-sum over t of forward exit(t, 0) + backward exit(t, 0): every
  // path leaves segment 0 at some frame.
  float likelihood = LOG_ZERO;
  // Worked example: exit sums of -10 and -12 at two frames log-add to about -10 + ln(1 + e^-2) ≈
  // -9.873. With zero frames the loop never runs, the likelihood stays LOG_ZERO, and the check
  // below reports kNoPath.
  for (std::size_t t = 0; t < forward_exit.frames(); ++t) {
    likelihood = Scalar::log_add(likelihood, forward_exit.at(t, 0) + backward_exit.at(t, 0));
  }
  if (likelihood <= kImpossible) return fail(kNoPath);

  // The duration occupancies take the forward tables, the backward result and the likelihood just
  // computed, so they depend on this exact order of steps.
  auto durations =
      duration_occupancies(model, segmentation, *emission, forward->tables, *backward, likelihood, options);
  if (!durations) return fail(durations.error());
  auto occupancies = hsmm_state_occupancies(model, segmentation, *emission, *durations, options);
  if (!occupancies) return fail(occupancies.error());
  // false selects the state-radius band in the mixture pass, matching the emission sampling above.
  auto mixtures = all_streams(model, scoring, observation, segmentation, *occupancies, options.temperature,
                              options.state_radius, false);
  if (!mixtures) return fail(mixtures.error());
  if (auto collected = collect_hsmm(statistics, model, observation, segmentation, *durations, *occupancies,
                                    *mixtures, options.state_radius);
      !collected) {
    return fail(collected.error());
  }
  // The value returned is the same log-likelihood that was handed to the occupancy passes.
  return likelihood;
}

// Same validate-then-prepare overload as for the duration model, with the temperature and slope
// given directly instead of through HsmmOptions.
Result<float, ModelError> estimate_geometric(ModelSufficientStatistics& statistics, const ModelParameters& model,
                                             const ObservationData& observation,
                                             const SegmentationData& segmentation, float temperature, float slope) {
  if (auto checked = statistics.validate_for(model); !checked) return fail(checked.error());
  return estimate_geometric(statistics, PreparedExpectation(model), observation, segmentation, temperature, slope);
}

Result<float, ModelError> estimate_geometric(StatisticsTarget statistics, const PreparedExpectation& prepared,
                                             const ObservationData& observation,
                                             const SegmentationData& segmentation, float temperature, float slope) {
  if (!prepared.scoring()) return fail(prepared.scoring().error());
  const PreparedModelParameters& scoring = *prepared.scoring();
  const ModelParameters& model = prepared.model();
  auto emission = sample_emission_densities(model, observation, segmentation, EmissionSampling::LinearSlope, scoring,
                                            temperature, slope);
  if (!emission) return fail(emission.error());
  auto forward = forward_geometric(model, segmentation, *emission, temperature, slope);
  if (!forward) return fail(forward.error());
  auto backward = backward_geometric(model, segmentation, *emission, temperature, slope);
  if (!backward) return fail(backward.error());
  // Only the backward table is checked against the emission table, because the likelihood below
  // reads both at cell (0, 0).
  if (backward->frames() != emission->frames() || backward->states() != emission->states()) {
    return fail(kBackwardEmission);
  }

  // Every path starts in segment 0 at frame 0.
  const float likelihood = backward->at(0, 0) + emission->at(0, 0);
  if (likelihood <= kImpossible) return fail(kNoPath);

  auto transitions = geometric_transition_occupancies(model, segmentation, *emission, *forward, *backward,
                                                      likelihood, temperature, slope);
  if (!transitions) return fail(transitions.error());
  // These occupancies are derived from the forward and backward tables, the likelihood and the
  // slope alone, without the emission scores.
  auto occupancies = geometric_occupancies(*forward, *backward, likelihood, slope);
  if (!occupancies) return fail(occupancies.error());
  // true selects the slope band, and the slope fills the radius_or_slope argument in place of a
  // state radius.
  auto mixtures = all_streams(model, scoring, observation, segmentation, *occupancies, temperature, slope, true);
  if (!mixtures) return fail(mixtures.error());
  if (auto collected = collect_geometric(statistics, model, observation, segmentation, *transitions, *occupancies,
                                         *mixtures, slope);
      !collected) {
    return fail(collected.error());
  }
  return likelihood;
}

}  // namespace talvo::hsmm
