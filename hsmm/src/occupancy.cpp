/*
 * Computes the two posteriors of the geometric expectation step over a sloped band of frames and
 * segments. Both public functions check that the forward and backward tables share a shape and
 * that the settings are finite. They then build the band, allocate a zero-filled StateScoreTable
 * on it, and fill each band cell with Scalar::negative_exponential of a log-domain sum minus the
 * utterance total. The transition version also needs the emission table and turns each segment's
 * duration mean into a leaving score first.
 */
#include "hsmm/src/occupancy.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <stdexcept>
#include <vector>

#include "hsmm/src/emission.h"
#include "hsmm/src/scalar.h"

namespace talvo::hsmm {
namespace {

constexpr ModelError kShapesDiffer{"occupancy forward/backward dimensions differ"};
constexpr ModelError kInvalidSettings{"occupancy total must be finite and pruning slope finite and nonnegative"};
constexpr ModelError kAllocation{"occupancy allocation failed"};
constexpr ModelError kTransitionShapes{"transition occupancy dimensions differ"};
constexpr ModelError kTemperature{"temperature must be finite and nonnegative"};
constexpr ModelError kDurationState{"duration state is out of range"};
constexpr ModelError kDurationMean{"duration mean must be finite"};

// Negative zero passes: `x < 0` is false for it.
bool finite_nonnegative(float x) { return std::isfinite(x) && !(x < 0.0f); }

bool same_shape(const StateScoreTable& a, const StateScoreTable& b) {
  return a.frames() == b.frames() && a.states() == b.states();
}

}  // namespace

Result<std::shared_ptr<const Band>, ModelError> geometric_occupancy_band(std::size_t frames, std::size_t segments,
                                                                         float slope,
                                                                         ModelError on_allocation_failure) {
  std::vector<BandRow> rows;
  try {
    // Every row starts default-constructed, and rows 0 and T - 1 keep that value. This is how the
    // first and last frame stay outside the band.
    rows.assign(frames, BandRow{});
  } catch (const std::exception&) {
    return fail(on_allocation_failure);
  }
  // With T <= 2 there is no interior frame, and with no segments there is nothing to place, so
  // only default rows remain.
  if (frames > 2 && segments > 0) {
    const std::size_t width = slope_width(slope, segments);
    for (std::size_t t = 1; t + 1 < frames; ++t) rows[t] = slope_range(t, frames, segments, width);
  }
  return Band::create(frames, segments, std::move(rows), on_allocation_failure);
}

Result<StateScoreTable, ModelError> geometric_occupancies(const StateScoreTable& forward,
                                                          const StateScoreTable& backward, float total, float slope) {
  if (!same_shape(forward, backward)) return fail(kShapesDiffer);
  if (!std::isfinite(total) || !finite_nonnegative(slope)) return fail(kInvalidSettings);
  auto band = geometric_occupancy_band(forward.frames(), forward.states(), slope, kAllocation);
  if (!band) return fail(band.error());
  auto occupancies = StateScoreTable::create(*band, 0.0f, kAllocation);
  if (!occupancies) return fail(occupancies.error());
  const Band& rows = occupancies->band();
  for (std::size_t t = 0; t < rows.frames(); ++t) {
    const BandRow row = rows.row(t);
    const std::span<float> values = occupancies->row(t);
    // occupancy(t, j) = exp(forward(t, j) + backward(t, j) - total)
    for (std::size_t j = row.begin; j < row.end; ++j) {
      // Indexing is relative to the row's first segment because the table stores band cells only.
      // A cell whose forward plus backward equals the total gets exponent 0.
      values[j - row.begin] = Scalar::negative_exponential(forward.at(t, j) + backward.at(t, j) - total);
    }
  }
  return std::move(*occupancies);
}

Result<TransitionOccupancies, ModelError> geometric_transition_occupancies(
    const ModelParameters& model, const SegmentationData& segmentation, const StateScoreTable& emission,
    const StateScoreTable& forward, const StateScoreTable& backward, float total, float temperature, float slope) {
  if (!same_shape(forward, backward)) return fail(kShapesDiffer);
  if (!std::isfinite(total) || !finite_nonnegative(slope)) return fail(kInvalidSettings);
  if (auto checked = segmentation.validate(); !checked) return fail(checked.error());
  const std::size_t segments = segmentation.boundaries.size();
  // The segment count must equal the table's state count, because leave is indexed by segment and
  // the band is laid out over states.
  if (segments != forward.states() || !same_shape(emission, forward)) return fail(kTransitionShapes);
  if (!finite_nonnegative(temperature)) return fail(kTemperature);

  // leave(j) = temperature x ln(p), p = 1 / max(mean, 1.01) rounded to 32 bits
  // before the logarithm, as the geometric search scores leaving segment j.
  std::vector<double> leave;
  try {
    leave.reserve(segments);
  } catch (const std::exception&) {
    return fail(kAllocation);
  }
  for (std::size_t j = 0; j < segments; ++j) {
    const std::int32_t state = segmentation.duration_states[j];
    // A negative state is rejected before the cast to size_t, which would turn it into a huge
    // index.
    if (state < 0 || static_cast<std::size_t>(state) >= model.durations.size()) return fail(kDurationState);
    const float mean = model.durations[static_cast<std::size_t>(state)].mean;
    if (!std::isfinite(mean)) return fail(kDurationMean);
    // Example: mean 4 gives p = 0.25 and leave = -1.386 x temperature. Any mean at or below 1.01,
    // negative ones included, gives p = 0.990099 and leave of about -0.00995 x temperature, so p
    // stays below 1.
    const double stay_frames = std::max(static_cast<double>(mean), 1.01);
    const float p = static_cast<float>(1.0 / stay_frames);
    leave.push_back(std::log(static_cast<double>(p)) * static_cast<double>(temperature));
  }

  auto band = geometric_occupancy_band(forward.frames(), forward.states(), slope, kAllocation);
  if (!band) return fail(band.error());
  auto enter = StateScoreTable::create(*band, 0.0f, kAllocation);
  if (!enter) return fail(enter.error());
  const Band& rows = enter->band();
  for (std::size_t t = 0; t < rows.frames(); ++t) {
    const BandRow row = rows.row(t);
    const std::span<float> values = enter->row(t);
    for (std::size_t j = row.begin; j < row.end; ++j) {
      // Segment 0 has no predecessor, so its entering posterior is fixed at 1 instead of computed.
      if (j == 0) {
        values[j - row.begin] = 1.0f;
        continue;
      }
      // enter(t, j) = exp(forward(t - 1, j - 1) + backward(t, j) + emission(t, j) + leave(j - 1) - total),
      // the first two additions in 32 bits, the rest in 64.
      const float path = forward.at(t - 1, j - 1) + backward.at(t, j) + emission.at(t, j);
      const double exponent = static_cast<double>(path) + leave[j - 1] - static_cast<double>(total);
      // The 64-bit exponent is rounded to 32 bits before the exponential, as with the state
      // occupancies.
      values[j - row.begin] = Scalar::negative_exponential(static_cast<float>(exponent));
    }
  }
  return TransitionOccupancies{std::move(*enter)};
}

}  // namespace talvo::hsmm
