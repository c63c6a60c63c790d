// Segmentations: which model states cover which frames of an utterance.
//
// A `labels::State` is one state of an utterance: its end boundary in frames
// (`time`, the first frame after it), the duration state and the emission
// state per stream that model it, its outgoing jumps and the phone it belongs
// to (`ext`: phone name and index within the phone). A state list is one
// utterance's states; a `labels::SegmentationDocument` holds the state lists
// of many feature files, each under the name the file is looked up by.
// Members that a record does not name survive a read and a write in `extra`.
//
// Both are JSON texts (see json.h for the shared conventions): records are
// written in a fixed member order, then their extra members by key.
//
// `segmentation::initial` makes the first segmentation of a phone sequence
// from a phone map alone: the phones' states spread evenly over the frames,
// with the skip jumps the phones' attributes ask for.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/error.h"
#include "base/src/result.h"
#include "toolkit/src/json.h"
#include "toolkit/src/phonemap.h"

namespace talvo::toolkit::labels {

struct State {
  double time = 0.0;                              // end boundary, frames
  std::optional<std::uint64_t> dur;               // duration state
  std::optional<std::vector<std::uint64_t>> out;  // emission state per stream
  std::optional<std::vector<json::Value>> jmp;    // jump objects {"d": delta, "p": probability}
  std::vector<json::Value> ext;                   // [phone name, index within the phone] when set
  json::Extra extra;

  friend bool operator==(const State&, const State&) = default;
};

struct SegmentedFile {
  std::string filename;
  std::vector<State> states;
  json::Extra extra;

  friend bool operator==(const SegmentedFile&, const SegmentedFile&) = default;
};

struct SegmentationDocument {
  std::vector<SegmentedFile> file_list;
  json::Extra extra;

  std::string serialize() const;
  static Result<SegmentationDocument, json::Error> deserialize(std::string_view text);

  friend bool operator==(const SegmentationDocument&, const SegmentationDocument&) = default;
};

// A state list as a bare JSON array of states.
std::string serialize_states(const std::vector<State>& states);
Result<std::vector<State>, json::Error> deserialize_states(std::string_view text);

// Pieces of the writer and reader, for records that hold states.
void write_state(std::string& out, const State& state);
void write_states(std::string& out, const std::vector<State>& states);
bool read_state(json::Reader& reader, State& state);
bool read_states(json::Reader& reader, std::vector<State>& states);

}  // namespace talvo::toolkit::labels

namespace talvo::toolkit::segmentation {

// The uniform initial segmentation of `phones` over `frames` frames.
Result<std::vector<labels::State>, IoError> initial(const std::vector<std::string>& phones,
                                                    const labels::PhoneMap& phone_map, std::uint64_t frames);

// Appends the jump {"d": delta, "p": probability} (without "p" when none is
// given) to the `jmp` list of state `row`, which must exist and hold a list.
void jump(std::vector<labels::State>& states, std::size_t row, std::uint64_t delta,
          std::optional<double> probability);

// Frames in a raw float feature file of `bytes` bytes whose frames hold
// `dimensions` 32-bit floats.
Result<std::uint64_t, IoError> feature_frame_count(std::uint64_t bytes, std::uint64_t dimensions);

}  // namespace talvo::toolkit::segmentation
