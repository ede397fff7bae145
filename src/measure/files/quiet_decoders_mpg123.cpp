// libsndfile makes its own mpg123 handles and leaves them at mpg123's
// default, which prints: the command's mpg123_new stands in front of the
// library's (a program's own definition is the one every library's call
// reaches), makes the handle as the library would, and sets it quiet.
#include <dlfcn.h>
#include <mpg123.h>

#include "measure/files/quiet_decoders.h"

namespace toneladder::measure {

void keep_decoders_quiet() noexcept {}

}  // namespace toneladder::measure

extern "C" mpg123_handle* mpg123_new(const char* decoder, int* error)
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
    if (handle != nullptr) {
        mpg123_param(handle, MPG123_ADD_FLAGS, MPG123_QUIET, 0.0);
    }
    return handle;
}
