// Windows realisation of the file layer, on the wide (UTF-16) API.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <bcrypt.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <limits>

#include "io.hpp"

namespace quorvane {

namespace {

// Not in every SDK's headers.
constexpr DWORD kErrorDirectoryNotSupported = 336;

ErrorKind kind_of_code(DWORD e) {
    switch (e) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND: return ErrorKind::NotFound;
        case ERROR_ACCESS_DENIED: return ErrorKind::PermissionDenied;
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS: return ErrorKind::AlreadyExists;
        case ERROR_BROKEN_PIPE:
        case ERROR_NO_DATA: return ErrorKind::BrokenPipe;
        case ERROR_INVALID_PARAMETER: return ErrorKind::InvalidInput;
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY: return ErrorKind::OutOfMemory;
        case ERROR_DIRECTORY: return ErrorKind::NotADirectory;
        case kErrorDirectoryNotSupported: return ErrorKind::IsADirectory;
        default: return ErrorKind::Other;
    }
}

HANDLE handle_of(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

// Strict UTF-16 to UTF-8: an unpaired surrogate fails with the system's
// ERROR_NO_UNICODE_TRANSLATION. lossy replaces it with U+FFFD instead.
Result<std::string> narrow(const wchar_t* s, std::size_t n, bool lossy = false) {
    if (n == 0) return std::string();
    if (n > static_cast<std::size_t>(INT_MAX)) return fail(Error::from_os(ERROR_INVALID_PARAMETER));
    const DWORD flags = lossy ? 0 : WC_ERR_INVALID_CHARS;
    const int len = static_cast<int>(n);
    int bytes = ::WideCharToMultiByte(CP_UTF8, flags, s, len, nullptr, 0, nullptr, nullptr);
    if (bytes <= 0) return fail(Error::last_os_error());
    std::string out(static_cast<std::size_t>(bytes), '\0');
    if (::WideCharToMultiByte(CP_UTF8, flags, s, len, out.data(), bytes, nullptr, nullptr) != bytes)
        return fail(Error::last_os_error());
    return out;
}

// A path for the wide API: NULs refused before the system is asked, then
// UTF-8 converted strictly (ill-formed UTF-8 gives the system's
// ERROR_NO_UNICODE_TRANSLATION, see io.hpp).
Result<std::wstring> wide_path(std::string_view path) {
    if (auto ok = check_path(path); !ok) return fail(std::move(ok).error());
    if (path.empty()) return std::wstring();
    if (path.size() > static_cast<std::size_t>(INT_MAX))
        return fail(Error::from_os(ERROR_FILENAME_EXCED_RANGE));
    const int len = static_cast<int>(path.size());
    int chars = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path.data(), len, nullptr, 0);
    if (chars <= 0) return fail(Error::last_os_error());
    std::wstring out(static_cast<std::size_t>(chars), L'\0');
    if (::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path.data(), len, out.data(), chars) != chars)
        return fail(Error::last_os_error());
    return out;
}

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// A file opened for writing shares all but writing.
constexpr DWORD kShareForWriting = FILE_SHARE_READ | FILE_SHARE_DELETE;

// The identity from the 128-bit file id and 64-bit volume serial, which stay
// unique where the 64-bit file index does not (ReFS); the older query where
// the system or file system offers no such id. An all-zero id, which some
// servers report, is left as it is: FileId counts it unknown.
Result<FileId> id_of(HANDLE h) {
    FILE_ID_INFO info;
    if (::GetFileInformationByHandleEx(h, FileIdInfo, &info, sizeof info)) {
        std::uint64_t low = 0, high = 0;
        static_assert(sizeof info.FileId.Identifier == 2 * sizeof low);
        std::memcpy(&low, info.FileId.Identifier, sizeof low);
        std::memcpy(&high, info.FileId.Identifier + sizeof low, sizeof high);
        return FileId{info.VolumeSerialNumber, low, high};
    }
    BY_HANDLE_FILE_INFORMATION old;
    if (!::GetFileInformationByHandle(h, &old)) return fail(Error::last_os_error());
    return FileId{old.dwVolumeSerialNumber,
                  (static_cast<std::uint64_t>(old.nFileIndexHigh) << 32) | old.nFileIndexLow, 0};
}

bool is_wide_separator(wchar_t c) { return c == L'\\' || c == L'/'; }

}  // namespace

OsErrorDescription describe_os_error(int code) {
    const ErrorKind kind = kind_of_code(static_cast<DWORD>(code));
    wchar_t buf[2048];
    const DWORD n = ::FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                     nullptr, static_cast<DWORD>(code), 0, buf,
                                     static_cast<DWORD>(std::size(buf)), nullptr);
    if (n == 0) {
        const DWORD e = ::GetLastError();
        return {kind,
                "OS Error " + std::to_string(code) + " (FormatMessageW() returned error " +
                    std::to_string(e) + ")",
                false};
    }
    auto narrowed = narrow(buf, n, true);
    return {kind, narrowed ? std::move(*narrowed) : std::string(), true};
}

Error Error::last_os_error() { return from_os(static_cast<int>(::GetLastError())); }

void File::close() noexcept {
    if (handle_ != kClosed) {
        ::CloseHandle(handle_of(handle_));
        handle_ = kClosed;
    }
}

OutputOpenFlags output_open_flags() noexcept {
    // Not CREATE_ALWAYS: that replaces the file's attributes (a temporary
    // file would lose its own) and is refused outright for a hidden or
    // system file; the open keeps the file and truncate_to_zero cuts it.
    // Without write sharing this open is the exclusive hold: a second
    // writer's open fails, readers' opens do not.
    return {OPEN_ALWAYS, kShareForWriting, FILE_ATTRIBUTE_NORMAL};
}

Result<File> File::open_native(std::string_view path, OpenMode mode) {
    auto wide = wide_path(path);
    if (!wide) return fail(std::move(wide).error());
    DWORD access = GENERIC_READ | GENERIC_WRITE;
    DWORD disposition = CREATE_NEW;
    DWORD attributes = FILE_ATTRIBUTE_NORMAL;
    DWORD share = kShareAll;
    switch (mode) {
        case OpenMode::Read:
            access = GENERIC_READ;
            disposition = OPEN_EXISTING;
            break;
        case OpenMode::OpenOrCreate: {
            const OutputOpenFlags flags = output_open_flags();
            disposition = flags.disposition;
            share = flags.share;
            attributes = flags.attributes;
            break;
        }
        case OpenMode::CreateNew: break;
        case OpenMode::CreateNewTemporary: attributes = FILE_ATTRIBUTE_TEMPORARY; break;
    }
    HANDLE h = ::CreateFileW(wide->c_str(), access, share, nullptr, disposition, attributes, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD e = ::GetLastError();
        if (mode == OpenMode::OpenOrCreate && e == ERROR_SHARING_VIOLATION)
            return fail(ErrorKind::Other, std::string(kOutputLockedText));
        return fail(Error::from_os(static_cast<int>(e)));
    }
    return File(reinterpret_cast<std::intptr_t>(h));
}

Status File::lock_for_writing() {
    // Taken by the open itself (see open_native).
    return {};
}

Status File::truncate_to_zero() {
    // Only a file on disk has an end to move; a device is written as it is.
    const HANDLE h = handle_of(handle_);
    if (::GetFileType(h) != FILE_TYPE_DISK) return {};
    LARGE_INTEGER zero;
    zero.QuadPart = 0;
    if (!::SetFilePointerEx(h, zero, nullptr, FILE_BEGIN) || !::SetEndOfFile(h))
        return fail(Error::last_os_error());
    return {};
}

Result<std::size_t> File::read_some(std::span<std::uint8_t> buf) {
    if (is_beyond_ || buf.empty()) return std::size_t{0};
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(buf.size(), 0x7ffff000));
    DWORD got = 0;
    if (!::ReadFile(handle_of(handle_), buf.data(), want, &got, nullptr)) {
        const DWORD e = ::GetLastError();
        // The writing end of a pipe went away: that is its end of file.
        if (e == ERROR_BROKEN_PIPE || e == ERROR_HANDLE_EOF) return std::size_t{0};
        return fail(Error::from_os(static_cast<int>(e)));
    }
    return static_cast<std::size_t>(got);
}

Result<std::size_t> File::write_some(std::span<const std::uint8_t> buf) {
    if (buf.empty()) return std::size_t{0};
    if (is_beyond_) return fail(Error::from_os(ERROR_FILE_TOO_LARGE));
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(buf.size(), 0x7ffff000));
    DWORD put = 0;
    if (!::WriteFile(handle_of(handle_), buf.data(), want, &put, nullptr))
        return fail(Error::last_os_error());
    return static_cast<std::size_t>(put);
}

Status File::seek(std::uint64_t offset) {
    is_beyond_ = false;
    LARGE_INTEGER to;
    // An offset of 2^63 or more turns negative here, which the system refuses.
    to.QuadPart = static_cast<LONGLONG>(offset);
    if (!::SetFilePointerEx(handle_of(handle_), to, nullptr, FILE_BEGIN)) {
        const DWORD e = ::GetLastError();
        // A file system that refuses a position past its largest file (wine
        // on a POSIX one does) still gets every position below 2^63.
        auto end = size();
        if (e != ERROR_INVALID_PARAMETER || to.QuadPart < 0 || !end || offset <= *end)
            return fail(Error::from_os(static_cast<int>(e)));
        beyond_ = offset;
        is_beyond_ = true;
    }
    return {};
}

Result<std::uint64_t> File::position() {
    if (is_beyond_) return beyond_;
    LARGE_INTEGER zero, at;
    zero.QuadPart = 0;
    if (!::SetFilePointerEx(handle_of(handle_), zero, &at, FILE_CURRENT))
        return fail(Error::last_os_error());
    return static_cast<std::uint64_t>(at.QuadPart);
}

Result<std::uint64_t> File::size() const {
    LARGE_INTEGER size;
    if (!::GetFileSizeEx(handle_of(handle_), &size)) return fail(Error::last_os_error());
    return static_cast<std::uint64_t>(size.QuadPart);
}

Result<FileId> File::id() const { return id_of(handle_of(handle_)); }

Status File::copy_range(std::uint64_t from, std::uint64_t to, std::uint64_t length) {
    return copy_range_buffered(from, to, length);
}

std::optional<FileId> existing_file_id(std::string_view path) {
    auto wide = wide_path(path);
    if (!wide) return std::nullopt;
    // No access rights: enough to ask for the identity, and it conflicts with
    // no other open.
    HANDLE h = ::CreateFileW(wide->c_str(), 0, kShareAll, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::nullopt;
    auto id = id_of(h);
    ::CloseHandle(h);
    if (!id) return std::nullopt;
    return *id;
}

Status remove_file(std::string_view path) {
    auto wide = wide_path(path);
    if (!wide) return fail(std::move(wide).error());
    if (!::DeleteFileW(wide->c_str())) return fail(Error::last_os_error());
    return {};
}

Result<std::string> system_temp_dir() {
    // GetTempPath2W (Windows 11, and 10 from build 20348) gives SYSTEM
    // processes a directory of their own; older systems have only the first.
    using GetTempPathFn = DWORD(WINAPI*)(DWORD, LPWSTR);
    static const GetTempPathFn get_temp_path = [] {
        HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
        FARPROC proc = kernel != nullptr ? ::GetProcAddress(kernel, "GetTempPath2W") : nullptr;
        return proc != nullptr
                   ? reinterpret_cast<GetTempPathFn>(reinterpret_cast<void (*)()>(proc))
                   : &::GetTempPathW;
    }();
    std::wstring dir(MAX_PATH + 1, L'\0');
    for (;;) {
        const DWORD n = get_temp_path(static_cast<DWORD>(dir.size()), dir.data());
        if (n == 0) return fail(Error::last_os_error());
        if (n < dir.size()) {
            dir.resize(n);
            break;
        }
        dir.assign(n + 1, L'\0');
    }
    const bool absolute =
        (dir.size() >= 3 && dir[1] == L':' && is_wide_separator(dir[2])) ||
        (dir.size() >= 2 && is_wide_separator(dir[0]) && is_wide_separator(dir[1]));
    if (!absolute) {
        std::wstring full(MAX_PATH + 1, L'\0');
        for (;;) {
            const DWORD n = ::GetFullPathNameW(dir.c_str(), static_cast<DWORD>(full.size()),
                                               full.data(), nullptr);
            if (n == 0) return fail(Error::last_os_error());
            if (n < full.size()) {
                full.resize(n);
                break;
            }
            full.assign(n + 1, L'\0');
        }
        dir = std::move(full);
    }
    // A name with unpaired surrogates has no UTF-8 form: refused here, before
    // any temporary file exists.
    return narrow(dir.data(), dir.size());
}

Status os_random(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        const ULONG n = static_cast<ULONG>(std::min<std::size_t>(out.size() - done, 1u << 30));
        const NTSTATUS status =
            ::BCryptGenRandom(nullptr, out.data() + done, n, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
        if (!BCRYPT_SUCCESS(status)) {
            char text[64];
            std::snprintf(text, sizeof text, "BCryptGenRandom failed with status 0x%08lx",
                          static_cast<unsigned long>(status));
            return fail(ErrorKind::Other, text);
        }
        done += n;
    }
    return {};
}

WallTime wall_clock_now() {
    // 100-ns intervals since 1601-01-01; the Unix epoch is 11,644,473,600 s later.
    constexpr std::int64_t kEpochOffset = 116'444'736'000'000'000;
    FILETIME ft;
    ::GetSystemTimePreciseAsFileTime(&ft);
    const std::int64_t ticks =
        static_cast<std::int64_t>((static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
    return WallTime(WallTicks(ticks - kEpochOffset));
}

std::uint64_t physical_memory_bytes() {
    MEMORYSTATUSEX status;
    status.dwLength = sizeof status;
    if (!::GlobalMemoryStatusEx(&status)) return 0;
    return status.ullTotalPhys;
}

}  // namespace quorvane
