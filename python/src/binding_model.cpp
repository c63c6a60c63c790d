// Model: the hidden semi-Markov model, and DecodedModel: a model decoded from
// the start of some bytes with the number of bytes it occupied.
#include "python/src/api/alignment.h"
#include "python/src/api/initialization.h"
#include "python/src/api/models.h"
#include "python/src/api/training.h"
#include "python/src/api/untying.h"
#include "python/src/classes.h"
#include "python/src/declare.h"

namespace talvo::python {

// Returns the Python type Model for hsmm::ModelParameters, built from the chain inside the lambda
// given to create_once.
PyTypeObject* ClassOf<hsmm::ModelParameters>::type() {
  return create_once([] {
    // Streams and durations are read as whole lists through getter-only properties, read and set
    // by index through stream, duration, set_stream and set_duration, and replaced together
    // through replace. Reading has four static forms, from the whole bytes or from a prefix, each
    // with or without a max_array_entries limit, plus read_file from a path; writing has write,
    // write_with_encoding taking a code and write_file taking a path and encoding. Initialization,
    // training, alignment and untie are methods on the model, each given its data and options as
    // named arguments.
    return Class<hsmm::ModelParameters>("Model")
        .constructor<&api::model_create>()
        .property<"streams", &api::model_streams>()
        .property<"durations", &api::model_durations>()
        .method<"stream", &api::model_stream, "index">()
        .method<"duration", &api::model_duration, "index">()
        .method<"set_stream", &api::model_set_stream, "index", "value">()
        .method<"set_duration", &api::model_set_duration, "index", "value">()
        .method<"replace", &api::model_replace, "streams", "durations">()
        .method<"validate", &api::model_validate>()
        .method<"dimensions", &api::model_dimensions>()
        .static_method<"read", &api::model_read, "bytes">()
        .static_method<"read_with_limits", &api::model_read_with_limits, "bytes", "max_array_entries">()
        .static_method<"read_prefix", &api::model_read_prefix, "bytes">()
        .static_method<"read_prefix_with_limits", &api::model_read_prefix_with_limits, "bytes",
                       "max_array_entries">()
        .static_method<"read_file", &api::model_read_file, "path">()
        .method<"write", &api::model_write>()
        .method<"write_with_encoding", &api::model_write_with_encoding, "code">()
        .method<"write_file", &api::model_write_file, "path", "encoding">()
        .method<"initialize", &api::model_initialize, "dataset", "options">()
        .method<"train", &api::model_train, "files", "options">()
        .method<"train_with_progress", &api::model_train_with_progress, "files", "options", "progress">()
        .method<"align_states", &api::model_align_states, "observation", "states", "options">()
        .method<"align_document", &api::model_align_document, "document", "files", "maximum_frames", "options">()
        .method<"align_document_files", &api::model_align_document_files, "document", "options">()
        .method<"untie", &api::untying::model_untie, "document">()
        .create();
  });
}

// Returns the Python type DecodedModel for hsmm::serial::DecodedModel.
PyTypeObject* ClassOf<hsmm::serial::DecodedModel>::type() {
  return create_once([] {
    // No constructor is bound in this chain and without_cloned is applied; position is bound with
    // a getter only, and both parameters and into_parameters take no arguments.
    return Class<hsmm::serial::DecodedModel>("DecodedModel")
        .property<"position", &api::decoded_position>()
        .method<"parameters", &api::decoded_parameters>()
        .method<"into_parameters", &api::decoded_into_parameters>()
        .without_cloned()
        .create();
  });
}

}  // namespace talvo::python
