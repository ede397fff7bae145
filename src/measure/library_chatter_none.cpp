// Where RtAudio reaches no ALSA, nothing else prints on its own.
#include "library_chatter.h"

namespace toneladder::measure::device {

void silence_library_chatter() {}

}  // namespace toneladder::measure::device
