/*
 * Splits the state occupancy of each band cell of one utterance over the Gaussian components of
 * that cell's emission mixture, one stream at a time. Both `mixture_occupancies` overloads run
 * `check_inputs` and then get the stream's mixtures ready for scoring. One computes the
 * normalisers on each call; the other reuses those of a prepared model made from the same
 * parameters. Both then hand over to `MixtureOccupancies::fill`. `fill` builds the band of cells
 * to visit and lays out one flat value array, with an offset per cell and a component count per
 * segment. It then fills each cell from the component log densities, the cell's state occupancy
 * and the temperature.
 */
#include "hsmm/src/mixture_occupancy.h"

#include <cmath>
#include <cstdint>
#include <new>
#include <stdexcept>

#include "hsmm/src/emission.h"
#include "hsmm/src/occupancy.h"
#include "hsmm/src/probability.h"
#include "hsmm/src/scalar.h"

namespace talvo::hsmm {
namespace {

constexpr ModelError kShapes{"mixture occupancy dimensions or stream counts differ"};
constexpr ModelError kTemperature{"temperature must be finite and nonnegative"};
constexpr ModelError kRadius{"state pruning radius must be finite and nonnegative"};
constexpr ModelError kBoundaries{"mixture occupancy boundaries must be ordered within the observation"};
constexpr ModelError kFinalBoundary{"final boundary must match the frame count"};
constexpr ModelError kSlope{"pruning slope must be finite and nonnegative"};
constexpr ModelError kStream{"mixture occupancy stream is out of range"};
constexpr ModelError kEmissionState{"mixture occupancy emission state is out of range"};
constexpr ModelError kDimensions{"emission and observation dimensions differ"};
constexpr ModelError kAllocation{"mixture occupancy allocation failed"};
constexpr ModelError kComponentAllocation{"component occupancy allocation failed"};
constexpr ModelError kPreparedAllocation{"prepared emission list allocation failed"};

// Negative zero passes: `x < 0` is false for it.
bool finite_nonnegative(float x) { return std::isfinite(x) && !(x < 0.0f); }

// The cells to fill: the segment band with the radius, or the sloped band on
// frames 1 to T - 2. An utterance without frames or segments has none.
Result<std::shared_ptr<const Band>, ModelError> occupancy_band(const SegmentationData& segmentation,
                                                               std::size_t frames, float radius_or_slope,
                                                               bool geometric) {
  const std::size_t segments = segmentation.boundaries.size();
  // The geometric band is built from the frame count, the segment count and the slope, without
  // reading the boundaries.
  if (geometric) return geometric_occupancy_band(frames, segments, radius_or_slope, kAllocation);
  // With no frames or no segments, every frame gets an empty row, so `fill` lays out no values and
  // visits no cell.
  if (frames == 0 || segments == 0) {
    std::vector<BandRow> rows;
    try {
      rows.assign(frames, BandRow{});
    } catch (const std::exception&) {
      return fail(kAllocation);
    }
    return Band::create(frames, segments, std::move(rows), kAllocation);
  }
  auto band = segment_band(segmentation.boundaries, frames, radius_or_slope, kAllocation);
  if (!band) return fail(band.error());
  return std::move(band->band);
}

}  // namespace

Result<void, ModelError> check_boundaries(std::span<const std::int32_t> boundaries, std::size_t frames,
                                          ModelError unordered, ModelError final_mismatch) {
  // Starting from 0 makes a negative first boundary fail as unordered. With no boundaries
  // `previous` stays 0, so only an observation with zero frames passes. Example: with 5 frames,
  // {2, 2, 5} passes, {2, 4} fails as `final_mismatch` and {3, 2} fails as unordered.
  std::int64_t previous = 0;
  for (std::int32_t boundary : boundaries) {
    if (boundary < previous || static_cast<std::int64_t>(boundary) > static_cast<std::int64_t>(frames)) {
      return fail(unordered);
    }
    previous = boundary;
  }
  if (previous != static_cast<std::int64_t>(frames)) return fail(final_mismatch);
  return {};
}

namespace {

// Steps 1 to 7 of the checks, everything but the stream's mixtures.
Result<void, ModelError> check_inputs(const ModelParameters& model, const ObservationData& observation,
                                      const SegmentationData& segmentation, const StateScoreTable& occupancies,
                                      std::size_t stream, float temperature, float radius_or_slope, bool geometric) {
  // The order of these checks decides which error a call with several faults returns: observation,
  // segmentation, table and stream shapes, temperature, then radius and boundaries or slope, then
  // stream index, then emission states.
  if (auto checked = observation.validate(); !checked) return fail(checked.error());
  if (auto checked = segmentation.validate(); !checked) return fail(checked.error());
  const std::size_t frames = observation.frames;
  const std::size_t segments = segmentation.boundaries.size();
  const std::size_t stream_count = model.streams.size();
  // The occupancy table needs one row per frame and one column per segment, because `fill` reads
  // it at each band cell (t, j).
  if (occupancies.frames() != frames || occupancies.states() != segments ||
      observation.streams.size() != stream_count || segmentation.output_states.size() != stream_count) {
    return fail(kShapes);
  }
  if (!finite_nonnegative(temperature)) return fail(kTemperature);
  // Only the explicit-duration path checks the boundaries against the frame count; the geometric
  // path checks the slope alone.
  if (!geometric) {
    if (!finite_nonnegative(radius_or_slope)) return fail(kRadius);
    if (auto checked = check_boundaries(segmentation.boundaries, frames, kBoundaries, kFinalBoundary); !checked) {
      return fail(checked.error());
    }
  } else if (!finite_nonnegative(radius_or_slope)) {
    return fail(kSlope);
  }
  if (stream >= stream_count) return fail(kStream);
  const std::size_t mixtures = model.streams[stream].emissions.size();
  for (std::int32_t state : segmentation.output_states[stream]) {
    // A negative state fails before the cast, so it cannot wrap to a valid-looking index.
    if (state < 0 || static_cast<std::size_t>(state) >= mixtures) return fail(kEmissionState);
  }
  return {};
}

}  // namespace

Result<MixtureOccupancies, ModelError> MixtureOccupancies::fill(const ModelParameters& model,
                                                                const ObservationData& observation,
                                                                const SegmentationData& segmentation,
                                                                const StateScoreTable& occupancies, std::size_t stream,
                                                                std::span<const PreparedGaussianParameters> prepared,
                                                                float temperature, float radius_or_slope,
                                                                bool geometric) {
  // Reads the stream, its mixtures and its emission states without checking them again, so every
  // caller must have passed `check_inputs` first.
  const std::size_t frames = observation.frames;
  const std::size_t segments = segmentation.boundaries.size();
  const std::vector<GaussianMixtureParameters>& mixtures = model.streams[stream].emissions;
  const std::vector<std::int32_t>& outputs = segmentation.output_states[stream];
  const ObservationStreamData& features = observation.streams[stream];
  auto band = occupancy_band(segmentation, frames, radius_or_slope, geometric);
  if (!band) return fail(band.error());
  // Every cell starts at `kEmpty` before the offsets are laid out.
  auto offsets = BandedTable<std::size_t>::create(*band, MixtureOccupancies::kEmpty, kAllocation);
  if (!offsets) return fail(offsets.error());
  MixtureOccupancies result;
  result.offsets_ = std::move(*offsets);
  const Band& rows = result.offsets_.band();
  std::vector<float> densities;  // of the components of one cell's mixture
  try {
    result.counts_.reserve(segments);
    // A segment's component count is the weight count of its emission mixture in this stream.
    for (std::int32_t state : outputs) result.counts_.push_back(mixtures[static_cast<std::size_t>(state)].weights.size());
    std::size_t size = 0;
    // Offsets run frame by frame, and cell by cell within a frame's row, each cell taking its
    // segment's component count. Example: counts {2, 3}, frame 0 row [0, 1) and frame 1 row [0, 2)
    // give offsets 0, 2 and 4, and 7 values in all.
    for (std::size_t t = 0; t < frames; ++t) {
      const BandRow row = rows.row(t);
      for (std::size_t j = row.begin; j < row.end; ++j) {
        result.offsets_(t, j) = size;
        size += result.counts_[j];
      }
    }
    result.values_.assign(size, 0.0f);
    // Room for the largest mixture a segment uses: the cells need no more.
    std::size_t most = 0;
    for (const std::size_t count : result.counts_) most = std::max(most, count);
    // With this capacity, the per-cell `resize` below, which sits outside the try block, never has
    // to allocate.
    densities.reserve(most);
  } catch (const std::exception&) {
    return fail(kComponentAllocation);
  }

  const std::size_t dimensions = features.dimensions;
  for (std::size_t t = 0; t < frames; ++t) {
    const BandRow row = rows.row(t);
    // Frames with no cells are skipped, so their features never go through `check_observation`.
    if (row.begin >= row.end) continue;
    const std::span<const float> x(features.values.data() + t * dimensions, dimensions);
    if (auto checked = check_observation(x, dimensions); !checked) return fail(checked.error());
    for (std::size_t j = row.begin; j < row.end; ++j) {
      // `prepared` is indexed by emission state, so it must hold every mixture of the stream, in
      // model order.
      const PreparedGaussianView view(prepared[static_cast<std::size_t>(outputs[j])]);
      const std::vector<float>& weights = view.mixture.weights;
      // ln N_k(x) once per component, for the mixture and for each share.
      densities.resize(weights.size());
      for (std::size_t k = 0; k < weights.size(); ++k) densities[k] = view.component_log_density(x, k);
      // a = ln(occupancy) - temperature x ln(sum_k w_k N_k(x)); fast_log(0)
      // is about -88, which the exponentials below turn into 0.
      const float shift = fast_log(occupancies.at(t, j)) - mixture_log_probability(view.mixture, densities, temperature);
      float* values = result.values_.data() + result.offsets_.at(t, j);
      // value_k = w_k x exp(temperature x ln N_k(x) + a)
      for (std::size_t k = 0; k < weights.size(); ++k) {
        const float exponent = densities[k] * temperature + shift;
        const float q = geometric ? Scalar::negative_exponential(exponent) : Scalar::exponential(exponent);
        const float value = weights[k] * q;
        // A NaN product, such as a zero weight times an infinite exponential, is stored as 0.
        values[k] = std::isnan(value) ? 0.0f : value;
      }
    }
  }
  return result;
}

// Computes the normalisers of every mixture of the stream on each call, in mixture order, after
// all input checks.
Result<MixtureOccupancies, ModelError> mixture_occupancies(const ModelParameters& model,
                                                           const ObservationData& observation,
                                                           const SegmentationData& segmentation,
                                                           const StateScoreTable& occupancies, std::size_t stream,
                                                           float temperature, float radius_or_slope, bool geometric) {
  if (auto checked = check_inputs(model, observation, segmentation, occupancies, stream, temperature,
                                  radius_or_slope, geometric);
      !checked) {
    return fail(checked.error());
  }
  // Every mixture of the stream, used or not: its dimension, then its values.
  const std::vector<GaussianMixtureParameters>& mixtures = model.streams[stream].emissions;
  const ObservationStreamData& features = observation.streams[stream];
  std::vector<PreparedGaussianParameters> prepared;
  try {
    // Reserving up front keeps the `push_back` calls below, which sit outside the try block, from
    // reallocating.
    prepared.reserve(mixtures.size());
  } catch (const std::exception&) {
    return fail(kPreparedAllocation);
  }
  for (const GaussianMixtureParameters& mixture : mixtures) {
    // Each mixture's dimension is checked before its normalisers are computed, so the first
    // mismatching mixture reports `kDimensions` ahead of any later mixture's normaliser error.
    if (mixture.dimensions != features.dimensions) return fail(kDimensions);
    auto normalizers = gaussian_normalizers(mixture);
    if (!normalizers) return fail(normalizers.error());
    prepared.push_back(PreparedGaussianParameters{std::move(*normalizers), &mixture});
  }
  return MixtureOccupancies::fill(model, observation, segmentation, occupancies, stream, prepared, temperature,
                                 radius_or_slope, geometric);
}

Result<MixtureOccupancies, ModelError> mixture_occupancies(const ModelParameters& model,
                                                           const PreparedModelParameters& prepared,
                                                           const ObservationData& observation,
                                                           const SegmentationData& segmentation,
                                                           const StateScoreTable& occupancies, std::size_t stream,
                                                           float temperature, float radius_or_slope, bool geometric) {
  // A prepared model made from other parameters is not used: the call falls back to the unprepared
  // overload, which runs its own checks and costs as much.
  if (prepared.model != &model) {
    return mixture_occupancies(model, observation, segmentation, occupancies, stream, temperature, radius_or_slope,
                               geometric);
  }
  if (auto checked = check_inputs(model, observation, segmentation, occupancies, stream, temperature,
                                  radius_or_slope, geometric);
      !checked) {
    return fail(checked.error());
  }
  // Every mixture's values passed when the emissions were prepared, so the
  // first mixture to fail would fail on its dimension.
  if (!prepared.dimensions.all_equal(stream, observation.streams[stream].dimensions)) return fail(kDimensions);
  // The stream's prepared emissions go to `fill` in place of normalisers computed here.
  return MixtureOccupancies::fill(model, observation, segmentation, occupancies, stream, prepared.emissions[stream],
                                 temperature, radius_or_slope, geometric);
}

}  // namespace talvo::hsmm
