// What PhoneMap and PhoneMapOptions do beyond holding a document: building a
// phone map from a phone list under the options, deriving the model
// definition of its states for a feature dimension and a hop, and laying out
// the initial state list of a phone sequence. The options are a plain record
// whose setters only convert types; phone-map creation checks the values.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "base/src/error.h"
#include "base/src/result.h"
#include "toolkit/src/definition.h"
#include "toolkit/src/phonemap.h"
#include "toolkit/src/segmentation.h"

namespace talvo::python::api {

// PhoneMapOptions
toolkit::phonemap::PhoneMapOptions phonemap_options_create();
std::size_t phonemap_options_states_per_phone(const toolkit::phonemap::PhoneMapOptions& options);
void phonemap_options_set_states_per_phone(toolkit::phonemap::PhoneMapOptions& options, std::size_t value);
std::size_t phonemap_options_streams(const toolkit::phonemap::PhoneMapOptions& options);
void phonemap_options_set_streams(toolkit::phonemap::PhoneMapOptions& options, std::size_t value);
std::optional<std::string> phonemap_options_topology(const toolkit::phonemap::PhoneMapOptions& options);
void phonemap_options_set_topology(toolkit::phonemap::PhoneMapOptions& options, std::optional<std::string> value);
bool phonemap_options_weak_skips(const toolkit::phonemap::PhoneMapOptions& options);
void phonemap_options_set_weak_skips(toolkit::phonemap::PhoneMapOptions& options, bool value);

// PhoneMap
Result<toolkit::labels::PhoneMap, IoError> phonemap_create(const std::string& text,
                                                           const toolkit::phonemap::PhoneMapOptions& options);
Result<toolkit::definition::ModelDefinition, IoError> phonemap_to_definition(const toolkit::labels::PhoneMap& map,
                                                                             std::size_t dimensions, double hop);
Result<std::vector<toolkit::labels::State>, IoError> phonemap_initial(const toolkit::labels::PhoneMap& map,
                                                                      const std::vector<std::string>& phones,
                                                                      std::size_t frames);

}  // namespace talvo::python::api
