// Straightforward dense versions of the searches for the tests: full
// frames x segments arrays pre-set to -1e15 (and -1), cells visited in the
// plain order (segment by segment, frames ascending, the radius range
// ascending), revisits included. The library's banded, segment-ordered and
// vectorised passes must match them to the bit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "hsmm/src/emission.h"
#include "hsmm/src/geometric.h"
#include "hsmm/src/hsmm.h"
#include "hsmm/src/scalar.h"
#include "hsmm/src/transitions.h"

namespace talvo::hsmm::testing {

// Holds four T x N row-major arrays indexed t x N + j. dense_backward leaves the two index arrays
// empty, and dense_geometric_forward leaves exit and exit_start empty.
struct DenseSearch {
  std::vector<float> entry;
  std::vector<float> exit;
  std::vector<std::int64_t> entry_source;
  std::vector<std::int64_t> exit_start;
};

// Forward or Viterbi pass over a dense emission grid (index t x N + j).
inline DenseSearch dense_forward(const std::vector<float>& emis, std::size_t T, std::size_t N,
                                 const SegmentationData& segmentation, const TransitionGraphParameters& graph,
                                 const DurationTables& durations, float radius, float temperature, bool viterbi) {
  // LOG_ZERO and -1 mark cells never reached, so cells outside every visited range read as
  // impossible.
  DenseSearch out{std::vector<float>(T * N, LOG_ZERO), std::vector<float>(T * N, LOG_ZERO),
                  std::vector<std::int64_t>(T * N, -1), std::vector<std::int64_t>(T * N, -1)};
  // Segment k contributes its frames [first, last], with last clamped to T - 1, for every segment
  // j within the radius of k. A cell can be recomputed from several k. Each recompute reads the
  // same inputs, because the jump sources lie at t - 1, which was filled earlier.
  for (std::size_t k = 0; k < N; ++k) {
    const std::size_t first = k == 0 ? 0 : static_cast<std::size_t>(segmentation.boundaries[k - 1]);
    const std::size_t last = std::min<std::size_t>(static_cast<std::size_t>(segmentation.boundaries[k]), T - 1);
    const RadiusRange range = radius_range(k, N, radius);
    if (first > last || range.empty()) continue;
    for (std::size_t t = first; t <= last; ++t) {
      for (std::size_t j = range.lo; j <= range.hi; ++j) {
        float acc = LOG_ZERO;
        std::int64_t best = -1;
        // Frame 0 has no predecessor. Sources j + delta below 0, and jumps of probability 0, are
        // skipped. Viterbi keeps the first strict maximum, so ties go to the earlier incoming
        // jump. The forward pass log-adds every jump instead.
        if (t >= 1) {
          for (const JumpParameters& in : graph.incoming[j]) {
            const std::int64_t src = static_cast<std::int64_t>(j) + in.delta;
            if (in.probability == 0.0f || src < 0) continue;
            const float s = jump_score(in.probability, temperature, out.exit[(t - 1) * N + static_cast<std::size_t>(src)]);
            if (viterbi) {
              if (s > acc) {
                acc = s;
                best = src;
              }
            } else {
              acc = Scalar::log_add(acc, s);
            }
          }
        }
        float& entry = out.entry[t * N + j];
        // A path can begin only in segment 0 at frame 0. Every other segment is unreachable at
        // frame 0, and segment 0 cannot be re-entered later.
        if (j == 0) {
          entry = t == 0 ? emis[0] : LOG_ZERO;
        } else {
          entry = t == 0 ? LOG_ZERO : emis[t * N + j] + acc;
        }
        if (viterbi) out.entry_source[t * N + j] = best;
        const auto table = durations.table(j);
        const std::size_t M = table.size();
        // table[d] scores a duration of d frames. With fewer than two entries there is no allowed
        // duration, so exit is impossible.
        if (M < 2) {
          out.exit[t * N + j] = LOG_ZERO;
          continue;
        }
        // For d = 1, entry already includes frame t's emission. For d >= 2 the start is u = t - d
        // + 1, and e holds the emissions of frames u + 1..t. For example, with t = 5: d = 2 gives
        // table[2] + emis[5] + entry[4], then e gains emis[4] for d = 3. The grouping of each sum
        // is kept fixed because results are compared bit for bit. `acc` is reused here after it
        // held the jump total.
        float s1 = table[1] + entry;
        std::int64_t start = -1;
        if (viterbi) {
          if (s1 > LOG_ZERO) {
            acc = s1;
            start = static_cast<std::int64_t>(t);
          } else {
            acc = LOG_ZERO;
          }
        } else {
          acc = Scalar::log_add(LOG_ZERO, s1);
        }
        float e = emis[t * N + j];
        // The condition t + 1 >= d keeps the start u at frame 0 or later.
        for (std::size_t d = 2; d < M && t + 1 >= d; ++d) {
          const std::size_t u = t - d + 1;
          const float s = (table[d] + e) + out.entry[u * N + j];
          if (viterbi) {
            if (s > acc) {
              acc = s;
              start = static_cast<std::int64_t>(u);
            }
          } else {
            acc = Scalar::log_add(acc, s);
          }
          e = e + emis[u * N + j];
        }
        out.exit[t * N + j] = acc;
        if (viterbi) out.exit_start[t * N + j] = start;
      }
    }
  }
  return out;
}

// Backward pass over a dense emission grid.
inline DenseSearch dense_backward(const std::vector<float>& emis, std::size_t T, std::size_t N,
                                  const SegmentationData& segmentation, const DurationTables& durations,
                                  float radius, float temperature) {
  // Runs segments from last to first and frames from last to first, so the t + 1 cells are final
  // before frame t reads them. Here exit is the score after leaving j at t, and entry is the score
  // from starting j at t, excluding frame t's emission.
  DenseSearch out{std::vector<float>(T * N, LOG_ZERO), std::vector<float>(T * N, LOG_ZERO), {}, {}};
  for (std::size_t k = N; k-- > 0;) {
    const std::size_t first = k == 0 ? 0 : static_cast<std::size_t>(segmentation.boundaries[k - 1]);
    const std::size_t end = std::min<std::size_t>(static_cast<std::size_t>(segmentation.boundaries[k]), T);
    if (first >= end) continue;
    const RadiusRange range = radius_range(k, N, radius);
    for (std::size_t t = end; t-- > first;) {
      for (std::size_t j = range.lo; !range.empty() && j <= range.hi; ++j) {
        float a;
        // At the final frame, leaving costs nothing. The last segment can't leave early. Every
        // other segment log-adds its outgoing jumps into g at t + 1; the jumps come from the
        // segmentation rather than a graph. Targets outside 0..N-1 and jumps of probability 0 are
        // skipped.
        if (t == T - 1) {
          a = 0.0f;
        } else if (j == N - 1) {
          a = LOG_ZERO;
        } else {
          a = LOG_ZERO;
          for (const JumpParameters& jump : segmentation.outgoing[j]) {
            const std::int64_t g = static_cast<std::int64_t>(j) + jump.delta;
            if (jump.probability == 0.0f || g < 0 || g >= static_cast<std::int64_t>(N)) continue;
            const std::size_t gi = static_cast<std::size_t>(g);
            a = Scalar::log_add(a, jump_score(jump.probability, temperature,
                                              emis[(t + 1) * N + gi] + out.entry[(t + 1) * N + gi]));
          }
        }
        out.exit[t * N + j] = a;
        float b;
        const auto table = durations.table(j);
        // The last segment must run to the end, so it scores the sum of emissions after t, with no
        // duration term.
        if (j == N - 1) {
          b = 0.0f;
          for (std::size_t f = t + 1; f < T; ++f) b = b + emis[f * N + j];
        } else if (table.size() < 2) {
          b = LOG_ZERO;
        } else {
          // Duration d covers frames t..t + d - 1 and ends at f = t + d - 1. Once f reaches T, e
          // stops growing and no exit term is added. Such a duration scores its table value plus
          // the emissions up to the final frame.
          b = Scalar::log_add(LOG_ZERO, table[1] + a);
          float e = 0.0f;
          for (std::size_t d = 2; d < table.size(); ++d) {
            const std::size_t f = t + d - 1;
            float s;
            if (f < T) {
              e = e + emis[f * N + j];
              s = (table[d] + e) + out.exit[f * N + j];
            } else {
              s = table[d] + e;
            }
            b = Scalar::log_add(b, s);
          }
        }
        out.entry[t * N + j] = b;
      }
    }
  }
  return out;
}

// Geometric forward pass over a dense emission grid; back-pointers are the
// predecessor segments.
inline DenseSearch dense_geometric_forward(const std::vector<float>& emis, std::size_t T, std::size_t N,
                                           const Search& search, bool viterbi) {
  // Only cell (0, 0) is live at frame 0. At each later frame the band [begin, end) from
  // slope_range is filled. A cell combines staying in j and arriving from j - 1. Each step is
  // summed in double and then rounded to float.
  DenseSearch out{std::vector<float>(T * N, LOG_ZERO), {}, std::vector<std::int64_t>(T * N, -1), {}};
  out.entry[0] = emis[0];
  for (std::size_t t = 1; t < T; ++t) {
    const BandRow range = slope_range(t, T, N, search.width);
    for (std::size_t j = range.begin; j < range.end; ++j) {
      const float m = static_cast<float>(static_cast<double>(out.entry[(t - 1) * N + j]) + search.stay[j]);
      float acc;
      std::int64_t back = -1;
      // Staying is taken only when it beats LOG_ZERO. Leaving must be strictly greater to win, so
      // ties point to j itself. In forward mode, back stays -1.
      if (viterbi) {
        acc = LOG_ZERO;
        if (m > LOG_ZERO) {
          acc = m;
          back = static_cast<std::int64_t>(j);
        }
      } else {
        acc = Scalar::log_add(LOG_ZERO, m);
      }
      if (j > 0) {
        const float l = static_cast<float>(static_cast<double>(out.entry[(t - 1) * N + j - 1]) + search.leave[j - 1]);
        if (viterbi) {
          if (l > acc) {
            acc = l;
            back = static_cast<std::int64_t>(j) - 1;
          }
        } else {
          acc = Scalar::log_add(acc, l);
        }
      }
      out.entry[t * N + j] = acc + emis[t * N + j];
      out.entry_source[t * N + j] = back;
    }
  }
  return out;
}

// The last frame is 0 in every segment, with no band limit. Earlier frames are filled only inside
// the band. Each cell log-adds staying in i and moving on to i + 1; the last segment has no move.
// The float sum of beta and emission is formed before the double addition.
inline std::vector<float> dense_geometric_backward(const std::vector<float>& emis, std::size_t T, std::size_t N,
                                                   const Search& search) {
  std::vector<float> beta(T * N, LOG_ZERO);
  for (std::size_t j = 0; j < N; ++j) beta[(T - 1) * N + j] = 0.0f;
  for (std::size_t t = T - 1; t-- > 0;) {
    const BandRow range = slope_range(t, T, N, search.width);
    for (std::size_t i = range.begin; i < range.end; ++i) {
      float x = static_cast<float>(static_cast<double>(beta[(t + 1) * N + i] + emis[(t + 1) * N + i]) + search.stay[i]);
      if (i + 1 < N) {
        const float y = static_cast<float>(static_cast<double>(beta[(t + 1) * N + i + 1] + emis[(t + 1) * N + i + 1]) +
                                           search.leave[i]);
        x = Scalar::log_add(x, y);
      }
      beta[t * N + i] = x;
    }
  }
  return beta;
}

}  // namespace talvo::hsmm::testing
