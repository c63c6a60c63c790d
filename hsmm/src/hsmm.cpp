#include "hsmm/src/hsmm.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <immintrin.h>
#include <limits>
#include <new>
#include <stdexcept>

#include "base/src/saturate.h"
#include "hsmm/src/emission.h"
#include "hsmm/src/probability.h"
#include "hsmm/src/scalar.h"
#include "hsmm/src/vector_log.h"
#include "hsmm/src/transitions.h"

namespace talvo::hsmm {
namespace {

constexpr ModelError NO_TABLE{"HSMM allocation failed"};

bool finite_nonnegative(float v) { return std::isfinite(v) && !(v < 0.0f); }

// The score of lasting d frames computed from the duration state itself:
// temperature x the weighted log-probability, and the log-domain zero below
// the minimum at every temperature.
float direct_duration_score(const DurationParameters& duration, std::size_t d, const HsmmOptions& options) {
  const bool has_minimum = duration.minimum > 0;
  if (options.temperature == 0.0f && has_minimum && d < static_cast<std::size_t>(duration.minimum)) return LOG_ZERO;
  const float frames = static_cast<float>(d);
  // Mean, variance and weight are checked by the caller, so this cannot fail.
  const float weighted = *duration_log_probability(duration, frames, options.duration_weight);
  if (has_minimum && static_cast<float>(duration.minimum) > frames) return LOG_ZERO;
  return options.temperature * weighted;
}

// Everything a forward or Viterbi pass reads.
struct ForwardInputs {
  const StateScoreTable& emission;
  const TransitionGraphParameters& graph;
  const DurationTables& durations;
  const SegmentBand& band;
  float temperature;
  std::size_t frames;
  std::size_t segments;
};

// The entry of cell (t, j): the best (or log-summed) jump into segment j from
// the exit of its sources at frame t - 1, plus frame t's emission. A path
// starts only in segment 0 at frame 0.
struct Entry {
  float score;
  std::int32_t source;
};

template <bool Viterbi>
Entry entry_cell(const ForwardInputs& in, const StateScoreTable& exit, std::size_t t, std::size_t j) {
  float acc = LOG_ZERO;
  std::int32_t best = -1;
  if (t >= 1) {
    // Skips first by ascending source, the predecessor last: on equal scores
    // the earliest entry wins.
    for (const JumpParameters& jump : in.graph.incoming[j]) {
      if (jump.probability == 0.0f) continue;
      const std::int64_t source = static_cast<std::int64_t>(j) + jump.delta;
      if (source < 0) continue;
      const float s = jump_score(jump.probability, in.temperature, exit.at(t - 1, static_cast<std::size_t>(source)));
      if constexpr (Viterbi) {
        if (s > acc) {
          acc = s;
          best = static_cast<std::int32_t>(source);
        }
      } else {
        acc = Scalar::log_add(acc, s);
      }
    }
  }
  float score = LOG_ZERO;
  if (j == 0) {
    if (t == 0) score = in.emission.at(0, 0);
  } else if (t != 0) {
    score = in.emission.at(t, j) + acc;
  }
  return {score, best};
}

// The exit of cell (t, j) over durations d = 1 .. M - 1 (while the start frame
// u = t - d + 1 is not negative):
//   s_1 = D[1] + entry[t]
//   s_d = (D[d] + e_d) + entry[u],  e_2 = emis[t],  e_(d+1) = e_d + emis[u]
// maximised (strictly: the shorter duration wins ties, and a candidate must
// beat -1e15) or log-summed. `entry_at(u)` and `emission_at(u)` read column j.
template <bool Viterbi, class EntryAt, class EmissionAt>
void exit_cell(std::span<const float> table, std::size_t t, EntryAt entry_at, EmissionAt emission_at, float& out,
               std::int32_t& start) {
  const std::size_t limit = table.size();
  const float first = table[1] + entry_at(t);
  float acc = LOG_ZERO;
  std::int64_t best = -1;
  if constexpr (Viterbi) {
    if (first > LOG_ZERO) {
      acc = first;
      best = static_cast<std::int64_t>(t);
    }
  } else {
    acc = Scalar::log_add(LOG_ZERO, first);
  }
  float e = emission_at(t);
  for (std::size_t d = 2; d < limit && d <= t + 1; ++d) {
    const std::size_t u = t - d + 1;
    const float s = (table[d] + e) + entry_at(u);
    if constexpr (Viterbi) {
      if (s > acc) {
        acc = s;
        best = static_cast<std::int64_t>(u);
      }
    } else {
      acc = Scalar::log_add(acc, s);
    }
    e = e + emission_at(u);
  }
  out = acc;
  start = static_cast<std::int32_t>(best);
}

// Consecutive frames of one segment side by side: their exits are
// independent once the segment's entries are known, so each lane runs the
// recursion of exit_cell for its own frame, in the same order and with the
// same roundings (a lane's addition and comparison are the IEEE operations of
// the scalar code). The running best uses the max instruction: max(s, acc) is
// s when s > acc and acc otherwise (acc for equal values and for a NaN s),
// exactly the strict comparison of exit_cell, and acc is never a NaN.
// `entries` and `emissions` hold the segment's column, and the lanes are
// frames p .. p + 8 x Groups - 1 of it; every lane must have all M - 1
// durations available (p >= M - 2). `durations` receives the best duration of
// each lane, 0 for none. Several groups keep several independent chains of
// additions in flight.
using detail::ExitKernels;
constexpr std::size_t NARROW = ExitKernels::NARROW;
constexpr std::size_t WIDE = ExitKernels::WIDE;

// Baseline x86-64: groups of four lanes.
template <std::size_t Groups>
void viterbi_exits_sse2(const float* table, std::size_t limit, const float* entries, const float* emissions,
                        std::size_t p, float* out, std::int32_t* durations) {
  __m128 acc[Groups];
  __m128i best[Groups];
  __m128 e[Groups];
  const __m128 first = _mm_set1_ps(table[1]);
#pragma GCC unroll 16
  for (std::size_t g = 0; g < Groups; ++g) {
    const __m128 s = _mm_add_ps(first, _mm_loadu_ps(entries + p + 4 * g));
    const __m128 zero = _mm_set1_ps(LOG_ZERO);
    acc[g] = _mm_max_ps(s, zero);
    best[g] = _mm_and_si128(_mm_castps_si128(_mm_cmpgt_ps(s, zero)), _mm_set1_epi32(1));
    e[g] = _mm_loadu_ps(emissions + p + 4 * g);
  }
  __m128i length = _mm_set1_epi32(1);
  const __m128i one = _mm_set1_epi32(1);
  for (std::size_t d = 2; d < limit; ++d) {
    const std::size_t u = p - d + 1;
    const __m128 score = _mm_set1_ps(table[d]);
    length = _mm_add_epi32(length, one);  // d in every lane
#pragma GCC unroll 16
    for (std::size_t g = 0; g < Groups; ++g) {
      const __m128 s = _mm_add_ps(_mm_add_ps(score, e[g]), _mm_loadu_ps(entries + u + 4 * g));
      const __m128i better = _mm_castps_si128(_mm_cmpgt_ps(s, acc[g]));
      acc[g] = _mm_max_ps(s, acc[g]);
      best[g] = _mm_or_si128(_mm_and_si128(better, length), _mm_andnot_si128(better, best[g]));
      e[g] = _mm_add_ps(e[g], _mm_loadu_ps(emissions + u + 4 * g));
    }
  }
#pragma GCC unroll 16
  for (std::size_t g = 0; g < Groups; ++g) {
    _mm_storeu_ps(out + 4 * g, acc[g]);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(durations + 4 * g), best[g]);
  }
}

// AVX2: groups of eight lanes.
template <std::size_t Groups>
__attribute__((target("avx2"))) void viterbi_exits_avx2(const float* table, std::size_t limit,
                                                        const float* entries, const float* emissions,
                                                        std::size_t p, float* out, std::int32_t* durations) {
  __m256 acc[Groups];
  __m256i best[Groups];
  __m256 e[Groups];
  const __m256 first = _mm256_set1_ps(table[1]);
#pragma GCC unroll 16
  for (std::size_t g = 0; g < Groups; ++g) {
    const __m256 s = _mm256_add_ps(first, _mm256_loadu_ps(entries + p + 8 * g));
    const __m256 zero = _mm256_set1_ps(LOG_ZERO);
    acc[g] = _mm256_max_ps(s, zero);
    best[g] = _mm256_and_si256(_mm256_castps_si256(_mm256_cmp_ps(s, zero, _CMP_GT_OQ)), _mm256_set1_epi32(1));
    e[g] = _mm256_loadu_ps(emissions + p + 8 * g);
  }
  __m256i length = _mm256_set1_epi32(1);
  const __m256i one = _mm256_set1_epi32(1);
  for (std::size_t d = 2; d < limit; ++d) {
    const std::size_t u = p - d + 1;
    const __m256 score = _mm256_broadcast_ss(table + d);
    length = _mm256_add_epi32(length, one);  // d in every lane
#pragma GCC unroll 16
    for (std::size_t g = 0; g < Groups; ++g) {
      const __m256 s = _mm256_add_ps(_mm256_add_ps(score, e[g]), _mm256_loadu_ps(entries + u + 8 * g));
      const __m256i better = _mm256_castps_si256(_mm256_cmp_ps(s, acc[g], _CMP_GT_OQ));
      acc[g] = _mm256_max_ps(s, acc[g]);
      best[g] = _mm256_blendv_epi8(best[g], length, better);
      e[g] = _mm256_add_ps(e[g], _mm256_loadu_ps(emissions + u + 8 * g));
    }
  }
#pragma GCC unroll 16
  for (std::size_t g = 0; g < Groups; ++g) {
    _mm256_storeu_ps(out + 8 * g, acc[g]);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(durations + 8 * g), best[g]);
  }
}

// The log-sum exits of consecutive frames of one segment, lane by lane in the
// order of exit_cell<false>:
//   acc = log_add(-1e15, D[1] + entry[t]),  acc = log_add(acc, s_d) for d = 2 ..
// Same layout and requirements as the Viterbi kernels above.

// Baseline: plain lanes side by side, so that their independent chains of
// log-sums overlap instead of waiting on each other.
template <std::size_t Lanes>
void sum_exits_lanes(const float* table, std::size_t limit, const float* entries, const float* emissions,
                     std::size_t p, float* out) {
  float acc[Lanes];
  float e[Lanes];
#pragma GCC unroll 16
  for (std::size_t i = 0; i < Lanes; ++i) {
    acc[i] = Scalar::log_add(LOG_ZERO, table[1] + entries[p + i]);
    e[i] = emissions[p + i];
  }
  for (std::size_t d = 2; d < limit; ++d) {
    const std::size_t u = p - d + 1;
#pragma GCC unroll 16
    for (std::size_t i = 0; i < Lanes; ++i) {
      acc[i] = Scalar::log_add(acc[i], (table[d] + e[i]) + entries[u + i]);
      e[i] = e[i] + emissions[u + i];
    }
  }
#pragma GCC unroll 16
  for (std::size_t i = 0; i < Lanes; ++i) out[i] = acc[i];
}

// The one-frame duration of every lane: log_add(-1e15, D[1] + column[p + lane]).
template <std::size_t Groups>
__attribute__((target("avx2"))) inline void one_frame_sums_avx2(const float* table, const float* column,
                                                                std::size_t p, __m256* acc) {
  const __m256 first = _mm256_set1_ps(table[1]);
#pragma GCC unroll 16
  for (std::size_t g = 0; g < Groups; ++g) {
    acc[g] = vector_log::log_add(_mm256_set1_ps(LOG_ZERO), _mm256_add_ps(first, _mm256_loadu_ps(column + p + 8 * g)));
  }
}

template <std::size_t Groups>
__attribute__((target("avx2"))) void sum_exits_avx2(const float* table, std::size_t limit, const float* entries,
                                                    const float* emissions, std::size_t p, float* out) {
  __m256 acc[Groups];
  __m256 e[Groups];
  one_frame_sums_avx2<Groups>(table, entries, p, acc);
#pragma GCC unroll 16
  for (std::size_t g = 0; g < Groups; ++g) e[g] = _mm256_loadu_ps(emissions + p + 8 * g);
  for (std::size_t d = 2; d < limit; ++d) {
    const std::size_t u = p - d + 1;
    const __m256 score = _mm256_broadcast_ss(table + d);
#pragma GCC unroll 16
    for (std::size_t g = 0; g < Groups; ++g) {
      const __m256 s = _mm256_add_ps(_mm256_add_ps(score, e[g]), _mm256_loadu_ps(entries + u + 8 * g));
      acc[g] = vector_log::log_add(acc[g], s);
      e[g] = _mm256_add_ps(e[g], _mm256_loadu_ps(emissions + u + 8 * g));
    }
  }
#pragma GCC unroll 16
  for (std::size_t g = 0; g < Groups; ++g) _mm256_storeu_ps(out + 8 * g, acc[g]);
}


// The backward entries of consecutive frames p .. p + lanes - 1 of one
// segment, lane by lane in the order of the backward recursion:
//   acc = log_add(-1e15, D[1] + exit[t]),
//   e = e + emis[f],  acc = log_add(acc, (D[d] + e) + exit[f])  for d = 2 .., f = t + d - 1
// from the segment's columns of backward exits and emissions. Frames past the
// utterance hold -0.0 in both columns: adding -0.0 changes no value, exactly
// as the recursion adds nothing there.
template <std::size_t Lanes>
void entry_sums_lanes(const float* table, std::size_t limit, const float* exits, const float* emissions,
                      std::size_t p, float* out) {
  float acc[Lanes];
  float e[Lanes];
#pragma GCC unroll 16
  for (std::size_t i = 0; i < Lanes; ++i) {
    acc[i] = Scalar::log_add(LOG_ZERO, table[1] + exits[p + i]);
    e[i] = 0.0f;
  }
  for (std::size_t d = 2; d < limit; ++d) {
    const std::size_t f = p + d - 1;
#pragma GCC unroll 16
    for (std::size_t i = 0; i < Lanes; ++i) {
      e[i] = e[i] + emissions[f + i];
      acc[i] = Scalar::log_add(acc[i], (table[d] + e[i]) + exits[f + i]);
    }
  }
#pragma GCC unroll 16
  for (std::size_t i = 0; i < Lanes; ++i) out[i] = acc[i];
}

template <std::size_t Groups>
__attribute__((target("avx2"))) void entry_sums_avx2(const float* table, std::size_t limit, const float* exits,
                                                     const float* emissions, std::size_t p, float* out) {
  __m256 acc[Groups];
  __m256 e[Groups];
  one_frame_sums_avx2<Groups>(table, exits, p, acc);
#pragma GCC unroll 16
  for (std::size_t g = 0; g < Groups; ++g) e[g] = _mm256_setzero_ps();
  for (std::size_t d = 2; d < limit; ++d) {
    const std::size_t f = p + d - 1;
    const __m256 score = _mm256_broadcast_ss(table + d);
#pragma GCC unroll 16
    for (std::size_t g = 0; g < Groups; ++g) {
      e[g] = _mm256_add_ps(e[g], _mm256_loadu_ps(emissions + f + 8 * g));
      acc[g] = vector_log::log_add(acc[g], _mm256_add_ps(_mm256_add_ps(score, e[g]), _mm256_loadu_ps(exits + f + 8 * g)));
    }
  }
#pragma GCC unroll 16
  for (std::size_t g = 0; g < Groups; ++g) _mm256_storeu_ps(out + 8 * g, acc[g]);
}

ExitKernels exit_kernels() {
  if (__builtin_cpu_supports("avx2")) return detail::avx2_exit_kernels();
  return detail::baseline_exit_kernels();
}

// Whether every jump that arrives somewhere comes from a lower segment. Then
// a segment's entries depend only on lower segments' exits, and the pass can
// finish one segment over all its frames before the next.
bool jumps_only_forward(const TransitionGraphParameters& graph) {
  for (std::size_t j = 0; j < graph.incoming.size(); ++j) {
    for (const JumpParameters& jump : graph.incoming[j]) {
      if (static_cast<std::int64_t>(j) + jump.delta >= 0 && jump.delta >= 0) return false;
    }
  }
  return true;
}

// Whether every value is at most 0 (no NaN).
bool nonpositive(std::span<const float> values) {
  bool all = true;
  for (const float v : values) all &= v <= 0.0f;
  return all;
}

}  // namespace

// Column scratch of the segment-by-segment pass, kept across segments (and,
// in a workspace, across utterances): one segment's entries and emissions
// with padding on both sides, the positions of its visited cells in the
// tables, the jumps into it that can score, the exits of every segment,
// column after column (the entries of later segments read them there), and
// (Viterbi) the back-pointers, laid out as the exits, for the backtracking.
// Each pass sizes and writes what it reads; nothing carries over.
struct HsmmWorkspace::Buffers {
  std::vector<float> entries;
  std::vector<float> emissions;
  std::vector<std::size_t> cells;
  std::vector<std::pair<std::size_t, double>> sources;  // source segment, ln(weight) x temperature
  std::vector<float> best;                             // per visited frame: the best jump in so far
  std::vector<std::int32_t> sources_of;                // per visited frame: where it came from
  std::vector<std::int32_t> durations;                 // per visited frame: the best duration, 0 for none
  std::vector<std::size_t> exit_offsets;               // per segment: where its column starts in `exits`
  std::vector<float, Unset<float>> exits;              // the exits of every segment, column after column
  std::vector<std::int32_t, Unset<std::int32_t>> starts;   // Viterbi: exit_start, laid out as `exits`
  std::vector<std::int32_t, Unset<std::int32_t>> origins;  // Viterbi: entry_source, laid out as `exits`
};

HsmmWorkspace::HsmmWorkspace() : buffers_(std::make_unique<Buffers>()) {}
HsmmWorkspace::~HsmmWorkspace() = default;
HsmmWorkspace::HsmmWorkspace(HsmmWorkspace&&) noexcept = default;
HsmmWorkspace& HsmmWorkspace::operator=(HsmmWorkspace&&) noexcept = default;

HsmmWorkspace::Buffers& buffers(HsmmWorkspace& workspace) { return *workspace.buffers_; }

namespace {

using Column = HsmmWorkspace::Buffers;

// The lanes of the widest kernel, which every block may run past the end of
// a column and, with clipped durations, before its start.
constexpr std::size_t PAD = WIDE;

// Segment by segment; within a segment all entries, then all exits.
//
// Durations that start before a segment's first visited frame read the entry
// -1e15 there (the cell is outside the band). When the segment's duration
// scores and its visited emissions are all at most 0, such a candidate scores
// (D[d] + e) + -1e15 <= -1e15 and can change neither a maximum (it must beat
// -1e15) nor a log-sum (whose running value is at least -1e15, so the
// difference is out of the table's reach). The exits then stop at the durations
// that start within the column ("clipped"), and every frame runs in the
// vector kernels, the candidates before the column reading -1e15 and 0 from
// the padding. Otherwise each exit runs over all its durations, from real
// entries and emissions before the column.
template <bool Viterbi>
void forward_by_segment(const ForwardInputs& in, HsmmSearch& out, Column& column, ExitKernels kernels) {
  const Band& band = *in.band.band;
  // The score tables, unless the caller keeps only the path.
  const bool score_tables = !out.tables.exit.empty();
  const std::span<float> entry_values = score_tables ? out.tables.entry.stored() : std::span<float>{};
  const std::span<float> exit_values = score_tables ? out.tables.exit.stored() : std::span<float>{};
  std::span<std::int32_t> source_values;
  std::span<std::int32_t> start_values;
  if constexpr (Viterbi) {
    source_values = out.entry_source.stored();
    start_values = out.exit_start.stored();
  }
  const bool shared_emissions = in.emission.shared_band().get() == &band;
  const std::span<const float> emission_values = in.emission.stored();

  std::size_t total = 0;
  std::size_t max_count = 0;
  column.exit_offsets.resize(in.segments);
  for (std::size_t j = 0; j < in.segments; ++j) {
    column.exit_offsets[j] = total;
    total += in.band.columns[j].size();
    max_count = std::max(max_count, in.band.columns[j].size());
  }
  // Without score tables the exits of every segment stay in `exits`, column
  // after column, and later entries read them there; with them, `exits` holds
  // one column at a time and the entries read the exit table. A block may
  // write past its column: into the next column (written after it) or the
  // padding.
  const bool kept_exits = !score_tables;
  column.exits.resize((kept_exits ? total : max_count) + PAD);
  if constexpr (Viterbi) {
    column.starts.resize(total);
    column.origins.resize(total);
  }
  // The back-pointer tables, unless the caller backtracks from the columns.
  const bool pointer_tables = !out.exit_start.empty();

  for (std::size_t j = 0; j < in.segments; ++j) {
    const BandRow visited = in.band.columns[j];
    if (visited.begin >= visited.end) continue;
    const std::span<const float> table = in.durations.table(j);
    const std::size_t limit = table.size();
    const std::size_t count = visited.size();
    float* const exits = column.exits.data() + (kept_exits ? column.exit_offsets[j] : 0);

    column.cells.resize(count);
    column.durations.resize(count + PAD);
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t t = visited.begin + i;
      column.cells[i] = band.offset(t) + (j - band.row(t).begin);
    }
    const std::span<const std::size_t> cells = column.cells;
    // Column layout: index `front` + i holds frame visited.begin + i.
    const std::size_t reach = limit >= 2 ? limit - 2 : 0;  // how far back the longest duration starts
    std::size_t front = PAD;
    column.emissions.resize(front + count + PAD);
    float* emissions = column.emissions.data() + front;
    if (shared_emissions) {
      for (std::size_t i = 0; i < count; ++i) emissions[i] = emission_values[cells[i]];
    } else {
      for (std::size_t i = 0; i < count; ++i) emissions[i] = in.emission.at(visited.begin + i, j);
    }
    const bool clipped = in.durations.nonpositive(j) && nonpositive({emissions, count});
    if (!clipped && reach > front) {
      // Room for every duration of the first visited frame.
      front = reach;
      column.emissions.resize(front + count + PAD);
      std::memmove(column.emissions.data() + front, column.emissions.data() + PAD, count * sizeof(float));
      emissions = column.emissions.data() + front;
    }
    for (std::size_t k = 1; k <= front; ++k) {
      emissions[-static_cast<std::ptrdiff_t>(k)] =
          clipped || visited.begin < k ? 0.0f : in.emission.at(visited.begin - k, j);
    }
    std::fill(emissions + count, emissions + count + PAD, 0.0f);
    column.entries.resize(front + count + PAD);
    float* const entries = column.entries.data() + front;
    std::fill(entries - front, entries, LOG_ZERO);
    std::fill(entries + count, entries + count + PAD, LOG_ZERO);

    // Entries: the best (or log-summed) jump from the sources' exits at
    // t - 1, plus frame t's emission; paths start only in segment 0 at frame
    // 0. Source by source (in list order, so ties keep the earlier source),
    // each over all frames of the segment at once.
    column.sources.clear();
    for (const JumpParameters& jump : in.graph.incoming[j]) {
      const std::int64_t source = static_cast<std::int64_t>(j) + jump.delta;
      if (jump.probability == 0.0f || source < 0) continue;
      column.sources.emplace_back(static_cast<std::size_t>(source),
                                  std::log(static_cast<double>(jump.probability)) * static_cast<double>(in.temperature));
    }
    column.best.assign(count, LOG_ZERO);
    if constexpr (Viterbi) column.sources_of.assign(count, -1);
    const std::size_t from = std::max<std::size_t>(visited.begin, 1);
    for (const auto& entry : column.sources) {
      // Named copies rather than a structured binding: the lambda below
      // captures `source`, which Clang 14 refuses for a binding.
      const std::size_t source = entry.first;
      const double scaled_log_weight = entry.second;
      // The jump score ln(w) x temperature + exit(t - 1, source), in 64 bits
      // and rounded once; the source's exits are -1e15 outside its column.
      const BandRow there = in.band.columns[source];
      const auto take = [&](std::size_t t, float s) {
        float& acc = column.best[t - visited.begin];
        if constexpr (Viterbi) {
          const bool better = s > acc;
          acc = better ? s : acc;
          std::int32_t& origin = column.sources_of[t - visited.begin];
          origin = better ? static_cast<std::int32_t>(source) : origin;
        } else {
          acc = Scalar::log_add(acc, s);
        }
      };
      const float outside = static_cast<float>(scaled_log_weight + static_cast<double>(LOG_ZERO));
      // Frames t whose t - 1 lies in the source's column: [inside, beyond).
      const std::size_t inside = std::clamp(there.begin + 1, from, visited.end);
      const std::size_t beyond = std::clamp(there.end + 1, inside, visited.end);
      std::size_t t = from;
      for (; t < inside; ++t) take(t, outside);
      if (kept_exits) {
        const float* const there_exits = column.exits.data() + column.exit_offsets[source];
        for (; t < beyond; ++t) {
          take(t, static_cast<float>(scaled_log_weight + static_cast<double>(there_exits[t - 1 - there.begin])));
        }
      } else {
        for (; t < beyond; ++t) {
          const std::size_t cell = band.offset(t - 1) + (source - band.row(t - 1).begin);
          take(t, static_cast<float>(scaled_log_weight + static_cast<double>(exit_values[cell])));
        }
      }
      for (; t < visited.end; ++t) take(t, outside);
    }
    if (j == 0) {
      std::fill(entries, entries + count, LOG_ZERO);
      if (visited.begin == 0) entries[0] = emissions[0];
    } else {
      for (std::size_t i = 0; i < count; ++i) entries[i] = emissions[i] + column.best[i];
      if (visited.begin == 0) entries[0] = LOG_ZERO;
    }
    if (score_tables) {
      for (std::size_t i = 0; i < count; ++i) entry_values[cells[i]] = entries[i];
    }
    if constexpr (Viterbi) {
      std::copy(column.sources_of.begin(), column.sources_of.begin() + static_cast<std::ptrdiff_t>(count),
                column.origins.begin() + static_cast<std::ptrdiff_t>(column.exit_offsets[j]));
      if (pointer_tables) {
        for (std::size_t i = 0; i < count; ++i) source_values[cells[i]] = column.sources_of[i];
      }
    }
    if (limit < 2) {  // the segment cannot be left
      std::fill(exits, exits + count, LOG_ZERO);
      if (score_tables) {
        for (const std::size_t cell : cells) exit_values[cell] = LOG_ZERO;
      }
      if constexpr (Viterbi) {
        std::int32_t* const starts = column.starts.data() + column.exit_offsets[j];
        std::fill(starts, starts + count, -1);
        if (pointer_tables) {
          for (const std::size_t cell : cells) start_values[cell] = -1;
        }
      }
      continue;
    }

    // Exits, into the column scratch; a block may fill lanes past the end
    // of the column, into the padding.
    std::int32_t* const durations = column.durations.data();
    const auto block = [&](std::size_t i, std::size_t lanes, std::size_t block_limit) {
      const std::size_t p = front + i;
      if constexpr (Viterbi) {
        (lanes == WIDE ? kernels.wide : kernels.narrow)(table.data(), block_limit, entries - front,
                                                        emissions - front, p, exits + i, durations + i);
      } else {
        (lanes == WIDE ? kernels.sum_wide : kernels.sum_narrow)(table.data(), block_limit, entries - front,
                                                                emissions - front, p, exits + i);
      }
    };
    std::size_t i = 0;
    if (clipped) {
      // Lane k of a block starting at i has durations up to i + k + 1 within
      // the column; the block runs to the largest.
      for (; i + NARROW < count; i += WIDE) block(i, WIDE, std::min(limit, i + WIDE + 1));
      if (i < count) block(i, NARROW, std::min(limit, i + NARROW + 1));
    } else {
      // Frames that have fewer durations than the table (near frame 0) run
      // alone, the others with all durations.
      const auto at = [&](const float* values, std::size_t u) {
        return values[static_cast<std::ptrdiff_t>(u) - static_cast<std::ptrdiff_t>(visited.begin)];
      };
      const auto entry_at = [&](std::size_t u) { return at(entries, u); };
      const auto emission_at = [&](std::size_t u) { return at(emissions, u); };
      for (; i < count && visited.begin + i < reach; ++i) {
        std::int32_t start = -1;
        exit_cell<Viterbi>(table, visited.begin + i, entry_at, emission_at, exits[i], start);
        durations[i] = start < 0 ? 0 : static_cast<std::int32_t>(visited.begin + i + 1 - static_cast<std::size_t>(start));
      }
      for (; i + NARROW < count; i += WIDE) block(i, WIDE, limit);
      if (i < count) block(i, NARROW, limit);
    }
    if (score_tables) {
      for (std::size_t k = 0; k < count; ++k) exit_values[cells[k]] = exits[k];
    }
    if constexpr (Viterbi) {
      // Duration d of the exit at frame t starts at t + 1 - d; none is -1.
      const auto after_first = static_cast<std::int32_t>(visited.begin + 1);
      std::int32_t* const starts = column.starts.data() + column.exit_offsets[j];
      for (std::size_t k = 0; k < count; ++k) {
        const std::int32_t d = durations[k];
        starts[k] = d == 0 ? -1 : after_first + static_cast<std::int32_t>(k) - d;
      }
      if (pointer_tables) {
        for (std::size_t k = 0; k < count; ++k) start_values[cells[k]] = starts[k];
      }
    }
  }
}


// Frame by frame, for segmentations with jumps that stay or go back: a
// segment's entry may then depend on its own or a higher segment's exit one
// frame earlier.
template <bool Viterbi>
void forward_by_frame(const ForwardInputs& in, HsmmSearch& out) {
  StateScoreTable& entry = out.tables.entry;
  StateScoreTable& exit = out.tables.exit;
  std::int32_t unused = -1;
  for (std::size_t t = 0; t < in.frames; ++t) {
    const BandRow row = entry.band().row(t);
    for (std::size_t j = row.begin; j < row.end; ++j) {
      const BandRow visited = in.band.columns[j];
      if (t < visited.begin || t >= visited.end) continue;
      const Entry cell = entry_cell<Viterbi>(in, exit, t, j);
      entry(t, j) = cell.score;
      if constexpr (Viterbi) out.entry_source(t, j) = cell.source;
      const std::span<const float> table = in.durations.table(j);
      if (table.size() < 2) continue;
      const auto entry_at = [&](std::size_t u) { return entry.at(u, j); };
      const auto emission_at = [&](std::size_t u) { return in.emission.at(u, j); };
      if constexpr (Viterbi) {
        exit_cell<true>(table, t, entry_at, emission_at, exit(t, j), out.exit_start(t, j));
      } else {
        exit_cell<false>(table, t, entry_at, emission_at, exit(t, j), unused);
      }
    }
  }
}

// The backward pass column by column, from the last segment down, for
// segmentations whose jumps all lead to higher segments: a segment's exits
// then read only higher segments' entries, and its entries only its own
// exits, so each column's exits come first, then all its entries side by
// side in the vector kernels.
//
// Durations that end past a segment's column (and before the last frame)
// continue from the exit -1e15 there. When the segment's duration scores and
// the emissions those durations cover are all at most 0, such a candidate is
// at most -1e15 and leaves the log-sum unchanged, so each entry stops at the
// durations that end within the column ("clipped"), unless a duration of the
// column can reach past the last frame, where the continuation is 0.
template <class ExitAfter, class LastEntry>
void backward_by_column(const StateScoreTable& emission, const DurationTables& durations,
                        const std::vector<BandRow>& columns, StateScoreTable& after_entry,
                        StateScoreTable& after_exit, ExitAfter exit_after, LastEntry last_entry,
                        ExitKernels kernels) {
  const std::size_t frames = emission.frames();
  const std::size_t segments = columns.size();
  std::vector<float> exits;
  std::vector<float> emissions;
  std::vector<float> entries;
  for (std::size_t j = segments; j-- > 0;) {
    const BandRow column = columns[j];
    if (column.begin >= column.end) continue;
    const std::size_t count = column.size();
    for (std::size_t t = column.begin; t < column.end; ++t) after_exit(t, j) = exit_after(t, j);
    if (j + 1 == segments) {
      for (std::size_t t = column.begin; t < column.end; ++t) after_entry(t, j) = last_entry(t);
      continue;
    }
    const std::span<const float> table = durations.table(j);
    const std::size_t limit = table.size();
    if (limit < 2) {
      for (std::size_t t = column.begin; t < column.end; ++t) after_entry(t, j) = LOG_ZERO;
      continue;
    }
    // Frames column.begin + i for i below count + limit + PAD: every frame a
    // lane of a block may reach.
    const std::size_t span = count + limit + PAD;
    exits.resize(span);
    emissions.resize(span);
    entries.resize(count + PAD);
    for (std::size_t i = 0; i < span; ++i) {
      const std::size_t f = column.begin + i;
      emissions[i] = f < frames ? emission.at(f, j) : -0.0f;
      exits[i] = i < count ? after_exit.at(f, j) : (f < frames ? LOG_ZERO : -0.0f);
    }
    const std::size_t covered = std::min(frames, column.end + limit) - column.begin;
    const bool clipped = column.end + limit <= frames + 2 && durations.nonpositive(j) &&
                         nonpositive({emissions.data(), covered});
    const auto block = [&](std::size_t i, std::size_t lanes) {
      // The first lane has the most durations within the column: count - i.
      const std::size_t block_limit = clipped ? std::min(limit, count - i + 1) : limit;
      (lanes == WIDE ? kernels.after_wide : kernels.after_narrow)(table.data(), block_limit, exits.data(),
                                                                  emissions.data(), i, entries.data() + i);
    };
    std::size_t i = 0;
    for (; i + NARROW < count; i += WIDE) block(i, WIDE);
    if (i < count) block(i, NARROW);
    for (std::size_t k = 0; k < count; ++k) after_entry(column.begin + k, j) = entries[k];
  }
}

}  // namespace

namespace detail {

ExitKernels baseline_exit_kernels() {
  return {viterbi_exits_sse2<4>,      viterbi_exits_sse2<2>,       sum_exits_lanes<WIDE>,
          sum_exits_lanes<NARROW>,    entry_sums_lanes<WIDE>,      entry_sums_lanes<NARROW>};
}
ExitKernels avx2_exit_kernels() {
  return {viterbi_exits_avx2<2>, viterbi_exits_avx2<1>, sum_exits_avx2<2>,
          sum_exits_avx2<1>,     entry_sums_avx2<2>,    entry_sums_avx2<1>};
}

}  // namespace detail

std::size_t duration_limit(std::int32_t length, const DurationParameters& duration, const HsmmOptions& options) {
  const double by_length = std::trunc(static_cast<double>(options.duration_extra) +
                                      (static_cast<double>(options.duration_extra_factor) + 1.0) *
                                          static_cast<double>(length));
  const double by_spread = 2.0 * std::sqrt(static_cast<double>(duration.variance)) + static_cast<double>(duration.mean);
  double limit = std::trunc(std::isnan(by_length) ? by_spread : std::max(by_spread, by_length));
  // A maximum of m allows durations up to m frames: m + 1 table entries.
  if (duration.maximum >= 1) limit = std::min(limit, static_cast<double>(duration.maximum) + 1.0);
  return saturating_cast<std::size_t>(limit);
}

Result<std::vector<float>, ModelError> filled(std::size_t n, float value) {
  try {
    return std::vector<float>(n, value);
  } catch (const std::bad_alloc&) {
    return fail(NO_TABLE);
  } catch (const std::length_error&) {
    return fail(NO_TABLE);
  }
}

Result<DurationTables, ModelError> prepare_hsmm_durations_with(const std::vector<DurationParameters>& durations,
                                                               const SegmentationData& segmentation,
                                                               std::size_t frames, std::size_t states,
                                                               const HsmmOptions& options, bool frame_cap,
                                                               const PreparedHsmmDurations* source) {
  if (!finite_nonnegative(options.state_radius)) {
    return fail(ModelError{"state pruning radius must be finite and nonnegative"});
  }
  if (source != nullptr && !(source->prepared.options.temperature == options.temperature &&
                             source->prepared.options.duration_weight == options.duration_weight)) {
    return fail(ModelError{"HSMM temperature and duration weight differ from preparation"});
  }
  if (auto checked = segmentation.validate(); !checked) return fail(checked.error());
  const std::size_t segments = segmentation.boundaries.size();
  if (segments != states) return fail(ModelError{"emission and segmentation state counts differ"});
  if (!finite_nonnegative(options.temperature) || !finite_nonnegative(options.duration_weight) ||
      !finite_nonnegative(options.duration_extra_factor)) {
    return fail(ModelError{"HSMM weights and duration factor must be finite and nonnegative"});
  }
  // The tables are built per duration state in use, not per state of the
  // model: a pass costs its segments, however many states the model holds.
  // `used` lists the segments' states, ascending and without repeats (checked
  // to be in range below, before any is looked up); slot i of the tables
  // belongs to used[i].
  DurationTables tables;
  std::vector<std::size_t> used;
  std::vector<std::size_t> longest;
  try {
    tables.states_.resize(segments);
    tables.lengths_.resize(segments);
    used.reserve(segments);
  } catch (const std::bad_alloc&) {
    return fail(NO_TABLE);
  } catch (const std::length_error&) {
    return fail(NO_TABLE);
  }
  const std::size_t cap = frames == std::numeric_limits<std::size_t>::max() ? frames : frames + 1;
  std::int64_t previous = 0;
  for (std::size_t k = 0; k < segments; ++k) {
    const std::int32_t boundary = segmentation.boundaries[k];
    if (boundary < previous || boundary < 0 || static_cast<std::uint64_t>(boundary) > frames) {
      return fail(ModelError{"HSMM boundaries must be ordered within the observation"});
    }
    const std::int32_t state = segmentation.duration_states[k];
    if (state < 0) return fail(ModelError{"negative duration state"});
    if (static_cast<std::size_t>(state) >= durations.size()) return fail(ModelError{"duration state is out of range"});
    const DurationParameters& duration = durations[static_cast<std::size_t>(state)];
    if (!std::isfinite(duration.mean) || !(std::isfinite(duration.variance) && duration.variance > 0.0f)) {
      return fail(ModelError{"HSMM duration requires a finite mean and positive variance"});
    }
    std::size_t length =
        duration_limit(static_cast<std::int32_t>(boundary - previous), duration, options);
    if (frame_cap) length = std::min(length, cap);
    if (source != nullptr && length >= 2) {
      // The same failures, in the same order, as scoring durations 1 .. M - 1
      // one by one: a missing state fails at the first, a duration beyond the
      // 32-bit range at the first that exceeds it.
      if (auto first = source->log_probability(static_cast<std::size_t>(state), 1); !first) {
        return fail(first.error());
      }
      if (auto last = source->log_probability(static_cast<std::size_t>(state), length - 1); !last) {
        return fail(last.error());
      }
    }
    tables.states_[k] = static_cast<std::size_t>(state);
    tables.lengths_[k] = length;
    used.push_back(static_cast<std::size_t>(state));
    previous = boundary;
  }
  const std::int64_t last = segments == 0 ? 0 : segmentation.boundaries.back();
  if (static_cast<std::uint64_t>(last) != frames) {
    return fail(ModelError{"final HSMM boundary must match the frame count"});
  }
  std::sort(used.begin(), used.end());
  used.erase(std::unique(used.begin(), used.end()), used.end());
  try {
    tables.scores_.resize(used.size());
    tables.nonpositive_.resize(used.size());
    longest.assign(used.size(), 0);
  } catch (const std::bad_alloc&) {
    return fail(NO_TABLE);
  } catch (const std::length_error&) {
    return fail(NO_TABLE);
  }
  for (std::size_t k = 0; k < segments; ++k) {
    const auto at = std::lower_bound(used.begin(), used.end(), tables.states_[k]);
    const auto slot = static_cast<std::size_t>(at - used.begin());
    tables.states_[k] = slot;
    longest[slot] = std::max(longest[slot], tables.lengths_[k]);
  }
  for (std::size_t i = 0; i < used.size(); ++i) {
    const std::size_t s = used[i];
    if (longest[i] == 0) continue;
    auto scores = filled(longest[i], LOG_ZERO);
    if (!scores) return fail(scores.error());
    std::size_t d = 1;
    if (source != nullptr && longest[i] >= 2) {
      // The state's slot was checked above; below the cache's count a score
      // is the cached one.
      const std::vector<float>& cache = source->prepared.durations[s]->preparation.cache;
      const std::size_t cached = std::min(longest[i], cache.size());
      if (cached > d) std::copy(cache.begin() + static_cast<std::ptrdiff_t>(d), cache.begin() + static_cast<std::ptrdiff_t>(cached), scores->begin() + static_cast<std::ptrdiff_t>(d));
      d = std::max(d, cached);
    }
    for (; d < longest[i]; ++d) {
      (*scores)[d] = source != nullptr ? *source->log_probability(s, d)
                                       : direct_duration_score(durations[s], d, options);
    }
    tables.nonpositive_[i] = nonpositive(*scores);
    tables.scores_[i] = std::move(*scores);
  }
  return tables;
}

namespace {

// A forward or Viterbi pass with what it keeps besides its tables: segment by
// segment, the (Viterbi) back-pointers column by column.
struct ForwardPass {
  HsmmSearch search;
  SegmentBand band;
  bool by_segment = false;
};

// `pointer_tables` asks for the Viterbi back-pointer tables even where the
// columns hold them, `score_tables` for the score tables even where the pass
// needs none (segment by segment, the exits stay in the columns).
Result<ForwardPass, ModelError> forward_pass(const std::vector<DurationParameters>& durations,
                                             const SegmentationData& segmentation, const StateScoreTable& emission,
                                             const HsmmOptions& options, bool viterbi,
                                             const PreparedHsmmDurations* source, bool pointer_tables,
                                             bool score_tables, Column& column) {
  auto graph = build_transitions(segmentation);
  if (!graph) return fail(graph.error());
  const std::size_t frames = emission.frames();
  const std::size_t segments = emission.states();
  auto tables = prepare_hsmm_durations_with(durations, segmentation, frames, segments, options, true, source);
  if (!tables) return fail(tables.error());

  ForwardPass pass;
  HsmmSearch& out = pass.search;
  SegmentBand& band = pass.band;
  if (frames > 0 && segments > 0) {
    auto made = segment_band(segmentation.boundaries, frames, options.state_radius, NO_TABLE);
    if (!made) return fail(made.error());
    band = std::move(*made);
    // An emission table scored over the same band (state-radius sampling with
    // this radius, as alignment and training score it) lends it to the search
    // tables, so that their cells share positions.
    const std::shared_ptr<const Band>& scored = emission.shared_band();
    if (scored != nullptr && scored->same_cells(*band.band)) band.band = scored;
  } else {
    auto empty = Band::create(frames, segments, std::vector<BandRow>(frames), NO_TABLE);
    if (!empty) return fail(empty.error());
    band.band = std::move(*empty);
    band.columns.assign(segments, BandRow{});
  }
  // Segment by segment, the pass writes every cell of the band (each is
  // visited), so its tables need no initial fill.
  const bool by_segment = jumps_only_forward(*graph);
  const auto create = [&](auto fill) {
    using Table = BandedTable<decltype(fill)>;
    return by_segment ? Table::create_unset(band.band, fill, NO_TABLE) : Table::create(band.band, fill, NO_TABLE);
  };
  if (score_tables || !by_segment) {
    auto entry = create(LOG_ZERO);
    if (!entry) return fail(entry.error());
    auto exit = create(LOG_ZERO);
    if (!exit) return fail(exit.error());
    out.tables = HsmmScoreTables{std::move(*entry), std::move(*exit)};
  }
  pass.by_segment = by_segment;
  if (viterbi && (pointer_tables || !by_segment)) {
    auto sources = create(std::int32_t{-1});
    if (!sources) return fail(sources.error());
    auto starts = create(std::int32_t{-1});
    if (!starts) return fail(starts.error());
    out.entry_source = std::move(*sources);
    out.exit_start = std::move(*starts);
  }

  const ForwardInputs in{emission, *graph, *tables, band, options.temperature, frames, segments};
  try {
    if (by_segment) {
      if (viterbi) {
        forward_by_segment<true>(in, out, column, exit_kernels());
      } else {
        forward_by_segment<false>(in, out, column, exit_kernels());
      }
    } else if (viterbi) {
      forward_by_frame<true>(in, out);
    } else {
      forward_by_frame<false>(in, out);
    }
  } catch (const std::bad_alloc&) {
    return fail(NO_TABLE);
  }
  return pass;
}

}  // namespace

Result<HsmmSearch, ModelError> search_hsmm(const std::vector<DurationParameters>& durations,
                                           const SegmentationData& segmentation, const StateScoreTable& emission,
                                           const HsmmOptions& options, bool viterbi,
                                           const PreparedHsmmDurations* source) {
  Column column;
  auto pass = forward_pass(durations, segmentation, emission, options, viterbi, source, true, true, column);
  if (!pass) return fail(pass.error());
  return std::move(pass->search);
}

Result<HsmmScoreTables, ModelError> backward_hsmm(const ModelParameters& model, const SegmentationData& segmentation,
                                                  const StateScoreTable& emission, const HsmmOptions& options) {
  auto graph = build_transitions(segmentation);
  if (!graph) return fail(graph.error());
  const std::size_t frames = emission.frames();
  const std::size_t segments = emission.states();
  auto durations =
      prepare_hsmm_durations_with(model.durations, segmentation, frames, segments, options, false, nullptr);
  if (!durations) return fail(durations.error());

  // Band: each frame belongs to the one segment whose frames [start, end)
  // hold it, with that segment's radius range.
  std::vector<BandRow> rows;
  try {
    rows.resize(frames);
  } catch (const std::bad_alloc&) {
    return fail(NO_TABLE);
  } catch (const std::length_error&) {
    return fail(NO_TABLE);
  }
  // Columns: per segment j, the frames whose row holds it, one run since the
  // ranges move right with k.
  std::vector<BandRow> columns;
  try {
    columns.assign(segments, BandRow{std::numeric_limits<std::size_t>::max(), 0});
  } catch (const std::bad_alloc&) {
    return fail(NO_TABLE);
  }
  for (std::size_t k = 0, start = 0; k < segments; ++k) {
    const auto end = static_cast<std::size_t>(segmentation.boundaries[k]);
    const RadiusRange range = radius_range(k, segments, options.state_radius);
    if (!range.empty() && start < end) {
      for (std::size_t t = start; t < end; ++t) rows[t] = BandRow{range.lo, range.hi + 1};
      for (std::size_t j = range.lo; j <= range.hi; ++j) {
        columns[j] = BandRow{std::min(columns[j].begin, start), std::max(columns[j].end, end)};
      }
    }
    start = end;
  }
  auto band = Band::create(frames, segments, std::move(rows), NO_TABLE);
  if (!band) return fail(band.error());
  auto entry = StateScoreTable::create(*band, LOG_ZERO, NO_TABLE);
  if (!entry) return fail(entry.error());
  auto exit = StateScoreTable::create(*band, LOG_ZERO, NO_TABLE);
  if (!exit) return fail(exit.error());
  StateScoreTable& after_entry = *entry;
  StateScoreTable& after_exit = *exit;

  // The last segment's emissions from the first frame whose band holds it:
  // its cells sum them to the end, each from its own frame on.
  std::size_t last_first = frames;
  while (last_first > 0 && segments > 0 && after_entry.band().contains(last_first - 1, segments - 1)) --last_first;
  std::vector<float> last_column;
  try {
    last_column.resize(frames - last_first);
  } catch (const std::bad_alloc&) {
    return fail(NO_TABLE);
  }
  for (std::size_t f = last_first; f < frames; ++f) last_column[f - last_first] = emission.at(f, segments - 1);

  const float temperature = options.temperature;
  // A = exit(t, j): 0 at the last frame for every segment; otherwise the
  // log-sum over j's outgoing jumps (e, w) of
  // ln(w) x temperature + (emis[t+1][j+e] + entry[t+1][j+e]).
  const auto exit_after = [&](std::size_t t, std::size_t j) {
    if (t + 1 >= frames) return 0.0f;
    float a = LOG_ZERO;
    if (j + 1 < segments) {
      for (const JumpParameters& jump : segmentation.outgoing[j]) {
        if (jump.probability == 0.0f) continue;
        const std::int64_t target = static_cast<std::int64_t>(j) + jump.delta;
        if (target < 0 || static_cast<std::uint64_t>(target) >= segments) continue;
        const auto g = static_cast<std::size_t>(target);
        const float v = emission.at(t + 1, g) + after_entry.at(t + 1, g);
        a = Scalar::log_add(a, jump_score(jump.probability, temperature, v));
      }
    }
    return a;
  };
  // B = entry(t, j) of the last segment: its remaining emissions, and no
  // duration.
  const auto last_entry = [&](std::size_t t) {
    float b = 0.0f;
    for (std::size_t f = t + 1; f < frames; ++f) b = b + last_column[f - last_first];
    return b;
  };

  try {
    if (jumps_only_forward(*graph)) {
      backward_by_column(emission, *durations, columns, after_entry, after_exit, exit_after, last_entry,
                         exit_kernels());
      return HsmmScoreTables{std::move(after_entry), std::move(after_exit)};
    }
  } catch (const std::bad_alloc&) {
    return fail(NO_TABLE);
  }
  // Segments from the last, frames from the last, each frame's radius range
  // ascending; every cell reads only later frames and its own exit.
  for (std::size_t k = segments; k-- > 0;) {
    const std::size_t start = k == 0 ? 0 : static_cast<std::size_t>(segmentation.boundaries[k - 1]);
    const auto end = static_cast<std::size_t>(segmentation.boundaries[k]);
    if (start >= end) continue;
    const BandRow row = after_entry.band().row(start);
    for (std::size_t t = end; t-- > start;) {
      for (std::size_t j = row.begin; j < row.end; ++j) {
        const float a = exit_after(t, j);
        // B = entry(t, j): any segment but the last log-sums its durations d,
        //   D[d] + (emis[t+1] + ... + emis[t+d-1]) + exit[t+d-1]
        // with continuation 0 and no further emissions past the last frame.
        float b = LOG_ZERO;
        if (j + 1 == segments) {
          b = last_entry(t);
        } else {
          const std::span<const float> table = durations->table(j);
          if (table.size() >= 2) {
            b = Scalar::log_add(LOG_ZERO, table[1] + a);
            float e = 0.0f;
            for (std::size_t d = 2; d < table.size(); ++d) {
              const std::size_t f = t + d - 1;
              float s;
              if (f < frames) {
                e = e + emission.at(f, j);
                s = (table[d] + e) + after_exit.at(f, j);
              } else {
                s = table[d] + e;
              }
              b = Scalar::log_add(b, s);
            }
          }
        }
        after_exit(t, j) = a;
        after_entry(t, j) = b;
      }
    }
  }
  return HsmmScoreTables{std::move(after_entry), std::move(after_exit)};
}

namespace {

// The Viterbi pass over the scratch `column` and the backtracking; the
// alignment keeps the score tables when `score_tables` asks for them.
Result<HsmmAlignment, ModelError> viterbi_path(const ModelParameters& model, const SegmentationData& segmentation,
                                               const StateScoreTable& emission, const HsmmOptions& options,
                                               const PreparedHsmmDurations* source, bool score_tables,
                                               Column& column) {
  auto pass = forward_pass(model.durations, segmentation, emission, options, true, source, false, score_tables,
                           column);
  if (!pass) return fail(pass.error());
  HsmmSearch& search = pass->search;
  const std::size_t frames = emission.frames();
  const std::size_t segments = emission.states();
  constexpr ModelError NO_PATH{"no complete HSMM path survives the inference constraints"};
  if (frames == 0 || segments == 0) return fail(NO_PATH);
  // The back-pointers: from the tables where the pass filled them, otherwise
  // from its columns (-1 outside a segment's column, as in the tables).
  const bool from_tables = !search.exit_start.empty();
  const auto in_column = [&](std::span<const std::int32_t> values, std::size_t t, std::size_t m) {
    const BandRow visited = pass->band.columns[m];
    return visited.contains(t) ? values[column.exit_offsets[m] + (t - visited.begin)] : -1;
  };
  const auto start_of = [&](std::size_t t, std::size_t m) {
    return from_tables ? search.exit_start.at(t, m) : in_column(column.starts, t, m);
  };
  const auto source_of = [&](std::size_t u, std::size_t m) {
    return from_tables ? search.entry_source.at(u, m) : in_column(column.origins, u, m);
  };
  // The path runs back through back-pointers written long before, a segment
  // or a few frames per step and each step waiting on the last: fetch those
  // a few steps back ahead of time.
  constexpr std::size_t AHEAD_FRAMES = 64;
  constexpr std::size_t AHEAD_SEGMENTS = 6;
  constexpr std::size_t LINE = 64 / sizeof(std::int32_t);
  const auto fetch = [&](std::size_t t, std::size_t m) {
    if (from_tables) {
      if (t < AHEAD_FRAMES) return;
      const Band& band = search.exit_start.band();
      const std::size_t first = band.offset(t - AHEAD_FRAMES);
      const std::size_t last = band.offset(std::min(t - AHEAD_FRAMES + LINE, frames));
      for (std::size_t c = first; c < last; c += LINE) {
        __builtin_prefetch(search.exit_start.stored().data() + c);
        __builtin_prefetch(search.entry_source.stored().data() + c);
      }
    } else if (m >= AHEAD_SEGMENTS) {
      const std::size_t first = column.exit_offsets[m - AHEAD_SEGMENTS];
      const std::size_t last = column.exit_offsets[m - AHEAD_SEGMENTS + 1];
      for (std::size_t c = first; c < last; c += LINE) {
        __builtin_prefetch(column.starts.data() + c);
        __builtin_prefetch(column.origins.data() + c);
      }
    }
  };
  HsmmAlignment alignment;
  std::size_t segment = segments - 1;
  std::size_t end = frames;
  std::size_t t = frames - 1;
  try {
    for (;;) {
      fetch(t, segment);
      const std::int32_t start = start_of(t, segment);
      if (start < 0) return fail(NO_PATH);
      alignment.path.push_back(PathSegment{segment, end});
      if (start == 0) {
        if (segment != 0) return fail(ModelError{"HSMM path does not begin in the first state"});
        break;
      }
      const auto u = static_cast<std::size_t>(start);
      const std::int32_t from = source_of(u, segment);
      if (from < 0) return fail(ModelError{"HSMM path has no predecessor"});
      t = u - 1;
      segment = static_cast<std::size_t>(from);
      end = u;
    }
  } catch (const std::bad_alloc&) {
    return fail(NO_TABLE);
  }
  std::reverse(alignment.path.begin(), alignment.path.end());
  // The path ends with segment N - 1 at frame T - 1, so that cell is visited.
  if (search.tables.exit.empty()) {
    alignment.score = column.exits[column.exit_offsets[segments - 1] + (frames - 1 - pass->band.columns[segments - 1].begin)];
  } else {
    alignment.score = search.tables.exit.at(frames - 1, segments - 1);
  }
  if (score_tables) alignment.tables = std::move(search.tables);
  return alignment;
}

}  // namespace

Result<HsmmAlignment, ModelError> viterbi_hsmm_with(const ModelParameters& model,
                                                    const SegmentationData& segmentation,
                                                    const StateScoreTable& emission, const HsmmOptions& options,
                                                    const PreparedHsmmDurations* source) {
  Column column;
  return viterbi_path(model, segmentation, emission, options, source, true, column);
}

Result<HsmmAlignment, ModelError> viterbi_hsmm_with(const ModelParameters& model,
                                                    const SegmentationData& segmentation,
                                                    const StateScoreTable& emission, const HsmmOptions& options,
                                                    const PreparedHsmmDurations* source, HsmmWorkspace& workspace) {
  return viterbi_path(model, segmentation, emission, options, source, false, buffers(workspace));
}

}  // namespace talvo::hsmm
