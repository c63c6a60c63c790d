// Banded score tables, and the geometric-duration search that runs on them.
//
// Score tables: every table of the library indexed by (frame t, segment j) —
// emission log scores, the search tables, their back-pointers, and the
// posteriors that training derives from them — is a `BandedTable`. Only the
// cells of a `Band` are stored: per frame one run of consecutive segments.
// Every other cell reads as the table's fill value (the log-domain zero
// -1e15 for scores, -1 for back-pointers, 0 for occupancies), exactly what a
// dense frames x segments array pre-filled with it would hold. Bands follow
// the pruning of the searches (a few segments around the given segmentation,
// or a sloped line), so a 120,000-frame utterance of 12,000 segments costs
// megabytes instead of the 5.8 GB of a dense table. Tables built over one band
// share it (`std::shared_ptr<const Band>`), and a band is immutable once made.
//
// Geometric search: each segment is a state of a left-to-right chain that at
// every frame either stays or moves on to the next segment, with probabilities
// from the mean of the segment's duration state, pruned to a straight band
// from the first segment at the first frame to the last at the last frame.
// Scores are natural logarithms in 32-bit floats; stay and leave scores are
// kept in 64 bits and each candidate is rounded once to 32 bits.
#pragma once

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <stdexcept>
#include <utility>
#include <vector>

#include "base/src/error.h"
#include "base/src/result.h"
#include "hsmm/src/data.h"
#include "hsmm/src/model.h"

namespace talvo::hsmm {

// The segments [begin, end) stored for one frame.
struct BandRow {
  std::size_t begin = 0;
  std::size_t end = 0;

  std::size_t size() const { return end > begin ? end - begin : 0; }
  bool contains(std::size_t j) const { return begin <= j && j < end; }
  friend bool operator==(const BandRow&, const BandRow&) = default;
};

// Which cells of a frames x states grid a family of tables stores.
class Band {
 public:
  // `rows` holds one run per frame, each within [0, states); an empty run
  // (begin >= end) stores nothing for that frame. A failed reservation gives
  // `on_allocation_failure`.
  static Result<std::shared_ptr<const Band>, ModelError> create(std::size_t frames, std::size_t states,
                                                                std::vector<BandRow> rows,
                                                                ModelError on_allocation_failure);
  // Every cell of the grid: a dense table.
  static Result<std::shared_ptr<const Band>, ModelError> full(std::size_t frames, std::size_t states,
                                                              ModelError on_allocation_failure);

  std::size_t frames() const { return rows_.size(); }
  std::size_t states() const { return states_; }
  std::size_t cells() const { return offsets_.back(); }
  const BandRow& row(std::size_t t) const { return rows_[t]; }
  bool contains(std::size_t t, std::size_t j) const { return t < rows_.size() && rows_[t].contains(j); }
  // Position of a stored cell in the tables' value arrays.
  std::size_t index(std::size_t t, std::size_t j) const {
    assert(contains(t, j));
    return offsets_[t] + (j - rows_[t].begin);
  }
  // Whether both bands store the same cells.
  bool same_cells(const Band& other) const { return states_ == other.states_ && rows_ == other.rows_; }
  // Position of the first stored cell of frame t.
  std::size_t offset(std::size_t t) const { return offsets_[t]; }

 private:
  Band() = default;

  std::size_t states_ = 0;
  std::vector<BandRow> rows_;
  std::vector<std::size_t> offsets_{0};  // frames + 1 entries: prefix sums of the row sizes
};

// An allocator whose vectors leave new elements of trivial types
// uninitialised on resize, for large buffers that are written before they
// are read (a value-initialising resize would clear them first).
template <class T>
struct Unset : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = Unset<U>;
  };
  template <class U>
  void construct(U* place) noexcept {
    ::new (static_cast<void*>(place)) U;
  }
  template <class U, class... Args>
  void construct(U* place, Args&&... args) {
    ::new (static_cast<void*>(place)) U(std::forward<Args>(args)...);
  }
};

// A frames x states table whose cells outside its band read as `fill`.
template <class V>
class BandedTable {
 public:
  BandedTable() = default;

  // Every stored cell starts at `fill`.
  static Result<BandedTable, ModelError> create(std::shared_ptr<const Band> band, V fill,
                                                ModelError on_allocation_failure) {
    return make(std::move(band), fill, true, on_allocation_failure);
  }
  // The stored cells start undefined: for a caller that writes every one of
  // them before anything reads the table.
  static Result<BandedTable, ModelError> create_unset(std::shared_ptr<const Band> band, V fill,
                                                      ModelError on_allocation_failure) {
    return make(std::move(band), fill, false, on_allocation_failure);
  }

  // True for a default-made table (no band, no cells): the log-sum search's
  // back-pointers, for example.
  bool empty() const { return band_ == nullptr; }
  std::size_t frames() const { return band_ ? band_->frames() : 0; }
  std::size_t states() const { return band_ ? band_->states() : 0; }
  V fill() const { return fill_; }
  const Band& band() const { return *band_; }
  const std::shared_ptr<const Band>& shared_band() const { return band_; }

  // The value of any cell; outside the band (or the grid) the fill value.
  V at(std::size_t t, std::size_t j) const {
    if (band_ == nullptr || !band_->contains(t, j)) return fill_;
    return values_[band_->index(t, j)];
  }
  // A stored cell, for writing.
  V& operator()(std::size_t t, std::size_t j) { return values_[band_->index(t, j)]; }

  // The stored run of frame t: element i is segment band().row(t).begin + i.
  std::span<V> row(std::size_t t) { return {values_.data() + band_->offset(t), band_->row(t).size()}; }
  std::span<const V> row(std::size_t t) const {
    return {values_.data() + band_->offset(t), band_->row(t).size()};
  }
  // Every stored cell, frame after frame (cell (t, j) at band().index(t, j)).
  std::span<const V> stored() const { return values_; }
  std::span<V> stored() { return values_; }

  // The whole grid frame-major (index t x states + j), for inspection of small
  // tables; a grid whose size overflows gives an empty list.
  std::vector<V> dense() const {
    const std::size_t t_count = frames();
    const std::size_t j_count = states();
    if (j_count != 0 && t_count > SIZE_MAX / j_count) return {};
    std::vector<V> grid(t_count * j_count, fill_);
    for (std::size_t t = 0; t < t_count; ++t) {
      const BandRow& r = band_->row(t);
      const auto values = row(t);
      for (std::size_t i = 0; i < values.size(); ++i) grid[t * j_count + r.begin + i] = values[i];
    }
    return grid;
  }

 private:
  static Result<BandedTable, ModelError> make(std::shared_ptr<const Band> band, V fill, bool set,
                                              ModelError on_allocation_failure) {
    BandedTable table;
    try {
      table.values_.resize(band->cells());
      if (set) std::fill(table.values_.begin(), table.values_.end(), fill);
    } catch (const std::bad_alloc&) {
      return fail(on_allocation_failure);
    } catch (const std::length_error&) {
      return fail(on_allocation_failure);
    }
    table.band_ = std::move(band);
    table.fill_ = fill;
    return table;
  }

  std::shared_ptr<const Band> band_;
  std::vector<V, Unset<V>> values_;  // left unset by resize: the cells are written before they are read
  V fill_{};
};

// One utterance's log scores, frames x segments (the segments of the
// segmentation it was built for, not the model's emission states); unscored
// cells hold -1e15.
using StateScoreTable = BandedTable<float>;

// The forward table of a geometric pass and, for the Viterbi pass, per cell
// the step that reached it: 0 stayed in the segment, 1 left the previous one,
// -1 none (one byte per cell instead of a segment index). The log-sum pass
// leaves `steps` empty.
struct GeometricForward {
  StateScoreTable scores;
  BandedTable<std::int8_t> steps;

  // The segment the best path came from into (t, j), or -1.
  std::int64_t predecessor(std::size_t t, std::size_t j) const {
    const std::int8_t step = steps.at(t, j);
    return step < 0 ? -1 : static_cast<std::int64_t>(j) - step;
  }
};

// The prepared state of one geometric pass over an emission table.
struct Search {
  std::vector<double> stay;   // per segment: temperature x ln(1 - p)
  std::vector<double> leave;  // per segment: temperature x ln(p), p = 1 / max(mean, 1.01)
  const StateScoreTable* emission = nullptr;
  std::size_t width = 0;      // half-width of the band, in segments

  // Checks the segmentation against the emission table and the settings, and
  // computes the stay and leave scores and the band width.
  static Result<Search, ModelError> create(const ModelParameters& model, const SegmentationData& segmentation,
                                           const StateScoreTable& emission, float temperature, float slope);

  // A table shaped like the emission table, every cell -1e15, stored over the
  // sloped band plus frame 0 of segment 0 (where every path starts) and the
  // whole last frame (where the backward pass starts).
  Result<StateScoreTable, ModelError> empty_scores() const;

  // The forward table: log-sum, or maximum with the steps when `viterbi` is set.
  Result<GeometricForward, ModelError> forward(bool viterbi) const;
};

struct GeometricAlignment {
  std::vector<std::size_t> path;        // the segment of every frame
  std::vector<std::size_t> boundaries;  // exclusive end frame of every segment, the last equal to T
  StateScoreTable forward;              // the Viterbi forward table
  float score = 0.0f;                   // its cell (T - 1, N - 1)
};

namespace detail {

// The row kernels behind the geometric passes: each computes one frame over
// consecutive segments, segment by segment exactly as the scalar recursion
// does (see geometric.cpp). The passes take the AVX2 set where the processor
// has AVX2 and the baseline set otherwise; both are exposed so that tests
// check one against the other.
// One frame of the forward pass over segments j .. j + count - 1, all above
// segment 0, from the previous frame's scores of segments j - 1 onwards.
struct ForwardRow {
  const float* previous;   // previous[k]: alpha[t - 1][j - 1 + k], k = 0 .. count
  const double* stay;      // stay[k]: of segment j + k
  const double* leave;     // leave[k]: of segment j - 1 + k
  const float* emissions;  // emissions[k]: emis[t][j + k]
  std::size_t count;
  float* out;              // alpha[t][j + k]
  std::int8_t* steps;      // Viterbi: the step into (t, j + k)
};

// One frame of the backward pass over segments i .. i + count - 1, all below
// the last, from the next frame's beta + emission of segments i onwards.
struct BackwardRow {
  const float* next;    // next[k]: beta[t + 1][i + k] + emis[t + 1][i + k], k = 0 .. count
  const double* stay;   // stay[k]: of segment i + k
  const double* leave;  // leave[k]: of segment i + k
  std::size_t count;
  float* out;           // beta[t][i + k]
};

struct GeometricKernels {
  void (*viterbi)(const ForwardRow&) = nullptr;
  void (*sum)(const ForwardRow&) = nullptr;
  void (*backward)(const BackwardRow&) = nullptr;
};
GeometricKernels baseline_geometric_kernels();
GeometricKernels avx2_geometric_kernels();  // only where __builtin_cpu_supports("avx2")

}  // namespace detail

Result<StateScoreTable, ModelError> forward_geometric(const ModelParameters& model,
                                                      const SegmentationData& segmentation,
                                                      const StateScoreTable& emission, float temperature,
                                                      float slope);
// The backward table: per cell the log score of the frames after t given
// segment j at frame t; the last frame is 0 for every segment.
Result<StateScoreTable, ModelError> backward_geometric(const ModelParameters& model,
                                                       const SegmentationData& segmentation,
                                                       const StateScoreTable& emission, float temperature,
                                                       float slope);
Result<GeometricAlignment, ModelError> viterbi_geometric(const ModelParameters& model,
                                                         const SegmentationData& segmentation,
                                                         const StateScoreTable& emission, float temperature,
                                                         float slope);

// The scratch of the geometric Viterbi pass, for a caller that aligns
// utterance after utterance: every frame's steps and two frames of scores,
// grown to the largest utterance and reused by the next instead of being
// allocated anew. Every value a pass reads from them it has written first, so
// a workspace never changes a result.
class GeometricWorkspace {
 public:
  GeometricWorkspace();
  ~GeometricWorkspace();
  GeometricWorkspace(GeometricWorkspace&&) noexcept;
  GeometricWorkspace& operator=(GeometricWorkspace&&) noexcept;

  struct Buffers;  // defined where the pass is

 private:
  friend Buffers& buffers(GeometricWorkspace&);
  std::unique_ptr<Buffers> buffers_;
};

// The same path, boundaries and score with the scratch of `workspace`. The
// forward table is not returned (`forward` is left empty): the pass keeps
// only the scores of the frame before the one it computes, and the steps of
// every cell, one byte each instead of five.
Result<GeometricAlignment, ModelError> viterbi_geometric(const ModelParameters& model,
                                                         const SegmentationData& segmentation,
                                                         const StateScoreTable& emission, float temperature,
                                                         float slope, GeometricWorkspace& workspace);

}  // namespace talvo::hsmm
