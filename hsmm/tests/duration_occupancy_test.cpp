/*
 * Tests duration_occupancies and hsmm_state_occupancies on the fixture's three-state model over
 * twelve frames. run_passes supplies the emission table, the forward and backward tables and the
 * total log-likelihood that both functions take. The tests cover the posterior runs kept per entry
 * frame and segment, the exact zeros outside the search radius, and the argument errors. They also
 * compare the baseline kernels, and the AVX2 kernels where the processor has AVX2, against the
 * scalar formulas bit for bit.
 */
#include "hsmm/src/duration_occupancy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "hsmm/src/emission.h"
#include "hsmm/src/scalar.h"
#include "hsmm/src/transitions.h"
#include "hsmm/tests/expectation_fixtures.h"

namespace talvo::hsmm {
namespace {

using testing::radius;
using testing::same_bits;
using testing::three_segments;
using testing::three_state_model;
using testing::twelve_frames;

// The passes of one utterance, ready for the occupancies.
struct Passes {
  // Emission log-probabilities per frame and state, shared by both passes and the occupancies.
  StateScoreTable emission;
  HsmmScoreTables forward;
  HsmmScoreTables backward;
  float total = 0.0f;
};

// Scores the fixture's frames, runs the forward search and the backward pass, and takes the total
// as the log-sum over frames of the forward and backward exit scores in column 0.
Passes run_passes(const ModelParameters& model, const SegmentationData& segmentation, const HsmmOptions& options) {
  auto emission = emission_log_probabilities(model, twelve_frames(), segmentation, EmissionSampling::StateRadius,
                                             options.temperature, options.state_radius);
  // EXPECT is used rather than ASSERT because gtest's ASSERT macros can only return from a
  // function returning void.
  EXPECT_TRUE(emission);
  auto forward = search_hsmm(model.durations, segmentation, *emission, options, false, nullptr);
  auto backward = backward_hsmm(model, segmentation, *emission, options);
  EXPECT_TRUE(forward && backward);
  // LOG_ZERO is the starting value, so the first log_add yields the first term.
  float total = LOG_ZERO;
  for (std::size_t t = 0; t < 12; ++t) {
    total = Scalar::log_add(total, forward->tables.exit.at(t, 0) + backward->exit.at(t, 0));
  }
  return Passes{std::move(*emission), std::move(forward->tables), std::move(*backward), total};
}

// get(t, j) is the run of posteriors for segment j entered at frame t, where index d - 1 holds
// duration d. Index 3 is therefore a stay of four frames.
TEST(DurationOccupancies, PosteriorRunsAreTrimmedAndTheLastSegmentHasNone) {
  const ModelParameters model = three_state_model();
  const Passes passes = run_passes(model, three_segments(), radius(1.0f));
  auto durations = duration_occupancies(model, three_segments(), passes.emission, passes.forward, passes.backward,
                                        passes.total, radius(1.0f));
  ASSERT_TRUE(durations);
  // Segment 0 entered at frame 0 lasts about four frames.
  const auto first = durations->get(0, 0);
  ASSERT_GE(first.size(), 4u);
  EXPECT_GT(first[3], 0.5f);
  // The tail is trimmed, so the last kept value is not below the 1e-5 threshold.
  EXPECT_GE(static_cast<double>(first.back()), 1e-5);
  // Segment 1 cannot be entered at frame 0: one tiny value is kept.
  const auto impossible = durations->get(0, 1);
  // Trimming always keeps at least one value, even when every posterior is negligible.
  ASSERT_EQ(impossible.size(), 1u);
  EXPECT_LT(impossible[0], 1e-30f);
  for (std::size_t t = 0; t < 12; ++t) EXPECT_TRUE(durations->get(t, 2).empty()) << t;
  // Frame 12 lies past the twelve frames, so no run starts there.
  EXPECT_TRUE(durations->get(12, 0).empty());
}

// With radius 0, each segment's occupancy is limited to frames between its own boundaries, bounds
// included.
TEST(DurationOccupancies, RadiusZeroKeepsEachSegmentToItsOwnFramesAndBoundary) {
  const ModelParameters model = three_state_model();
  const HsmmOptions options = radius(0.0f);
  const Passes passes = run_passes(model, three_segments(), options);
  auto durations =
      duration_occupancies(model, three_segments(), passes.emission, passes.forward, passes.backward, passes.total, options);
  ASSERT_TRUE(durations);
  auto occupancies = hsmm_state_occupancies(model, three_segments(), passes.emission, *durations, options);
  ASSERT_TRUE(occupancies);
  // Segment 0: frames 0 to 4; segment 1: frames 4 to 8; segment 2: none.
  for (std::size_t t = 0; t < 12; ++t) {
    if (t > 4) {
      // same_bits also tells +0 from -0, so these must be exact positive zeros.
      EXPECT_TRUE(same_bits(occupancies->at(t, 0), 0.0f)) << t;
    }
    if (t < 4 || t > 8) {
      EXPECT_TRUE(same_bits(occupancies->at(t, 1), 0.0f)) << t;
    }
    EXPECT_TRUE(same_bits(occupancies->at(t, 2), 0.0f)) << t;
  }
  EXPECT_GT(occupancies->at(2, 0), 0.99f);
  EXPECT_GT(occupancies->at(6, 1), 0.99f);
}

// A single segment is also the last one, so it has no runs, and its occupancy is zero in every
// frame.
TEST(DurationOccupancies, SingleSegmentGivesEmptyCellsAndZeroOccupancy) {
  const ModelParameters model = three_state_model();
  SegmentationData one = SegmentationData::create(1, 1);
  one.boundaries = {12};
  const Passes passes = run_passes(model, one, radius(1.0f));
  auto durations = duration_occupancies(model, one, passes.emission, passes.forward, passes.backward, passes.total,
                                        radius(1.0f));
  ASSERT_TRUE(durations);
  auto occupancies = hsmm_state_occupancies(model, one, passes.emission, *durations, radius(1.0f));
  ASSERT_TRUE(occupancies);
  for (std::size_t t = 0; t < 12; ++t) {
    EXPECT_TRUE(durations->get(t, 0).empty());
    EXPECT_TRUE(same_bits(occupancies->at(t, 0), 0.0f));
  }
}

TEST(DurationOccupancies, Failures) {
  const ModelParameters model = three_state_model();
  const Passes passes = run_passes(model, three_segments(), radius(1.0f));
  // A backward entry table of eleven frames.
  ObservationData eleven = twelve_frames();
  eleven.frames = 11;
  eleven.streams[0].values.pop_back();
  SegmentationData eleven_segments = three_segments();
  // The last boundary moves to 11 so that the shorter observation still holds every segment.
  eleven_segments.boundaries[2] = 11;
  auto short_table = emission_log_probabilities(model, eleven, eleven_segments, EmissionSampling::All, 1.0f, 0.0f);
  ASSERT_TRUE(short_table);
  HsmmScoreTables mismatched = passes.backward;
  // Only the backward entry table is swapped, so the dimension check alone is what fails.
  mismatched.entry = *short_table;

  auto dimensions = duration_occupancies(model, three_segments(), passes.emission, passes.forward, mismatched,
                                         passes.total, radius(1.0f));
  ASSERT_FALSE(dimensions);
  EXPECT_EQ(dimensions.error().message, "duration occupancy score dimensions differ");

  auto normalizer = duration_occupancies(model, three_segments(), passes.emission, passes.forward, passes.backward,
                                         std::numeric_limits<float>::infinity(), radius(1.0f));
  ASSERT_FALSE(normalizer);
  EXPECT_EQ(normalizer.error().message, "duration occupancy normalizer must be finite");

  SegmentationData unordered = three_segments();
  unordered.boundaries = {8, 4, 12};
  auto boundaries = duration_occupancies(model, unordered, passes.emission, passes.forward, passes.backward,
                                         passes.total, radius(1.0f));
  ASSERT_FALSE(boundaries);
  EXPECT_EQ(boundaries.error().message, "HSMM boundaries must be ordered within the observation");

  SegmentationData negative_jump = three_segments();
  // The list still ends with a delta-1 jump, so the jump rule passes and the negative weight is
  // what gets reported.
  negative_jump.outgoing[0] = {JumpParameters{2, -0.5f}, JumpParameters{1, 1.0f}};
  auto jumps = duration_occupancies(model, negative_jump, passes.emission, passes.forward, passes.backward,
                                    passes.total, radius(1.0f));
  ASSERT_FALSE(jumps);
  EXPECT_EQ(jumps.error().message, "transition weights must be finite and nonnegative");
}

TEST(DurationOccupancies, VectorPosteriorKernelsMatchTheScalarFormula) {
  // Scores mixing ordinary values, the -1e15 band fill, both zeros, sums
  // above 0 (capped), infinities and NaN; every lane of every kernel must
  // give the bits of the formula evaluated one cell at a time.
  std::vector<detail::PosteriorKernels> kernels = {detail::baseline_posterior_kernels()};
  // The AVX2 kernels are only called when the processor reports AVX2.
  if (__builtin_cpu_supports("avx2")) kernels.push_back(detail::avx2_posterior_kernels());
  constexpr std::size_t lanes = detail::PosteriorKernels::kLanes;
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // -11.5129 gives posteriors near the 1e-5 trim threshold.
  const float specials[] = {LOG_ZERO, 0.0f, -0.0f, 40.0f, -inf, inf, nan, -13.9f, -87.0f, -200.0f, -11.5129f, -11.513f};
  std::mt19937 rng(23);
  // With the given percent chance it returns a special value. Otherwise it returns a value from
  // -30.00 to 10.00 in steps of 0.01, since rng() % 4001 - 3000 lies in -3000..1000.
  const auto draw = [&](int special_percent) {
    if (static_cast<int>(rng() % 100) < special_percent) return specials[rng() % std::size(specials)];
    return static_cast<float>(static_cast<int>(rng() % 4001) - 3000) * 0.01f;
  };
  for (int trial = 0; trial < 400; ++trial) {
    // The first 200 trials use 3% special values and the rest use 25%.
    const int special = trial < 200 ? 3 : 25;
    const std::size_t length = 2 + rng() % 40;
    // The emissions and after arrays have lanes + length entries, so each lane reads a window
    // shifted by its own lane index.
    std::vector<float> table(length), emissions(lanes + length), after(lanes + length), entries(lanes);
    for (float& v : table) v = draw(special);
    for (float& v : emissions) v = draw(special) * 0.1f;
    for (float& v : after) v = draw(special);
    for (float& v : entries) v = draw(special);
    // Every seventh trial uses a total of -0.
    const float total = trial % 7 == 0 ? -0.0f : draw(0) * 10.0f;
    std::vector<float> from(lanes);
    for (float& v : from) v = draw(special);
    const double scaled = std::log(0.25) * (trial % 3 == 0 ? 0.5 : 1.0);
    for (const detail::PosteriorKernels& k : kernels) {
      std::vector<float> out((length - 1) * lanes);
      std::int32_t kept[lanes];
      // The output has length - 1 rows of lanes, with row d - 1 for duration d, and kept receives
      // each lane's trimmed run length.
      k.posteriors(table.data(), length, emissions.data(), after.data(), entries.data(), total, out.data(), kept);
      std::vector<float> summed = entries;
      k.entries(scaled, from.data(), summed.data());
      for (std::size_t lane = 0; lane < lanes; ++lane) {
        float sum = 0.0f;
        for (std::size_t d = 1; d < length; ++d) {
          sum += emissions[lane + d - 1];
          // The additions are grouped exactly as the kernels must group them, since float addition
          // in another order can change the bits.
          const float x = table[d] + (after[lane + d - 1] + sum) + entries[lane] - total;
          // A NaN exponent maps to 0 and positive exponents are capped at 0 before fast_exp.
          const float expected = fast_exp(std::isnan(x) ? 0.0f : std::min(x, 0.0f));
          EXPECT_TRUE(same_bits(out[(d - 1) * lanes + lane], expected)) << trial << " lane " << lane << " d " << d;
        }
        std::int32_t count = static_cast<std::int32_t>(length - 1);
        while (count > 1 && static_cast<double>(out[(count - 1) * lanes + lane]) < 1e-5) --count;
        EXPECT_EQ(kept[lane], count) << trial << " lane " << lane;
        // The entries kernel must log-add each lane's entry with jump_score_of_log(scaled, 1.0f,
        // from[lane]).
        const float entry = Scalar::log_add(entries[lane], jump_score_of_log(scaled, 1.0f, from[lane]));
        EXPECT_TRUE(same_bits(summed[lane], entry)) << trial << " lane " << lane;
      }
    }
  }
}

TEST(DurationOccupancies, StateOccupanciesAreTheSumsOfTheirCells) {
  // The state occupancies against the sums taken cell by cell from the
  // posteriors, then normalised by row. The last row reads posteriors made
  // with more extra frames than the occupancies' own tables hold, so the sum
  // over d stops before the runs end.
  struct Case {
    const char* name;
    HsmmOptions posteriors;
    HsmmOptions occupancies;
  };
  HsmmOptions longer = radius(2.0f);
  longer.duration_extra = 40;
  HsmmOptions shorter = radius(2.0f);
  shorter.duration_extra = 1;
  shorter.duration_extra_factor = 0.0f;
  const Case cases[] = {
      {"radius 1", radius(1.0f), radius(1.0f)},
      {"radius 2", radius(2.0f), radius(2.0f)},
      {"runs longer than the tables", longer, shorter},
  };
  const ModelParameters model = three_state_model();
  const SegmentationData segmentation = three_segments();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Passes passes = run_passes(model, segmentation, c.posteriors);
    auto durations = duration_occupancies(model, segmentation, passes.emission, passes.forward, passes.backward,
                                          passes.total, c.posteriors);
    ASSERT_TRUE(durations);
    auto occupancies = hsmm_state_occupancies(model, segmentation, passes.emission, *durations, c.occupancies);
    ASSERT_TRUE(occupancies);
    // The duration tables are rebuilt with the occupancy options, so table(j).size() is the run
    // length the occupancies may read.
    auto tables = prepare_hsmm_durations_with(model.durations, segmentation, 12, 3, c.occupancies, false, nullptr);
    ASSERT_TRUE(tables);
    const Band& band = occupancies->band();
    for (std::size_t t = 0; t < 12; ++t) {
      float row[3] = {0.0f, 0.0f, 0.0f};
      for (std::size_t j = band.row(t).begin; j < band.row(t).end; ++j) {
        const std::size_t length = tables->table(j).size();
        // Segment 0 is entered only at frame 0, so frame t reads its single run from index t up to
        // t + length - 2.
        if (j == 0) {
          const auto run = durations->get(0, 0);
          for (std::size_t i = t; i < std::min(run.size(), t + length - 1); ++i) row[j] += run[i];
          continue;
        }
        // Segment j is read from the runs entered u frames earlier, at indices u up to u + length
        // - 2. Here u < t, so every entry frame is at least 1.
        for (std::size_t u = 0; u < std::min(length, t); ++u) {
          const auto run = durations->get(t - u, j);
          for (std::size_t i = u; i < std::min(run.size(), u + length - 1); ++i) row[j] += run[i];
        }
      }
      float sum = 0.0f;
      for (std::size_t j = band.row(t).begin; j < band.row(t).end; ++j) sum += row[j];
      for (std::size_t j = 0; j < 3; ++j) {
        // Each cell is its row value divided in double by the row sum plus 1e-7, then rounded to
        // float. Cells outside the band are exactly 0.
        const float expected =
            band.contains(t, j) ? static_cast<float>(static_cast<double>(row[j]) / (static_cast<double>(sum) + 1e-7))
                                : 0.0f;
        EXPECT_TRUE(same_bits(occupancies->at(t, j), expected)) << t << ", " << j;
      }
    }
  }
}

TEST(DurationOccupancies, VectorOccupancyKernelsMatchTheScalarSums) {
  // Matrices of posteriors with zero runs, tiny and ordinary values; every
  // kernel lane must add in the scalar order.
  std::vector<detail::OccupancyKernels> kernels = {detail::baseline_occupancy_kernels()};
  if (__builtin_cpu_supports("avx2")) kernels.push_back(detail::avx2_occupancy_kernels());
  constexpr std::size_t lanes = detail::OccupancyKernels::kLanes;
  std::mt19937 rng(31);
  for (int trial = 0; trial < 300; ++trial) {
    // longest ranges over 0..29, and entries over 1..longest, or 0 when longest is 0.
    const std::size_t longest = rng() % 30;
    const std::size_t entries = longest == 0 ? 0 : 1 + rng() % longest;
    // The behind columns to the left of start keep start + lane - u from going below column 0.
    const std::size_t behind = entries == 0 ? 0 : entries - 1;
    const std::size_t blocks = 1 + rng() % 3;
    const std::size_t width = behind + blocks * lanes;
    std::vector<float> matrix(longest * width);
    for (float& v : matrix) {
      const std::uint32_t r = rng() % 10;
      // 30% of the cells are zero, 10% are 0 to 4 times the smallest normal float, and the rest
      // lie in 0..0.999.
      v = r < 3   ? 0.0f
          : r < 4 ? 1.1754944e-38f * static_cast<float>(rng() % 5)
                  : static_cast<float>(rng() % 1000) * 1e-3f;
    }
    // start falls on a lane-block boundary after the behind columns.
    const std::size_t start = behind + (rng() % blocks) * lanes;
    for (const detail::OccupancyKernels& k : kernels) {
      float out[lanes];
      k.sums(matrix.data(), width, entries, longest, start, out);
      for (std::size_t lane = 0; lane < lanes; ++lane) {
        float sum = 0.0f;
        // For each entry offset u, rows u to longest - 1 are summed from column start + lane - u.
        // The loops follow the order the kernels must keep for identical bits.
        for (std::size_t u = 0; u < entries; ++u) {
          for (std::size_t i = u; i < longest; ++i) sum += matrix[i * width + start + lane - u];
        }
        EXPECT_TRUE(same_bits(out[lane], sum)) << trial << " lane " << lane;
      }
    }
  }
}

}  // namespace
}  // namespace talvo::hsmm
