"""Train phone models on a few recordings and align their phones.

The whole road through the _talvo_rs module, on recordings made here:

1. espeak-ng speaks a few English sentences into WAVE files and gives their
   phone sequences (espeak-ng -x).
2. A phone list becomes a phone map, the phone map a model definition, the
   definition an empty model: three states per phone, three feature streams.
3. Each recording is read, resampled to 16 kHz and turned into MFCCs with
   deltas and accelerations (the native preset 0: 36 columns, 5 ms hop).
4. A segmentation document pairs every recording with its phones' states,
   spread evenly over its frames.
5. The model is initialised by flat start, trained for a few iterations (one
   progress line each) and used to align the recordings, both with a wide
   band of states around the evenly spread first guess.
6. The aligned phones are written as label files next to the recordings.

Usage: python examples/train_and_align.py [output directory]
"""

import json
import pathlib
import random
import subprocess
import sys

import _talvo_rs as talvo

SENTENCES = [
    "The quick brown fox jumps over the lazy dog.",
    "She sells sea shells by the sea shore.",
    "A big black bug bit a big black bear.",
    "Peter picked a peck of pickled peppers.",
    "How much wood would a woodchuck chuck.",
    "The rain in Spain stays mainly in the plain.",
]
SAMPLE_RATE = 16000          # the native feature preset expects 16 kHz
HOP_SECONDS = 80 / SAMPLE_RATE
STREAM_DIMENSIONS = 12       # 36 columns: cepstra, deltas, accelerations
PRESET_MFCC = 0
ITERATIONS = 6
# A flat start spreads each file's states evenly over its frames, which on
# ordinary sentences lies far more than 5 states (the default radius) from the
# truth: a short leading silence alone shifts every boundary. The default band
# would miss most boundaries, so training and alignment score 40 states on
# each side of the given ones.
STATE_RADIUS = 40.0
MAXIMUM_FRAMES = 2**31 - 1
SILENCE = "sil"


def speak(sentence, path):
    """Records `sentence` into the WAVE file `path`; returns its phones."""
    subprocess.run(["espeak-ng", "-w", str(path), sentence], check=True)
    text = subprocess.run(["espeak-ng", "-q", "-x", "--sep=_", sentence],
                          check=True, capture_output=True, text=True).stdout
    phones = []
    for word in text.split():
        for phone in word.split("_"):
            # Stress and syllable marks belong to the phone they precede.
            phone = phone.strip("',%=")
            if phone:
                phones.append(phone)
    return [SILENCE] + phones + [SILENCE]


def features_of(wave_path):
    """The recording's native MFCC features as raw float bytes, and their frame count."""
    wave = talvo.Wave.read(wave_path.read_bytes(), MAXIMUM_FRAMES)
    options = talvo.AudioOptions()
    options.output_sample_rate = SAMPLE_RATE
    # No dither is asked for, so the uniform source is never drawn from.
    audio = talvo.Audio.prepare(wave, options, random.random)
    features = talvo.Features.extract(audio.samples(), talvo.batch_feature_options(PRESET_MFCC))
    return talvo.rawfloat_write(features.values()), features.frames


def main():
    output = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "examples/output")
    output.mkdir(parents=True, exist_ok=True)

    print(f"recording {len(SENTENCES)} sentences with espeak-ng into {output}")
    recordings = []
    for number, sentence in enumerate(SENTENCES):
        path = output / f"sentence{number}.wav"
        recordings.append((path, speak(sentence, path)))

    phone_list = sorted({phone for _, phones in recordings for phone in phones})
    phone_map = talvo.PhoneMap.create("\n".join(phone_list) + "\n", talvo.PhoneMapOptions())
    model = phone_map.to_definition(STREAM_DIMENSIONS, HOP_SECONDS).build()
    print(f"{len(phone_list)} phones, three streams of {STREAM_DIMENSIONS} dimensions")

    files = talvo.FeatureFiles()
    entries = []
    for path, phones in recordings:
        values, frames = features_of(path)
        files.set(str(path), values)
        states = phone_map.initial(phones, frames)
        entries.append({"filename": str(path), "states": json.loads(states.json())})
    document = talvo.SegmentationDocument(json.dumps({"file_list": entries}))

    initialization = talvo.InitializationOptions()
    initialization.flat_start = True
    dataset = talvo.Dataset.load(document, model, files, MAXIMUM_FRAMES)
    model = model.initialize(dataset, initialization)

    training = talvo.TrainingOptions()
    training.iterations = ITERATIONS
    training.workers = 2
    training.state_radius = STATE_RADIUS
    datasets = talvo.Datasets.load_training_files(document, model, files, MAXIMUM_FRAMES, False)

    def progress(report):
        print(f"iteration {report.iteration}: mean log-likelihood {report.mean_log_likelihood:.3f}"
              f" at temperature {report.temperature:.3f}")

    model = model.train_with_progress(datasets, training, progress).model()

    alignment = talvo.AlignmentOptions()
    alignment.state_radius = STATE_RADIUS
    aligned = model.align_document(document, files, MAXIMUM_FRAMES, alignment)
    first = None
    for entry in json.loads(aligned.json())["file_list"]:
        states = talvo.States(json.dumps(entry["states"]))
        labels = talvo.Labels.from_states(states, HOP_SECONDS, False)
        label_path = pathlib.Path(talvo.label_output_path(entry["filename"], ".lab"))
        label_path.write_bytes(labels.write())
        print(f"wrote {label_path}")
        if first is None:
            first = (label_path, labels)

    label_path, labels = first
    print(f"\nphones of {label_path.name}:")
    print(f"{'start':>8} {'end':>8}  phone")
    for index in range(labels.length):
        label = labels.get(index)
        print(f"{label.start:8.3f} {label.end:8.3f}  {label.name}")


if __name__ == "__main__":
    main()
