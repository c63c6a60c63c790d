#include "hsmm/src/duration_occupancy.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <stdexcept>

#include "hsmm/src/emission.h"
#include "hsmm/src/scalar.h"
#include "hsmm/src/transitions.h"

namespace talvo::hsmm {
namespace {

constexpr ModelError kScoreDimensions{"duration occupancy score dimensions differ"};
constexpr ModelError kNormalizer{"duration occupancy normalizer must be finite"};
constexpr ModelError kCellAllocation{"duration occupancy allocation failed"};
constexpr ModelError kSliceAllocation{"duration slice allocation failed"};
constexpr ModelError kTailOverflow{"duration tail overflows"};
constexpr ModelError kDimensions{"duration occupancy dimensions differ"};
constexpr ModelError kStateAllocation{"state occupancy allocation failed"};
constexpr ModelError kRangeOverflow{"duration range overflows"};
constexpr ModelError kInvalidOccupancies{"occupancies require positive matching dimensions and finite nonnegative values"};

// Posteriors below this are dropped from the end of a run: they would add
// nothing visible to the occupancies and make the sums over runs longer.
constexpr double kTrimThreshold = 1e-5;

// 1e-7 keeps an all-zero row at zero and bounds the quotients.
constexpr double kRowEpsilon = 1e-7;

bool has_shape(const StateScoreTable& table, std::size_t frames, std::size_t states) {
  return table.frames() == frames && table.states() == states;
}

}  // namespace

std::span<const float> DurationOccupancies::get(std::size_t t, std::size_t j) const {
  if (cells_.empty() || !cells_.band().contains(t, j)) return {};
  const Run run = cells_.row(t)[j - cells_.band().row(t).begin];
  return {pool_.data() + run.offset, run.count};
}

Result<DurationOccupancies, ModelError> duration_occupancies(const ModelParameters& model,
                                                             const SegmentationData& segmentation,
                                                             const StateScoreTable& emission,
                                                             const HsmmScoreTables& forward,
                                                             const HsmmScoreTables& backward, float total,
                                                             const HsmmOptions& options) {
  const std::size_t frames = emission.frames();
  const std::size_t states = emission.states();
  if (frames == 0 || states == 0 || !has_shape(forward.entry, frames, states) ||
      !has_shape(forward.exit, frames, states) || !has_shape(backward.entry, frames, states) ||
      !has_shape(backward.exit, frames, states)) {
    return fail(kScoreDimensions);
  }
  if (!std::isfinite(total)) return fail(kNormalizer);
  auto tables = prepare_hsmm_durations_with(model.durations, segmentation, frames, states, options, false, nullptr);
  if (!tables) return fail(tables.error());
  auto transitions = build_transitions(segmentation);
  if (!transitions) return fail(transitions.error());
  auto band = segment_band(segmentation.boundaries, frames, options.state_radius, kCellAllocation);
  if (!band) return fail(band.error());
  auto cells = BandedTable<DurationOccupancies::Run>::create(band->band, {}, kCellAllocation);
  if (!cells) return fail(cells.error());

  DurationOccupancies result;
  result.cells_ = std::move(*cells);
  std::vector<float> probabilities;
  const Band& rows = result.cells_.band();
  try {
    for (std::size_t t = 0; t < frames; ++t) {
      const BandRow row = rows.row(t);
      // The last segment is skipped: nothing scores its duration backward.
      const std::size_t end = std::min(row.end, states - 1);
      for (std::size_t j = row.begin; j < end; ++j) {
        // E: the log score of entering segment j at frame t. A path starts
        // only in segment 0 at frame 0.
        float entry = LOG_ZERO;
        if (t == 0) {
          entry = j == 0 ? 0.0f : LOG_ZERO;
        } else {
          for (const JumpParameters& jump : transitions->incoming[j]) {
            const std::int64_t source = static_cast<std::int64_t>(j) + jump.delta;
            if (jump.probability == 0.0f || source < 0) continue;
            const float from = forward.exit.at(t - 1, static_cast<std::size_t>(source));
            entry = Scalar::log_add(entry, jump_score(jump.probability, options.temperature, from));
          }
        }
        const std::span<const float> table = tables->table(j);
        if (table.size() <= 1) continue;
        if (table.size() - 1 > std::numeric_limits<std::size_t>::max() - t) return fail(kTailOverflow);

        // p_d = exp(D_j[d] + (B + S) + E - total), with S the emissions of
        // frames t .. f and B the backward exit at f = t + d - 1; past the
        // last frame the continuation is 0 and S stops growing.
        probabilities.clear();
        float emissions = 0.0f;
        for (std::size_t d = 1; d < table.size(); ++d) {
          const std::size_t f = t + d - 1;
          float after = 0.0f;
          if (f < frames) {
            emissions += emission.at(f, j);
            after = backward.exit.at(f, j);
          }
          const float x = table[d] + (after + emissions) + entry - total;
          const float capped = std::isnan(x) ? 0.0f : std::min(x, 0.0f);
          probabilities.push_back(fast_exp(capped));
        }
        std::size_t kept = probabilities.size();
        while (kept > 1 && static_cast<double>(probabilities[kept - 1]) < kTrimThreshold) --kept;
        result.cells_(t, j) = DurationOccupancies::Run{result.pool_.size(), kept};
        result.pool_.insert(result.pool_.end(), probabilities.begin(), probabilities.begin() + kept);
      }
    }
  } catch (const std::bad_alloc&) {
    return fail(kSliceAllocation);
  } catch (const std::length_error&) {
    return fail(kSliceAllocation);
  }
  return result;
}

Result<StateScoreTable, ModelError> hsmm_state_occupancies(const ModelParameters& model,
                                                           const SegmentationData& segmentation,
                                                           const StateScoreTable& emission,
                                                           const DurationOccupancies& durations,
                                                           const HsmmOptions& options) {
  const std::size_t frames = emission.frames();
  const std::size_t states = emission.states();
  if (frames == 0 || states == 0 || durations.frames() != frames || durations.states() != states) {
    return fail(kDimensions);
  }
  auto tables = prepare_hsmm_durations_with(model.durations, segmentation, frames, states, options, false, nullptr);
  if (!tables) return fail(tables.error());
  auto band = segment_band(segmentation.boundaries, frames, options.state_radius, kStateAllocation);
  if (!band) return fail(band.error());
  auto occupancies = StateScoreTable::create(band->band, 0.0f, kStateAllocation);
  if (!occupancies) return fail(occupancies.error());

  const Band& rows = occupancies->band();
  for (std::size_t t = 0; t < frames; ++t) {
    const BandRow row = rows.row(t);
    for (std::size_t j = row.begin; j < row.end; ++j) {
      const std::size_t length = tables->table(j).size();
      float occupancy = 0.0f;
      if (j == 0) {
        // Segment 0 starts at frame 0: the probability that it lasts longer
        // than t frames, sum over d = t + 1 .. t + L - 1 of P(0, 0)(d).
        if (length > std::numeric_limits<std::size_t>::max() - t) return fail(kRangeOverflow);
        const std::span<const float> run = durations.get(0, 0);
        const std::size_t last = std::min(run.size(), t + length - 1);
        for (std::size_t i = t; i < last; ++i) occupancy += run[i];
      } else {
        // Entered u frames before t (u = 0 .. min(L, t) - 1) and lasting
        // longer than u frames: sum over d >= u + 1 of P(t - u, j)(d).
        const std::size_t entries = std::min(length, t);
        for (std::size_t u = 0; u < entries; ++u) {
          const std::span<const float> run = durations.get(t - u, j);
          const std::size_t last = std::min(run.size(), u + length - 1);
          for (std::size_t i = u; i < last; ++i) occupancy += run[i];
        }
      }
      (*occupancies)(t, j) = occupancy;
    }
  }

  // occupancy(t, j) / (sum_j occupancy(t, j) + 1e-7), the sum in 32 bits in
  // index order and the quotient in 64 bits.
  for (std::size_t t = 0; t < frames; ++t) {
    const std::span<float> row = occupancies->row(t);
    float sum = 0.0f;
    for (float value : row) sum += value;
    const double denominator = static_cast<double>(sum) + kRowEpsilon;
    for (float& value : row) {
      value = static_cast<float>(static_cast<double>(value) / denominator);
      if (!std::isfinite(value) || value < 0.0f) return fail(kInvalidOccupancies);
    }
  }
  return std::move(*occupancies);
}

}  // namespace talvo::hsmm
