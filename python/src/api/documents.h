// What the document classes do with their values: PhoneMap, States,
// SegmentationDocument and ModelDefinition each hold one parsed JSON
// document, are made from JSON text, give it back compact with `json()` and
// take a new text with `replace(json)`, which keeps the old document when
// the text does not read.
//
// JSON text crosses into Python only as str; a reading failure is raised as
// ValueError carrying the reader's message and position.
#pragma once

#include <string>
#include <vector>

#include "base/src/error.h"
#include "base/src/result.h"
#include "hsmm/src/model.h"
#include "toolkit/src/definition.h"
#include "toolkit/src/json.h"
#include "toolkit/src/phonemap.h"
#include "toolkit/src/segmentation.h"

namespace talvo::python::api {

// A JSON reading failure as the error the module raises (ValueError with
// the reader's whole text).
IoError json_error(const toolkit::json::Error& error);

// PhoneMap
Result<toolkit::labels::PhoneMap, IoError> phonemap_from_json(const std::string& json);
std::string phonemap_json(const toolkit::labels::PhoneMap& map);
Result<void, IoError> phonemap_replace(toolkit::labels::PhoneMap& map, const std::string& json);

// States
Result<std::vector<toolkit::labels::State>, IoError> states_from_json(const std::string& json);
std::string states_json(const std::vector<toolkit::labels::State>& states);
Result<void, IoError> states_replace(std::vector<toolkit::labels::State>& states, const std::string& json);

// SegmentationDocument
Result<toolkit::labels::SegmentationDocument, IoError> document_from_json(const std::string& json);
std::string document_json(const toolkit::labels::SegmentationDocument& document);
Result<void, IoError> document_replace(toolkit::labels::SegmentationDocument& document, const std::string& json);

// ModelDefinition
Result<toolkit::definition::ModelDefinition, IoError> definition_from_json(const std::string& json);
std::string definition_json(const toolkit::definition::ModelDefinition& definition);
Result<void, IoError> definition_replace(toolkit::definition::ModelDefinition& definition, const std::string& json);
Result<hsmm::ModelParameters, ModelError> definition_build(const toolkit::definition::ModelDefinition& definition);

}  // namespace talvo::python::api
