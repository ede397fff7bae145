// Where RtAudio reaches ALSA: ALSA's messages go nowhere.  What went wrong
// still comes back through RtAudio as an error.
#include <alsa/asoundlib.h>

#include "library_chatter.h"

namespace toneladder::measure::device {

namespace {
extern "C" void ignore(const char* /*file*/, int /*line*/, const char* /*function*/, int /*err*/,
                       const char* /*format*/, ...)
{
}
}  // namespace

void silence_library_chatter() { snd_lib_error_set_handler(ignore); }

}  // namespace toneladder::measure::device
