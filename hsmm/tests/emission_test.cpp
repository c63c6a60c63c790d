/*
 * Tests emission scoring: the radius and slope range helpers, the segment band built from
 * boundaries, and the scored table returned by `sample_emission_densities` and
 * `emission_log_probabilities` for the `All`, `StateRadius` and `LinearSlope` samplings. A small
 * fixed utterance of unit Gaussians pins exact table bits, with unscored cells holding `LOG_ZERO`.
 * Random models check that every band cell equals the per-frame weighted sum of its streams, added
 * in stream order. They also check that the baseline and AVX2 kernels agree with that sum bit for
 * bit, including at float extremes. Other tests check that input checks report their errors in a
 * fixed order, and that a prepared model gives the same tables and errors as the model itself.
 */
#include "hsmm/src/emission.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "hsmm/src/scalar.h"
#include "hsmm/tests/search_fixtures.h"
#include "hsmm/tests/statistics_bits.h"

namespace talvo::hsmm {
namespace {

using testing::duration_state;
using testing::line_model;
using testing::mixture;
using testing::observation;
using testing::same_bits;
using testing::segmentation;

// Passed as the parameter where a sampling ignores it (`All`), and written into features as a
// non-finite value.
constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
// Unscored cells of `dense()` hold this value, so expected grids mark them with Z.
constexpr float Z = LOG_ZERO;

// ln N(x; k, 1) for |x - k| = 0, 1, 2.
constexpr float AT_0 = -0.9189385f;
// The Gaussian exponent is -d²/2, so AT_1 is AT_0 - 0.5 and AT_2 is AT_0 - 2, each stored as a
// float literal.
constexpr float AT_1 = -1.4189385f;
constexpr float AT_2 = -2.9189386f;

// Three unit Gaussians at 0, 1, 2 over the frames 0 1 2 2 1, in three
// segments [0, 2), [2, 4), [4, 5) using states 0, 1, 2.
struct Utterance {
  // The fixture's table has five frames and three states. The tests below read column k as segment
  // k and the scores as Gaussians centred at k.
  ModelParameters model = line_model(3, {duration_state(2.0f, 1.0f)});
  // One stream of dimension 1. Frame t's value sits at `values[t * dimensions]`.
  ObservationData features = observation({{0.0f, 1.0f, 2.0f, 2.0f, 1.0f}}, {1});
  // Boundaries are exclusive segment ends, and the last one must equal the frame count, 5. Segment
  // k's scored frames run from the previous boundary up to and including its own.
  SegmentationData segments = segmentation({2, 4, 5}, {0, 0, 0});

  // `parameter` is the state radius under `StateRadius` and the slope under `LinearSlope`. `All`
  // accepts even NaN here (see the checks test).
  Result<StateScoreTable, ModelError> score(EmissionSampling sampling, float temperature, float parameter) const {
    return emission_log_probabilities(model, features, segments, sampling, temperature, parameter);
  }
};

// Every case fits `lo = trunc(k - radius)` and `hi = trunc(k + radius)`, clamped to [0, segments -
// 1], with hi inclusive. For example, k 5 and radius 2.5 give 2.5 → 2 and 7.5 → 7. k 4 and radius
// 0.999 give 3.001 → 3, and 4.999 is clamped to 4. A radius of 1e30 only clamps, giving 0 to 4.
TEST(RadiusRange, TruncatesThirtyTwoBitBounds) {
  struct Case {
    std::size_t k, segments;
    float radius;
    std::size_t lo, hi;
  };
  for (const Case& c : {Case{5, 10, 2.5f, 2, 7}, Case{5, 8, 2.5f, 2, 7}, Case{0, 3, 0.0f, 0, 0},
                        Case{2, 3, 5.0f, 0, 2}, Case{1, 5, 1e30f, 0, 4}, Case{4, 5, 0.999f, 3, 4}}) {
    const RadiusRange r = radius_range(c.k, c.segments, c.radius);
    EXPECT_EQ(r.lo, c.lo) << c.k << " " << c.radius;
    EXPECT_EQ(r.hi, c.hi) << c.k << " " << c.radius;
  }
}

// Every (frame, segment) the plain segment-by-segment walk visits.
std::set<std::pair<std::size_t, std::size_t>> visited_cells(const std::vector<std::int32_t>& boundaries,
                                                            std::size_t frames, float radius) {
  // Reference model of the band: a set of (frame, segment) pairs built by brute force, for
  // comparison with `segment_band`'s columns.
  std::set<std::pair<std::size_t, std::size_t>> cells;
  const std::size_t n = boundaries.size();
  for (std::size_t k = 0; k < n; ++k) {
    // A segment starts at the previous boundary. For boundaries {2, 4, 5}, segment 1 starts at
    // frame 2, which segment 0 also covers as its end frame.
    const std::size_t first = k == 0 ? 0 : static_cast<std::size_t>(boundaries[k - 1]);
    // The last boundary equals `frames`, which is not a valid frame, so the inclusive end is
    // clamped to `frames - 1`. Segment 2 of {2, 4, 5} covers frame 4 only.
    const std::size_t last = std::min<std::size_t>(static_cast<std::size_t>(boundaries[k]), frames - 1);
    const RadiusRange r = radius_range(k, n, radius);
    // A segment whose radius range is empty adds no cells at all, whatever its frames.
    for (std::size_t t = first; t <= last && !r.empty(); ++t) {
      for (std::size_t j = r.lo; j <= r.hi; ++j) cells.insert({t, j});
    }
  }
  return cells;
}

// Over 300 random cases, the union of each column's [begin, end) frames must equal the brute-force
// visit set exactly. Since each column is one interval, every segment's visited frames must form a
// contiguous run.
TEST(SegmentBand, ColumnsHoldExactlyTheVisitedCells) {
  std::mt19937 rng(7);
  for (int trial = 0; trial < 300; ++trial) {
    const std::size_t frames = 1 + rng() % 12;
    const std::size_t n = 1 + rng() % 9;
    std::vector<std::int32_t> boundaries(n);
    // Sorted random boundaries may repeat, giving empty segments, and may be 0. Forcing the last
    // one to `frames` keeps the final-boundary rule.
    for (auto& b : boundaries) b = static_cast<std::int32_t>(rng() % (frames + 1));
    std::sort(boundaries.begin(), boundaries.end());
    boundaries.back() = static_cast<std::int32_t>(frames);
    // Radii 0 to 3 in steps of 0.5, so truncation of half values is exercised.
    const float radius = static_cast<float>(rng() % 7) * 0.5f;
    auto band = segment_band(boundaries, frames, radius, ModelError{"no memory"});
    ASSERT_TRUE(band.ok());
    const auto expected = visited_cells(boundaries, frames, radius);
    std::set<std::pair<std::size_t, std::size_t>> columns;
    for (std::size_t j = 0; j < n; ++j) {
      for (std::size_t t = band->columns[j].begin; t < band->columns[j].end; ++t) {
        columns.insert({t, j});
        // Every column cell must also be reported by the band's own membership test, not just
        // listed in the column.
        EXPECT_TRUE(band->band->contains(t, j)) << trial;
      }
    }
    EXPECT_EQ(columns, expected) << "trial " << trial;
  }
}

// The cases fit `width = slope × segments` and `range = [m - w, m + w)` clamped to [0, segments),
// with `m = floor(segments × t / frames)`. At t 50, m is 5, giving [2, 8). At t 99, m is 9, giving
// [6, 12) clamped to [6, 10).
TEST(SlopeBand, FollowsTheLineFromFirstToLastSegment) {
  EXPECT_EQ(slope_width(0.3f, 10), 3u);
  EXPECT_EQ(slope_range(50, 100, 10, 3), (BandRow{2, 8}));
  EXPECT_EQ(slope_range(0, 100, 10, 3), (BandRow{0, 3}));
  EXPECT_EQ(slope_range(99, 100, 10, 3), (BandRow{6, 10}));
  // Slope 0 scores nothing; a positive slope too small for the segment count
  // still keeps a band one segment wide on each side.
  EXPECT_EQ(slope_width(0.0f, 10), 0u);
  // 0.05 × 10 is 0.5, yet the width is 1. NaN and negative slopes give width 0, the same as slope
  // 0.
  EXPECT_EQ(slope_width(0.05f, 10), 1u);
  EXPECT_EQ(slope_width(NaN, 10), 0u);
  EXPECT_EQ(slope_width(-1.0f, 10), 0u);
  // Width 0 leaves an empty range even in the middle of the segments.
  EXPECT_EQ(slope_range(5, 10, 10, 0).size(), 0u);
}

// Row t, column k is ln N(x_t; k, 1). Frame 2 has value 2, so its row reads AT_2, AT_1, AT_0.
TEST(SampleEmissionDensities, AllScoresEveryCell) {
  const Utterance u;
  auto table = u.score(EmissionSampling::All, 1.0f, NaN);
  ASSERT_TRUE(table.ok());
  EXPECT_EQ(table->frames(), 5u);
  EXPECT_EQ(table->states(), 3u);
  EXPECT_TRUE(same_bits(table->dense(), {AT_0, AT_1, AT_2,  //
                                         AT_1, AT_0, AT_1,  //
                                         AT_2, AT_1, AT_0,  //
                                         AT_2, AT_1, AT_0,  //
                                         AT_1, AT_0, AT_1}));
}

// Frame 2 ends segment 0 and starts segment 1, so both columns 0 and 1 are scored there. Frame 4
// likewise gets columns 1 and 2.
TEST(SampleEmissionDensities, StateRadiusScoresSegmentFramesAndTheirEndBoundary) {
  const Utterance u;
  auto table = u.score(EmissionSampling::StateRadius, 1.0f, 0.0f);
  ASSERT_TRUE(table.ok());
  // Radius 0: each segment's own column, on its frames and its end frame.
  EXPECT_TRUE(same_bits(table->dense(), {AT_0, Z, Z,     //
                                         AT_1, Z, Z,     //
                                         AT_2, AT_1, Z,  //
                                         Z, AT_1, Z,     //
                                         Z, AT_0, AT_1}));
  // At radius 1, every frame of every segment reaches at least its neighbour. Only segment 0's
  // private frames, 0 and 1, miss column 2.
  auto wide = u.score(EmissionSampling::StateRadius, 1.0f, 1.0f);
  auto all = u.score(EmissionSampling::All, 1.0f, 0.0f);
  // Radius 1 reaches segments 0 to 2 from segment 1's frames 2 to 4; frames
  // 0 and 1 belong to segment 0 only, whose range stops at segment 1.
  std::vector<float> expected = all->dense();
  // The index is row × 3 + column, since the table is dense in frame-major order with three
  // states.
  expected[0 * 3 + 2] = Z;
  expected[1 * 3 + 2] = Z;
  EXPECT_TRUE(same_bits(wide->dense(), expected));
}

// Boundaries {3, 3, 5} make segment 1 empty. It still scores its start frame 3, which is also
// segment 0's end frame and segment 2's first frame.
TEST(SampleEmissionDensities, EmptySegmentVisitsItsStartFrame) {
  Utterance u;
  u.segments = segmentation({3, 3, 5}, {0, 0, 0});
  auto table = u.score(EmissionSampling::StateRadius, 1.0f, 0.0f);
  ASSERT_TRUE(table.ok());
  const std::vector<float> grid = table->dense();
  for (std::size_t t = 0; t < 5; ++t) {
    for (std::size_t k = 0; k < 3; ++k) {
      // Segment 0 covers frames 0 to 3, segment 1 covers frame 3 only, and segment 2 covers frames
      // 3 to 4.
      const bool scored = (k == 0 && t <= 3) || (k == 1 && t == 3) || (k == 2 && t >= 3);
      EXPECT_EQ(grid[t * 3 + k] != Z, scored) << t << " " << k;
    }
  }
}

// `LinearSlope` reads only the frame and segment counts. Boundaries that would fail the ordering
// check are not looked at.
TEST(SampleEmissionDensities, LinearSlopeScoresTheSlopeRange) {
  Utterance u;
  u.segments.boundaries = {5, 1, 0};  // never looked at
  auto table = u.score(EmissionSampling::LinearSlope, 1.0f, 0.4f);
  ASSERT_TRUE(table.ok());
  // w = 1: frame t scores segments [m - 1, m + 1) with m = floor(3 t / 5).
  EXPECT_TRUE(same_bits(table->dense(), {AT_0, Z, Z,     //
                                         AT_1, Z, Z,     //
                                         AT_2, AT_1, Z,  //
                                         AT_2, AT_1, Z,  //
                                         Z, AT_0, AT_1}));
  // Slope 0 scores nothing, so a non-finite feature goes unnoticed.
  u.features.streams[0].values[2] = NaN;
  // The finiteness check covers scored frames only. With no cell in the band, the NaN at frame 2
  // is never read.
  auto none = u.score(EmissionSampling::LinearSlope, 1.0f, 0.0f);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(same_bits(none->dense(), std::vector<float>(15, Z)));
  EXPECT_EQ(none->band().cells(), 0u);
}

TEST(SampleEmissionDensities, TemperatureZeroScoresZeroAndWeightsScaleStreams) {
  Utterance u;
  // -0.0 passes the nonnegative check because -0.0 >= 0. At temperature 0, every scored cell is
  // exactly +0 or Z.
  auto cold = u.score(EmissionSampling::StateRadius, -0.0f, 0.0f);
  ASSERT_TRUE(cold.ok());
  // same_bits tells -0.0 from +0.0, so this also pins the sign of the zero scores.
  for (const float v : cold->dense()) EXPECT_TRUE(same_bits(v, Z) || same_bits(v, 0.0f));

  // Two streams: 0 + lp_0 x w_0 + lp_1 x w_1, in 32 bits.
  u.model.streams.push_back(u.model.streams[0]);
  // Weights 0.5 and 2 make each stream's share visible in the sum. The expected values add from
  // 0.0f in stream order, because float addition order changes bits.
  u.model.streams[0].weight = 0.5f;
  u.model.streams[1].weight = 2.0f;
  u.features.streams.push_back(u.features.streams[0]);
  u.features.streams[1].values = {2.0f, 2.0f, 2.0f, 2.0f, 2.0f};
  // Stream 1 maps segments 0, 1, 2 to states 2, 1, 0. Cell (0, 0) therefore scores the value 2
  // against state 2 (AT_0). Cell (4, 1) scores 2 against state 1 (AT_1).
  u.segments.output_states.push_back({2, 1, 0});
  auto table = u.score(EmissionSampling::All, 1.0f, 0.0f);
  ASSERT_TRUE(table.ok());
  EXPECT_TRUE(same_bits(table->at(0, 0), (0.0f + AT_0 * 0.5f) + AT_0 * 2.0f));
  EXPECT_TRUE(same_bits(table->at(0, 2), (0.0f + AT_2 * 0.5f) + AT_2 * 2.0f));
  EXPECT_TRUE(same_bits(table->at(4, 1), (0.0f + AT_0 * 0.5f) + AT_1 * 2.0f));
}

TEST(SampleEmissionDensities, ChecksRunInOrderBeforeAnyScoring) {
  // Start with one fault per check and mend them one by one: each time the
  // earliest remaining fault must be the one reported.
  Utterance u;
  // The preparation is made from the unaltered streams. The model faults added below must still be
  // reported, in order.
  const ModelParameters original = u.model;
  auto prepared = prepare_emissions(original.streams);
  ASSERT_TRUE(prepared.ok());
  EmissionSampling sampling = EmissionSampling::StateRadius;
  float temperature = -1.0f;
  float radius = NaN;
  // One past the largest i32 value, so the frame count cannot be stored in that format.
  u.features.frames = 2147483648u;
  u.features.streams.clear();
  u.segments.duration_states.pop_back();
  u.segments.outgoing[1].clear();
  // The boundaries {4, 2, 4} are both out of order and short of the frame count. This lets two
  // consecutive checks fire in turn.
  u.segments.boundaries = {4, 2, 4};
  u.segments.output_states[0][2] = 9;
  // A mixture with no means fails the parameter-length check. Its mend gives it two dimensions,
  // which then trips the later dimension-mismatch check until it is popped.
  u.model.streams[0].emissions.push_back(mixture({1.0f}, {0.0f}, {1.0f}));
  u.model.streams[0].emissions.back().means.clear();
  u.model.streams[0].weight = NaN;
  u.model.streams.push_back(original.streams[0]);

  // Each entry pairs a message with the mend that clears it. Some mends plant the next fault: the
  // stream added with dimension 0, and the NaN in the last frame, which only the final check
  // rejects.
  const std::vector<std::pair<std::string_view, std::function<void()>>> steps = {
      {"frame count exceeds the legacy format", [&] { u.features.frames = 5; }},
      {"an observation requires at least one stream",
       [&] { u.features.streams.push_back({{0.0f, 1.0f, 2.0f, 2.0f}, 0}); }},
      {"observation dimensions must be positive and fit i32", [&] { u.features.streams[0].dimensions = 1; }},
      {"observation storage does not match dimensions",
       [&] { u.features.streams[0].values = {0.0f, 1.0f, 2.0f, 2.0f, NaN}; }},
      {"segmentation arrays have inconsistent lengths", [&] { u.segments.duration_states.push_back(0); }},
      {"outgoing jumps must terminate with a single delta-1 transition", [&] { u.segments.outgoing[1] = {{1, 1.0f}}; }},
      {"parameter lengths do not match dimensions",
       [&] { u.model.streams[0].emissions.back() = mixture({1.0f}, {0.0f, 0.0f}, {1.0f, 1.0f}); }},
      {"model, observation, and segmentation stream counts differ", [&] { u.model.streams.pop_back(); }},
      {"temperature must be finite and nonnegative", [&] { temperature = 1.0f; }},
      {"state pruning radius must be finite and nonnegative", [&] { radius = 0.0f; }},
      {"segment boundaries must be ordered within the observation", [&] { u.segments.boundaries = {2, 4, 4}; }},
      {"final segment boundary must match the frame count", [&] { u.segments.boundaries = {2, 4, 5}; }},
      {"stream weights must be finite and nonnegative", [&] { u.model.streams[0].weight = 1.0f; }},
      {"emission state is out of range", [&] { u.segments.output_states[0][2] = 2; }},
      {"emission and observation dimensions differ", [&] { u.model.streams[0].emissions.pop_back(); }},
      {"observation must have matching dimensions and finite values", [&] { u.features.streams[0].values[4] = 1.0f; }},
  };
  // Each pass expects the earliest remaining fault's message, then mends it. Reordering the checks
  // in the scorer makes this loop fail at the first swapped pair.
  for (const auto& [message, mend] : steps) {
    auto table = sample_emission_densities(u.model, u.features, u.segments, sampling, *prepared, temperature, radius);
    ASSERT_FALSE(table.ok()) << message;
    EXPECT_EQ(table.error().message, message);
    mend();
  }
  // Once all sixteen faults are mended, the same call succeeds.
  EXPECT_TRUE(sample_emission_densities(u.model, u.features, u.segments, sampling, *prepared, temperature, radius).ok());
  // The slope check in its place for LinearSlope; All checks neither.
  EXPECT_EQ(u.score(EmissionSampling::LinearSlope, 1.0f, -1.0f).error().message,
            "linear pruning slope must be finite and nonnegative");
  EXPECT_TRUE(u.score(EmissionSampling::All, 1.0f, NaN).ok());
  // Negative zero passes both the temperature and the slope checks.
  EXPECT_TRUE(u.score(EmissionSampling::LinearSlope, -0.0f, -0.0f).ok());
}

// With a model prepared once, every check reads the model's side from the
// preparation: each fault must still give the error the model itself gives,
// and every table the same bits, in all three samplings. A preparation of
// another model is no shortcut: the model itself is asked.
TEST(SampleEmissionDensities, PreparedModelGivesTheSameTablesAndErrors) {
  // Each case mutates the fixture and/or the radius-or-slope parameter before preparing, so the
  // preparation always matches the model passed in.
  struct Case {
    const char* name;
    std::function<void(Utterance&, float&)> change;
  };
  const std::vector<Case> cases = {
      {"valid", [](Utterance&, float&) {}},
      {"bad observation", [](Utterance& u, float&) { u.features.streams[0].values.pop_back(); }},
      {"no segments", [](Utterance& u, float&) { u.segments = SegmentationData::create(1, 0); }},
      {"unordered boundaries", [](Utterance& u, float&) { u.segments.boundaries = {4, 2, 5}; }},
      {"bad radius or slope", [](Utterance&, float& parameter) { parameter = -1.0f; }},
      {"emission state out of range", [](Utterance& u, float&) { u.segments.output_states[0][1] = 3; }},
      {"unused mixture of another dimension",
       [](Utterance& u, float&) { u.model.streams[0].emissions.push_back(mixture({1.0f}, {0.0f, 0.0f}, {1.0f, 1.0f}, 2)); }},
      {"observation of another dimension",
       [](Utterance& u, float&) { u.features = observation({{0.0f, 1.0f, 2.0f, 2.0f, 1.0f, 0.0f}}, {2}); }},
      {"more model streams", [](Utterance& u, float&) { u.model.streams.push_back(u.model.streams[0]); }},
      {"non-finite scored frame", [](Utterance& u, float&) { u.features.streams[0].values[3] = NaN; }},
  };
  for (const EmissionSampling sampling : {EmissionSampling::All, EmissionSampling::StateRadius,
                                          EmissionSampling::LinearSlope}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " in sampling " + std::to_string(static_cast<int>(sampling)));
      Utterance u;
      float parameter = 0.5f;
      c.change(u, parameter);
      // `prepare_scoring` must succeed in every case, including bad observations, segmentations
      // and parameters; none of them are part of the model.
      auto prepared = prepare_scoring(u.model);
      ASSERT_TRUE(prepared);
      // This reference call passes only the prepared emissions. Below, the full preparation is
      // given with the model itself and with an equal copy of it.
      auto whole = sample_emission_densities(u.model, u.features, u.segments, sampling, prepared->emissions, 0.75f,
                                             parameter);
      // The copy is a separate object of equal value. Results must not depend on which model
      // object the preparation sits beside.
      const ModelParameters copy = u.model;
      for (const ModelParameters* model : {static_cast<const ModelParameters*>(&u.model), &copy}) {
        auto once = sample_emission_densities(*model, u.features, u.segments, sampling, *prepared, 0.75f, parameter);
        ASSERT_EQ(once.ok(), whole.ok());
        if (whole.ok()) {
          EXPECT_TRUE(same_bits(once->dense(), whole->dense()));
        } else {
          EXPECT_EQ(once.error().message, whole.error().message);
        }
      }
    }
  }
  // The preparation refuses what the model's own checks would refuse first.
  Utterance u;
  u.model.streams[0].weight = NaN;
  // The preparation itself refuses a NaN stream weight, with the scorer's message.
  EXPECT_EQ(prepare_scoring(u.model).error().message, "stream weights must be finite and nonnegative");
}

TEST(SampleEmissionDensities, EveryScoredCellIsTheWeightedSumOfItsStreams) {
  // Frames are scored several at a time; each cell must still be the plain
  // per-frame sum 0 + lp_0 x w_0 + lp_1 x w_1 + ...
  std::mt19937 rng(43);
  // Temperature 0 is included, so the zero-score path is checked against the same per-stream sum.
  const float temperatures[] = {1.0f, 0.5f, 0.0f};
  for (int trial = 0; trial < 60; ++trial) {
    const ModelParameters model = testing::random_model(rng, 1 + rng() % 3, 4, 2);
    const std::size_t frames = 1 + rng() % 30;
    const ObservationData features = testing::random_observation(rng, model, frames);
    const SegmentationData segments = testing::random_segmentation(rng, model, frames, 1 + rng() % 6, false);
    // Prepared once per trial and shared by all three samplings.
    const auto prepared = *prepare_emissions(model.streams);
    const float temperature = temperatures[rng() % 3];
    for (const auto& [sampling, parameter] : {std::pair{EmissionSampling::All, 0.0f},
                                              std::pair{EmissionSampling::StateRadius, 1.0f},
                                              std::pair{EmissionSampling::LinearSlope, 0.3f}}) {
      auto table = sample_emission_densities(model, features, segments, sampling, prepared, temperature, parameter);
      ASSERT_TRUE(table.ok());
      for (std::size_t t = 0; t < frames; ++t) {
        // Only cells inside the band's row are compared. Cells outside it are not checked here.
        const BandRow row = table->band().row(t);
        for (std::size_t k = row.begin; k < row.end; ++k) {
          float expected = 0.0f;
          for (std::size_t i = 0; i < model.streams.size(); ++i) {
            const auto state = static_cast<std::size_t>(segments.output_states[i][k]);
            const ObservationStreamData& stream = features.streams[i];
            const std::span<const float> x(stream.values.data() + t * stream.dimensions, stream.dimensions);
            // The sum starts at 0.0f and adds streams in index order, the same order the scorer
            // must use for identical bits.
            expected = expected + *PreparedGaussianView(prepared[i][state]).log_probability(x, temperature) *
                                      model.streams[i].weight;
          }
          const float got = table->at(t, k);
          ASSERT_TRUE(same_bits(got, expected)) << trial << " " << t << " " << k;
        }
      }
    }
  }
}

// The scoring kernels to check: the baseline everywhere, AVX2 where the
// processor has it.
std::vector<detail::EmissionKernel> kernels() {
  // The baseline kernel is always tested. AVX2 is added only when the running processor reports
  // support, via the GCC/Clang builtin.
  std::vector<detail::EmissionKernel> all = {detail::EmissionKernel::Baseline};
  if (__builtin_cpu_supports("avx2")) all.push_back(detail::EmissionKernel::Avx2);
  return all;
}

const char* kernel_name(detail::EmissionKernel kernel) {
  return kernel == detail::EmissionKernel::Avx2 ? "avx2" : "baseline";
}

// The score of one cell frame by frame: 0 + lp_0 x w_0 + lp_1 x w_1 + ...
Result<float, ModelError> cell_score(const ModelParameters& model, const ObservationData& features,
                                     const SegmentationData& segments, const PreparedEmissions& prepared,
                                     float temperature, std::size_t t, std::size_t k) {
  // Mirrors the per-frame reference sum. The first stream whose log-probability fails stops the
  // sum and passes its error up.
  float expected = 0.0f;
  for (std::size_t i = 0; i < model.streams.size(); ++i) {
    const auto state = static_cast<std::size_t>(segments.output_states[i][k]);
    const ObservationStreamData& stream = features.streams[i];
    const std::span<const float> x(stream.values.data() + t * stream.dimensions, stream.dimensions);
    auto lp = PreparedGaussianView(prepared[i][state]).log_probability(x, temperature);
    if (!lp) return fail(lp.error());
    expected = expected + *lp * model.streams[i].weight;
  }
  return expected;
}

// Every cell of the table: scored cells equal to the frame-by-frame score,
// the others the log-domain zero.
::testing::AssertionResult scores_every_cell_frame_by_frame(const StateScoreTable& table, const ModelParameters& model,
                                                           const ObservationData& features,
                                                           const SegmentationData& segments,
                                                           const PreparedEmissions& prepared, float temperature) {
  // The scan stops at the first differing cell, reporting its frame and segment along with
  // same_bits' own message.
  for (std::size_t t = 0; t < table.frames(); ++t) {
    const BandRow row = table.band().row(t);
    for (std::size_t k = row.begin; k < row.end; ++k) {
      auto expected = cell_score(model, features, segments, prepared, temperature, t, k);
      if (!expected) return ::testing::AssertionFailure() << "frame " << t << ": " << expected.error().message;
      if (auto same = same_bits(table.at(t, k), *expected); !same) {
        return ::testing::AssertionFailure() << "frame " << t << " segment " << k << ": " << same.message();
      }
    }
  }
  return ::testing::AssertionSuccess();
}

// Mixtures of `dimensions` dimensions and 1 to `most` components, with
// weights that need not sum to one and are sometimes 0.
ModelParameters model_of_dimensions(std::mt19937& rng, const std::vector<std::size_t>& dimensions,
                                    std::size_t emissions, std::size_t most) {
  // Stream weights are 0 about one time in five, otherwise drawn from [0.25, 1.75). Component
  // weights are 0 about 15% of the time. Means lie in [-2, 2) and variances in [0.05, 3.05), so
  // none is zero.
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  ModelParameters model;
  for (const std::size_t dims : dimensions) {
    StreamParameters stream;
    stream.weight = unit(rng) < 0.2f ? 0.0f : 0.25f + 1.5f * unit(rng);
    for (std::size_t e = 0; e < emissions; ++e) {
      const std::size_t components = 1 + rng() % most;
      std::vector<float> weights(components), means(components * dims), variances(components * dims);
      for (float& w : weights) w = unit(rng) < 0.15f ? 0.0f : unit(rng);
      for (float& m : means) m = 4.0f * unit(rng) - 2.0f;
      for (float& v : variances) v = 0.05f + 3.0f * unit(rng);
      stream.emissions.push_back(testing::mixture(weights, means, variances));
    }
    model.streams.push_back(stream);
  }
  // One duration state is enough: the emission tests only need a valid model around the mixtures.
  model.durations.push_back(duration_state(3.0f, 2.0f));
  return model;
}

// A random model of the given stream dimensions, an utterance and a
// segmentation of it, and the prepared emissions.
struct RandomUtterance {
  ModelParameters model;
  ObservationData features;
  SegmentationData segments;
  PreparedEmissions prepared;

  // Members are initialised in declaration order. The model is built before the features, segments
  // and preparation read it, so reordering the fields would read an empty model. The preparation's
  // result is dereferenced without a check.
  RandomUtterance(std::mt19937& rng, const std::vector<std::size_t>& dimensions, std::size_t most_components,
                  std::size_t frames, std::size_t segment_count)
      : model(model_of_dimensions(rng, dimensions, 5, most_components)),
        features(testing::random_observation(rng, model, frames)),
        segments(testing::random_segmentation(rng, model, frames, segment_count, false)),
        prepared(*prepare_emissions(model.streams)) {}
};

TEST(SampleEmissionDensities, KernelsMatchTheFrameByFrameScore) {
  // Dimensions below, at and past the lane count, 1 to 5 streams of 1 to 6
  // components (the kernels take streams and components in groups of four),
  // runs of frames starting and ending anywhere in a block of lanes.
  std::mt19937 rng(1212);
  // Dimensions around multiples of four reach full, partial and leftover groups in the kernels.
  const std::size_t dimension_choices[] = {1, 2, 3, 4, 5, 7, 8, 9, 13, 16, 17, 39};
  const float temperatures[] = {1.0f, 0.5f, 0.0f, 2.0f};
  for (int trial = 0; trial < 80; ++trial) {
    std::vector<std::size_t> dimensions(1 + rng() % 5);
    for (std::size_t& d : dimensions) d = dimension_choices[rng() % std::size(dimension_choices)];
    const std::size_t frames = 1 + rng() % 70;
    const RandomUtterance u(rng, dimensions, 6, frames, 1 + rng() % 12);
    const float temperature = temperatures[rng() % std::size(temperatures)];
    // Radius 0 to 2.5 in halves, and slope 0.05 to 0.75 in steps of 0.1.
    const float radius = static_cast<float>(rng() % 6) * 0.5f;
    const float slope = 0.05f + 0.1f * static_cast<float>(rng() % 8);
    for (const auto& [sampling, parameter] : {std::pair{EmissionSampling::All, 0.0f},
                                              std::pair{EmissionSampling::StateRadius, radius},
                                              std::pair{EmissionSampling::LinearSlope, slope}}) {
      for (const detail::EmissionKernel kernel : kernels()) {
        auto table = detail::sample_emission_densities_with(kernel, u.model, u.features, u.segments, sampling,
                                                            u.prepared, temperature, parameter);
        ASSERT_TRUE(table.ok());
        EXPECT_TRUE(
            scores_every_cell_frame_by_frame(*table, u.model, u.features, u.segments, u.prepared, temperature))
            << "trial " << trial << " sampling " << static_cast<int>(sampling) << " " << kernel_name(kernel);
      }
    }
  }
}

TEST(SampleEmissionDensities, KernelsMatchTheFrameByFrameScoreOverLongUtterances) {
  // Long enough that the frames are taken in several windows, with the
  // segments' runs of frames short (state radius) and long (slope, all).
  std::mt19937 rng(77);
  // 6007 frames in 600 segments gives about ten frames each. The `All` run uses its own
  // three-segment split, so each segment's frames run long.
  const std::size_t frames = 6007;
  const RandomUtterance u(rng, {13, 5}, 3, frames, 600);
  const SegmentationData three = testing::random_segmentation(rng, u.model, frames, 3, false);
  for (const detail::EmissionKernel kernel : kernels()) {
    for (const auto& [sampling, parameter, segmentation] :
         {std::tuple{EmissionSampling::StateRadius, 2.0f, &u.segments},
          std::tuple{EmissionSampling::LinearSlope, 0.05f, &u.segments},
          std::tuple{EmissionSampling::All, 0.0f, &three}}) {
      auto table = detail::sample_emission_densities_with(kernel, u.model, u.features, *segmentation, sampling,
                                                          u.prepared, 1.0f, parameter);
      ASSERT_TRUE(table.ok());
      EXPECT_TRUE(scores_every_cell_frame_by_frame(*table, u.model, u.features, *segmentation, u.prepared, 1.0f))
          << "sampling " << static_cast<int>(sampling) << " " << kernel_name(kernel);
    }
  }
}

TEST(SampleEmissionDensities, KernelsMatchTheFrameByFrameScoreAtExtremes) {
  // One segment per mixture, every frame scored against each: frames far
  // from every mean, overflowing squared distances, densities past the
  // exponential's range, sums that vanish, underflow or overflow.
  constexpr float BIG = 3e38f;
  // A variance of 1e-40 is subnormal, so its inverse overflows float. Two such dimensions already
  // push the log density past the exponential's range.
  constexpr float TINY = 1e-40f;  // subnormal: 2 dimensions give a density past 88.7
  struct Case {
    const char* name;
    GaussianMixtureParameters mixture;
  };
  const std::vector<Case> cases = {
      {"one component", mixture({1.0f}, {0.5f, -1.0f}, {1.0f, 2.0f})},
      {"two components", mixture({0.4f, 0.6f}, {0.0f, 0.0f, 1.0f, -1.0f}, {1.0f, 1.0f, 0.5f, 0.5f})},
      {"zero weights", mixture({0.0f, 0.0f}, {0.0f, 0.0f, 1.0f, 1.0f}, {1.0f, 1.0f, 1.0f, 1.0f})},
      {"tiny weights", mixture({1e-3f, 1e-30f}, {0.0f, 0.0f, 1.0f, 1.0f}, {1.0f, 1.0f, 1.0f, 1.0f})},
      {"huge weights", mixture({BIG, BIG}, {0.0f, 0.0f, 1.0f, 1.0f}, {1.0f, 1.0f, 1.0f, 1.0f})},
      {"tiny variances", mixture({0.5f, 0.5f}, {0.0f, 0.0f, 1.0f, 1.0f}, {TINY, TINY, TINY, 1.0f})},
      {"tiny variance alone", mixture({1.0f}, {0.0f, 0.0f}, {TINY, TINY})},
      // 0 x infinity: a NaN sum, whose pattern has the sign bit set.
      {"zero weight on an overflow", mixture({0.0f, 1.0f}, {0.0f, 0.0f, 1.0f, 1.0f}, {TINY, TINY, 1.0f, 1.0f})},
      {"huge variances", mixture({0.5f, 0.5f}, {0.0f, 0.0f, BIG, -BIG}, {BIG, BIG, BIG, BIG})},
  };
  // 26 values over 2 dimensions make 13 frames. They include frames at ±3e38, which overflow a
  // squared distance, a subnormal 1e-45 and an exact zero.
  const std::vector<float> values = {0.0f,  0.0f, 1e3f,  -1e3f, 1e18f, 1e18f, BIG,   -BIG, -BIG, BIG,  1.0f,
                                     1.0f,  1e-3f, 1e-3f, 40.0f, 0.0f, 0.0f,  90.0f, 1e-45f, 0.0f, -7.0f, 3.0f,
                                     -BIG, -BIG, 0.5f, -1.0f};
  ModelParameters model;
  model.streams.emplace_back();
  for (const Case& c : cases) model.streams[0].emissions.push_back(c.mixture);
  model.durations.push_back(duration_state(3.0f, 2.0f));
  const ObservationData features = observation({values}, {2});
  // Every boundary equals the frame count, so segment 0 spans all frames and the rest are empty.
  // Under `All`, every cell is scored regardless.
  std::vector<std::int32_t> boundaries(cases.size(), static_cast<std::int32_t>(features.frames));
  SegmentationData segments = segmentation(boundaries, std::vector<std::int32_t>(cases.size(), 0));
  // Segment k is scored against mixture k, so each column tests one case against all 13 frames.
  for (std::size_t k = 0; k < cases.size(); ++k) segments.output_states[0][k] = static_cast<std::int32_t>(k);
  const auto prepared = *prepare_emissions(model.streams);
  for (const float weight : {1.0f, 0.0f, 0.5f}) {  // weight 0 turns an infinite score into a NaN
    model.streams[0].weight = weight;
    for (const float temperature : {1.0f, 0.25f, 0.0f}) {
      for (const detail::EmissionKernel kernel : kernels()) {
        auto table = detail::sample_emission_densities_with(kernel, model, features, segments, EmissionSampling::All,
                                                            prepared, temperature, 0.0f);
        ASSERT_TRUE(table.ok());
        for (std::size_t k = 0; k < cases.size(); ++k) {
          for (std::size_t t = 0; t < features.frames; ++t) {
            EXPECT_TRUE(same_bits(table->at(t, k),
                                  *cell_score(model, features, segments, prepared, temperature, t, k)))
                << cases[k].name << " frame " << t << " weight " << weight << " temperature " << temperature << " "
                << kernel_name(kernel);
          }
        }
      }
    }
  }
}

TEST(SampleEmissionDensities, KernelsRefuseNonFiniteFramesAnywhere) {
  // A NaN or infinity in any stream of any scored frame fails the call with
  // the frame-by-frame message, wherever the frame falls in a block of
  // lanes and whatever the temperature; the largest finite values pass.
  constexpr std::string_view MESSAGE = "observation must have matching dimensions and finite values";
  std::mt19937 rng(5);
  const RandomUtterance u(rng, {3, 9}, 2, 37, 7);
  const float inf = std::numeric_limits<float>::infinity();
  const float largest = std::numeric_limits<float>::max();
  struct Bad {
    std::size_t stream, frame, dimension;
    float value;
  };
  // Bad values sit at the first and last frames (0 and 36) and at middle frames. This places them
  // at different offsets within a kernel block.
  for (const Bad& bad : {Bad{0, 0, 0, NaN}, Bad{0, 36, 2, inf}, Bad{1, 36, 8, -inf}, Bad{1, 20, 4, NaN},
                         Bad{0, 7, 1, -inf}, Bad{1, 33, 0, inf}, Bad{0, 12, 2, largest}, Bad{1, 35, 3, -largest}}) {
    ObservationData features = u.features;
    features.streams[bad.stream].values[bad.frame * features.streams[bad.stream].dimensions + bad.dimension] =
        bad.value;
    // ±max float must pass and score like the reference; NaN and ±infinity must fail.
    const bool finite = std::isfinite(bad.value);
    for (const auto& [sampling, parameter] : {std::pair{EmissionSampling::All, 0.0f},
                                              std::pair{EmissionSampling::StateRadius, 1.0f},
                                              std::pair{EmissionSampling::LinearSlope, 0.2f}}) {
      for (const float temperature : {1.0f, 0.0f}) {
        for (const detail::EmissionKernel kernel : kernels()) {
          auto table = detail::sample_emission_densities_with(kernel, u.model, features, u.segments, sampling,
                                                              u.prepared, temperature, parameter);
          const std::string where = std::string(kernel_name(kernel)) + " frame " + std::to_string(bad.frame) +
                                    " sampling " + std::to_string(static_cast<int>(sampling));
          if (finite) {
            ASSERT_TRUE(table.ok()) << where;
            EXPECT_TRUE(
                scores_every_cell_frame_by_frame(*table, u.model, features, u.segments, u.prepared, temperature))
                << where;
          } else {
            ASSERT_FALSE(table.ok()) << where;
            EXPECT_EQ(table.error().message, MESSAGE) << where;
          }
        }
      }
    }
  }
}

TEST(SampleEmissionDensities, NeedsFramesAndSegments) {
  const std::string_view message = "emission sampling requires positive frame and state counts";
  Utterance u;
  // Zero segments and, below, zero frames both give the single count message.
  u.segments = SegmentationData::create(1, 0);
  EXPECT_EQ(u.score(EmissionSampling::All, 1.0f, 0.0f).error().message, message);
  Utterance empty;
  empty.features = observation({{}}, {1});
  EXPECT_EQ(empty.score(EmissionSampling::All, 1.0f, 0.0f).error().message, message);
  // A dimension beyond 32 bits is refused before its storage is looked at.
  Utterance wide;
  // 2^31 does not fit i32. The dimension check fires even though the storage no longer matches
  // that dimension.
  wide.features.streams[0].dimensions = 2147483648u;
  EXPECT_EQ(wide.score(EmissionSampling::All, 1.0f, 0.0f).error().message,
            "observation dimensions must be positive and fit i32");
}

TEST(SampleEmissionDensities, PreparationFailuresComeFirst) {
  Utterance u;
  // A zero variance makes preparation fail. Its error comes ahead of the oversized frame count,
  // which the checks test otherwise reports first.
  u.model.streams[0].emissions[1].variances[0] = 0.0f;
  u.features.frames = 2147483648u;
  EXPECT_EQ(u.score(EmissionSampling::All, 1.0f, 0.0f).error().message,
            "emissions require finite means, positive variances, and nonnegative finite weights");
}

}  // namespace
}  // namespace talvo::hsmm
