// PhoneMapOptions: the settings of building a phone map from a phone list.
#include "python/src/api/phones.h"
#include "python/src/classes.h"
#include "python/src/declare.h"

namespace talvo::python {

PyTypeObject* ClassOf<toolkit::phonemap::PhoneMapOptions>::type() {
  return create_once([] {
    // The four settings states_per_phone, streams, topology and weak_skips are read-write
    // properties, each through its own getter and setter function rather than through OptionField;
    // the constructor takes no arguments.
    return Class<toolkit::phonemap::PhoneMapOptions>("PhoneMapOptions")
        .constructor<&api::phonemap_options_create>()
        .property<"states_per_phone", &api::phonemap_options_states_per_phone,
                  &api::phonemap_options_set_states_per_phone>()
        .property<"streams", &api::phonemap_options_streams, &api::phonemap_options_set_streams>()
        .property<"topology", &api::phonemap_options_topology, &api::phonemap_options_set_topology>()
        .property<"weak_skips", &api::phonemap_options_weak_skips, &api::phonemap_options_set_weak_skips>()
        .create();
  });
}

}  // namespace talvo::python
