/*
 * Builds an untied model in three passes: it checks the source model, counts every state of every
 * file against `state_limit`, and then sizes a model builder and one stream builder per stream to
 * that count. It then walks a copy of the document in file order and state order, copying the
 * named duration and emission parameters into slot `next` and rewriting the state's indices to
 * `next`. Builders are finished only after all slots are filled. Any failure returns before
 * `untied` does, so the caller gets either the whole result or an error. `write_summary` reads
 * only the assignments and the stored segmentation.
 */
#include "toolkit/src/untying.h"

#include <cmath>
#include <optional>
#include <utility>

#include "toolkit/src/dataset.h"
#include "toolkit/src/utterances.h"

namespace talvo::toolkit::untying {
namespace {

// Wraps the messages this file words itself as invalid-data I/O errors.
IoError invalid(std::string message) { return IoError::invalid_data(std::move(message)); }

// The phone index of a summary line: ext[1] as a number within the signed
// 32-bit range, cut toward zero.
std::optional<std::int32_t> state_index(const std::vector<json::Value>& ext) {
  if (ext.size() < 2) return std::nullopt;
  const std::optional<double> index = ext[1].as_f64();
  // The bounds are inclusive, and non-finite values are refused first. For example, 3.9 gives 3,
  // -2.5 gives -2, and 2147483648.0 gives no index.
  if (!index || !std::isfinite(*index) || *index < -2147483648.0 || *index > 2147483647.0) return std::nullopt;
  return static_cast<std::int32_t>(std::trunc(*index));
}

}  // namespace

Result<UntiedModel, IoError> untie(const hsmm::ModelParameters& model, const labels::SegmentationDocument& document) {
  // The model is checked before any document state is read, so a broken model is reported ahead of
  // any document error.
  if (auto checked = model.validate(); !checked) return fail(dataset::invalid_error(checked.error()));

  std::uint64_t count = 0;
  for (const labels::SegmentedFile& file : document.file_list) {
    // The running total is tested after each file. A first file of 2147483647 states passes, and a
    // second file with even one more state fails; the overflow test covers totals past 64 bits.
    if (__builtin_add_overflow(count, std::uint64_t{file.states.size()}, &count) || count > state_limit) {
      return fail(invalid("untied state count exceeds the legacy format"));
    }
  }

  const std::size_t stream_count = model.streams.size();
  // Both kinds of builder get exactly `count` slots, which the loop below fills with `next`
  // running from 0 to count - 1.
  auto model_builder = hsmm::ModelParametersBuilder::create(stream_count, count);
  if (!model_builder) return fail(dataset::invalid_error(model_builder.error()));
  std::vector<hsmm::StreamParametersBuilder> stream_builders;
  stream_builders.reserve(stream_count);
  for (const hsmm::StreamParameters& stream : model.streams) {
    auto builder = hsmm::StreamParametersBuilder::create(count);
    if (!builder) return fail(dataset::invalid_error(builder.error()));
    // Only the weight is carried over here; the emission slots are filled per occurrence below.
    builder->weight = stream.weight;
    stream_builders.push_back(std::move(builder).value());
  }

  UntiedModel untied;
  // The rewriting happens on this copy, which is why the given document is only read.
  untied.segmentation = document;
  // Reserving all assignments up front turns an allocation failure into an invalid-data error
  // before any parameters are copied.
  if (auto reserved = utterances::reserve(untied.assignments, count); !reserved) return fail(reserved.error());

  std::uint64_t next = 0;
  for (std::size_t f = 0; f < untied.segmentation.file_list.size(); ++f) {
    std::vector<labels::State>& states = untied.segmentation.file_list[f].states;
    for (std::size_t k = 0; k < states.size(); ++k) {
      labels::State& state = states[k];
      // The first state with a missing or unknown duration index stops the whole call.
      if (!state.dur || *state.dur >= model.durations.size()) {
        return fail(invalid("duration state is missing or out of range"));
      }
      // A state must name exactly one emission state per model stream; a missing list fails the
      // same way.
      if (!state.out || state.out->size() != stream_count) {
        return fail(invalid("output stream count does not match the model"));
      }
      // A duration state named by three occurrences is copied into three separate slots.
      model_builder->durations[next] = model.durations[*state.dur];
      for (std::size_t s = 0; s < stream_count; ++s) {
        std::uint64_t& emission = (*state.out)[s];
        const std::vector<hsmm::GaussianMixtureParameters>& emissions = model.streams[s].emissions;
        // For example, index 4 in a stream with three emission states fails here.
        if (emission >= emissions.size()) return fail(invalid("emission state is out of range"));
        stream_builders[s].emissions[next] = emissions[emission];
        // For example, the second state of the first file with out {0, 0} ends as {1, 1}, and its
        // dur becomes 1.
        emission = next;
      }
      state.dur = next;
      // Records the new index with the file index and the state's position within that file.
      untied.assignments.push_back({next, f, k});
      ++next;
    }
  }

  for (std::size_t s = 0; s < stream_count; ++s) {
    // Each stream is built only after all of its slots are set.
    auto stream = std::move(stream_builders[s]).build();
    if (!stream) return fail(dataset::invalid_error(stream.error()));
    model_builder->streams[s] = std::move(stream).value();
  }
  auto built = std::move(model_builder).value().build();
  if (!built) return fail(dataset::invalid_error(built.error()));
  untied.model = std::move(built).value();
  return untied;
}

Result<void, IoError> UntiedModel::write_summary(std::string& sink) const {
  // Gathered apart so that a failing line leaves the sink as it was.
  std::string text;
  for (const Assignment& assignment : assignments) {
    const std::vector<labels::SegmentedFile>& files = segmentation.file_list;
    // Checked before the line is formatted, so an out-of-range assignment fails without touching
    // `text` further.
    if (assignment.file >= files.size() || assignment.segment >= files[assignment.file].states.size()) {
      return fail(invalid("summary assignment is out of range"));
    }
    // An assignment {3, 0, 3} with ext ["a", 2] produces the line "3 0 3 a 2".
    text += std::to_string(assignment.state);
    text += ' ';
    text += std::to_string(assignment.file);
    text += ' ';
    text += std::to_string(assignment.segment);
    const std::vector<json::Value>& ext = files[assignment.file].states[assignment.segment].ext;
    // An empty ext gives the three-number line; a non-empty one must carry both the phone and the
    // index.
    if (!ext.empty()) {
      const std::string* phone = ext[0].as_string();
      if (!phone) return fail(invalid("summary requires a phoneme string in ext[0]"));
      const std::optional<std::int32_t> index = state_index(ext);
      if (!index) return fail(invalid("summary requires an i32 state index in ext[1]"));
      text += ' ';
      text += *phone;
      text += ' ';
      text += std::to_string(*index);
    }
    text += '\n';
  }
  // The sink is appended to only here, after every line has succeeded.
  sink += text;
  return {};
}

}  // namespace talvo::toolkit::untying
