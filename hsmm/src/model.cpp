/*
 * Builds and checks the model parameter records declared in model.h.
 * GaussianMixtureParameters::create makes a mixture with uniform weights and zero-filled arrays,
 * and validate rechecks its shape. ModelParameters::validate runs that check over every mixture of
 * every stream. Each builder first gets a vector of empty optional slots from empty_slots and the
 * caller fills them. build then moves the values out in slot order, fails on the first empty slot
 * and validates the assembled result. Allocation failures come back as ModelError values rather
 * than as exceptions.
 */
#include "hsmm/src/model.h"

#include <new>
#include <stdexcept>
#include <utility>

namespace talvo::hsmm {
namespace {

// K * D four-byte floats from 2^61 elements on would not fit the address space.
constexpr std::size_t PARAMETER_ELEMENT_LIMIT = std::size_t{1} << 61;

constexpr ModelError NOT_POSITIVE{"mixture count and dimensions must be positive"};
constexpr ModelError BEYOND_LEGACY{"dimensions exceed the legacy format"};

// Fills `slots` with `count` empty slots, reporting a failed reservation as a
// value instead of letting the exception out.
template <class T>
Result<void, ModelError> empty_slots(std::vector<std::optional<T>>& slots, std::size_t count) {
  // The format limit is checked before resizing, so an oversized count fails with its own message
  // instead of as an allocation failure. A count of 0 gives an empty list, which build accepts.
  if (count > LEGACY_COUNT_LIMIT) return fail(ModelError{"slot count exceeds the legacy format"});
  try {
    slots.resize(count);
  } catch (const std::bad_alloc&) {
    return fail(ModelError{"builder allocation failed"});
  } catch (const std::length_error&) {
    return fail(ModelError{"builder allocation failed"});
  }
  return {};
}

Result<void, ModelError> validate_all(const std::vector<GaussianMixtureParameters>& mixtures) {
  for (const auto& mixture : mixtures) {
    // Stops at the first mixture whose shape fails; an empty list passes.
    if (auto checked = mixture.validate(); !checked) return fail(checked.error());
  }
  return {};
}

}  // namespace

Result<GaussianMixtureParameters, ModelError> GaussianMixtureParameters::create(std::size_t components,
                                                                               std::size_t dimensions) {
  if (components == 0 || dimensions == 0) return fail(NOT_POSITIVE);
  // The order of the checks decides which message a caller sees: a zero count is reported before
  // an oversized one.
  if (components > LEGACY_COUNT_LIMIT || dimensions > LEGACY_COUNT_LIMIT) return fail(BEYOND_LEGACY);
  // Both are below 2^31 here, so the product cannot wrap.
  const std::size_t elements = components * dimensions;
  if (elements >= PARAMETER_ELEMENT_LIMIT) {
    return fail(ModelError{"parameter allocation exceeds addressable memory"});
  }
  GaussianMixtureParameters mixture;
  mixture.dimensions = dimensions;
  try {
    // Reserve everything before touching any of it, so that a request too
    // large for memory fails at once instead of after filling gigabytes.
    mixture.means.reserve(elements);
    mixture.variances.reserve(elements);
    mixture.variance_floors.reserve(elements);
    mixture.weights.reserve(components);
    // 1/K is taken in 64 bits and rounded once to 32 bits (K = 3 gives 0.33333334).
    mixture.weights.assign(components, static_cast<float>(1.0 / static_cast<double>(components)));
    // assign stays within the capacity reserved above and does not reallocate, so for a too-large
    // request the reserve calls are the only point that throws.
    mixture.means.assign(elements, 0.0f);
    mixture.variances.assign(elements, 0.0f);
    mixture.variance_floors.assign(elements, 0.0f);
  } catch (const std::bad_alloc&) {
    return fail(ModelError{"parameter allocation failed"});
  } catch (const std::length_error&) {
    return fail(ModelError{"parameter allocation failed"});
  }
  return mixture;
}

Result<void, ModelError> GaussianMixtureParameters::validate() const {
  const std::size_t components = weights.size();
  if (components == 0 || dimensions == 0) return fail(NOT_POSITIVE);
  if (components > LEGACY_COUNT_LIMIT || dimensions > LEGACY_COUNT_LIMIT) return fail(BEYOND_LEGACY);
  // Both counts were just bounded by 2^31 - 1, so no wrap check is needed. Example: K = 2 and D =
  // 3 require six entries in each of the three element arrays, while the length of weights alone
  // fixes K.
  const std::size_t elements = components * dimensions;
  if (means.size() != elements || variances.size() != elements || variance_floors.size() != elements) {
    return fail(ModelError{"parameter lengths do not match dimensions"});
  }
  return {};
}

Result<void, ModelError> ModelParameters::validate() const {
  for (const auto& stream : streams) {
    if (auto checked = validate_all(stream.emissions); !checked) return checked;
  }
  return {};
}

Result<StreamParametersBuilder, ModelError> StreamParametersBuilder::create(std::size_t emissions) {
  StreamParametersBuilder builder;
  if (auto made = empty_slots(builder.emissions, emissions); !made) return fail(made.error());
  return builder;
}

Result<StreamParameters, ModelError> StreamParametersBuilder::build() && {
  // Consume the slots whatever the outcome: a failed build leaves nothing behind.
  auto slots = std::move(emissions);
  // A moved-from vector is valid but unspecified, so it is cleared to leave the builder with zero
  // slots.
  emissions.clear();
  StreamParameters stream;
  stream.weight = weight;
  stream.emissions.reserve(slots.size());
  for (auto& slot : slots) {
    // On failure the partly built stream is discarded together with the local slots.
    if (!slot) return fail(ModelError{"stream builder contains an unfilled emission slot"});
    stream.emissions.push_back(std::move(*slot));
  }
  // Only shapes are checked; the stream weight is copied unexamined.
  if (auto checked = validate_all(stream.emissions); !checked) return fail(checked.error());
  return stream;
}

Result<ModelParametersBuilder, ModelError> ModelParametersBuilder::create(std::size_t streams,
                                                                         std::size_t durations) {
  ModelParametersBuilder builder;
  if (auto made = empty_slots(builder.streams, streams); !made) return fail(made.error());
  // If either call fails, the partly made builder is dropped and only the error is returned.
  if (auto made = empty_slots(builder.durations, durations); !made) return fail(made.error());
  return builder;
}

Result<ModelParameters, ModelError> ModelParametersBuilder::build() && {
  auto stream_slots = std::move(streams);
  auto duration_slots = std::move(durations);
  streams.clear();
  durations.clear();
  ModelParameters model;
  model.streams.reserve(stream_slots.size());
  for (auto& slot : stream_slots) {
    if (!slot) return fail(ModelError{"model builder contains an unfilled stream slot"});
    model.streams.push_back(std::move(*slot));
  }
  model.durations.reserve(duration_slots.size());
  for (auto& slot : duration_slots) {
    if (!slot) return fail(ModelError{"model builder contains an unfilled duration slot"});
    // Durations are copied out of their slots, not moved, and the validate call below does not
    // check them.
    model.durations.push_back(*slot);
  }
  // Runs only after every slot has been moved out, so an empty slot is reported before any shape
  // error.
  if (auto checked = model.validate(); !checked) return fail(checked.error());
  return model;
}

}  // namespace talvo::hsmm
