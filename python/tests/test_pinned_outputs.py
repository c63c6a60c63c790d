"""Digests of what the module returns on fixed inputs.

Speed work on the kernels must not move a single output bit: features of
every native preset, prepared audio, explicit, geometric and isolated
alignments, and models, reports and likelihood tables trained with one and more
workers, on whole files and on isolated phone groups, of the tied model and of
the model untied over the corpus, are pinned here by the SHA-256 of their
bytes. The inputs are made by integer arithmetic only, so no library's sine or
random generator can move them.

FFTW picks its kernels by the processor's vector units, so the feature
digests belong to x86-64 machines with AVX2 (the machines this project
builds and runs on); a digest that changes on another kind of processor is a
finding about FFTW first.
"""

import hashlib
import json
import struct

import pytest

import _talvo_rs as talvo

MAXIMUM_FRAMES = 2**31 - 1
SAMPLE_RATE = 16000
HOP_SECONDS = 80 / SAMPLE_RATE
PHONES = ["a", "e", "k", "s", "sil"]
STREAM_DIMENSIONS = 12


def digest(data):
    return hashlib.sha256(data).hexdigest()


def float_bytes(values):
    return struct.pack(f"<{len(values)}f", *values)


class Lcg:
    """A 32-bit linear congruential generator: the same numbers everywhere."""

    def __init__(self, seed):
        self.state = seed

    def next(self):
        self.state = (1664525 * self.state + 1013904223) % 2**32
        return self.state

    def uniform(self):
        return (self.next() >> 8) / 2**24

    def centred(self, width):
        return self.next() % (2 * width + 1) - width


def synthetic_samples(count, seed):
    """Voiced-like audio: a triangle wave whose period steps every 0.1 s, with
    noise; integers within the 16-bit range."""
    noise = Lcg(seed)
    samples = []
    for t in range(count):
        period = 60 + 20 * ((t // 1600) % 4)
        phase = t % period
        triangle = phase if phase < period // 2 else period - phase
        samples.append(float(triangle * 400 - 6000 + noise.centred(900)))
    return samples


def wave_bytes(samples, rate):
    data = struct.pack(f"<{len(samples)}h", *(int(s) for s in samples))
    header = b"RIFF" + struct.pack("<I", 36 + len(data)) + b"WAVE"
    header += b"fmt " + struct.pack("<IHHIIHH", 16, 1, 1, rate, 2 * rate, 2, 16)
    return header + b"data" + struct.pack("<I", len(data)) + data


# --- Features and audio ---------------------------------------------------------

FEATURE_DIGESTS = {
    0: "0d82c6beb0af705b17004c7d2e2126fd8af54f9f840ef2b65368261fee489f9d",
    1: "7ed7a8ac84f961a1006365debd18810abda641da3cbcba63b9aef201d29db882",
    2: "5e5adb59363ffcd10e707e8cbf2c98ee20e02eda96328c06aa1e802d64a95827",
}


@pytest.mark.parametrize("preset", sorted(FEATURE_DIGESTS))
def test_native_features_of_every_preset(preset):
    samples = synthetic_samples(SAMPLE_RATE * 3 // 2, seed=7)
    features = talvo.Features.extract(samples, talvo.batch_feature_options(preset))
    assert digest(talvo.rawfloat_write(features.values())) == FEATURE_DIGESTS[preset]


AUDIO_DIGEST = "0dbb7e6b8263100897c7d953095bbe61432a59127437f1496513413ce7165ef7"


def test_prepared_audio_resampled_and_dithered():
    wave = talvo.Wave.read(wave_bytes(synthetic_samples(22050, seed=3), 22050), MAXIMUM_FRAMES)
    options = talvo.AudioOptions()
    options.output_sample_rate = SAMPLE_RATE
    options.dither_level = 1.0
    audio = talvo.Audio.prepare(wave, options, Lcg(11).uniform)
    assert digest(float_bytes(audio.samples())) == AUDIO_DIGEST


# --- A corpus of three-stream features ---------------------------------------------

def phone_means(phone, dimensions):
    noise = Lcg(1000 + PHONES.index(phone))
    return [noise.centred(40) / 4 for _ in range(dimensions)]


def corpus_file(seed, phones):
    """Frame-major features of 3 x STREAM_DIMENSIONS columns: each phone a run
    of frames around its own means, run lengths uneven; and the phones."""
    noise = Lcg(seed)
    columns = 3 * STREAM_DIMENSIONS
    values = []
    for phone in phones:
        means = phone_means(phone, columns)
        for _ in range(12 + noise.next() % 30):
            values.extend(m + noise.centred(100) / 64 for m in means)
    return float_bytes(values), len(values) // columns


def corpus():
    """Eight files of uneven length; every phone in the list is used."""
    files = talvo.FeatureFiles()
    entries = []
    for number in range(8):
        words = [PHONES[(number + k) % 4] for k in range(3 + 2 * (number % 4))]
        phones = ["sil"] + words + ["sil"]
        values, frames = corpus_file(100 + number, phones)
        name = f"file{number}.raw"
        files.set(name, values)
        entries.append((name, phones, frames))
    return files, entries


def phone_model():
    phone_map = talvo.PhoneMap.create("\n".join(PHONES) + "\n", talvo.PhoneMapOptions())
    return phone_map, phone_map.to_definition(STREAM_DIMENSIONS, HOP_SECONDS).build()


def flat_document(phone_map, entries):
    items = []
    for name, phones, frames in entries:
        states = phone_map.initial(phones, frames)
        items.append({"filename": name, "states": json.loads(states.json())})
    return talvo.SegmentationDocument(json.dumps({"file_list": items}))


@pytest.fixture(scope="module")
def setting():
    files, entries = corpus()
    phone_map, model = phone_model()
    document = flat_document(phone_map, entries)
    initialization = talvo.InitializationOptions()
    initialization.flat_start = True
    dataset = talvo.Dataset.load(document, model, files, MAXIMUM_FRAMES)
    return files, document, model.initialize(dataset, initialization)


INITIALIZED_DIGEST = "0a79054625db4ae16399596781ffb76b8323b80b824be8fb97d021945443faa6"


def test_flat_start_initialization(setting):
    _, _, initialized = setting
    assert digest(initialized.write()) == INITIALIZED_DIGEST


# --- Training --------------------------------------------------------------------------

def train(setting, progress=None, isolated=False, **settings):
    """The setting's model trained on its corpus, whole files or isolated
    phone groups, with a band of 8 states and the given settings; reports go
    to `progress` when given."""
    files, document, model = setting
    datasets = talvo.Datasets.load_training_files(document, model, files, MAXIMUM_FRAMES, isolated)
    options = talvo.TrainingOptions()
    options.state_radius = 8.0
    for name, value in settings.items():
        setattr(options, name, value)
    if progress is None:
        return model.train(datasets, options)
    return model.train_with_progress(datasets, options, progress)


def trained(setting, workers, duration_mode, iterations=3, isolated=False):
    reports = []
    result = train(setting, reports.append, isolated, iterations=iterations, termination_threshold=0.0,
                   duration_mode=duration_mode, workers=workers)
    summary = [(r.iteration, r.temperature, r.mean_log_likelihood) for r in reports]
    return (digest(result.model().write()),
            digest(result.write_likelihood_csv()),
            digest(repr(summary).encode()))


# (model, likelihood table, reports) by duration mode and worker count. Two
# or more workers merge per-file statistics in file order, so they agree
# with each other bit for bit; one worker sums all files into one set.
TRAINING_DIGESTS = {
    (0, 1): ("b75b5963bd5a0ad79507c72e79551de5533d9598b9d210e93200699ed2892b59",
             "45a89632db5e90bba088aaa01b9ad70a32bfcb9316d10c9c5451b9f64e32ddc1",
             "d682f6f059faae6da6efc6f3303c6c0cc71d8266974b3771c719d2f7b243ff20"),
    (0, 2): ("3cf26a930ad764fc1239aef28ec413eb56745301669e53ba9008701d3bb2df14",
             "b3b1683e6e00090ed7e2784e1025e06893b32efeffd1f1189f7a939c1641715b",
             "5b3d7a1d70dad12e3023eee60788014ada92930d92485614839359972ad5fd64"),
    (0, 8): ("3cf26a930ad764fc1239aef28ec413eb56745301669e53ba9008701d3bb2df14",
             "b3b1683e6e00090ed7e2784e1025e06893b32efeffd1f1189f7a939c1641715b",
             "5b3d7a1d70dad12e3023eee60788014ada92930d92485614839359972ad5fd64"),
    (1, 1): ("a5eb4fd9f5801b562c463efcdad1766beb5edceabdfd1baa5842d4698d719c44",
             "f34d799bb89534d30ef69f610c4da81f6b53790c9034838089e507be23708b48",
             "697a05d27fd78d30067985a6202b74e8524cd194472adb45cbd40707ffafe5c7"),
    (1, 2): ("10fa56cf80b74f2e78e6b9ef4d71ab5f61a3079ff8d293d2a0ce509aca4248bc",
             "dae997b9e76bcb51e4202e5bee4bb6b125ba7bb6f3eff06298c5bab6d949191f",
             "fcc7dd79ae4e4977c050e81ec61fd002423655192d29b534986a0311f9967929"),
    (1, 8): ("10fa56cf80b74f2e78e6b9ef4d71ab5f61a3079ff8d293d2a0ce509aca4248bc",
             "dae997b9e76bcb51e4202e5bee4bb6b125ba7bb6f3eff06298c5bab6d949191f",
             "fcc7dd79ae4e4977c050e81ec61fd002423655192d29b534986a0311f9967929"),
}


@pytest.mark.parametrize("mode, workers", sorted(TRAINING_DIGESTS))
def test_training(setting, mode, workers):
    assert trained(setting, workers, mode) == TRAINING_DIGESTS[mode, workers]


# Isolated training: every phone occurrence of a file is a sample of its own.
ISOLATED_TRAINING_DIGESTS = {
    (0, 1): ("daa1b576c6c067c92a4bb10debd2b0006d673f429a6274a8b102b11a1a1e8428",
             "798a9dca054af7c697a463853dc32c17154b60407e1fc0d210e3a8fb6a23f7d0",
             "193f3a8371c79327e9caf843c4865296307c9bbd3fe9dbaab3db39369aa7e7a7"),
    (0, 2): ("0bc24a6767a07086836dea6fc2d4df3f94a3563db2555096b1dd858e8835b4a8",
             "aa5d822cafb31ab1d50480d09d1ac0c2ce6597def61c11a892e0fac8b3725a95",
             "898694093a6dd7ae85cecb9a41baf831b2a279da0d571c09914472bac331892b"),
    (1, 1): ("f10d6e37d2be389bb42888b008c12a2908caa14839c24d8f69c347b7aed47fb5",
             "088837feb82bab3e3671950aa77f9ee52c78b27ec6111a2efaf3c05c809f8cd7",
             "39546a23bf49e9c88bde42b9abb4839945ee72cc6b56bec9f18a7d8533a12c9b"),
    (1, 2): ("dccdb5529bedc7902801c07f934e1bef1adeaba6b96087875129873f41b84e07",
             "09bd6fc1b2c967dba81da36c2da7f802d67d7b354fc4b103a56f69d750afb2e8",
             "39546a23bf49e9c88bde42b9abb4839945ee72cc6b56bec9f18a7d8533a12c9b"),
}


def test_isolated_loading_gives_one_sample_per_phone(setting):
    files, document, model = setting
    datasets = talvo.Datasets.load_training_files(document, model, files, MAXIMUM_FRAMES, True)
    # A phone's first state has index 0 in its ext.
    phones = [sum(s["ext"][1] == 0 for s in entry["states"]) for entry in json.loads(document.json())["file_list"]]
    assert min(phones) > 1
    assert [datasets.get(i).observations().length for i in range(datasets.length)] == phones


@pytest.mark.parametrize("mode, workers", sorted(ISOLATED_TRAINING_DIGESTS))
def test_isolated_training(setting, mode, workers):
    assert trained(setting, workers, mode, iterations=2, isolated=True) == ISOLATED_TRAINING_DIGESTS[mode, workers]


# --- Alignment ---------------------------------------------------------------------------

ALIGNMENT_DIGESTS = {
    (0, False): "3f9492272b2d329b1739b66e975827b86e96e2b410f169a28e400f2cf0be9f3d",
    (0, True): "b7ee8745a123e47c64c4e43ad10e99b7e339736dce699dee2242be67d9f0ef78",
    (1, False): "2b0d4cb8b677ca9c7f1f7cae05979eb9ab273a1219fd0b8aa054f2b99e2e76db",
    (1, True): "0c3dcac194db755c38285227a4445879f982b64cf9a14f5c7266d453838aff3c",
}


@pytest.fixture(scope="module")
def trained_model(setting):
    return train(setting, iterations=2, workers=2).model()


def aligned(setting, model, mode, isolated):
    """The digest of the setting's document aligned by `model` with a band of
    8 states."""
    files, document, _ = setting
    options = talvo.AlignmentOptions()
    options.duration_mode = mode
    options.isolated = isolated
    options.state_radius = 8.0
    return digest(model.align_document(document, files, MAXIMUM_FRAMES, options).json().encode())


@pytest.mark.parametrize("mode, isolated", sorted(ALIGNMENT_DIGESTS))
def test_alignment(setting, trained_model, mode, isolated):
    assert aligned(setting, trained_model, mode, isolated) == ALIGNMENT_DIGESTS[mode, isolated]


# --- An untied model ------------------------------------------------------------------

@pytest.fixture(scope="module")
def untied_setting(setting, trained_model):
    """The trained model untied over the corpus: every state occurrence of
    every file has its own duration and emission states."""
    files, document, _ = setting
    untied = trained_model.untie(document)
    model = untied.model()
    states = sum(len(entry["states"]) for entry in json.loads(document.json())["file_list"])
    assert model.durations == states > trained_model.durations
    assert model.stream(0).emissions == states > trained_model.stream(0).emissions
    return files, untied.segmentation(), model


# (model, likelihood table, reports) of 2 iterations by duration mode, whole
# files or isolated phone groups, and worker count. Every untied state belongs
# to one file, so summing per file and merging adds each statistic to zero
# once: 1 and 2 workers agree bit for bit here.
UNTIED_TRAINING_DIGESTS = {
    (0, False, 1): ("e41b490d721773c3ffd489fe787d978a874469ad559964eee3fc5a1e7de1a6fb",
                    "c6a21474a39a2035506fbff3ea6e4a4282123c0488aa654ed37b908700cbbd5d",
                    "e7d6416d3cb019d60822b364559d2d99d18c99b5c098fa44aae69a43240679d7"),
    (0, False, 2): ("e41b490d721773c3ffd489fe787d978a874469ad559964eee3fc5a1e7de1a6fb",
                    "c6a21474a39a2035506fbff3ea6e4a4282123c0488aa654ed37b908700cbbd5d",
                    "e7d6416d3cb019d60822b364559d2d99d18c99b5c098fa44aae69a43240679d7"),
    (0, True, 1): ("32b8ecabe371fcf829e95671422f553043bb06cda5eb9dcdd2a8002b44ca9f11",
                   "e4d18507f02cf98e3f03a93811ecddb6d432e59bf47634fa81202e2f5b98caa1",
                   "2bc9751466768d59f631b44c3f6f30a2401b76f150fc835860948de9dd6a8153"),
    (0, True, 2): ("32b8ecabe371fcf829e95671422f553043bb06cda5eb9dcdd2a8002b44ca9f11",
                   "e4d18507f02cf98e3f03a93811ecddb6d432e59bf47634fa81202e2f5b98caa1",
                   "2bc9751466768d59f631b44c3f6f30a2401b76f150fc835860948de9dd6a8153"),
    (1, False, 1): ("ca6e41c03cc4440e0a58e4cb49ffc1338f03c1028d66d8d28fd5d7b5c9f7fb88",
                    "a49a4f7ae51e8892cce869f911e8fe45c272f66b93473b11e5c88f8ee5f1680f",
                    "17e9cb2b4fee3e69cb6ce362824376e2b4789afdf38751de9ee247e8e652c106"),
    (1, False, 2): ("ca6e41c03cc4440e0a58e4cb49ffc1338f03c1028d66d8d28fd5d7b5c9f7fb88",
                    "a49a4f7ae51e8892cce869f911e8fe45c272f66b93473b11e5c88f8ee5f1680f",
                    "17e9cb2b4fee3e69cb6ce362824376e2b4789afdf38751de9ee247e8e652c106"),
    (1, True, 1): ("3d6cf4c13020cae107e024432d167a6af91ec79fae70007feeb9aacc47b06b93",
                   "55086f8ab51daca1d1b39407c77a42861a3acc51dca10cc2c77b2625ecf2f228",
                   "396cfe43cabafc62d6a26569a5edec25b2f11d8cc7e8995909cdec4498d75825"),
    (1, True, 2): ("3d6cf4c13020cae107e024432d167a6af91ec79fae70007feeb9aacc47b06b93",
                   "55086f8ab51daca1d1b39407c77a42861a3acc51dca10cc2c77b2625ecf2f228",
                   "396cfe43cabafc62d6a26569a5edec25b2f11d8cc7e8995909cdec4498d75825"),
}


@pytest.mark.parametrize("mode, isolated, workers", sorted(UNTIED_TRAINING_DIGESTS))
def test_untied_training(untied_setting, mode, isolated, workers):
    assert (trained(untied_setting, workers, mode, iterations=2, isolated=isolated)
            == UNTIED_TRAINING_DIGESTS[mode, isolated, workers])


UNTIED_ALIGNMENT_DIGESTS = {
    (0, False): "7af406b33851452d73c9d6ffeb03ba0b1841deabc429770edae36b3d35494ba5",
    (0, True): "548a29eaa268d812cb09764d3bbad603ca82f12a1557ac4ceacdc7b2dc430784",
    (1, False): "d499c9fe52f87eb96ffd71a36788962e7317c41c117e00d8e538118cc85ea414",
    (1, True): "79425bd9f260f1de83213ab9810cb30075f0edc8827bf504ceb1c40ec4cf477e",
}


@pytest.fixture(scope="module")
def trained_untied_model(untied_setting):
    return train(untied_setting, iterations=2, workers=2).model()


@pytest.mark.parametrize("mode, isolated", sorted(UNTIED_ALIGNMENT_DIGESTS))
def test_untied_alignment(untied_setting, trained_untied_model, mode, isolated):
    assert aligned(untied_setting, trained_untied_model, mode, isolated) == UNTIED_ALIGNMENT_DIGESTS[mode, isolated]
