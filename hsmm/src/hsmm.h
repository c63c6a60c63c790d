// Explicit-duration search: the forward (log-sum), Viterbi and backward
// passes over the segments of a segmentation, with per-segment duration
// tables.
//
// A path visits segments 0, 1, ..., N - 1 in order, possibly skipping some by
// the segmentation's jumps. Each visited segment occupies a run of frames and
// scores its duration (from its duration table), its frames' emission scores
// and the jump that led into it. All passes are pruned to a band around the
// given segmentation (the state radius), and their tables are stored over
// that band only: cells outside it read -1e15 (scores) or -1 (back-pointers),
// as a dense table pre-set to those values would.
//
// Scores are natural logarithms in 32-bit floats; sums are 32-bit in the
// order written, jump scores are formed in 64 bits and rounded once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/src/error.h"
#include "base/src/result.h"
#include "hsmm/src/data.h"
#include "hsmm/src/geometric.h"
#include "hsmm/src/model.h"
#include "hsmm/src/preparation.h"

namespace talvo::hsmm {

// The explicit-duration settings of training and alignment.
struct HsmmOptions {
  std::size_t duration_extra = 30;    // frames searched beyond a segment's length
  float temperature = 1.0f;           // scales duration and jump scores
  float duration_weight = 1.0f;       // weights the duration log-densities
  float state_radius = 5.0f;          // segments scored on each side of a segment
  float duration_extra_factor = 1.0f; // factor on the segment length in the duration limit
};

// The duration-table length of a segment of `length` frames: the larger of
// mean + 2 standard deviations and extra + (factor + 1) x length, truncated,
// and at most maximum + 1 when the state has a maximum, so that the longest
// duration scored is exactly the maximum.
std::size_t duration_limit(std::int32_t length, const DurationParameters& duration, const HsmmOptions& options);

// n copies of `value`, or "HSMM allocation failed".
Result<std::vector<float>, ModelError> filled(std::size_t n, float value);

// One duration table per segment: entry d of table k is the score of segment
// k lasting d frames; entry 0 is -1e15, so a segment lasts at least one frame,
// and a table of fewer than 2 entries makes its segment impossible to leave.
// A table depends on the segment only through its duration state and length,
// so segments of one state share the storage of the longest.
class DurationTables {
 public:
  std::size_t size() const { return lengths_.size(); }
  std::span<const float> table(std::size_t k) const { return {scores_[states_[k]].data(), lengths_[k]}; }
  // Whether every entry of table k is at most 0 (none a NaN).
  bool nonpositive(std::size_t k) const { return nonpositive_[states_[k]]; }

 private:
  friend Result<DurationTables, ModelError> prepare_hsmm_durations_with(
      const std::vector<DurationParameters>&, const SegmentationData&, std::size_t, std::size_t,
      const HsmmOptions&, bool, const PreparedHsmmDurations*);

  std::vector<std::vector<float>> scores_;  // per duration state in use, the longest table any segment needs
  std::vector<std::size_t> states_;         // per segment: the slot of its duration state
  std::vector<std::size_t> lengths_;        // per segment: its table length
  std::vector<bool> nonpositive_;           // per duration state in use: no entry above 0
};

// Checks the options and the segmentation against a frames x states emission
// table and builds the duration tables: from `source` when given, otherwise
// from `durations` directly. `frame_cap` limits every table to frames + 1
// entries (the forward and Viterbi passes set it).
Result<DurationTables, ModelError> prepare_hsmm_durations_with(const std::vector<DurationParameters>& durations,
                                                               const SegmentationData& segmentation,
                                                               std::size_t frames, std::size_t states,
                                                               const HsmmOptions& options, bool frame_cap,
                                                               const PreparedHsmmDurations* source);

// The tables of one pass.
// Forward: entry(t, j) scores the partial paths that start segment j at frame
// t, that frame's emission included; exit(t, j) those that end segment j with
// frame t, its duration included (log-sum, or the best for Viterbi).
// Backward: exit(t, j) scores what follows when segment j ends with frame t;
// entry(t, j) what follows when segment j starts at frame t, frame t's own
// emission excluded.
struct HsmmScoreTables {
  StateScoreTable entry;
  StateScoreTable exit;
};

// The result of the forward or Viterbi pass. The back-pointers are kept only
// by the Viterbi pass, as 32-bit values (frames and segments fit them, since
// boundaries are 32-bit); cells without one read -1.
struct HsmmSearch {
  HsmmScoreTables tables;
  BandedTable<std::int32_t> entry_source;  // the segment the best entry came from
  BandedTable<std::int32_t> exit_start;    // the start frame of the best segment ending here
};

// One visited segment of a best path and its exclusive end frame.
struct PathSegment {
  std::size_t segment = 0;
  std::size_t end = 0;

  friend bool operator==(const PathSegment&, const PathSegment&) = default;
};

struct HsmmAlignment {
  std::vector<PathSegment> path;  // in time order, from segment 0 to (N - 1, T); skipped segments absent
  HsmmScoreTables tables;         // of the Viterbi pass; empty when run in a workspace
  float score = 0.0f;             // the Viterbi exit(T - 1, N - 1)
};

// The forward pass (log-sum) or, with `viterbi`, the Viterbi pass with its
// back-pointers. Durations come from `source` when given, capped at T + 1.
Result<HsmmSearch, ModelError> search_hsmm(const std::vector<DurationParameters>& durations,
                                           const SegmentationData& segmentation, const StateScoreTable& emission,
                                           const HsmmOptions& options, bool viterbi,
                                           const PreparedHsmmDurations* source);

// The backward pass, with durations from the model and uncapped tables. Any
// segment may end the utterance, durations running past the last frame count
// with continuation 0, and the last segment's duration is not scored.
Result<HsmmScoreTables, ModelError> backward_hsmm(const ModelParameters& model, const SegmentationData& segmentation,
                                                  const StateScoreTable& emission, const HsmmOptions& options);

// The scratch of the Viterbi pass (its columns of exits and back-pointers),
// for a caller that aligns utterance after utterance: the buffers grow to the
// largest utterance and are reused by the next instead of being allocated
// anew. Every value a pass reads from them it has written first, so a
// workspace never changes a result.
class HsmmWorkspace {
 public:
  HsmmWorkspace();
  ~HsmmWorkspace();
  HsmmWorkspace(HsmmWorkspace&&) noexcept;
  HsmmWorkspace& operator=(HsmmWorkspace&&) noexcept;

  struct Buffers;  // defined where the pass is

 private:
  friend Buffers& buffers(HsmmWorkspace&);
  std::unique_ptr<Buffers> buffers_;
};

// The Viterbi pass and the backtracking to the best path.
Result<HsmmAlignment, ModelError> viterbi_hsmm_with(const ModelParameters& model,
                                                    const SegmentationData& segmentation,
                                                    const StateScoreTable& emission, const HsmmOptions& options,
                                                    const PreparedHsmmDurations* source);

// The same path and score with the scratch of `workspace`; the pass's tables
// are not returned (`tables` is left empty), so none are made where the pass
// runs segment by segment.
Result<HsmmAlignment, ModelError> viterbi_hsmm_with(const ModelParameters& model,
                                                    const SegmentationData& segmentation,
                                                    const StateScoreTable& emission, const HsmmOptions& options,
                                                    const PreparedHsmmDurations* source, HsmmWorkspace& workspace);

namespace detail {

// The vector kernels behind the exits of the forward and Viterbi passes:
// each computes the exits of consecutive frames p .. p + lanes - 1 of one
// segment, lane by lane exactly as the scalar recursion does (see hsmm.cpp),
// from the segment's column of entries and emissions and its duration table
// of `limit` entries; every lane needs all limit - 1 durations
// (p >= limit - 2). The Viterbi kernels keep the best exit and put each lane's
// best duration in `durations`, 0 for none; the log-sum kernels log-sum the
// candidates. The pass takes the AVX2 set where the processor has AVX2 and the
// baseline set otherwise; both are exposed so that tests check each against
// the scalar recursion.
struct ExitKernels {
  using Kernel = void (*)(const float* table, std::size_t limit, const float* entries, const float* emissions,
                          std::size_t p, float* out, std::int32_t* durations);
  using SumKernel = void (*)(const float* table, std::size_t limit, const float* entries, const float* emissions,
                             std::size_t p, float* out);
  static constexpr std::size_t WIDE = 16;   // lanes of `wide` and `sum_wide`
  static constexpr std::size_t NARROW = 8;  // lanes of `narrow` and `sum_narrow`
  Kernel wide = nullptr;
  Kernel narrow = nullptr;
  SumKernel sum_wide = nullptr;
  SumKernel sum_narrow = nullptr;
  // The entries of the backward pass, from a column of backward exits in
  // place of the entries: lanes p .. p + lanes - 1, durations ending up to
  // frame p + lanes + limit - 3.
  SumKernel after_wide = nullptr;
  SumKernel after_narrow = nullptr;
};
ExitKernels baseline_exit_kernels();
ExitKernels avx2_exit_kernels();  // only where __builtin_cpu_supports("avx2")

}  // namespace detail

}  // namespace talvo::hsmm
