// What the tests share: a CRC-32, files in a scratch folder, and the tool run
// as a real process.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

// The CRC-32 of zip and zlib (reflected polynomial 0xEDB88320).
std::uint32_t crc32(const std::string& bytes);

constexpr std::uint32_t file_crc = 0x36451089;
constexpr std::uint32_t data_crc = 0x0645B5C1;

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& bytes);

// A fresh folder that anyone may enter, removed with all it holds.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
    std::vector<std::string> names() const;  // what it holds, sorted

private:
    std::filesystem::path path_;
};

enum class Stream { capture, closed, terminal };

struct Launch {
    std::vector<std::string> args;  // after the program name
    std::filesystem::path cwd;
    Stream out = Stream::capture;
    Stream err = Stream::capture;
    bool close_stdin = false;
    std::vector<std::string> env;  // NAME=value, added to the test's own
    std::optional<unsigned> uid;   // run as this user (needs root)
    std::string program = TONELADDER_EXE;
};

struct Result {
    int status = -1;  // exit status, or -1 when the process did not exit
    std::string out;  // what reached standard output (or the terminal)
    std::string err;
};

// The tool with these arguments, run in `cwd` (or the test's own folder).
Launch tool(std::vector<std::string> args, std::filesystem::path cwd = {});

Result run(const Launch& launch);

}  // namespace testing_support
