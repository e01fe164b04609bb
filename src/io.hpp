// I/O errors, files (exact read, full write, seek) and whole-file reads.
// Paths are UTF-8 byte strings handed to the operating system unchanged.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "bytes.hpp"
#include "result.hpp"

namespace quorvane {

enum class ErrorKind {
    NotFound,
    PermissionDenied,
    AlreadyExists,
    WouldBlock,
    BrokenPipe,
    ConnectionRefused,
    ConnectionReset,
    ConnectionAborted,
    AddrInUse,
    Interrupted,
    TimedOut,
    IsADirectory,
    NotADirectory,
    InvalidInput,
    InvalidData,
    UnexpectedEof,
    WriteZero,
    OutOfMemory,
    Other,
};

// An I/O failure: a kind and the text callers show (the message alone).
class IoError {
public:
    IoError(ErrorKind kind, std::string message, int os_code = 0)
        : kind_(kind), os_code_(os_code), message_(std::move(message)) {}

    // The system's message for errnum with " (os error N)", kind by errnum.
    static IoError from_os(int errnum);
    // "failed to fill whole buffer": data ended before the bytes asked for.
    static IoError unexpected_eof();
    // "failed to write whole buffer": a write took no byte.
    static IoError write_zero();

    ErrorKind kind() const noexcept { return kind_; }
    // The errno behind an operating-system error, else 0.
    int os_code() const noexcept { return os_code_; }
    const std::string& text() const noexcept { return message_; }

private:
    ErrorKind kind_;
    int os_code_;
    std::string message_;
};

template <class T>
using IoResult = Result<T, IoError>;
using IoStatus = Result<void, IoError>;

inline Unexpected<IoError> io_fail(ErrorKind kind, std::string message) {
    return {IoError(kind, std::move(message))};
}
inline Unexpected<IoError> io_fail(IoError e) { return {std::move(e)}; }

// The system's message for errnum, trailing white space removed, followed by
// " (os error N)".
std::string os_error_text(int errnum);

// Refuses a path holding a NUL character before the system sees it (the
// system would cut the path there).
IoStatus check_path(std::string_view path);

// An open file descriptor, closed on destruction.
class File {
public:
    File() noexcept = default;
    explicit File(int fd) noexcept : fd_(fd) {}
    File(File&& o) noexcept
        : fd_(o.release()), beyond_(o.beyond_), is_beyond_(o.is_beyond_) {}
    File& operator=(File&& o) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File() { close(); }

    // Existing file, read only.
    static IoResult<File> open_read(std::string_view path);
    // Read and write; created when missing (mode 0666 less umask), else
    // truncated.
    static IoResult<File> create_truncate(std::string_view path);
    // Read and write; fails with AlreadyExists when the name exists; mode 0600.
    static IoResult<File> create_new(std::string_view path);

    bool is_open() const noexcept { return fd_ >= 0; }
    int fd() const noexcept { return fd_; }
    int release() noexcept {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void close() noexcept;

    // Reads exactly buf.size() bytes, retrying interrupted and short reads; a
    // read that returns nothing first gives unexpected_eof().
    IoStatus read_exact(std::span<std::uint8_t> buf);
    // Writes all bytes, retrying interrupted and partial writes; a write that
    // takes nothing gives write_zero().
    IoStatus write_all(std::span<const std::uint8_t> buf);
    IoStatus write_all(std::string_view s) {
        return write_all(std::span<const std::uint8_t>(
            reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
    }
    // Positions the file at offset from its start. Offsets of 2^63 and more
    // do not fit the system's file position and are refused by it.
    IoStatus seek(std::uint64_t offset);
    // Current position from the start.
    IoResult<std::uint64_t> position();
    // Size in bytes, from the file's metadata.
    IoResult<std::uint64_t> size() const;

private:
    int fd_ = -1;
    // Some file systems refuse positions past their largest file size, which
    // the target system allows up to 2^63 - 1. Such a position is kept here;
    // reads from it find the end of the file.
    std::uint64_t beyond_ = 0;
    bool is_beyond_ = false;
};

// The whole content of the file at path. A file whose size no buffer can hold
// gives the OutOfMemory error "out of memory".
IoResult<Bytes> read_file_bytes(std::string_view path);

// Deletes the file at path.
IoStatus remove_file(std::string_view path);

// The system temporary directory as an absolute path ($TMPDIR, else /tmp).
std::string temp_dir();

// Fills out from the operating system's random source (never a seeded
// generator, so forked processes draw different values).
IoStatus os_random(std::span<std::uint8_t> out);

}  // namespace quorvane
