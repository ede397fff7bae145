// What the tests share: a CRC-32, files in a scratch folder, and the tool run
// as a real process.
#pragma once

#include <sys/types.h>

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

// Where a standard stream of the child goes:
//   capture      a scratch file, read back into the Result;
//   closed       nowhere: the descriptor is closed;
//   terminal     a pseudo-terminal, read back;
//   pipe         a pipe the test reads to its end while the child runs;
//   broken_pipe  a pipe whose reader has already gone;
//   file         Launch::out_file, created or truncated as a shell's `>` does.
enum class Stream { capture, closed, terminal, pipe, broken_pipe, file };

// A resource limit (setrlimit) for the child, such as RLIMIT_FSIZE.
struct Limit {
    int resource;
    std::uint64_t value;
};

// AddressSanitizer reserves terabytes of address space as it starts, so
// that no limit on the address space leaves it room to run; nor can a
// library be preloaded before its runtime.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool under_address_sanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool under_address_sanitizer = true;
#else
constexpr bool under_address_sanitizer = false;
#endif
#else
constexpr bool under_address_sanitizer = false;
#endif

struct Launch {
    std::vector<std::string> args;  // after the program name
    std::filesystem::path cwd;
    Stream out = Stream::capture;
    Stream err = Stream::capture;
    std::filesystem::path out_file;  // for Stream::file
    bool close_stdin = false;
    // NAME=value: added to the test's own environment, replacing a variable
    // of the same name; or the whole environment when inherit_env is false.
    std::vector<std::string> env;
    bool inherit_env = true;
    std::vector<Limit> limits;
    std::optional<unsigned> uid;  // run as this user (needs root)
    std::string program = TONELADDER_EXE;
};

struct Result {
    int status = -1;  // exit status, or -1 when the process did not exit
    int signal = 0;   // the signal that ended the process, or 0
    std::string out;  // what reached standard output (or the terminal)
    // What reached standard error, less the warnings a sanitizer's runtime
    // writes of itself (a missing symbolizer): no part of what the program did.
    std::string err;
};

// The tool with these arguments, run in `cwd` (or the test's own folder).
Launch tool(std::vector<std::string> args, std::filesystem::path cwd = {});

// A child left running, for a test that acts on it before it ends.
struct Child {
    pid_t pid = -1;
    int out = -1;  // where the parent reads standard output back, or -1
    int err = -1;  // the same for standard error
    // A pipe or terminal is read while the child runs; a scratch file after.
    bool out_live = false;
    bool err_live = false;
};

// Starts the child with SIGPIPE and SIGXFSZ at their defaults, whatever the
// test's own disposition, so that a signal the child does not handle is seen.
Child start(const Launch& launch);

// Reads back what the child's streams still hold, waits for it to end and
// releases it.
Result finish(Child& child);

// The text less the lines a sanitizer's runtime writes of itself and goes
// on ("==1234==WARNING: invalid path to external symbolizer!" where no
// llvm-symbolizer is installed), so that an exact check of standard error
// sees only what the program wrote.  finish applies it to Result::err; a
// test that reads a stream while the child runs applies it itself.
std::string without_sanitizer_warnings(const std::string& text);

// start, then finish.
Result run(const Launch& launch);

// The text's lines, without their newlines.
std::vector<std::string> lines(const std::string& text);

}  // namespace testing_support
