#include "toolkit/src/dataset.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace talvo::toolkit::dataset {
namespace {

// The reader's budget is capped well below the largest count so that the
// byte count of a full budget (4 per value) stays representable.
constexpr std::uint64_t sample_budget_cap = (std::uint64_t{1} << 61) - 1;

struct FrameLayout {
  std::size_t width = 0;        // values per frame, all streams together
  std::uint64_t budget = 0;     // most values accepted
};

Result<FrameLayout, IoError> frame_layout(std::span<const std::size_t> dimensions, std::uint64_t maximum_frames) {
  const bool dimensions_usable =
      !dimensions.empty() && std::all_of(dimensions.begin(), dimensions.end(), [](std::size_t d) {
        return d >= 1 && d <= hsmm::LEGACY_COUNT_LIMIT;
      });
  if (!dimensions_usable || maximum_frames > frame_limit_maximum) {
    return fail(IoError::invalid_data("invalid observation dimensions or frame limit"));
  }
  FrameLayout layout;
  for (const std::size_t d : dimensions) {
    if (__builtin_add_overflow(layout.width, d, &layout.width)) {
      return fail(IoError::invalid_data("observation frame width overflows"));
    }
  }
  std::uint64_t budget;
  if (__builtin_mul_overflow(maximum_frames, std::uint64_t{layout.width}, &budget)) {
    budget = std::numeric_limits<std::uint64_t>::max();
  }
  layout.budget = std::min(budget, sample_budget_cap);
  return layout;
}

// Splits frame-major values of `width` per frame into the streams.
Result<hsmm::ObservationData, IoError> split_frames(const std::vector<float>& values,
                                                    std::span<const std::size_t> dimensions, std::size_t width) {
  if (values.size() % width != 0) {
    return fail(IoError::invalid_data("rawfloat size does not match complete model frames"));
  }
  const std::size_t frames = values.size() / width;
  auto observation = hsmm::ObservationData::create(frames, dimensions);
  if (!observation) return fail(invalid_error(observation.error()));
  const float* source = values.data();
  for (std::size_t t = 0; t < frames; ++t) {
    for (auto& stream : observation->streams) {
      std::copy_n(source, stream.dimensions, stream.values.begin() + static_cast<std::ptrdiff_t>(t * stream.dimensions));
      source += stream.dimensions;
    }
  }
  return std::move(observation).value();
}

template <class Source>
Result<hsmm::ObservationData, IoError> read_any(Source&& source, std::span<const std::size_t> dimensions,
                                                std::uint64_t maximum_frames) {
  auto layout = frame_layout(dimensions, maximum_frames);
  if (!layout) return fail(std::move(layout.error()));
  auto values = rawfloat::read(std::forward<Source>(source), layout->budget);
  if (!values) return fail(std::move(values.error()));
  return split_frames(*values, dimensions, layout->width);
}

}  // namespace

IoError invalid_error(const ModelError& error) { return IoError::invalid_data(error.display()); }

Result<std::vector<std::size_t>, IoError> dimensions(const hsmm::ModelParameters& model) {
  if (model.streams.empty()) return fail(IoError::invalid_data("model requires observation streams"));
  if (auto checked = model.validate(); !checked) return fail(invalid_error(checked.error()));
  std::vector<std::size_t> result;
  result.reserve(model.streams.size());
  for (const auto& stream : model.streams) {
    if (stream.emissions.empty()) return fail(IoError::invalid_data("stream requires emission states"));
    result.push_back(stream.emissions.front().dimensions);
  }
  return result;
}

Result<hsmm::ObservationData, IoError> read_observation(std::span<const std::uint8_t> bytes,
                                                        std::span<const std::size_t> dimensions,
                                                        std::uint64_t maximum_frames) {
  return read_any(bytes, dimensions, maximum_frames);
}

Result<hsmm::ObservationData, IoError> read_observation(rawfloat::FileReader file,
                                                        std::span<const std::size_t> dimensions,
                                                        std::uint64_t maximum_frames) {
  return read_any(std::move(file), dimensions, maximum_frames);
}

FeatureSource FeatureSource::disk(std::uint64_t maximum_frames) { return FeatureSource(nullptr, maximum_frames); }

FeatureSource FeatureSource::memory(const FeatureMap& files, std::uint64_t maximum_frames) {
  return FeatureSource(&files, maximum_frames);
}

Result<hsmm::ObservationData, IoError> FeatureSource::read(const std::string& filename,
                                                           std::span<const std::size_t> dimensions) const {
  if (files_ == nullptr) {
    auto file = rawfloat::FileReader::open(filename);
    if (!file) return fail(std::move(file.error()));
    return read_observation(std::move(*file), dimensions, maximum_frames_);
  }
  const auto found = files_->find(filename);
  if (found == files_->end()) return fail(IoError::not_found("feature file is missing"));
  return read_observation(found->second, dimensions, maximum_frames_);
}

}  // namespace talvo::toolkit::dataset
