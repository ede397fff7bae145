"""toneladder: the tone ladder and its measuring, as toneladder-measure does.

ladder() is the generator's 220500 samples (16-bit mono at 22050 Hz) and
ladder_wav() its whole file.  measure(samples, rate, **options) measures
floats at full scale 1.0, frames or frames x channels, and
measure_file(path, **options) a file; each returns the command's --json
report as a dict, with "status" (the command's exit status) and
"problems" (its lines on standard error) added.  A file it cannot read has
no report: the dict holds only those two.

The options are the command's long options with _ for -: max_ripple,
max_thd, max_thdn, max_noise, max_clock, min_gain, max_gain (numbers),
bit_exact (a bool), max_dropouts (a count), band ((low_hz, high_hz)),
channel, take, max_length (seconds), and threads.  A value the command
would refuse raises ValueError with its message.
"""

import json
import os

from ._toneladder import Options, ladder, ladder_wav
from . import _toneladder

__all__ = ["ladder", "ladder_wav", "measure", "measure_file"]
__version__ = "@PROJECT_VERSION@"

_USAGE = 1  # the command's exit status for an option it refuses


def _report(result):
    # A name's bytes that are not UTF-8 as surrogate escapes, as os.fsdecode
    # gives them.
    problems = [line.decode("utf-8", "surrogateescape") for line in result["problems"]]
    if result["status"] == _USAGE:
        raise ValueError(problems[0])
    report = json.loads(result["json"]) if result["json"] else {}
    report["status"] = result["status"]
    report["problems"] = problems
    return report


def measure(samples, rate, **options):
    """The command's report of `samples` at `rate` Hz, as a dict."""
    return _report(_toneladder.measure(samples, rate, Options(**options)))


def measure_file(path, **options):
    """The command's report of the file at `path`, as a dict."""
    # As bytes, the name the system holds: a str from os.listdir carries a
    # name that is not UTF-8 as surrogate escapes, which no str of C++ takes.
    return _report(_toneladder.measure_file(os.fsencode(path), Options(**options)))
