// Utterance splitting: where a known number of utterances lie in one
// recording, separated by silence.
//
// The recording's feature matrix is modelled by two one-state phones, "sil"
// (duration state 0, emission state 0) and "utt" (duration state 1, emission
// state 1), each with a minimum duration in seconds, and taken to be the
// phone sequence sil, utt, sil, ..., utt, sil. The model is built from the
// phone map and initialized by a flat start on this one recording, or comes
// from the caller; it is trained on the recording (unless the caller's model
// is already trained) and the recording is aligned to the sequence. The
// result keeps every intermediate product and the labels in seconds, in
// which the utterances are named "0", "1", "2", ... in order.
//
// Durations are searched up to ten seconds beyond a segment's length, and
// each frame is scored only for states within 0.2 x N states of its own
// initial state. Nothing given is changed; every error is an I/O-style error.
#pragma once

#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "base/src/error.h"
#include "base/src/result.h"
#include "hsmm/src/model.h"
#include "toolkit/src/definition.h"
#include "toolkit/src/features.h"
#include "toolkit/src/json.h"
#include "toolkit/src/labels.h"
#include "toolkit/src/phonemap.h"
#include "toolkit/src/results.h"
#include "toolkit/src/segmentation.h"

namespace talvo::toolkit::utterances {

struct UtteranceOptions {
  std::uint64_t utterances = 1;           // N, at most 1073741823 so that 2N + 1 states fit i32
  double hop_seconds = 0.1;               // seconds per feature frame; finite and above 0
  double minimum_silence_seconds = 0.3;   // shortest silence; finite
  double minimum_voicing_seconds = 0.3;   // shortest utterance; finite
  std::uint64_t iterations = 15;          // training iterations, at most 2147483647

  friend bool operator==(const UtteranceOptions&, const UtteranceOptions&) = default;
};

// Where the splitting model comes from. The model, for the two kinds that
// take one, is borrowed for the call.
struct UtteranceModelSource {
  enum class Kind : std::uint8_t {
    fresh = 0,        // built from the phone map's definition and initialized
    initialized = 1,  // trained further
    trained = 2,      // used as it is
  };
  Kind kind = Kind::fresh;
  const hsmm::ModelParameters* model = nullptr;  // set for initialized and trained
};

struct SegmentedUtterances {
  labels::PhoneMap phonemap;                               // the two phones
  std::vector<std::string> phones;                         // "sil", then N times "utt", "sil"
  definition::ModelDefinition definition;                  // of the phone map
  std::optional<hsmm::ModelParameters> uninitialized_model;  // fresh source only
  labels::SegmentationDocument initial_segmentation;       // one file: the evenly spread states
  std::optional<hsmm::ModelParameters> initialized_model;  // fresh source only
  hsmm::ModelParameters model;                             // the trained (or given trained) model
  std::vector<training::IterationReport> iterations;      // none for a trained source
  labels::SegmentationDocument alignment;                  // one file: the aligned, renamed states
  std::vector<labels::Label> labels;                       // one per phone occurrence, seconds

  friend bool operator==(const SegmentedUtterances&, const SegmentedUtterances&) = default;
};

// The failures that splitting and its callers meet, as invalid-data errors
// carrying the failure's display text.
IoError invalid(const ModelError& error);
IoError invalid(const SignalError& error);
IoError invalid(const json::Error& error);
// A list that could not be reserved: past the list's largest size, or
// refused by the allocator.
IoError invalid_reservation(bool beyond_maximum);
IoError invalid_duration_search();

// Room for `count` entries in `list`, or the reservation's failure.
template <class T>
[[nodiscard]] Result<void, IoError> reserve(std::vector<T>& list, std::uint64_t count) {
  if (count > list.max_size()) return fail(invalid_reservation(true));
  try {
    list.reserve(count);
  } catch (const std::bad_alloc&) {
    return fail(invalid_reservation(false));
  }
  return {};
}

// The most utterances a split accepts.
inline constexpr std::uint64_t utterance_limit = 1073741823;

[[nodiscard]] Result<SegmentedUtterances, IoError> split_features(const Features& features,
                                                                  const std::string& filename,
                                                                  const UtteranceOptions& options,
                                                                  const UtteranceModelSource& source);

}  // namespace talvo::toolkit::utterances
