// SegmentationDocument: the state lists of many feature files.
#include "python/src/api/documents.h"
#include "python/src/classes.h"
#include "python/src/declare.h"

namespace talvo::python {

PyTypeObject* ClassOf<toolkit::labels::SegmentationDocument>::type() {
  return create_once([] {
    // The document is made from JSON by its constructor, read back through json and replaced
    // through replace with a new json argument; this chain gives no other access to its contents.
    return Class<toolkit::labels::SegmentationDocument>("SegmentationDocument")
        .constructor<&api::document_from_json, "json">()
        .method<"json", &api::document_json>()
        .method<"replace", &api::document_replace, "json">()
        .create();
  });
}

}  // namespace talvo::python
