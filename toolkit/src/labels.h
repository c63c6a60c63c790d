// Labels: time intervals in seconds, each naming a phone (or a state), and
// the label file that holds them, one per line: start TAB end TAB name CR LF.
// Times are written in the shortest plain decimal that reads back to the same
// 64-bit float; on reading, lines may end with LF or CR LF, and a line
// without a TAB may separate its fields by runs of ASCII white space.
//
// Labels speak of phones and seconds, segmentations of states and frames;
// `to_states` and `from_states` convert between the two through a phone map
// and the hop (seconds per frame). A state's phone is recorded in its `ext`:
// the phone name, then the state's index within the phone.
//
// Reading, writing and conversion work on text in memory; the caller does
// any file input and output.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/src/error.h"
#include "base/src/result.h"
#include "toolkit/src/phonemap.h"
#include "toolkit/src/segmentation.h"

namespace talvo::toolkit::labels {

struct Label {
  double start = 0.0;  // seconds
  double end = 0.0;    // seconds
  std::string name;

  friend bool operator==(const Label&, const Label&) = default;
};

// The labels of a label file, in line order.
Result<std::vector<Label>, IoError> parse(std::string_view text);

// Appends the lines of `labels` to `sink`, checking each name before its line
// is written; the lines before a failing label stay in the sink.
Result<void, IoError> write(const std::vector<Label>& labels, std::string& sink);

// `filename` with its extension (from the last dot after the last slash or
// backslash) replaced by `suffix`, which carries its own dot. Either holding a
// NUL byte is refused: the result would name another file.
Result<std::string, IoError> output_path(std::string_view filename, std::string_view suffix);

// Each label's interval divided evenly among its phone's states.
Result<std::vector<State>, IoError> to_states(const std::vector<Label>& labels, const PhoneMap& phone_map,
                                              double hop);

// One label per phone of `states`, and with `include_states` one per state
// before its phone's label.
Result<std::vector<Label>, IoError> from_states(const std::vector<State>& states, double hop, bool include_states);

}  // namespace talvo::toolkit::labels
