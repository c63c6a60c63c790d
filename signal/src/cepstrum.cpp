/*
 * Turns a frame of band values into cepstral coefficients through a partial DCT, either in one
 * call with band_to_cepstrum or with a Transform that builds its DCT table and buffer once and
 * reuses them for each frame. Both use coefficient_count for the output length and arrange for the
 * output order. Both reject non-finite input.
 */
#include "signal/src/cepstrum.h"

#include <algorithm>
#include <cmath>
#include <new>

namespace talvo::signal {
namespace {

constexpr SignalError not_finite{"cepstral band features must be finite"};

bool all_finite(std::span<const float> values) {
  return std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); });
}

// The cepstrum's order of the DCT outputs d[0..m]: d[1] to d[m], then d[0]
// when the zeroth is kept.
void arrange(std::span<const float> d, bool include_dc, std::span<float> out) {
  // For example, 24 bands with order 12 and the zeroth kept give m = 12. d[1..12] fill out[0..11]
  // and d[0] goes to out[12], so out needs 13 entries.
  std::copy(d.begin() + 1, d.end(), out.begin());
  if (include_dc) out[d.size() - 1] = d[0];
}

}  // namespace

Result<std::size_t, SignalError> CepstralOptions::coefficient_count(std::uint64_t bands) const {
  // Rejecting zero bands keeps bands - 1 below from wrapping around.
  if (bands < 1 || bands > 2147483647) {
    return fail(SignalError{"cepstral band count must be positive within the legacy range"});
  }
  // Fewer bands than order + 1 cap the count, e.g. 5 bands with order 12 give 4 (5 with the
  // zeroth).
  const std::uint64_t coefficients = std::min<std::uint64_t>(bands - 1, order);
  return static_cast<std::size_t>(coefficients + (include_dc ? 1 : 0));
}

namespace cepstrum {

Result<std::vector<float>, SignalError> band_to_cepstrum(std::span<const float> values,
                                                          const CepstralOptions& options) {
  auto count = options.coefficient_count(values.size());
  if (!count) return fail(count.error());
  if (!all_finite(values)) return fail(not_finite);
  // Cannot wrap, because coefficient_count has already rejected an empty span.
  const std::size_t m = std::min<std::uint64_t>(values.size() - 1, options.order);
  // The DCT of valid band counts cannot fail (its angles stay far inside the
  // fast cosine's range), so computing only d[0] to d[m] changes nothing.
  auto d = cosine::dct_prefix(values, m + 1);
  if (!d) return fail(d.error());
  std::vector<float> out(*count);
  arrange(*d, options.include_dc, out);
  return out;
}

Result<Transform, SignalError> Transform::create(std::uint64_t bands, const CepstralOptions& options) {
  auto count = options.coefficient_count(bands);
  if (!count) return fail(count.error());
  const std::size_t m = std::min<std::uint64_t>(bands - 1, options.order);
  auto table = cosine::DctTable::create(bands, m + 1);
  if (!table) return fail(table.error());
  Transform transform(std::move(*table));
  try {
    // Allocation failure is reported as a SignalError instead of an exception.
    transform.d_.resize(transform.table_.outputs());
  } catch (const std::bad_alloc&) {
    return fail(SignalError{"DCT buffer allocation failed"});
  }
  transform.coefficients_ = *count;
  transform.include_dc_ = options.include_dc;
  return transform;
}

// out must hold coefficient_count entries for this band count, because arrange writes into it
// unchecked.
Result<void, SignalError> Transform::apply(std::span<const float> values, std::span<float> out) {
  if (!all_finite(values)) return fail(not_finite);
  table_.apply(values, d_);
  arrange(d_, include_dc_, out);
  return {};
}

}  // namespace cepstrum
}  // namespace talvo::signal
