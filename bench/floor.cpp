// The floor: the least work any implementation of the ladder can do, the
// same samples computed into memory and the whole file handed over in one
// write.  The benchmark measures the tool against it.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "tones.h"
#include "wav.h"

using namespace toneladder;

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fputs("usage: floor FILE\n", stderr);
        return 1;
    }
    static unsigned char file[file_bytes];  // zeroed: the silences are already there
    const auto header = serialise(wave_header());
    std::memcpy(file, header.data(), header.size());
    unsigned char* p = file + header.size();
    for (std::int16_t t = 1; t <= tone_count; ++t) {
        for (std::int32_t count = 0; count < block_samples; ++count, p += 2) {
            store_le(p, static_cast<std::uint16_t>(sample(t, count)), 2);
        }
        if (t % tones_per_group == 0) {
            p += 2 * block_samples;
        }
    }
    int fd = open(argv[1], O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (fd < 0 || write(fd, file, sizeof file) != static_cast<ssize_t>(sizeof file) ||
        close(fd) != 0) {
        std::perror(argv[1]);
        return 255;
    }
    return 0;
}
