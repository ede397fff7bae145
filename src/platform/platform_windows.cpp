// The generator's system calls on Windows, through the C runtime's
// descriptors and the console API.
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <shellapi.h>  // after windows.h, which it needs

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/platform.h"

namespace toneladder::platform {

namespace {

constexpr int first_free_fd = 3;  // above standard input, output and error

// The one conversion from UTF-8: strict, so that a malformed name is refused
// rather than opened under another name.  Empty when `text` is malformed.
std::wstring widen(const char* text)
{
    int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, nullptr, 0);
    if (n <= 0) {
        return {};
    }
    std::wstring wide(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, wide.data(), n);
    wide.pop_back();  // the terminator the conversion counted
    return wide;
}

HANDLE handle_of(std::FILE* stream)
{
    return reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
}

bool is_console(HANDLE h)
{
    DWORD mode = 0;
    return GetConsoleMode(h, &mode) != 0;
}

}  // namespace

// The C runtime keeps descriptors 0 to 2 for the standard streams.
void keep_standard_streams_open() noexcept {}

// No Windows path names a descriptor.
bool names_closed_standard_output(const char* /*path*/) noexcept { return false; }

// Windows raises no signal for a write to a closed pipe or a full disk.
void report_write_signals_as_errors() noexcept {}

// argv holds the ANSI code page, which cannot spell every file name: take
// the path from the wide command line and carry it as UTF-8.
const char* path_argument(char** argv) noexcept
{
    static std::string path;  // lives for the run, as argv does
    int n = 0;
    LPWSTR* wargv = CommandLineToArgvW(GetCommandLineW(), &n);
    int size = wargv != nullptr && n >= 2
                   ? WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wargv[1], -1, nullptr, 0,
                                         nullptr, nullptr)
                   : 0;
    if (size > 0) {
        path.assign(static_cast<std::size_t>(size), '\0');
        WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wargv[1], -1, path.data(), size, nullptr,
                            nullptr);
        path.pop_back();  // the terminator the conversion counted
    }
    LocalFree(wargv);
    return size > 0 ? path.c_str() : argv[1];
}

// The same file id on the same volume: the same file, pipe or device.  Wine
// gives a handle it inherited from the host no volume (serial 0); the file
// id then decides alone.
bool is_standard_output(const char* path) noexcept
{
    std::wstring wide = widen(path);
    if (wide.empty()) {
        return false;
    }
    constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    HANDLE named = CreateFileW(wide.c_str(), 0, share_all, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (named == INVALID_HANDLE_VALUE) {
        return false;
    }
    FILE_ID_INFO a{};
    FILE_ID_INFO b{};
    bool same = GetFileInformationByHandleEx(named, FileIdInfo, &a, sizeof a) != 0 &&
                GetFileInformationByHandleEx(GetStdHandle(STD_OUTPUT_HANDLE), FileIdInfo, &b,
                                             sizeof b) != 0 &&
                (a.VolumeSerialNumber == b.VolumeSerialNumber || b.VolumeSerialNumber == 0) &&
                std::memcmp(&a.FileId, &b.FileId, sizeof a.FileId) == 0;
    CloseHandle(named);
    return same;
}

bool is_terminal(std::FILE* stream) noexcept { return is_console(handle_of(stream)); }

void clear_screen() noexcept
{
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (GetConsoleScreenBufferInfo(out, &info) == 0) {
        return;
    }
    COORD home = {0, 0};
    DWORD cells = static_cast<DWORD>(info.dwSize.X) * static_cast<DWORD>(info.dwSize.Y);
    DWORD done = 0;
    FillConsoleOutputCharacterW(out, L' ', cells, home, &done);
    FillConsoleOutputAttribute(out, info.wAttributes, cells, home, &done);
    SetConsoleCursorPosition(out, home);
}

// A console shows UTF-8 bytes in its own code page: give it wide text.
void show(std::FILE* stream, const char* text) noexcept
{
    HANDLE h = handle_of(stream);
    std::wstring wide = is_console(h) ? widen(text) : std::wstring();
    if (!wide.empty()) {
        std::fflush(stream);
        DWORD done = 0;
        WriteConsoleW(h, wide.data(), static_cast<DWORD>(wide.size()), &done, nullptr);
        return;
    }
    std::fputs(text, stream);
    std::fflush(stream);
}

int open_for_writing(const char* path) noexcept
{
    std::wstring wide = widen(path);
    if (wide.empty()) {
        errno = EINVAL;
        return -1;
    }
    int fd =
        _wopen(wide.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY, _S_IREAD | _S_IWRITE);
    // _dup takes the lowest free descriptor: hold the low ones until one is
    // above the standard streams, then let them go.
    int held[first_free_fd] = {-1, -1, -1};
    for (int& h : held) {
        if (fd < 0 || fd >= first_free_fd) {
            break;
        }
        h = fd;
        fd = _dup(fd);
    }
    int err = errno;
    for (int h : held) {
        if (h >= 0) {
            _close(h);
        }
    }
    errno = err;
    return fd;
}

long write_some(int fd, const unsigned char* bytes, std::size_t n) noexcept
{
    return _write(fd, bytes, static_cast<unsigned>(n));
}

int close_file(int fd) noexcept { return _close(fd); }

}  // namespace toneladder::platform
