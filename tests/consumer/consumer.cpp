// Measures as the library's users do: `consumer [--max-thdn DB] [--band LO
// HI] FILE` writes the report as the command's --json writes it and the
// problems as its lines on standard error, and exits with its status;
// `consumer --ladder` writes the ladder's file.
#include <toneladder/measure.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv)
{
    toneladder::Options options;
    int i = 1;
    for (; i + 1 < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--max-thdn") {
            options.max_thdn_db = std::atof(argv[++i]);
        } else if (option == "--band" && i + 2 < argc) {
            options.band = toneladder::Band{std::atof(argv[i + 1]), std::atof(argv[i + 2])};
            i += 2;
        } else {
            break;
        }
    }
    if (i + 1 != argc) {
        std::fputs("usage: consumer [--max-thdn DB] [--band LO HI] FILE | --ladder\n", stderr);
        return 1;
    }
    const std::string path = argv[i];
    if (path == "--ladder") {
        const std::vector<std::uint8_t> wav = toneladder::ladder_wav();
        return std::fwrite(wav.data(), 1, wav.size(), stdout) == wav.size() &&
                       std::fclose(stdout) == 0
                   ? 0
                   : 1;
    }
    const toneladder::Result r = toneladder::measure_file(path, options);
    std::fputs(r.json.c_str(), stdout);
    for (const std::string& problem : r.problems) {
        std::fprintf(stderr, "%s\n", problem.c_str());
    }
    return std::fclose(stdout) == 0 ? r.status : 1;
}
