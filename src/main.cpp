// toneladder: writes the ten-second tone ladder to the WAV file named by the
// first argument.
#include <cstdio>
#include <cstring>

#include "tones.h"
#include "wav.h"

#ifdef _WIN32
#include <windows.h>

#include <shellapi.h>  // after windows.h, which it needs

#include <string>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace {

using namespace toneladder;

constexpr int status_failed = 255;

#ifdef _WIN32
bool stdout_is_console(CONSOLE_SCREEN_BUFFER_INFO* info)
{
    return GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), info) != 0;
}

std::wstring widen(const std::string& s)
{
    int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring w(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
    return w;
}

// argv holds the ANSI code page, which cannot spell every file name: take
// the path from the wide command line and carry it as UTF-8.
const char* path_argument(char** argv)
{
    static std::string path;  // lives for the run, as argv does
    int n = 0;
    LPWSTR* wargv = CommandLineToArgvW(GetCommandLineW(), &n);
    int size = wargv != nullptr && n >= 2
                   ? WideCharToMultiByte(CP_UTF8, 0, wargv[1], -1, nullptr, 0, nullptr, nullptr)
                   : 0;
    if (size > 0) {
        path.assign(static_cast<std::size_t>(size), '\0');
        WideCharToMultiByte(CP_UTF8, 0, wargv[1], -1, path.data(), size, nullptr, nullptr);
        path.pop_back();  // the terminator the conversion counted
    }
    LocalFree(wargv);
    return size > 0 ? path.c_str() : argv[1];
}

void clear_screen()
{
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!stdout_is_console(&info)) {
        return;
    }
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    COORD home = {0, 0};
    DWORD cells = static_cast<DWORD>(info.dwSize.X) * static_cast<DWORD>(info.dwSize.Y);
    DWORD done = 0;
    FillConsoleOutputCharacterW(out, L' ', cells, home, &done);
    FillConsoleOutputAttribute(out, info.wAttributes, cells, home, &done);
    SetConsoleCursorPosition(out, home);
}

// Shows text at once, so that it stands on the screen while the file is
// written and keeps its order with standard error.  A console shows UTF-8
// bytes in its own code page: give it wide text.
void show(const char* text)
{
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (stdout_is_console(&info)) {
        std::wstring w = widen(text);
        DWORD done = 0;
        WriteConsoleW(GetStdHandle(STD_OUTPUT_HANDLE), w.data(), static_cast<DWORD>(w.size()),
                      &done, nullptr);
        return;
    }
    std::fputs(text, stdout);
    std::fflush(stdout);
}

void say(const char* line) { show(line); }

void say(const char* format, const char* path)
{
    std::string text(static_cast<std::size_t>(std::snprintf(nullptr, 0, format, path)), '\0');
    std::snprintf(text.data(), text.size() + 1, format, path);
    show(text.c_str());
}

void keep_standard_streams_open() {}
#else
const char* path_argument(char** argv) { return argv[1]; }

void clear_screen()
{
    if (isatty(STDOUT_FILENO)) {
        std::fputs("\033[H\033[2J", stdout);  // cursor home, erase display
    }
}

// Flushed at once, so that each line stands on the screen while the file is
// written and keeps its order with standard error.
void say(const char* line)
{
    std::fputs(line, stdout);
    std::fflush(stdout);
}

void say(const char* format, const char* path)
{
    std::printf(format, path);
    std::fflush(stdout);
}

// Were standard output or error closed, the output file would take its
// descriptor and the messages would land inside the file.
void keep_standard_streams_open()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) == -1 && open("/dev/null", O_RDWR) != fd) {
            return;
        }
    }
}
#endif

int fail(const Output& fo, const char* path)
{
    std::fprintf(stderr, "toneladder: %s: %s: %s\n", fo.failed_step(), path,
                 std::strerror(fo.error()));
    return status_failed;
}

}  // namespace

int main(int argc, char** argv)
{
    keep_standard_streams_open();
    if (argc < 2) {
        say("Please specify output filename...\n");
        return 1;
    }
    const char* path = path_argument(argv);

    clear_screen();
    say("Opening %s for generation\n", path);

    const _waveheader wh = wave_header();
    Output fo(path);
    if (!fo.is_open()) {
        return fail(fo, path);
    }
    const auto header = serialise(wh);
    fo.put(header.data(), header.size());
    tone_pass(fo);

    say("All done!\n");
    if (fo.close() != 0) {
        return fail(fo, path);
    }
    return 0;
}
