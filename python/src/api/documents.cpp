/*
 * Binds JSON round trips for four toolkit documents to Python: phone map, state list, segmentation
 * document and model definition. Each document has a reader that parses through `read_json`, a
 * writer that calls the type's serializer, and a replace that parses first and assigns only on
 * success, so a failed replace leaves the held value as it was. Parse failures become invalid-data
 * `IoError`s that carry the toolkit error's text. `definition_build` turns a parsed definition
 * into model parameters.
 */
#include "python/src/api/documents.h"

#include <utility>

namespace talvo::python::api {
namespace {

using toolkit::definition::ModelDefinition;
using toolkit::labels::PhoneMap;
using toolkit::labels::SegmentationDocument;
using toolkit::labels::State;

// Reads `json` with `read` and wraps a reading failure.
template <class Read>
auto read_json(const std::string& json, Read read) -> Result<typename decltype(read(json))::value_type, IoError> {
  auto parsed = read(json);
  if (!parsed) return fail(json_error(parsed.error()));
  return std::move(parsed).value();
}

// Replaces `held` only when `json` reads.
template <class T, class Read>
Result<void, IoError> replace_json(T& held, const std::string& json, Read read) {
  auto parsed = read_json(json, read);
  if (!parsed) return fail(std::move(parsed).error());
  held = std::move(parsed).value();
  return {};
}

// These wrappers give the templates a plain function to call for each document type.
Result<PhoneMap, toolkit::json::Error> read_phonemap(const std::string& json) { return PhoneMap::deserialize(json); }
Result<std::vector<State>, toolkit::json::Error> read_states(const std::string& json) {
  return toolkit::labels::deserialize_states(json);
}
Result<SegmentationDocument, toolkit::json::Error> read_document(const std::string& json) {
  return SegmentationDocument::deserialize(json);
}
Result<ModelDefinition, toolkit::json::Error> read_definition(const std::string& json) {
  return ModelDefinition::deserialize(json);
}

}  // namespace

// Only the error's display text is kept, and every JSON error is reported as invalid data.
IoError json_error(const toolkit::json::Error& error) { return IoError::invalid_data(error.display()); }

Result<PhoneMap, IoError> phonemap_from_json(const std::string& json) { return read_json(json, read_phonemap); }
std::string phonemap_json(const PhoneMap& map) { return map.serialize(); }
Result<void, IoError> phonemap_replace(PhoneMap& map, const std::string& json) {
  return replace_json(map, json, read_phonemap);
}

Result<std::vector<State>, IoError> states_from_json(const std::string& json) { return read_json(json, read_states); }
std::string states_json(const std::vector<State>& states) { return toolkit::labels::serialize_states(states); }
Result<void, IoError> states_replace(std::vector<State>& states, const std::string& json) {
  return replace_json(states, json, read_states);
}

Result<SegmentationDocument, IoError> document_from_json(const std::string& json) {
  return read_json(json, read_document);
}
std::string document_json(const SegmentationDocument& document) { return document.serialize(); }
Result<void, IoError> document_replace(SegmentationDocument& document, const std::string& json) {
  return replace_json(document, json, read_document);
}

Result<ModelDefinition, IoError> definition_from_json(const std::string& json) {
  return read_json(json, read_definition);
}
std::string definition_json(const ModelDefinition& definition) { return definition.serialize(); }
Result<void, IoError> definition_replace(ModelDefinition& definition, const std::string& json) {
  return replace_json(definition, json, read_definition);
}
// Build failures are returned unchanged as a `ModelError`.
Result<hsmm::ModelParameters, ModelError> definition_build(const ModelDefinition& definition) {
  return definition.build();
}

}  // namespace talvo::python::api
