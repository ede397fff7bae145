// libsndfile makes its own mpg123 handles and leaves them at mpg123's
// default, which prints: this mpg123_new stands in front of the library's
// (the program's own definition, or the shared library's or module's
// exported one, is found before libmpg123's by every library's call),
// makes the handle as the library would, and sets it quiet if the handle
// is made on a thread that is opening a file for measuring.  Any other
// handle, such as a host program's own, comes back as mpg123 made it.
#include <dlfcn.h>
#include <mpg123.h>

#include "measure/files/quiet_decoders.h"

namespace toneladder::measure {

namespace {

thread_local bool quiet_wanted = false;

}  // namespace

QuietDecoders::QuietDecoders() noexcept { quiet_wanted = true; }

QuietDecoders::~QuietDecoders() { quiet_wanted = false; }

}  // namespace toneladder::measure

extern "C" __attribute__((visibility("default"))) mpg123_handle* mpg123_new(const char* decoder,
                                                                            int* error)
{
    using New = mpg123_handle* (*)(const char*, int*);
    static const auto library_new = reinterpret_cast<New>(dlsym(RTLD_NEXT, "mpg123_new"));
    if (library_new == nullptr) {
        if (error != nullptr) {
            *error = MPG123_ERR;
        }
        return nullptr;
    }
    mpg123_handle* handle = library_new(decoder, error);
    if (handle != nullptr && toneladder::measure::quiet_wanted) {
        mpg123_param(handle, MPG123_ADD_FLAGS, MPG123_QUIET, 0.0);
    }
    return handle;
}
