// The floor: the least work an implementation of the ladder can do, the
// same samples computed by the core into memory and the whole file handed
// over in one write.  The benchmark measures the tool against it.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "core/ladder.h"
#include "core/wav_header.h"

using namespace toneladder;

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fputs("usage: floor FILE\n", stderr);
        return 1;
    }
    static unsigned char file[file_bytes];
    const auto header = serialise(wave_header());
    std::memcpy(file, header.data(), header.size());
    unsigned char* p = file + header.size();
    static std::int16_t samples[sample_count];
    ladder_samples(0, sample_count, samples);
    for (std::int32_t count = 0; count < sample_count; ++count) {
        store_le(p + 2 * count, static_cast<std::uint16_t>(samples[count]), 2);
    }
    int fd = open(argv[1], O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (fd < 0 || write(fd, file, sizeof file) != static_cast<ssize_t>(sizeof file) ||
        close(fd) != 0) {
        std::perror(argv[1]);
        return 255;
    }
    return 0;
}
