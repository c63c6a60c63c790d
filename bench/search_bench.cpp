// Emission scoring and the explicit-duration and geometric searches on a
// ten-minute utterance: 120,000 frames at 200 frames per second, 12,000
// segments of about 10 frames, 3 streams of 13 dimensions, mixtures of 2
// components, state radius 2, durations cached at 300.
//
// Prints, per step: CPU seconds, cells per second (a cell is a frame x
// segment x duration candidate: every duration an exit tries in the explicit
// passes, the stay and leave candidates in the geometric ones, one per scored
// frame and segment in emission scoring) and the peak resident memory so far
// (getrusage ru_maxrss). The explicit passes are timed as the fastest of
// three runs. The explicit Viterbi pass runs two ways: segment by
// segment (the fast path) and frame by frame (forced by a zero-weight self
// jump, which scores nothing); both must agree to the bit.
//
// Usage: search_bench [frames] [segments] [pruning_slope]
#include <sys/resource.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "hsmm/src/emission.h"
#include "hsmm/src/geometric.h"
#include "hsmm/src/hsmm.h"
#include "hsmm/src/preparation.h"

namespace {

using namespace talvo::hsmm;

constexpr std::size_t STREAMS = 3;
constexpr std::size_t DIMENSIONS = 13;
constexpr std::size_t COMPONENTS = 2;
constexpr std::size_t EMISSION_STATES = 150;
constexpr std::size_t DURATION_STATES = 50;
constexpr float RADIUS = 2.0f;
constexpr int RUNS = 3;  // the explicit passes report their fastest of three runs

struct Rng {
  std::uint32_t state = 2463534242u;
  float next() {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return static_cast<float>(state) / 4294967296.0f;
  }
};

double peak_megabytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// CPU seconds of this process: other work on a shared machine does not count.
double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct Timer {
  double start = cpu_seconds();
  double seconds() const { return cpu_seconds() - start; }
};

// The least CPU time of `runs` runs of `step`, which returns its result; the
// last result is kept in `result`.
template <class T, class Step>
double best_of(int runs, T& result, Step step) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    Timer timer;
    result = step();
    best = std::min(best, timer.seconds());
  }
  return best;
}

void report(const char* step, double seconds, double cells) {
  std::printf("%-34s %8.3f s  %10.3e cells/s  (%.3e cells)  peak %7.1f MB\n", step, seconds, cells / seconds, cells,
              peak_megabytes());
}

template <class T>
T must(talvo::Result<T, talvo::ModelError> result, const char* what) {
  if (!result) {
    std::fprintf(stderr, "%s: %s\n", what, std::string(result.error().message).c_str());
    std::exit(1);
  }
  return std::move(*result);
}

ModelParameters make_model(Rng& rng) {
  ModelParameters model;
  for (std::size_t s = 0; s < STREAMS; ++s) {
    StreamParameters stream;
    for (std::size_t e = 0; e < EMISSION_STATES; ++e) {
      GaussianMixtureParameters m;
      m.dimensions = DIMENSIONS;
      m.weights = {0.4f, 0.6f};
      for (std::size_t i = 0; i < COMPONENTS * DIMENSIONS; ++i) {
        m.means.push_back(2.0f * rng.next() - 1.0f);
        m.variances.push_back(0.5f + rng.next());
        m.variance_floors.push_back(0.0f);
      }
      stream.emissions.push_back(std::move(m));
    }
    model.streams.push_back(std::move(stream));
  }
  for (std::size_t d = 0; d < DURATION_STATES; ++d) {
    DurationParameters duration;
    duration.mean = 6.0f + 8.0f * rng.next();
    duration.variance = 4.0f + 10.0f * rng.next();
    model.durations.push_back(duration);
  }
  return model;
}

// Exit tables and back-pointers of two Viterbi runs, compared bit for bit.
bool same(const HsmmAlignment& a, const HsmmAlignment& b) {
  const auto x = a.tables.exit.stored();
  const auto y = b.tables.exit.stored();
  const auto p = a.tables.entry.stored();
  const auto q = b.tables.entry.stored();
  return a.path == b.path && x.size() == y.size() && std::memcmp(x.data(), y.data(), x.size_bytes()) == 0 &&
         p.size() == q.size() && std::memcmp(p.data(), q.data(), p.size_bytes()) == 0 &&
         std::memcmp(&a.score, &b.score, sizeof a.score) == 0;
}

// Duration candidates an explicit exit pass tries over its band.
double explicit_cells(const SegmentBand& band, const DurationTables& tables) {
  double cells = 0;
  for (std::size_t j = 0; j < band.columns.size(); ++j) {
    const std::size_t limit = tables.table(j).size();
    for (std::size_t t = band.columns[j].begin; t < band.columns[j].end; ++t) {
      if (limit >= 2) cells += static_cast<double>(std::min(limit - 1, t + 1));
    }
  }
  return cells;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t frames = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 120000;
  const std::size_t segments = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 12000;
  const float slope = argc > 3 ? std::strtof(argv[3], nullptr) : 0.01f;

  Rng rng;
  const ModelParameters model = make_model(rng);
  ObservationData features;
  features.frames = frames;
  for (std::size_t s = 0; s < STREAMS; ++s) {
    ObservationStreamData stream{std::vector<float>(frames * DIMENSIONS), DIMENSIONS};
    for (float& v : stream.values) v = 2.0f * rng.next() - 1.0f;
    features.streams.push_back(std::move(stream));
  }
  SegmentationData segmentation = SegmentationData::create(STREAMS, segments);
  std::vector<std::size_t> selected;
  for (std::size_t k = 0; k < segments; ++k) {
    segmentation.boundaries[k] = static_cast<std::int32_t>((k + 1) * frames / segments);
    segmentation.duration_states[k] = static_cast<std::int32_t>(k % DURATION_STATES);
    selected.push_back(k % DURATION_STATES);
    for (std::size_t s = 0; s < STREAMS; ++s) {
      segmentation.output_states[s][k] = static_cast<std::int32_t>((k * 7 + s) % EMISSION_STATES);
    }
    // Every fifth segment may skip the next one.
    if (k % 5 == 0) segmentation.outgoing[k] = {{2, 0.1f}, {1, 0.9f}};
  }
  std::printf("%zu frames, %zu segments, %zu streams x %zu dimensions, %zu components, radius %.1f, slope %.3f\n",
              frames, segments, STREAMS, DIMENSIONS, COMPONENTS, static_cast<double>(RADIUS),
              static_cast<double>(slope));
  std::printf("%-34s %8.1f MB\n", "model and features", peak_megabytes());

  HsmmOptions options;
  options.state_radius = RADIUS;
  Timer preparing;
  const PreparedModelParameters prepared =
      must(prepare_duration_states(model, {300, options.duration_weight, options.temperature}, selected), "prepare");
  const double preparation_seconds = preparing.seconds();
  std::printf("%-34s %8.3f s\n", "prepare (normalisers, 300 cached)", preparation_seconds);
  const PreparedHsmmDurations source{prepared};

  // Explicit durations.
  {
    const SegmentBand band = must(segment_band(segmentation.boundaries, frames, RADIUS, {"band"}), "band");
    double scored = 0;
    for (const BandRow& column : band.columns) scored += static_cast<double>(column.end - column.begin);

    Timer scoring;
    const StateScoreTable emission =
        must(sample_emission_densities(model, features, segmentation, EmissionSampling::StateRadius,
                                       prepared.emissions, options.temperature, RADIUS),
             "emission");
    report("emission scoring (state radius)", scoring.seconds(), scored);

    const DurationTables tables =
        must(prepare_hsmm_durations_with(model.durations, segmentation, frames, segments, options, true, &source),
             "durations");
    const double cells = explicit_cells(band, tables);

    HsmmAlignment fast;
    const double viterbi = best_of(RUNS, fast, [&] {
      return must(viterbi_hsmm_with(model, segmentation, emission, options, &source), "viterbi");
    });
    report("explicit Viterbi", viterbi, cells);
    std::printf("  path of %zu segments, score %.6g\n", fast.path.size(), static_cast<double>(fast.score));

    // As alignment runs it, utterance after utterance: one workspace, and
    // only the path and score returned.
    HsmmWorkspace workspace;
    HsmmAlignment reused;
    const double reusing = best_of(RUNS, reused, [&] {
      return must(viterbi_hsmm_with(model, segmentation, emission, options, &source, workspace), "viterbi");
    });
    report("explicit Viterbi, one workspace", reusing, cells);
    std::printf("  same path and score: %s\n",
                reused.path == fast.path && std::memcmp(&reused.score, &fast.score, sizeof fast.score) == 0 ? "yes"
                                                                                                            : "NO");

    SegmentationData by_frame = segmentation;
    by_frame.outgoing[0].insert(by_frame.outgoing[0].begin(), JumpParameters{0, 0.0f});
    HsmmAlignment plain;
    const double slow = best_of(RUNS, plain, [&] {
      return must(viterbi_hsmm_with(model, by_frame, emission, options, &source), "viterbi");
    });
    report("explicit Viterbi, frame by frame", slow, cells);
    std::printf("  bit-identical to the fast path: %s\n", same(fast, plain) ? "yes" : "NO");

    HsmmSearch forward;
    const double summing = best_of(RUNS, forward, [&] {
      return must(search_hsmm(model.durations, segmentation, emission, options, false, nullptr), "forward");
    });
    report("explicit forward (log-sum)", summing, cells);

    const DurationTables open =
        must(prepare_hsmm_durations_with(model.durations, segmentation, frames, segments, options, false, nullptr),
             "durations");
    double backward_cells = 0;
    for (std::size_t k = 0; k < segments; ++k) {
      const std::size_t start = k == 0 ? 0 : static_cast<std::size_t>(segmentation.boundaries[k - 1]);
      const RadiusRange range = radius_range(k, segments, RADIUS);
      const auto end = static_cast<std::size_t>(segmentation.boundaries[k]);
      for (std::size_t j = range.lo; j <= range.hi; ++j) {
        const std::size_t limit = open.table(j).size();
        if (limit >= 2) backward_cells += static_cast<double>((end - start) * (limit - 1));
      }
    }
    HsmmScoreTables backward;
    const double backing = best_of(RUNS, backward, [&] {
      return must(backward_hsmm(model, segmentation, emission, options), "backward");
    });
    report("explicit backward", backing, backward_cells);
  }
  std::printf("%-34s %8.1f MB\n", "peak after the explicit passes", peak_megabytes());

  // Geometric durations.
  {
    const std::size_t width = slope_width(slope, segments);
    double scored = 0;
    for (std::size_t t = 0; t < frames; ++t) scored += static_cast<double>(slope_range(t, frames, segments, width).size());
    Timer scoring;
    const StateScoreTable emission =
        must(sample_emission_densities(model, features, segmentation, EmissionSampling::LinearSlope,
                                       prepared.emissions, 1.0f, slope),
             "emission");
    report("emission scoring (linear slope)", scoring.seconds(), scored);
    Timer viterbi;
    const GeometricAlignment found = must(viterbi_geometric(model, segmentation, emission, 1.0f, slope), "viterbi");
    report("geometric Viterbi", viterbi.seconds(), 2 * scored);
    std::printf("  score %.6g\n", static_cast<double>(found.score));
    // As alignment runs it: one workspace, only the path and score returned
    // (the second run, when the workspace has grown).
    GeometricWorkspace workspace;
    GeometricAlignment reused;
    const double reusing = best_of(2, reused, [&] {
      return must(viterbi_geometric(model, segmentation, emission, 1.0f, slope, workspace), "viterbi");
    });
    report("geometric Viterbi, one workspace", reusing, 2 * scored);
    std::printf("  same path and score: %s\n",
                reused.path == found.path && std::memcmp(&reused.score, &found.score, sizeof found.score) == 0 ? "yes"
                                                                                                              : "NO");
    Timer summing;
    const StateScoreTable forward = must(forward_geometric(model, segmentation, emission, 1.0f, slope), "forward");
    report("geometric forward (log-sum)", summing.seconds(), 2 * scored);
    Timer backing;
    const StateScoreTable backward = must(backward_geometric(model, segmentation, emission, 1.0f, slope), "backward");
    report("geometric backward", backing.seconds(), 2 * scored);
  }
  return 0;
}
