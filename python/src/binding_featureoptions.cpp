// FeatureOptions: the settings of native feature extraction, unchecked until
// an extraction uses them.
#include "python/src/api/features.h"
#include "python/src/api/options.h"
#include "python/src/classes.h"
#include "python/src/declare.h"

namespace talvo::python {

// Returns the Python type FeatureOptions for api::features::FeatureOptions, whose constructor
// takes no arguments.
PyTypeObject* ClassOf<api::features::FeatureOptions>::type() {
  using R = api::features::FeatureOptions;
  return create_once([] {
    // TALVO_OPTION expands each listed field into a property named by stringizing the field, with
    // getter and setter from OptionField on that member pointer; twelve fields are listed, and a
    // field of R left off the list gets no Python property.
    return Class<R>("FeatureOptions")
        .constructor<&api::features::feature_options_create>()
#define TALVO_OPTION(field) \
  .property<#field, &api::OptionField<&R::field>::get, &api::OptionField<&R::field>::set>()
        TALVO_OPTION(order)
        TALVO_OPTION(channels)
        TALVO_OPTION(frame_length)
        TALVO_OPTION(kind)
        TALVO_OPTION(hop)
        TALVO_OPTION(sample_rate_hz)
        TALVO_OPTION(minimum_bandwidth_hz)
        TALVO_OPTION(warp)
        TALVO_OPTION(energy)
        TALVO_OPTION(include_dc)
        TALVO_OPTION(delta)
        TALVO_OPTION(acceleration)
#undef TALVO_OPTION
        .create();
  });
}

}  // namespace talvo::python
