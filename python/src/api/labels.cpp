/*
 * Gives Python field access to a label and passes label lists to the toolkit's parser, writer and
 * state conversions. Only labels_write does work of its own: it collects the text in a local
 * string and returns it as bytes only when every label was written.
 */
#include "python/src/api/labels.h"

#include <utility>

namespace talvo::python::api {

using toolkit::labels::Label;

// Start and end are stored as given. Nothing here requires start to be at most end.
Label label_create(double start, double end, std::string name) { return Label{start, end, std::move(name)}; }
double label_start(const Label& label) { return label.start; }
void label_set_start(Label& label, double value) { label.start = value; }
double label_end(const Label& label) { return label.end; }
void label_set_end(Label& label, double value) { label.end = value; }
std::string label_name(const Label& label) { return label.name; }
void label_set_name(Label& label, std::string value) { label.name = std::move(value); }

Result<std::vector<Label>, IoError> labels_parse(const std::string& text) { return toolkit::labels::parse(text); }

Result<std::vector<std::uint8_t>, IoError> labels_write(const std::vector<Label>& labels) {
  // The writer leaves the lines before a failing label in its sink; this
  // sink is dropped on failure so that nothing partial is returned.
  std::string text;
  if (auto written = toolkit::labels::write(labels, text); !written) return fail(std::move(written).error());
  // The text is returned as raw bytes, copied character by character, so it reaches Python without
  // any decoding.
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

Result<std::vector<toolkit::labels::State>, IoError> labels_to_states(const std::vector<Label>& labels,
                                                                      const toolkit::labels::PhoneMap& map, double hop) {
  // The conversion and its errors belong to the toolkit. The map and hop are passed on as given.
  return toolkit::labels::to_states(labels, map, hop);
}

Result<std::vector<Label>, IoError> labels_from_states(const std::vector<toolkit::labels::State>& states, double hop,
                                                       bool include_states) {
  return toolkit::labels::from_states(states, hop, include_states);
}

Result<std::string, IoError> label_output_path(const std::string& filename, const std::string& suffix) {
  return toolkit::labels::output_path(filename, suffix);
}

}  // namespace talvo::python::api
