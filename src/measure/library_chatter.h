// The audio libraries under RtAudio print their own diagnostics on standard
// error (ALSA, on a machine without a card, a dozen lines of configuration
// errors); the command reports failures in one line of its own instead.
#pragma once

namespace toneladder::measure::device {

// Stops what can be stopped of it; called before any device is asked.
void silence_library_chatter();

}  // namespace toneladder::measure::device
