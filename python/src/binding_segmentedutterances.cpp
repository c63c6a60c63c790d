// SegmentedUtterances: everything utterance splitting made, and the
// splitting of a feature matrix.
#include "python/src/api/utterances.h"
#include "python/src/classes.h"
#include "python/src/declare.h"

namespace talvo::python {

// The using-directive brings api::utterances names into scope, so the functions bound in the chain
// below are named without that prefix.
PyTypeObject* ClassOf<toolkit::utterances::SegmentedUtterances>::type() {
  using namespace api::utterances;
  using R = SegmentedUtterances;
  return create_once([] {
    // TALVO_FIELD adds two methods for each field: a getter named after the field, and a setter
    // whose name joins set_ to it by string literal concatenation, both through CopiedField, so
    // the seven listed fields give model and set_model through iterations and set_iterations. The
    // two optional models use OptionalField for get and set and have separate clear_ methods. The
    // constructor takes five fields but not labels or iterations, and split_features is static,
    // taking features, filename, options and source.
    return Class<R>("SegmentedUtterances")
        .constructor<&segmented_create, "model", "phonemap", "definition", "initial_segmentation", "alignment">()
#define TALVO_FIELD(field)                                              \
  .method<#field, &CopiedField<&R::field>::get>()                       \
      .method<"set_" #field, &CopiedField<&R::field>::set, "value">()
        TALVO_FIELD(model)
        TALVO_FIELD(phonemap)
        TALVO_FIELD(definition)
        TALVO_FIELD(initial_segmentation)
        TALVO_FIELD(alignment)
        TALVO_FIELD(labels)
        TALVO_FIELD(iterations)
#undef TALVO_FIELD
        .method<"phones_json", &segmented_phones_json>()
        .method<"set_phones_json", &segmented_set_phones_json, "json">()
        .method<"initialized_model", &OptionalField<&R::initialized_model>::get>()
        .method<"set_initialized_model", &OptionalField<&R::initialized_model>::set, "value">()
        .method<"clear_initialized_model", &segmented_clear_initialized_model>()
        .method<"uninitialized_model", &OptionalField<&R::uninitialized_model>::get>()
        .method<"set_uninitialized_model", &OptionalField<&R::uninitialized_model>::set, "value">()
        .method<"clear_uninitialized_model", &segmented_clear_uninitialized_model>()
        .static_method<"split_features", &segmented_split_features, "features", "filename", "options", "source">()
        .create();
  });
}

}  // namespace talvo::python
