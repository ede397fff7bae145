"""The Python module against the command: the same samples, in memory and
in a file the command reads, give the same report; the ladder is the
generator's; options the command refuses raise its message."""

import ctypes
import json
import math
import os
import shutil
import struct
import subprocess

import numpy as np
import pytest

import toneladder

GENERATOR = os.environ["TONELADDER_EXE"]
COMMAND = os.environ["TONELADDER_MEASURE_EXE"]
RATE_HZ = 22050
FULL_SCALE = 32768.0


def float_wav(path, samples, rate_hz):
    """`samples` (frames, or frames x channels) as a 32-bit float WAV."""
    frames = np.ascontiguousarray(samples, dtype="<f4")
    channels = 1 if frames.ndim == 1 else frames.shape[1]
    data = frames.tobytes()
    fmt = struct.pack("<HHIIHH", 3, channels, rate_hz, rate_hz * 4 * channels, 4 * channels, 32)
    with open(path, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", 4 + 8 + len(fmt) + 8 + len(data)) + b"WAVE")
        f.write(b"fmt " + struct.pack("<I", len(fmt)) + fmt)
        f.write(b"data" + struct.pack("<I", len(data)) + data)


# The programs run without the sanitizer's runtime that a sanitized build
# preloads into the interpreter for the module: they link their own.
PROGRAM_ENV = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}


def command(args):
    """The command's --json report as the module gives one."""
    run = subprocess.run([COMMAND, "--json", *args], capture_output=True, check=False,
                         env=PROGRAM_ENV)
    report = json.loads(run.stdout) if run.stdout else {}
    report["status"] = run.returncode
    report["problems"] = run.stderr.decode("utf-8", "surrogateescape").splitlines()
    return report


@pytest.fixture(scope="module")
def ladder_file(tmp_path_factory):
    path = tmp_path_factory.mktemp("ladder") / "ladder.wav"
    subprocess.run([GENERATOR, str(path)], check=True, capture_output=True, env=PROGRAM_ENV)
    return path


@pytest.fixture(scope="module")
def ladder():
    return toneladder.ladder() / FULL_SCALE


def test_the_ladder_is_the_generators_file(ladder_file):
    written = ladder_file.read_bytes()
    samples = toneladder.ladder()
    assert samples.dtype == np.int16 and samples.shape == (220500,)
    assert samples.astype("<i2").tobytes() == written[44:]
    assert toneladder.ladder_wav() == written


def two_tap_mean(x):
    """y[n] = (x[n] + x[n-1]) / 2: a gain of |cos(pi f / fs)|, a delay of half a sample."""
    return (x + np.concatenate(([0.0], x[:-1]))) / 2


DELAY_SAMPLES = 1234
CAPTURES = {
    "gain": lambda x: x * 10 ** (-6 / 20),
    "delay": lambda x: np.concatenate((np.zeros(DELAY_SAMPLES), x, np.zeros(500))),
    "filter": two_tap_mean,
    "stereo, the second inverted": lambda x: np.stack((x, -0.5 * x), axis=1),
}


@pytest.mark.parametrize("name", CAPTURES)
def test_samples_measure_as_the_same_samples_in_a_file(name, ladder, tmp_path):
    capture = CAPTURES[name](ladder).astype(np.float32)
    path = tmp_path / "capture.wav"
    float_wav(path, capture, RATE_HZ)
    options = {"max_thdn": -80, "band": (1250, 9000)}
    got = toneladder.measure(capture, RATE_HZ, **options)
    want = command(["--max-thdn", "-80", "--band", "1250-9000", str(path)])
    assert got.pop("file") == "samples"
    assert want.pop("file") == str(path)
    # The problems' lines name the capture as the report does.
    assert got.pop("problems") == [p.replace(str(path), "samples") for p in want.pop("problems")]
    assert got == want
    # And the same file through the module is the command's, name and all.
    assert toneladder.measure_file(path, **options) == command(
        ["--max-thdn", "-80", "--band", "1250-9000", str(path)])


def tone_gains_db(report, channel=0):
    return {t["tone"]: t["gain_db"] for t in report["channels"][channel]["tones"]}


def test_the_figures_are_the_paths_own(ladder):
    gain = toneladder.measure(CAPTURES["gain"](ladder), RATE_HZ)
    assert gain["status"] == 0
    for g in tone_gains_db(gain).values():
        assert g == pytest.approx(-6, abs=0.01)

    delayed = toneladder.measure(CAPTURES["delay"](ladder), RATE_HZ)["channels"][0]
    assert delayed["start_samples"] == pytest.approx(DELAY_SAMPLES, abs=0.01)

    filtered = toneladder.measure(two_tap_mean(ladder), RATE_HZ)
    for tone, g in tone_gains_db(filtered).items():
        f_hz = 1250 + 250 * (tone - 1)
        assert g == pytest.approx(20 * math.log10(math.cos(math.pi * f_hz / RATE_HZ)), abs=0.05)

    stereo = toneladder.measure(CAPTURES["stereo, the second inverted"](ladder), RATE_HZ)
    assert [c["polarity"] for c in stereo["channels"]] == ["normal", "inverted"]


def test_a_limit_exceeded_is_the_commands_status_and_line(ladder):
    coarse = np.round(ladder * 128) / 128  # 8 bits: THD+N near -45 dB
    r = toneladder.measure(coarse, RATE_HZ, max_thdn=-80, band=(1250, 9000))
    assert r["status"] == 2
    assert r["problems"][0].startswith("toneladder-measure: samples: channel 1: max-thdn -80 dB over 1250-9000 Hz: measured ")


# Each refused as the command refuses its option's text.
OPTION_ERRORS = [
    ({"max_thd": math.nan}, ["--max-thd", "nan"]),
    ({"max_noise": math.inf}, ["--max-noise", "inf"]),
    ({"band": (9000, 100)}, ["--band", "9000-100"]),
    ({"band": (11500, 20000)}, ["--band", "11500-20000"]),
    ({"max_dropouts": -1}, ["--max-dropouts", "-1"]),
    ({"max_clock": -1}, ["--max-clock", "-1"]),
    ({"max_length": 0}, ["--max-length", "0"]),
    ({"channel": 1025}, ["--channel", "1025"]),
    ({"take": -1}, ["--take", "-1"]),
]


@pytest.mark.parametrize("options,args", OPTION_ERRORS, ids=[a[0] for _, a in OPTION_ERRORS])
def test_option_errors_raise_the_commands_message(options, args, ladder, ladder_file):
    said = command([*args, str(ladder_file)])
    assert said["status"] == 1
    with pytest.raises(ValueError) as error:
        toneladder.measure(ladder, RATE_HZ, **options)
    assert str(error.value) == said["problems"][0]
    with pytest.raises(ValueError):
        toneladder.measure_file(ladder_file, **options)


def test_wrong_arguments_raise(ladder):
    with pytest.raises(ValueError, match="take"):
        toneladder.measure(ladder, RATE_HZ, take=-1)
    with pytest.raises(ValueError, match="no sample rate"):
        toneladder.measure(ladder, 0)
    with pytest.raises(ValueError, match="dimensions"):
        toneladder.measure(ladder.reshape(1, -1, 1), RATE_HZ)
    with pytest.raises(TypeError, match="floats"):
        toneladder.measure(toneladder.ladder(), RATE_HZ)
    with pytest.raises(TypeError):
        toneladder.measure(ladder, RATE_HZ, max_thdd=-80)


def test_an_unreadable_file_is_its_status_and_line(tmp_path):
    missing = tmp_path / "missing.wav"
    assert toneladder.measure_file(missing) == command([str(missing)])
    assert toneladder.measure_file(missing)["status"] == 4


def test_a_name_no_utf8_decodes_is_measured_as_the_command_measures_it(ladder_file, tmp_path):
    # os.listdir gives such a name as a str with surrogate escapes.
    name = tmp_path / os.fsdecode(b"take-\xff.wav")
    name.write_bytes(ladder_file.read_bytes())
    said = command([os.fsencode(name)])
    assert said["status"] == 0
    assert toneladder.measure_file(name) == said
    assert toneladder.measure_file(str(name)) == said
    notes = tmp_path / os.fsdecode(b"notes-\xff.wav")
    notes.write_text("not a sound")
    said = command([os.fsencode(notes)])
    assert said["status"] == 4
    assert toneladder.measure_file(notes) == said


def test_a_name_holding_a_nul_byte_names_no_file(ladder_file, tmp_path):
    # The system would read the name only up to the NUL: here a ladder.
    (tmp_path / "take").write_bytes(ladder_file.read_bytes())
    for name in (str(tmp_path / "take\0.flac"), os.fsencode(tmp_path / "take\0.flac")):
        with pytest.raises(ValueError, match="NUL"):
            toneladder.measure_file(name)


MPG123_FLAGS = 1  # mpg123.h's enum mpg123_parms
MPG123_QUIET = 0x20


@pytest.mark.skipif(shutil.which("lame") is None, reason="needs lame")
def test_a_damaged_mp3_is_told_in_the_commands_line_and_mpg123_stays_quiet(
        ladder_file, tmp_path, capfd):
    mp3 = tmp_path / "ladder.mp3"
    subprocess.run(["lame", "--quiet", str(ladder_file), str(mp3)], check=True,
                   env=PROGRAM_ENV)
    whole = mp3.read_bytes()
    third = len(whole) // 3
    damaged = tmp_path / "damaged.mp3"
    damaged.write_bytes(whole[:third] + bytes(5000) + whole[third + 5000:])
    said = command([str(damaged)])
    assert said["status"] == 4
    capfd.readouterr()
    assert toneladder.measure_file(damaged) == said
    # mpg123 writes to the process's standard error itself.
    assert capfd.readouterr().err == ""


def test_mpg123_handles_made_outside_a_measuring_are_as_mpg123_makes_them(ladder_file):
    # The module's mpg123_new is the one libsndfile reaches; a host's own
    # call outside a measuring must get mpg123's own handle back.
    module = ctypes.CDLL(toneladder._toneladder.__file__)
    if not hasattr(module, "mpg123_new"):
        pytest.skip("built without mpg123")
    mpg123 = ctypes.CDLL("libmpg123.so.0")
    module.mpg123_new.restype = ctypes.c_void_p
    module.mpg123_new.argtypes = [ctypes.c_char_p, ctypes.POINTER(ctypes.c_int)]
    mpg123.mpg123_getparam2.argtypes = [ctypes.c_void_p, ctypes.c_int,
                                        ctypes.POINTER(ctypes.c_long),
                                        ctypes.POINTER(ctypes.c_double)]
    mpg123.mpg123_delete.argtypes = [ctypes.c_void_p]
    assert toneladder.measure_file(ladder_file)["status"] == 0
    error = ctypes.c_int(0)
    handle = module.mpg123_new(None, ctypes.byref(error))
    assert handle, error.value
    flags = ctypes.c_long(0)
    assert mpg123.mpg123_getparam2(handle, MPG123_FLAGS, ctypes.byref(flags), None) == 0
    mpg123.mpg123_delete(handle)
    assert flags.value & MPG123_QUIET == 0
