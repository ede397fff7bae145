// The figures over a whole channel.
#pragma once

#include "measure/analysis/measurement.h"

namespace toneladder::measure {

// r.summary from r's tones and silences: gain_min_db, gain_max_db and
// ripple_db ((max - min) / 2) over the tones not missing, worst_thd_db and
// worst_thdn_db the highest, noise_dbfs the loudest silence, snr_db the
// median tone level less noise_dbfs; each absent where nothing defines it.
void summarise(ChannelReport& r);

}  // namespace toneladder::measure
