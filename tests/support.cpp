/*
 * Runs a program as a real child process, with each output stream sent where a test wants it, and
 * gathers what it wrote and how it ended. start() builds the arguments and environment, gets
 * descriptors for both streams from prepare() and forks; the child rewires itself and execs, while
 * the parent keeps its reading ends in a Child. finish() drains those, reaps the process and
 * resets the Child, so it is called once after a start(). The CRC, file, scratch folder and line
 * helpers stand apart from that path.
 */
#include "support.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace testing_support {

namespace fs = std::filesystem;

std::uint32_t crc32(const std::string& bytes)
{
    // Built on the first call and only read after that.
    static const std::array<std::uint32_t, 256> table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            for (int k = 0; k < 8; ++k) {
                // Each round shifts one bit out. For i = 0x80 seven rounds only shift, leaving 1,
                // and the eighth gives 0xEDB88320 ^ 0, so t[0x80] is 0xEDB88320.
                c = (c & 1) != 0 ? 0xEDB88320U ^ (c >> 1) : c >> 1;
            }
            t[i] = c;
        }
        return t;
    }();
    std::uint32_t c = 0xFFFFFFFFU;
    for (unsigned char b : bytes) {
        c = table[(c ^ b) & 0xFF] ^ (c >> 8);
    }
    // Empty input skips the loop, so the start value is inverted back to 0.
    return c ^ 0xFFFFFFFFU;
}

std::string read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened gives an empty string, just as an empty file does.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& path, const std::string& bytes)
{
    // The temporary stream is flushed and closed at the end of this statement, before a later read
    // or child looks at the file.
    std::ofstream(path, std::ios::binary) << bytes;
}

ScratchDir::ScratchDir()
{
    std::string pattern = (fs::temp_directory_path() / "toneladder-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in place, so the pattern must be writable and
    // holds the real path afterwards.
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp: " + std::string(std::strerror(errno)));
    }
    path_ = pattern;
    // mkdtemp creates the folder with mode 0700, which would shut out a child run under another
    // uid.
    fs::permissions(path_, fs::perms(0755));
}

ScratchDir::~ScratchDir()
{
    // The overload with an error code reports a failed removal without throwing; an exception
    // leaving a destructor would end the test program.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

std::vector<std::string> ScratchDir::names() const
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(path_)) {
        names.push_back(entry.path().filename().string());
    }
    // Directory iteration has no set order, so sorting is what lets a test compare the list
    // exactly.
    std::sort(names.begin(), names.end());
    return names;
}

namespace {

// The stream goes to a file rather than a pipe, so the child never blocks.
int capture_file()
{
    char name[] = "/tmp/toneladder-out-XXXXXX";
    int fd = mkstemp(name);
    if (fd < 0) {
        throw std::runtime_error("mkstemp: " + std::string(std::strerror(errno)));
    }
    // The file lives on without a name until its last descriptor is closed, so nothing is left
    // behind even if a test dies.
    unlink(name);
    return fd;
}

std::string drain(int fd)
{
    std::string text;
    std::array<char, 4096> chunk{};
    // Parent and child share one file offset, which the child's writes have left at the end. On a
    // pipe or terminal the seek fails and changes nothing.
    lseek(fd, 0, SEEK_SET);
    for (;;) {
        ssize_t n = read(fd, chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {  // a terminal whose other side has gone reads EIO
            break;
        }
        text.append(chunk.data(), static_cast<std::size_t>(n));
    }
    // Reading back also gives up the descriptor, so each one can be drained only once.
    close(fd);
    return text;
}

struct Target {
    int child = -1;   // the descriptor the child gets, or -1 for closed
    int parent = -1;  // where the parent reads it back, or -1
    // The child's end is the parent's to close once the child has it, or
    // the parent would never see the end of a pipe or terminal.
    bool parent_closes_child = false;
};

Target prepare(Stream stream, const fs::path& file)
{
    switch (stream) {
    case Stream::capture: {
        int fd = capture_file();
        // One descriptor serves both ends here, so the parent must keep it open after the fork to
        // read it back.
        return {fd, fd, false};
    }
    case Stream::terminal: {
        int master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
            throw std::runtime_error("pseudo-terminal: " + std::string(std::strerror(errno)));
        }
        int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
        if (slave < 0) {
            throw std::runtime_error("pseudo-terminal: " + std::string(std::strerror(errno)));
        }
        return {slave, master, true};
    }
    case Stream::pipe:
    case Stream::broken_pipe: {
        std::array<int, 2> ends{};
        if (::pipe(ends.data()) != 0) {
            throw std::runtime_error("pipe: " + std::string(std::strerror(errno)));
        }
        if (stream == Stream::broken_pipe) {
            // With the only reader closed before the fork, the child's first write already meets a
            // broken pipe.
            close(ends[0]);
            return {ends[1], -1, true};
        }
        return {ends[1], ends[0], true};
    }
    case Stream::file: {
        int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        if (fd < 0) {
            throw std::runtime_error(file.string() + ": " + std::strerror(errno));
        }
        return {fd, -1, true};
    }
    case Stream::closed:
        break;
    }
    return {};
}

std::string name_of(const std::string& assignment)
{
    // Only the first '=' counts: "A=b=c" gives "A". Without one, find returns npos and the whole
    // string is the name.
    return assignment.substr(0, assignment.find('='));
}

// The null-terminated array that execve() takes.
std::vector<char*> pointers(std::vector<std::string>& strings)
{
    // The pointers lead into the strings themselves, so the vector passed in must outlive the
    // result and must not change meanwhile.
    std::vector<char*> p;
    p.reserve(strings.size() + 1);
    for (auto& s : strings) {
        p.push_back(s.data());
    }
    p.push_back(nullptr);
    return p;
}

}  // namespace

Launch tool(std::vector<std::string> args, fs::path cwd)
{
    Launch launch;
    launch.args = std::move(args);
    launch.cwd = std::move(cwd);
    return launch;
}

Child start(const Launch& launch)
{
    std::vector<std::string> argv_text{launch.program};
    argv_text.insert(argv_text.end(), launch.args.begin(), launch.args.end());
    std::vector<char*> argv = pointers(argv_text);
    std::vector<std::string> env_text;
    // With inherit_env false the loop ends before its first step, and only launch.env is passed
    // on.
    for (char** e = environ; launch.inherit_env && *e != nullptr; ++e) {
        std::string name = name_of(*e);
        bool replaced = std::any_of(launch.env.begin(), launch.env.end(),
                                    [&](const std::string& v) { return name_of(v) == name; });
        if (!replaced) {
            env_text.emplace_back(*e);
        }
    }
    env_text.insert(env_text.end(), launch.env.begin(), launch.env.end());
    std::vector<char*> envp = pointers(env_text);

    Target out = prepare(launch.out, launch.out_file);
    Target err = prepare(launch.err, launch.out_file);

    pid_t pid = fork();
    if (pid < 0) {
        throw std::runtime_error("fork: " + std::string(std::strerror(errno)));
    }
    // The child must never return into the test, so every way out is execve or _exit, which skips
    // exit handlers and stdio buffers copied from the parent. Status 126 means the setup failed,
    // 127 that the program could not be executed.
    if (pid == 0) {
        // Everything is moved above 2 first, so no dup2 overwrites a source.
        int out_fd = out.child >= 0 ? fcntl(out.child, F_DUPFD, 10) : -1;
        int err_fd = err.child >= 0 ? fcntl(err.child, F_DUPFD, 10) : -1;
        if (launch.close_stdin) {
            close(0);
        }
        if (out_fd >= 0) {
            dup2(out_fd, 1);
        } else {
            close(1);
        }
        if (err_fd >= 0) {
            dup2(err_fd, 2);
        } else {
            close(2);
        }
        // Drops the copies made above and the inherited ends. A pipe's read end left open here
        // would count as a reader, and the child would get no SIGPIPE once the parent closed its
        // own.
        for (int fd = 3; fd < 64; ++fd) {
            close(fd);
        }
        if (!launch.cwd.empty() && chdir(launch.cwd.c_str()) != 0) {
            _exit(126);
        }
        // The group goes first: once setuid has given up root, setgid would be refused.
        if (launch.uid && (setgid(*launch.uid) != 0 || setuid(*launch.uid) != 0)) {
            _exit(126);
        }
        for (const Limit& limit : launch.limits) {
            // Soft and hard limit are set alike, so an unprivileged child cannot raise the soft
            // one again.
            const rlimit value{limit.value, limit.value};
            if (setrlimit(limit.resource, &value) != 0) {
                _exit(126);
            }
        }
        // An ignored signal stays ignored across execve, so the defaults have to be restored
        // before it.
        std::signal(SIGPIPE, SIG_DFL);
        std::signal(SIGXFSZ, SIG_DFL);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }

    for (const Target* t : {&out, &err}) {
        if (t->parent_closes_child) {
            close(t->child);
        }
    }
    Child child;
    child.pid = pid;
    child.out = out.parent;
    child.err = err.parent;
    // The flag is also true for a file or a broken pipe, but their parent descriptor is -1, so
    // finish() reads nothing for them.
    child.out_live = out.parent_closes_child;
    child.err_live = err.parent_closes_child;
    return child;
}

namespace {

// Whether `line` is one a sanitizer's runtime writes of itself and goes on,
// "==1234==WARNING: invalid path to external symbolizer!" and the like (no
// llvm-symbolizer where the suppressions want one).  Its reports of real
// faults are "==1234==ERROR: ..." and end the run with a failing status,
// so they stay.
bool sanitizer_runtime_warning(const std::string& line)
{
    const std::string warning = "WARNING: ";
    std::size_t at = 0;
    if (line.compare(0, 2, "==") == 0) {
        const std::size_t pid_end = line.find("==", 2);
        // Only digits may stand between the two markers. A ruler line of '=' finds its second
        // marker at 2, has no digits, and is kept.
        if (pid_end == std::string::npos || pid_end == 2 ||
            line.find_first_not_of("0123456789", 2) != pid_end) {
            return false;
        }
        // For "==1234==WARNING: x" pid_end is 6, so the comparison starts at 8.
        at = pid_end + 2;
    } else if (line.find("symbolizer") == std::string::npos) {
        return false;  // unprefixed, only the symbolizer's own complaints
    }
    return line.compare(at, warning.size(), warning) == 0;
}

}  // namespace

std::string without_sanitizer_warnings(const std::string& text)
{
    std::string kept;
    std::size_t begin = 0;
    while (begin < text.size()) {
        const std::size_t newline = text.find('\n', begin);
        // The line keeps its newline; a last line without one runs to the end of the text.
        const std::size_t end = newline == std::string::npos ? text.size() : newline + 1;
        const std::string line = text.substr(begin, end - begin);
        std::string bare = line;
        // A terminal turns "\n" into "\r\n", so both are taken off for the check, while a kept
        // line goes back with its ending intact.
        while (!bare.empty() && (bare.back() == '\n' || bare.back() == '\r')) {
            bare.pop_back();
        }
        if (!sanitizer_runtime_warning(bare)) {
            kept += line;
        }
        begin = end;
    }
    return kept;
}

Result finish(Child& child)
{
    // A pipe or terminal is read to its end while the child runs, so the
    // child never blocks on a full one; a scratch file once it has exited.
    Result result;
    // Called twice per stream, before and after the wait; the two flags let just one of the calls
    // drain it.
    auto read_back = [](int fd, bool live, bool while_running, std::string& text) {
        if (fd >= 0 && live == while_running) {
            text = drain(fd);
        }
    };
    read_back(child.out, child.out_live, true, result.out);
    read_back(child.err, child.err_live, true, result.err);
    int wstatus = 0;
    while (waitpid(child.pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    // A child killed by a signal has no exit status: it gets -1 here and the signal's number
    // below.
    result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    result.signal = WIFSIGNALED(wstatus) ? WTERMSIG(wstatus) : 0;
    read_back(child.out, child.out_live, false, result.out);
    read_back(child.err, child.err_live, false, result.err);
    result.err = without_sanitizer_warnings(result.err);
    // The process is reaped and its descriptors are closed, so the caller's copy must not keep
    // numbers the system may reuse.
    child = Child{};
    return result;
}

Result run(const Launch& launch)
{
    Child child = start(launch);
    return finish(child);
}

std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        // Blank lines inside the text are kept, but a final newline adds none: "a\n\nb\n" gives
        // "a", "" and "b".
        out.push_back(line);
    }
    return out;
}

}  // namespace testing_support
