/*
 * Forwards PhoneMap and PhoneMapOptions operations from the Python classes to the toolkit's
 * phonemap and segmentation functions, with plain getters and setters over the options record.
 */
#include "python/src/api/phones.h"

#include <utility>

namespace talvo::python::api {

using toolkit::phonemap::PhoneMapOptions;

PhoneMapOptions phonemap_options_create() { return PhoneMapOptions{}; }
std::size_t phonemap_options_states_per_phone(const PhoneMapOptions& options) { return options.states_per_phone; }
void phonemap_options_set_states_per_phone(PhoneMapOptions& options, std::size_t value) {
  options.states_per_phone = value;
}
std::size_t phonemap_options_streams(const PhoneMapOptions& options) { return options.streams; }
void phonemap_options_set_streams(PhoneMapOptions& options, std::size_t value) { options.streams = value; }
// Returns a copy of the optional; passing nullopt to the setter stores an empty one.
std::optional<std::string> phonemap_options_topology(const PhoneMapOptions& options) { return options.topology; }
void phonemap_options_set_topology(PhoneMapOptions& options, std::optional<std::string> value) {
  options.topology = std::move(value);
}
bool phonemap_options_weak_skips(const PhoneMapOptions& options) { return options.weak_skips; }
void phonemap_options_set_weak_skips(PhoneMapOptions& options, bool value) { options.weak_skips = value; }

Result<toolkit::labels::PhoneMap, IoError> phonemap_create(const std::string& text, const PhoneMapOptions& options) {
  // Errors from building the map come back as IoError from the toolkit unchanged.
  return toolkit::phonemap::create(text, options);
}

Result<toolkit::definition::ModelDefinition, IoError> phonemap_to_definition(const toolkit::labels::PhoneMap& map,
                                                                             std::size_t dimensions, double hop) {
  // dimensions and hop pass straight to the toolkit, which builds the definition from the map.
  return toolkit::phonemap::to_definition(map, dimensions, hop);
}

Result<std::vector<toolkit::labels::State>, IoError> phonemap_initial(const toolkit::labels::PhoneMap& map,
                                                                      const std::vector<std::string>& phones,
                                                                      std::size_t frames) {
  // The toolkit function takes the phones before the map, the reverse of this function's parameter
  // order.
  return toolkit::segmentation::initial(phones, map, frames);
}

}  // namespace talvo::python::api
