// What Label and Labels do with their values: a label is an interval in
// seconds with a name, stored as given; a list of labels is read from and
// written to label text and converted to and from state lists through a phone
// map and the hop (seconds per frame). Also the label file name of another
// file (`label_output_path`).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/src/error.h"
#include "base/src/result.h"
#include "toolkit/src/labels.h"

namespace talvo::python::api {

// Label
toolkit::labels::Label label_create(double start, double end, std::string name);
double label_start(const toolkit::labels::Label& label);
void label_set_start(toolkit::labels::Label& label, double value);
double label_end(const toolkit::labels::Label& label);
void label_set_end(toolkit::labels::Label& label, double value);
std::string label_name(const toolkit::labels::Label& label);
void label_set_name(toolkit::labels::Label& label, std::string value);

// Labels
Result<std::vector<toolkit::labels::Label>, IoError> labels_parse(const std::string& text);
// The whole label text, or nothing when a label cannot be written.
Result<std::vector<std::uint8_t>, IoError> labels_write(const std::vector<toolkit::labels::Label>& labels);
Result<std::vector<toolkit::labels::State>, IoError> labels_to_states(const std::vector<toolkit::labels::Label>& labels,
                                                                      const toolkit::labels::PhoneMap& map, double hop);
Result<std::vector<toolkit::labels::Label>, IoError> labels_from_states(
    const std::vector<toolkit::labels::State>& states, double hop, bool include_states);

// label_output_path
Result<std::string, IoError> label_output_path(const std::string& filename, const std::string& suffix);

}  // namespace talvo::python::api
