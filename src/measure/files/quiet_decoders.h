// The decoders under libsndfile that print their own diagnostics on
// standard error (mpg123: "Note: Illegal Audio-MPEG-Header ...", nine lines
// for one damaged MP3) are told to keep quiet while a file is opened for
// measuring: the command reports a file in one line of its own, and what
// went wrong still comes back through libsndfile as an error.  Decoders a
// host program makes for itself, outside such an open, are left as they
// are made.
#pragma once

namespace toneladder::measure {

// While one lives on a thread, the decoders libsndfile makes on that
// thread are quiet.  Not to be nested.
class QuietDecoders {
public:
    QuietDecoders() noexcept;
    ~QuietDecoders();
    QuietDecoders(const QuietDecoders&) = delete;
    QuietDecoders& operator=(const QuietDecoders&) = delete;
};

}  // namespace toneladder::measure
