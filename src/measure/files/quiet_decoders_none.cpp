// Where libsndfile decodes MP3 without a separate mpg123 (a browser's
// build), there is nothing to silence.
#include "measure/files/quiet_decoders.h"

namespace toneladder::measure {

void keep_decoders_quiet() noexcept {}

}  // namespace toneladder::measure
