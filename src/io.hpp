// The file layer: the only way the core reaches the operating system. The
// system's side of errors, files (exact read, full write, seek, identity),
// whole-file reads, the temporary file, random bytes and the wall clock.
// Paths are UTF-8 byte strings; on POSIX they go to the system unchanged, on
// Windows they are converted to UTF-16 strictly (see the path rules below).
//
// io.cpp holds what needs no system call; io_posix.cpp and io_windows.cpp hold
// the two realisations, and the build compiles exactly one of them.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <ratio>
#include <span>
#include <string>
#include <string_view>

#include "bytes.hpp"
#include "error.hpp"

namespace quorvane {

// The platform's part of an operating-system error: the kind its code maps
// to and the system's message for it, as the system gives it; when the system
// has no message, the realisation's own text saying so, and described false.
// Error::from_os renders it.
struct OsErrorDescription {
    ErrorKind kind;
    std::string message;
    bool described;
};
OsErrorDescription describe_os_error(int code);

// Refuses a path holding a NUL character before the system sees it (the
// system would cut the path there).
//
// On Windows a path is also converted from UTF-8 to UTF-16 strictly: a path
// that is not well-formed UTF-8 is refused with the system's own error for an
// untranslatable character, ERROR_NO_UNICODE_TRANSLATION ("No mapping for the
// Unicode character exists in the target multi-byte code page. (os error
// 1113)"), and the system is never asked to open it. Paths that come from
// Python are always well-formed, since a str with lone surrogates fails to
// encode before it gets here.
Status check_path(std::string_view path);

// Which file a name leads to: the device (the volume serial on Windows) and
// the file's number on it (the inode; on Windows the 128-bit file id, whose
// upper half is file_high, or the 64-bit file index where the system has no
// such id). Every name of one file (the path itself, a symbolic or hard link,
// a path through ".") gives the same identity.
//
// A file number of zero is no identity at all (some Windows servers report
// it for every file): such an id is unknown and compares equal to none, not
// even to itself, so it can never make two files look like one.
struct FileId {
    std::uint64_t device = 0;
    std::uint64_t file = 0;
    std::uint64_t file_high = 0;
    bool known() const noexcept { return file != 0 || file_high != 0; }
    friend bool operator==(const FileId& a, const FileId& b) noexcept {
        return a.known() && b.known() && a.device == b.device && a.file == b.file &&
               a.file_high == b.file_high;
    }
};

// The text of the refusal when another writer holds the output file.
inline constexpr std::string_view kOutputLockedText = "output file is locked by another writer";

// An open file, closed on destruction.
class File {
public:
    File() noexcept = default;
    File(File&& o) noexcept
        : handle_(o.release()), beyond_(o.beyond_), is_beyond_(o.is_beyond_) {}
    File& operator=(File&& o) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File() { close(); }

    // On Windows every open below but the truncating ones shares read, write
    // and delete access with other opens, so a file held open here can still
    // be opened again by its path, written, read and deleted.

    // Existing file, read only.
    static Result<File> open_read(std::string_view path);
    // Read and write; created when missing (mode 0666 less umask), else
    // truncated. The file is held exclusively for writing as long as it is
    // open (flock on POSIX; on Windows no write sharing), readers still
    // allowed: while another such open holds it, nothing is truncated or
    // written and the result is the error kOutputLockedText. An existing
    // file keeps its attributes (on Windows: hidden, system, temporary).
    static Result<File> create_truncate(std::string_view path);
    // As create_truncate, but when path names one of the files in inputs (by
    // identity, so links and "." paths are caught) nothing is truncated and
    // the result is the InvalidInput error "output file is one of the input
    // files". The name's identity is asked first, so a name that leads to an
    // input is refused without the input being opened at all; the file
    // actually opened is checked again, so a name swapped for a link to an
    // input meanwhile is caught too.
    static Result<File> create_truncate_except(std::string_view path,
                                               std::span<const FileId> inputs);
    // Read and write; fails with AlreadyExists when the name exists; mode 0600.
    static Result<File> create_new(std::string_view path);

    bool is_open() const noexcept { return handle_ != kClosed; }
#ifndef _WIN32
    // Takes over an open descriptor (POSIX callers, such as tests with pipes).
    explicit File(int fd) noexcept : handle_(fd) {}
    // The descriptor, for POSIX-only tests that look at it.
    int fd() const noexcept { return static_cast<int>(handle_); }
#endif
    void close() noexcept;

    // Reads exactly buf.size() bytes, retrying interrupted and short reads; a
    // read that returns nothing first gives unexpected_eof().
    Status read_exact(std::span<std::uint8_t> buf);
    // One read of at most buf.size() bytes; 0 at the end of the file.
    Result<std::size_t> read_some(std::span<std::uint8_t> buf);
    // Writes all bytes, retrying interrupted and partial writes; a write that
    // takes nothing gives write_zero().
    Status write_all(std::span<const std::uint8_t> buf);
    Status write_all(std::string_view s) {
        return write_all(std::span<const std::uint8_t>(
            reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
    }
    // Positions the file at offset from its start. Offsets of 2^63 and more
    // do not fit the system's file position and are refused by it.
    Status seek(std::uint64_t offset);
    // Current position from the start.
    Result<std::uint64_t> position();
    // Size in bytes, from the file's metadata.
    Result<std::uint64_t> size() const;
    // The identity of the open file.
    Result<FileId> id() const;
    // Copies length bytes at offset from to offset to within this file, as
    // memmove does: the ranges may overlap. The position afterwards is
    // unspecified.
    Status copy_range(std::uint64_t from, std::uint64_t to, std::uint64_t length);

private:
    // A descriptor on POSIX, a HANDLE on Windows; both realisations use -1
    // for "none" (INVALID_HANDLE_VALUE on Windows).
    static constexpr std::intptr_t kClosed = -1;
    explicit File(std::intptr_t handle) noexcept : handle_(handle) {}
    std::intptr_t release() noexcept {
        std::intptr_t h = handle_;
        handle_ = kClosed;
        return h;
    }
    // OpenOrCreate opens read and write without truncating, for writing
    // exclusively (see create_truncate).
    enum class OpenMode { Read, OpenOrCreate, CreateNew, CreateNewTemporary };
    // The realisation's open: NUL check, path conversion, the system call.
    static Result<File> open_native(std::string_view path, OpenMode mode);
    // One write of at most buf.size() bytes; how many it took.
    Result<std::size_t> write_some(std::span<const std::uint8_t> buf);
    Status copy_range_buffered(std::uint64_t from, std::uint64_t to, std::uint64_t length);
    // The realisation's steps after an OpenOrCreate open and its identity
    // check: the exclusive hold (kOutputLockedText when another writer has
    // it), then the truncation to zero bytes.
    Status lock_for_writing();
    Status truncate_to_zero();

    friend class TempFile;

    std::intptr_t handle_ = kClosed;
    // Some file systems refuse positions past their largest file size, which
    // the target system allows up to 2^63 - 1. Such a position is kept here;
    // reads from it find the end of the file.
    std::uint64_t beyond_ = 0;
    bool is_beyond_ = false;
};

#ifdef _WIN32
// The CreateFileW disposition, sharing and attributes the output's open
// (create_truncate) uses: tests check them where wine does not act on them.
struct OutputOpenFlags {
    std::uint32_t disposition;
    std::uint32_t share;
    std::uint32_t attributes;
};
OutputOpenFlags output_open_flags() noexcept;
#endif

// The whole content of the file at path. A file whose size no buffer can hold
// gives the OutOfMemory error "out of memory".
Result<Bytes> read_file_bytes(std::string_view path);

// The whole content of the file at path together with the identity of the
// file that was read, taken from the same open (so it names what was read
// even if the path changes afterwards).
struct FileContent {
    Bytes bytes;
    FileId id;
};

// Shown the bytes of a file as they are read, so a caller can work on each
// chunk while it is still in cache: every byte once, in file order.
class ReadObserver {
public:
    virtual void bytes_read(std::span<const std::uint8_t> chunk) noexcept = 0;

protected:
    ~ReadObserver() = default;
};

// With an observer the file is read in chunks of about 1 MiB, each shown to
// it as it arrives; the outcome is the same.
Result<FileContent> read_file_with_id(std::string_view path, ReadObserver* observer = nullptr);

// The rest of an open file, read to its end; out of memory as
// read_file_bytes gives it; an observer as for read_file_with_id.
Result<Bytes> read_to_end(File& file, ReadObserver* observer = nullptr);

// The identity of the file path names now, without creating or opening it for
// access; nothing when there is no such file or it cannot be asked (creating
// it then reports why).
std::optional<FileId> existing_file_id(std::string_view path);

// Deletes the file at path.
Status remove_file(std::string_view path);

// The system temporary directory as an absolute path, asked anew each call:
// $TMPDIR, else /tmp on POSIX; GetTempPath2W where the system offers it, else
// GetTempPathW, on Windows. A relative answer is made absolute against the
// current directory.
Result<std::string> system_temp_dir();
// system_temp_dir(), or an empty string when the system gives none.
std::string temp_dir();

// A new, empty file in the system temporary directory, named ".tmp" and six
// random letters or digits (on Windows with the temporary attribute), made
// and closed again, so it is used through its path. It is deleted exactly
// once: by remove(), or on destruction if remove() was not called.
class TempFile {
public:
    // At most this many names per call; only a name that exists already
    // makes it draw another.
    static constexpr int kAttempts = 65536;

    static Result<TempFile> create();

    TempFile(TempFile&& o) noexcept : path_(std::move(o.path_)), removed_(o.removed_) {
        o.removed_ = true;
    }
    TempFile& operator=(TempFile&&) = delete;
    TempFile(const TempFile&) = delete;
    ~TempFile() { remove(); }

    const std::string& path() const noexcept { return path_; }
    // Deletes the file; the outcome is not reported and later calls do
    // nothing.
    void remove() noexcept;

private:
    explicit TempFile(std::string path) : path_(std::move(path)) {}
    std::string path_;
    bool removed_ = false;
};

// Fills out from the operating system's random source (getrandom;
// BCryptGenRandom on Windows), never a seeded generator, so forked processes
// draw different values.
Status os_random(std::span<std::uint8_t> out);

// Wall-clock time since 1970-01-01 00:00:00 UTC, in the system clock's own
// unit: 100 ns on Windows (so every instant that clock holds, years past 2262
// included, fits), 1 ns elsewhere.
#ifdef _WIN32
using WallTicks = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;
#else
using WallTicks = std::chrono::duration<std::int64_t, std::nano>;
#endif
using WallTime = std::chrono::time_point<std::chrono::system_clock, WallTicks>;

WallTime wall_clock_now();
// The instant seconds + microseconds after the epoch, both at least 0, when
// the clock's scale can hold it.
std::optional<WallTime> wall_time_from(std::int64_t seconds, std::int64_t microseconds);

// The machine's physical memory in bytes, 0 when the system does not say.
std::uint64_t physical_memory_bytes();

}  // namespace quorvane
