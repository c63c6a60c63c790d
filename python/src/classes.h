// The classes of the module, one line each: which inner value type each
// class holds. A class's `type()` is defined in its binding file; a value type
// belongs to one class only, so a member's parameter or result of that type
// means an object of that class. Where two classes would hold the same C++
// type, one of them holds a small struct of its own around it.
//
// Adding a class takes three lines besides its functions: its line here, its
// `type()` in a binding file (a declaration from declare.h, or from lists.h
// for a list class), and its row at its place in the registration order of
// module.cpp.
#pragma once

#include <Python.h>

#include <vector>

#include "hsmm/src/data.h"
#include "hsmm/src/data_operations.h"
#include "hsmm/src/model.h"
#include "hsmm/src/serial.h"
#include "python/src/api/audio.h"
#include "python/src/api/batch.h"
#include "python/src/api/features.h"
#include "python/src/api/host.h"
#include "python/src/api/initialization.h"
#include "python/src/api/options.h"
#include "toolkit/src/dataset.h"
#include "python/src/api/training.h"
#include "python/src/api/utterances.h"
#include "python/src/object.h"
#include "toolkit/src/definition.h"
#include "toolkit/src/index.h"
#include "toolkit/src/labels.h"
#include "toolkit/src/phonemap.h"
#include "toolkit/src/results.h"
#include "toolkit/src/segmentation.h"
#include "toolkit/src/untying.h"

namespace talvo::python {

#define TALVO_PYTHON_CLASS(...)                 \
  template <>                                   \
  struct ClassOf<__VA_ARGS__> {                 \
    static constexpr bool declared = true;      \
    static PyTypeObject* type();                \
  }

TALVO_PYTHON_CLASS(hsmm::DurationParameters);                     // Duration
TALVO_PYTHON_CLASS(std::vector<hsmm::DurationParameters>);        // Durations
TALVO_PYTHON_CLASS(hsmm::GaussianMixtureParameters);              // Gaussian
TALVO_PYTHON_CLASS(std::vector<hsmm::GaussianMixtureParameters>); // Gaussians
TALVO_PYTHON_CLASS(hsmm::StreamParameters);                       // Stream
TALVO_PYTHON_CLASS(std::vector<hsmm::StreamParameters>);          // Streams
TALVO_PYTHON_CLASS(hsmm::ModelParameters);                        // Model
TALVO_PYTHON_CLASS(hsmm::serial::DecodedModel);                   // DecodedModel
TALVO_PYTHON_CLASS(hsmm::ObservationStreamData);                  // ObservationStream
TALVO_PYTHON_CLASS(std::vector<hsmm::ObservationStreamData>);     // ObservationStreams
TALVO_PYTHON_CLASS(hsmm::ObservationData);                        // Observation
TALVO_PYTHON_CLASS(std::vector<hsmm::ObservationData>);           // Observations
TALVO_PYTHON_CLASS(std::vector<hsmm::JumpParameters>);            // JumpGroup
TALVO_PYTHON_CLASS(hsmm::SegmentationData);                       // Segmentation
TALVO_PYTHON_CLASS(std::vector<hsmm::SegmentationData>);          // Segmentations
TALVO_PYTHON_CLASS(hsmm::AlignedDataset);                         // Dataset
TALVO_PYTHON_CLASS(api::audio::DitherSequence);                   // DitherSequence
TALVO_PYTHON_CLASS(api::audio::AudioOptions);                     // AudioOptions
TALVO_PYTHON_CLASS(api::audio::Wave);                             // Wave
TALVO_PYTHON_CLASS(api::audio::Audio);                            // Audio
TALVO_PYTHON_CLASS(api::features::FeatureOptions);                // FeatureOptions
TALVO_PYTHON_CLASS(api::features::Features);                      // Features
TALVO_PYTHON_CLASS(api::batch::BatchOptions);                     // BatchOptions
TALVO_PYTHON_CLASS(api::batch::BatchOutputs);                     // BatchOutputs
TALVO_PYTHON_CLASS(api::batch::BatchExtraction);                  // BatchExtraction
TALVO_PYTHON_CLASS(api::host::SptkPrograms);                      // SptkPrograms
TALVO_PYTHON_CLASS(api::host::Extractor);                         // Extractor
TALVO_PYTHON_CLASS(api::TrainingOptions);                         // TrainingOptions
TALVO_PYTHON_CLASS(api::AlignmentOptions);                        // AlignmentOptions
TALVO_PYTHON_CLASS(api::InitializationOptions);                   // InitializationOptions
TALVO_PYTHON_CLASS(toolkit::dataset::FeatureMap);                 // FeatureFiles
TALVO_PYTHON_CLASS(std::vector<hsmm::AlignedDataset>);            // Datasets
TALVO_PYTHON_CLASS(toolkit::dataset::IsolatedGroup);              // IsolatedGroup
TALVO_PYTHON_CLASS(std::vector<toolkit::dataset::IsolatedGroup>); // IsolatedGroups
TALVO_PYTHON_CLASS(toolkit::labels::PhoneMap);                             // PhoneMap
TALVO_PYTHON_CLASS(std::vector<toolkit::labels::State>);                   // States
TALVO_PYTHON_CLASS(toolkit::labels::SegmentationDocument);                 // SegmentationDocument
TALVO_PYTHON_CLASS(toolkit::definition::ModelDefinition);                  // ModelDefinition
TALVO_PYTHON_CLASS(toolkit::phonemap::PhoneMapOptions);                    // PhoneMapOptions
TALVO_PYTHON_CLASS(toolkit::labels::Label);                                // Label
TALVO_PYTHON_CLASS(std::vector<toolkit::labels::Label>);                   // Labels
TALVO_PYTHON_CLASS(toolkit::index::Entry);                                 // IndexEntry
TALVO_PYTHON_CLASS(std::vector<toolkit::index::Entry>);                    // IndexEntries
TALVO_PYTHON_CLASS(api::FileLikelihoods);                                  // FileLikelihoods
TALVO_PYTHON_CLASS(std::vector<api::FileLikelihoods>);                     // LikelihoodRows
TALVO_PYTHON_CLASS(toolkit::training::IterationReport);                    // IterationReport
TALVO_PYTHON_CLASS(std::vector<toolkit::training::IterationReport>);       // IterationReports
TALVO_PYTHON_CLASS(toolkit::training::TrainingResult);                     // TrainingResult
TALVO_PYTHON_CLASS(toolkit::untying::Assignment);                         // Assignment
TALVO_PYTHON_CLASS(std::vector<toolkit::untying::Assignment>);            // Assignments
TALVO_PYTHON_CLASS(toolkit::untying::UntiedModel);                        // UntiedModel
TALVO_PYTHON_CLASS(toolkit::utterances::UtteranceOptions);                // UtteranceOptions
TALVO_PYTHON_CLASS(api::utterances::UtteranceModelSource);                // UtteranceModelSource
TALVO_PYTHON_CLASS(toolkit::utterances::SegmentedUtterances);             // SegmentedUtterances
TALVO_PYTHON_CLASS(api::utterances::SegmentedWave);                       // SegmentedWave

}  // namespace talvo::python
