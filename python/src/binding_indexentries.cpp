// IndexEntries: the entries of an index file.
#include "python/src/api/index.h"
#include "python/src/classes.h"
#include "python/src/lists.h"

namespace talvo::python {

PyTypeObject* ClassOf<std::vector<toolkit::index::Entry>>::type() {
  return create_once([] {
    return list_class<toolkit::index::Entry>("IndexEntries")
        .static_method<"read", &api::index_entries_read, "bytes", "directory", "left_json", "right_json">()
        .create();
  });
}

}  // namespace talvo::python
