// The extension module _talvo_rs: its definition and the execution step that
// adds every class and function, in one fixed order, to the module and to its
// `__all__`, then `__version__`. The module keeps no state of its own.
#include <Python.h>

#include "python/src/api/api.h"
#include "python/src/classes.h"
#include "python/src/declare.h"
#include "python/src/functions.h"

namespace talvo::python {
namespace {

constexpr char module_version[] = "0.1.0";

// One row of the registration order: a class, or a module function.
struct Registration {
  PyTypeObject* (*type)() = nullptr;
  PyMethodDef* (*function)() = nullptr;
};

template <class V>
constexpr Registration class_row() {
  return {&ClassOf<V>::type, nullptr};
}

constexpr Registration function_row(PyMethodDef* (*function)()) { return {nullptr, function}; }

// The order in which the names appear in the module and in `__all__`. Each
// class and function has its fixed place; new ones go into theirs.
const Registration registration_order[] = {
    class_row<api::AlignmentOptions>(),                         // AlignmentOptions
    class_row<api::audio::DitherSequence>(),                    // DitherSequence
    class_row<api::audio::AudioOptions>(),                      // AudioOptions
    class_row<api::audio::Wave>(),                              // Wave
    class_row<api::audio::Audio>(),                             // Audio
    function_row(&functions::batch_feature_options),            // batch_feature_options
    class_row<api::batch::BatchOptions>(),                      // BatchOptions
    class_row<api::batch::BatchOutputs>(),                      // BatchOutputs
    class_row<api::batch::BatchExtraction>(),                   // BatchExtraction
    class_row<hsmm::ObservationStreamData>(),                   // ObservationStream
    class_row<std::vector<hsmm::ObservationStreamData>>(),      // ObservationStreams
    class_row<hsmm::ObservationData>(),                         // Observation
    class_row<std::vector<hsmm::JumpParameters>>(),             // JumpGroup
    class_row<hsmm::SegmentationData>(),                        // Segmentation
    class_row<std::vector<hsmm::ObservationData>>(),            // Observations
    class_row<std::vector<hsmm::SegmentationData>>(),           // Segmentations
    class_row<hsmm::AlignedDataset>(),                          // Dataset
    class_row<toolkit::labels::PhoneMap>(),                     // PhoneMap
    class_row<std::vector<toolkit::labels::State>>(),           // States
    class_row<toolkit::labels::SegmentationDocument>(),         // SegmentationDocument
    class_row<toolkit::definition::ModelDefinition>(),          // ModelDefinition
    class_row<api::features::FeatureOptions>(),                 // FeatureOptions
    class_row<api::features::Features>(),                       // Features
    class_row<api::host::SptkPrograms>(),                       // SptkPrograms
    class_row<api::host::Extractor>(),                          // Extractor
    function_row(&functions::batch_extract_file),               // batch_extract_file
    class_row<toolkit::index::Entry>(),                         // IndexEntry
    class_row<std::vector<toolkit::index::Entry>>(),            // IndexEntries
    function_row(&functions::index_append_suffix),              // index_append_suffix
    class_row<api::InitializationOptions>(),                    // InitializationOptions
    class_row<toolkit::dataset::IsolatedGroup>(),               // IsolatedGroup
    class_row<std::vector<toolkit::dataset::IsolatedGroup>>(),  // IsolatedGroups
    class_row<toolkit::labels::Label>(),                        // Label
    class_row<std::vector<toolkit::labels::Label>>(),           // Labels
    function_row(&functions::label_output_path),                // label_output_path
    class_row<toolkit::dataset::FeatureMap>(),                  // FeatureFiles
    class_row<std::vector<hsmm::AlignedDataset>>(),             // Datasets
    class_row<hsmm::DurationParameters>(),                      // Duration
    class_row<std::vector<hsmm::DurationParameters>>(),         // Durations
    class_row<hsmm::GaussianMixtureParameters>(),               // Gaussian
    class_row<std::vector<hsmm::GaussianMixtureParameters>>(),  // Gaussians
    class_row<hsmm::StreamParameters>(),                        // Stream
    class_row<std::vector<hsmm::StreamParameters>>(),           // Streams
    class_row<hsmm::ModelParameters>(),                         // Model
    class_row<hsmm::serial::DecodedModel>(),                    // DecodedModel
    function_row(&functions::feature_frame_count),              // feature_frame_count
    class_row<toolkit::phonemap::PhoneMapOptions>(),            // PhoneMapOptions
    function_row(&functions::rawfloat_read),                    // rawfloat_read
    function_row(&functions::rawfloat_write),                   // rawfloat_write
    class_row<api::TrainingOptions>(),                          // TrainingOptions
    class_row<api::FileLikelihoods>(),                          // FileLikelihoods
    class_row<std::vector<api::FileLikelihoods>>(),             // LikelihoodRows
    class_row<toolkit::training::IterationReport>(),            // IterationReport
    class_row<std::vector<toolkit::training::IterationReport>>(),  // IterationReports
    class_row<toolkit::training::TrainingResult>(),             // TrainingResult
    class_row<toolkit::untying::Assignment>(),                  // Assignment
    class_row<std::vector<toolkit::untying::Assignment>>(),     // Assignments
    class_row<toolkit::untying::UntiedModel>(),                 // UntiedModel
    class_row<toolkit::utterances::UtteranceOptions>(),         // UtteranceOptions
    class_row<api::utterances::UtteranceModelSource>(),         // UtteranceModelSource
    class_row<toolkit::utterances::SegmentedUtterances>(),      // SegmentedUtterances
    class_row<api::utterances::SegmentedWave>(),                // SegmentedWave
};

// Appends `name` to the module's `__all__` (creating the list on first use),
// then sets the module attribute.
bool add(PyObject* module, PyObject* name, PyObject* value) {
  Ref all = Ref::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    PyErr_Clear();
    all = Ref::steal(PyList_New(0));
    if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return false;
  }
  if (!PyList_Check(all.get())) {
    PyErr_SetString(PyExc_TypeError, "__all__ of the module is not a list");
    return false;
  }
  if (PyList_Append(all.get(), name) < 0) return false;
  return PyObject_SetAttr(module, name, value) == 0;
}

bool register_row(PyObject* module, const Registration& row) {
  if (row.type) {
    PyTypeObject* type = row.type();
    if (!type) return false;
    Ref name = Ref::steal(PyType_GetName(type));
    return name && add(module, name.get(), reinterpret_cast<PyObject*>(type));
  }
  if (row.function) {
    Ref module_name = Ref::steal(PyModule_GetNameObject(module));
    if (!module_name) return false;
    Ref function = Ref::steal(PyCFunction_NewEx(row.function(), module, module_name.get()));
    if (!function) return false;
    Ref name = Ref::steal(PyObject_GetAttrString(function.get(), "__name__"));
    return name && add(module, name.get(), function.get());
  }
  return true;
}

int execute(PyObject* module) noexcept {
  return api::boundary<int>(-1, [&]() -> int {
    if (!PyModule_Check(module)) {
      PyErr_SetString(PyExc_TypeError, "the execution step of _talvo_rs requires a module object");
      return -1;
    }
    for (const Registration& row : registration_order) {
      if (!register_row(module, row)) return -1;
    }
    Ref name = Ref::steal(PyUnicode_FromString("__version__"));
    Ref version = Ref::steal(PyUnicode_FromString(module_version));
    if (!name || !version || !add(module, name.get(), version.get())) return -1;
    return 0;
  });
}

#ifdef Py_mod_abi
PyABIInfo_VAR(abi_info);
#endif

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&execute)},
#ifdef Py_mod_abi
    {Py_mod_abi, &abi_info},
#endif
#ifdef Py_mod_gil
    // Objects guard themselves with atomic borrow flags; nothing relies on
    // the interpreter lock.
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
#ifdef Py_mod_name
    {Py_mod_name, const_cast<char*>("_talvo_rs")},
#endif
#ifdef Py_mod_doc
    {Py_mod_doc, const_cast<char*>("")},
#endif
    {0, nullptr},
};

#ifdef Py_mod_slots
// Both entry points must make the same module: the definition includes the
// export hook's slot list instead of repeating it.
PyModuleDef_Slot definition_slots[] = {
    {Py_mod_slots, module_slots},
    {0, nullptr},
};
#else
PyModuleDef_Slot* const definition_slots = module_slots;
#endif

PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT,
    "_talvo_rs",
    "",
    0,
    nullptr,
    definition_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace talvo::python

PyMODINIT_FUNC PyInit__talvo_rs(void) { return PyModuleDef_Init(&talvo::python::module_definition); }

extern "C" Py_EXPORTED_SYMBOL PyModuleDef_Slot* PyModExport__talvo_rs(void) {
  return talvo::python::module_slots;
}
