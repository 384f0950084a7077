/*
 * Turns an argument list or a shell command into one Windows command line, runs it, and gives
 * tests their files and temporary directories. run_process quotes and joins its arguments,
 * run_shell puts cmd in front, and both end in run_command_line, which prepares the handles,
 * starts the child, drains its output and then waits for it. environment_block supplies the
 * child's variables. Strings pass through widen on their way to the system, and narrow brings the
 * temporary directory's name back. A program that cannot be started is reported as status 127
 * rather than thrown.
 */
#include "process.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <windows.h>

// The Win32 side of the test harness: programs started with CreateProcessW,
// their standard output read through a pipe, and paths and arguments carried
// as UTF-8 as the tools carry them.

namespace fs = std::filesystem;

namespace {

std::wstring widen(const std::string& text)
{
    // MultiByteToWideChar fails on a length of zero, so empty text must not reach the check below.
    if (text.empty())
        return std::wstring();
    // The first call measures and rejects malformed input, the second fills the buffer. With an
    // explicit length no terminating null is counted, so size is the exact string length.
    int size = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                                   nullptr, 0);
    if (size <= 0)
        throw std::runtime_error("not UTF-8: " + text);
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
    return wide;
}

std::string narrow(const std::wstring& wide)
{
    if (wide.empty())
        return std::string();
    int size = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr,
                                   nullptr);
    std::string text(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), size, nullptr,
                        nullptr);
    return text;
}

fs::path as_path(const std::string& utf8)
{
    // A path built from a plain std::string would be read in the active code page, not as UTF-8.
    return fs::path(widen(utf8));
}

// One argument quoted so that CommandLineToArgvW (and the C runtime) read it
// back unchanged: backslashes count only before a double quote.
std::wstring quote_argument(const std::wstring& arg)
{
    // An empty argument has to be quoted, or it would vanish from the command line.
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos)
        return arg;
    std::wstring quoted = L"\"";
    for (std::size_t i = 0;; ++i) {
        std::size_t backslashes = 0;
        while (i < arg.size() && arg[i] == L'\\') {
            ++i;
            ++backslashes;
        }
        if (i == arg.size()) {
            quoted.append(backslashes * 2, L'\\');
            break;
        }
        // Backslashes before a quote are doubled and one more escapes the quote, so a\"b is
        // written with three backslashes before its quote. Before other characters they stay as
        // they are.
        if (arg[i] == L'"')
            quoted.append(backslashes * 2 + 1, L'\\');
        else
            quoted.append(backslashes, L'\\');
        quoted.push_back(arg[i]);
    }
    quoted.push_back(L'"');
    return quoted;
}

std::wstring name_of(const std::wstring& entry)
{
    // Entries such as "=C:=C:\dir" begin with their '='.
    std::size_t eq = entry.find(L'=', 1);
    // Windows ignores case in variable names, so names are compared in upper case: "Path=C:\x"
    // gives "PATH".
    std::wstring name = entry.substr(0, eq);
    for (wchar_t& c : name)
        c = static_cast<wchar_t>(towupper(c));
    return name;
}

// The environment block of a child: this process's, with TZ and LC_ALL
// pinned, LANG left out and the caller's additions applied.
std::wstring environment_block(const std::vector<std::string>& extra)
{
    // The defaults come first so that a caller's entry of the same name counts as later and wins.
    std::vector<std::wstring> pinned{L"TZ=UTC", L"LC_ALL=C"};
    for (const std::string& e : extra)
        pinned.push_back(widen(e));
    // LANG is dropped from the inherited entries only; one that the caller adds is still passed
    // on.
    auto replaced = [&](const std::wstring& entry) {
        std::wstring name = name_of(entry);
        if (name == L"LANG")
            return true;
        for (const std::wstring& p : pinned) {
            if (name_of(p) == name)
                return true;
        }
        return false;
    };
    std::vector<std::wstring> env;
    wchar_t* strings = GetEnvironmentStringsW();
    // The block is a run of null-terminated strings closed by an empty one; the + 1 steps over
    // each terminator.
    for (const wchar_t* e = strings; *e != L'\0'; e += wcslen(e) + 1) {
        if (!replaced(e))
            env.emplace_back(e);
    }
    FreeEnvironmentStringsW(strings);
    // Later additions win over earlier ones of the same name.
    for (std::size_t i = 0; i < pinned.size(); ++i) {
        bool later = false;
        // With TZ=UTC, LC_ALL=C and tz=CET, the first entry finds its name again at index 2 and is
        // skipped, leaving LC_ALL=C and tz=CET.
        for (std::size_t j = i + 1; j < pinned.size(); ++j)
            later = later || name_of(pinned[j]) == name_of(pinned[i]);
        if (!later)
            env.push_back(pinned[i]);
    }
    std::wstring block;
    for (const std::wstring& e : env) {
        block += e;
        block.push_back(L'\0');
    }
    // A second null after the last entry's own marks the end of the block.
    block.push_back(L'\0');
    return block;
}

// Output read as a text stream reads it on Windows: CR LF as LF.
std::string text_lines(const std::string& bytes)
{
    std::string text;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Only the CR is skipped, and the LF is added on the next turn. A CR not followed by LF
        // stays: "a\r\r\n" becomes "a\r\n".
        if (bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n')
            continue;
        text.push_back(bytes[i]);
    }
    return text;
}

// Makes a duplicate that a child can inherit, which the caller must close. Without a usable handle
// it returns INVALID_HANDLE_VALUE, the value the caller tests before closing.
HANDLE inheritable(HANDLE h)
{
    HANDLE copy = INVALID_HANDLE_VALUE;
    if (h == nullptr || h == INVALID_HANDLE_VALUE ||
        !DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS))
        return INVALID_HANDLE_VALUE;
    return copy;
}

// The command line is taken by value because CreateProcessW may write into the buffer it is given.
ProcessResult run_command_line(std::wstring command_line, const ProcessOptions& options)
{
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE out_read = nullptr;
    HANDLE out_write = nullptr;
    if (!CreatePipe(&out_read, &out_write, &inherit, 0))
        throw std::runtime_error("CreatePipe failed");
    // CreatePipe made both ends inheritable; the read end is withdrawn so that it stays with this
    // process.
    SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
    HANDLE null_in = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING,
                                 0, nullptr);
    HANDLE err = inheritable(GetStdHandle(STD_ERROR_HANDLE));

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = null_in;
    startup.hStdOutput = out_write;
    startup.hStdError = err;
    std::wstring env = environment_block(options.env);
    std::wstring cwd = widen(options.cwd);
    PROCESS_INFORMATION info{};
    // Handle inheritance must be on for the three standard handles to reach the child, and the
    // flag says that the environment block is in wide characters. A null directory means the
    // current one.
    BOOL started = CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT,
                                  env.data(), cwd.empty() ? nullptr : cwd.c_str(), &startup, &info);
    // This process's write end has to go before the reading starts, or ReadFile would wait forever
    // for more output.
    CloseHandle(out_write);
    if (null_in != INVALID_HANDLE_VALUE)
        CloseHandle(null_in);
    if (err != INVALID_HANDLE_VALUE)
        CloseHandle(err);
    ProcessResult result;
    if (!started) {
        CloseHandle(out_read);
        result.status = 127;
        return result;
    }
    CloseHandle(info.hThread);
    char buffer[4096];
    DWORD got = 0;
    // ReadFile fails once the last write end is closed, which ends the loop. Waiting for the
    // process first could deadlock on a full pipe.
    while (ReadFile(out_read, buffer, sizeof buffer, &got, nullptr) && got > 0)
        result.out.append(buffer, got);
    CloseHandle(out_read);
    // The conversion waits for the whole output, as a CR LF pair may be split between two reads.
    result.out = text_lines(result.out);
    WaitForSingleObject(info.hProcess, INFINITE);
    // The mask below keeps the signal positive as an int: 0xC0000005 gives 0x40000005, while
    // status stays at -1. Lower codes go to status and leave signal at 0.
    DWORD code = 0;
    GetExitCodeProcess(info.hProcess, &code);
    CloseHandle(info.hProcess);
    // An unhandled exception ends a process with its NTSTATUS code
    // (0xC0000005 and the like): that is a crash, not an exit status.
    if (code >= 0xC0000000u)
        result.signal = static_cast<int>(code & 0x7fffffff);
    else
        result.status = static_cast<int>(code);
    return result;
}

}  // namespace

std::string tool_path(const std::string& tool)
{
    // Backslashes let the path serve as a command in run_shell too, where cmd would take a slash
    // as the start of an option.
    std::string path = std::string(SPOOL_BIN_DIR) + "/" + tool + ".exe";
    for (char& c : path) {
        if (c == '/')
            c = '\\';
    }
    return path;
}

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options)
{
    // No separate program name is passed on, so the first argument is what CreateProcessW looks
    // up. {"a b", "c"} becomes "a b" c, with only the first in quotes.
    std::wstring command_line;
    for (const std::string& arg : argv) {
        if (!command_line.empty())
            command_line.push_back(L' ');
        command_line += quote_argument(widen(arg));
    }
    return run_command_line(command_line, options);
}

ProcessResult run_shell(const std::string& command, const ProcessOptions& options)
{
    // cmd takes the rest of its command line as it stands.
    return run_command_line(L"cmd /c " + widen(command), options);
}

unsigned run_unprivileged(std::vector<std::string>&, const TempDir&)
{
    // There is no other user to run as: tests that need one do not run here.
    return 0;
}

std::string shell_quote(const std::string& text)
{
    // Nothing inside is escaped, so the text must not contain a double quote; Windows file names
    // cannot.
    return "\"" + text + "\"";
}

TempDir::TempDir()
{
    wchar_t base[MAX_PATH + 1];
    DWORD size = GetTempPathW(MAX_PATH + 1, base);
    // Zero means failure, and a size above MAX_PATH is the room that would have been needed, with
    // base not filled.
    if (size == 0 || size > MAX_PATH)
        throw std::runtime_error("GetTempPathW failed");
    std::wstring prefix(base, size);
    // The returned path ends in a backslash, which is removed because the name below brings its
    // own.
    if (!prefix.empty() && (prefix.back() == L'\\' || prefix.back() == L'/'))
        prefix.pop_back();
    static unsigned counter = 0;
    for (int attempt = 0; attempt < 1000; ++attempt) {
        // CreateDirectoryW fails on a name that exists, so success means the directory is new. The
        // counter changes on each attempt and across objects, so a retry within the same tick
        // still gets another name.
        std::wstring candidate = prefix + L"\\spooltest." + std::to_wstring(GetCurrentProcessId()) + L"." +
                                 std::to_wstring(GetTickCount()) + L"." + std::to_wstring(++counter);
        if (CreateDirectoryW(candidate.c_str(), nullptr)) {
            path_ = narrow(candidate);
            return;
        }
    }
    throw std::runtime_error("cannot make a temporary directory");
}

TempDir::~TempDir()
{
    // Tests make files read-only, hidden and system; none of that may stop
    // the removal.
    std::error_code ec;
    // Errors go to ec instead of being thrown from the destructor. If the walk stops early, the
    // removal is still attempted.
    fs::path top = as_path(path_);
    for (fs::recursive_directory_iterator it(top, ec), end; !ec && it != end; it.increment(ec))
        SetFileAttributesW(it->path().c_str(), FILE_ATTRIBUTE_NORMAL);
    fs::remove_all(top, ec);
}

void make_dirs(const std::string& path)
{
    fs::create_directories(as_path(path));
}

void write_file(const std::string& path, const std::string& bytes)
{
    fs::path p = as_path(path);
    // as_path keeps names outside the code page intact; a bare file name has no parent to create.
    if (p.has_parent_path())
        fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

std::string read_file(const std::string& path)
{
    std::ifstream in(as_path(path), std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool exists(const std::string& path)
{
    // symlink_status looks at the link rather than its target, and a failed lookup yields false.
    std::error_code ec;
    return fs::exists(fs::symlink_status(as_path(path), ec));
}
