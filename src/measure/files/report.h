// The three shapes of the report: readable text, JSON (one object per file,
// on one line), and CSV (one row per channel and tone).  Each is a pure
// function of the measurement, so that the command only has to write the
// text out.
#pragma once

#include <string>
#include <vector>

#include "measure/analysis/measurement.h"
#include "measure/files/verdict.h"

namespace toneladder::measure {

// The verdicts of the limits, one list per entry of FileReport::channels.
using FileLimits = std::vector<std::vector<LimitResult>>;

// The readable report of one file, at most 80 columns wide.
std::string text_report(const FileReport& report, const FileLimits& limits);

// One JSON object and a newline.  Absent figures are null; numbers carry
// enough digits to read back the same double.
std::string json_report(const FileReport& report, const FileLimits& limits);

// The header line of the CSV table, and one file's rows.  Absent figures
// are empty fields; a channel without a ladder has one row and no tone.
std::string csv_header();
std::string csv_rows(const FileReport& report);

}  // namespace toneladder::measure
