// Where libsndfile decodes MP3 without a separate mpg123 (a browser's
// build), there is nothing to silence.
#include "measure/files/quiet_decoders.h"

namespace toneladder::measure {

QuietDecoders::QuietDecoders() noexcept = default;
QuietDecoders::~QuietDecoders() = default;

}  // namespace toneladder::measure
