// libFuzzer: arbitrary bytes as a file, through the command's own reader and
// then the analysis of every channel it decodes.  Whatever the bytes, the
// reader decodes them or says why not, and the analysis returns a report.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "measure/analysis/analyse.h"
#include "measure/files/read.h"

namespace {

// The bytes as a file in memory, with a path the reader opens like any other.
class MemoryFile {
public:
    MemoryFile(const std::uint8_t* data, std::size_t size) : fd_(memfd_create("input", 0))
    {
        if (fd_ < 0) {
            std::abort();
        }
        for (std::size_t done = 0; done < size;) {
            const ssize_t n = write(fd_, data + done, size - done);
            if (n <= 0) {
                std::abort();
            }
            done += static_cast<std::size_t>(n);
        }
    }
    ~MemoryFile() { close(fd_); }
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;
    std::string path() const { return "/proc/self/fd/" + std::to_string(fd_); }

private:
    int fd_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace toneladder::measure;
    const MemoryFile file(data, size);
    try {
        const Audio audio = read_audio(file.path());
        const Reference reference = make_reference(audio.format.sample_rate_hz);
        for (const auto& channel : audio.channels) {
            // What the reader promises the analysis: every channel whole.
            if (static_cast<std::int64_t>(channel.size()) != audio.frames) {
                std::abort();
            }
            const ChannelReport report = analyse_channel(channel, audio.format, reference);
            if (!report.found && report.reason.empty()) {
                std::abort();
            }
        }
    } catch (const Failure&) {
        // Not a file the reader decodes: the command's status 4.
    }
    return 0;
}
