// POSIX realisation of the file layer.
#include "io.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace quorvane {

namespace {

// Each errno listed here maps to its ErrorKind (EACCES and EPERM both to PermissionDenied), and
// any code not listed becomes Other.
ErrorKind kind_of_errno(int e) {
    switch (e) {
        case ENOENT: return ErrorKind::NotFound;
        case EACCES:
        case EPERM: return ErrorKind::PermissionDenied;
        case EEXIST: return ErrorKind::AlreadyExists;
        case EPIPE: return ErrorKind::BrokenPipe;
        case EISDIR: return ErrorKind::IsADirectory;
        case ENOTDIR: return ErrorKind::NotADirectory;
        case ENOMEM: return ErrorKind::OutOfMemory;
        default: return ErrorKind::Other;
    }
}

// On this realisation the handle holds a POSIX descriptor, so narrowing it back to int loses
// nothing.
int fd_of(std::intptr_t handle) { return static_cast<int>(handle); }

}  // namespace

// described is always true here, so Error::from_os always trims trailing whitespace from the
// message and appends "(os error N)". A null message becomes empty text.
OsErrorDescription describe_os_error(int code) {
    char buf[256];
    // GNU strerror_r returns the message, not always in buf.
    const char* msg = strerror_r(code, buf, sizeof buf);
    return {kind_of_errno(code), msg != nullptr ? msg : "", true};
}

// Reads errno at the call, so it must come before anything else that can overwrite errno.
Error Error::last_os_error() { return from_os(errno); }

// The result of ::close is ignored. Setting kClosed makes a second close, or the destructor after
// close, do nothing.
void File::close() noexcept {
    if (handle_ != kClosed) {
        ::close(fd_of(handle_));
        handle_ = kClosed;
    }
}

// The NUL check comes first because c_str() would cut the path at the NUL. O_CLOEXEC keeps the
// descriptor out of exec'd children. O_EXCL turns an existing name into EEXIST, which maps to
// AlreadyExists; TempFile::create relies on that to draw another name.
Result<File> File::open_native(std::string_view path, OpenMode mode) {
    if (auto ok = check_path(path); !ok) return fail(std::move(ok).error());
    int flags = O_CLOEXEC;
    mode_t perms = 0;
    switch (mode) {
        case OpenMode::Read: flags |= O_RDONLY; break;
        case OpenMode::OpenOrCreate:
            flags |= O_RDWR | O_CREAT;
            perms = 0666;
            break;
        case OpenMode::CreateNew:
        case OpenMode::CreateNewTemporary:
            flags |= O_RDWR | O_CREAT | O_EXCL;
            perms = 0600;
            break;
    }
    std::string p(path);
    // Only EINTR is retried; any other failure is reported with its errno.
    for (;;) {
        int fd = ::open(p.c_str(), flags, perms);
        if (fd >= 0) return File(static_cast<std::intptr_t>(fd));
        if (errno != EINTR) return fail(Error::last_os_error());
    }
}

Status File::lock_for_writing() {
    // flock, not fcntl: its lock belongs to this open, so it is neither
    // shared with nor dropped by other descriptors of the same file in this
    // process, and a second open here is refused like another process.
    for (;;) {
        // LOCK_NB makes a held lock fail at once with EWOULDBLOCK instead of waiting for the
        // holder.
        if (::flock(fd_of(handle_), LOCK_EX | LOCK_NB) == 0) return {};
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK) return fail(ErrorKind::Other, std::string(kOutputLockedText));
        return fail(Error::last_os_error());
    }
}

Status File::truncate_to_zero() {
    // As O_TRUNC does, only a regular file is cut; a device or pipe is
    // written as it is.
    struct stat st;
    if (::fstat(fd_of(handle_), &st) != 0) return fail(Error::last_os_error());
    // A non-regular file counts as success without any truncation.
    if (!S_ISREG(st.st_mode)) return {};
    for (;;) {
        if (::ftruncate(fd_of(handle_), 0) == 0) return {};
        if (errno != EINTR) return fail(Error::last_os_error());
    }
}

Result<std::size_t> File::read_some(std::span<std::uint8_t> buf) {
    // At a kept position past the file system's limit, reads report end of file without asking the
    // system. An empty buffer gives 0 without a system call.
    if (is_beyond_ || buf.empty()) return std::size_t{0};
    for (;;) {
        ssize_t n = ::read(fd_of(handle_), buf.data(), buf.size());
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return fail(Error::last_os_error());
    }
}

Result<std::size_t> File::write_some(std::span<const std::uint8_t> buf) {
    // A non-empty write at a kept position fails with EFBIG, since the descriptor itself never
    // reached that offset.
    if (is_beyond_ && !buf.empty()) return fail(Error::from_os(EFBIG));
    for (;;) {
        ssize_t n = ::write(fd_of(handle_), buf.data(), buf.size());
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return fail(Error::last_os_error());
    }
}

Status File::seek(std::uint64_t offset) {
    // Offsets above off_t's maximum are refused before lseek. is_beyond_ is cleared first, so any
    // successful seek drops a kept position.
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()))
        return fail(Error::from_os(EINVAL));
    is_beyond_ = false;
    if (::lseek(fd_of(handle_), static_cast<off_t>(offset), SEEK_SET) < 0) {
        // errno is saved before size() can overwrite it. Only EINVAL for an offset past the
        // current size is kept: with size 100, a seek to 2^62 that the file system refuses is
        // stored in beyond_, and reads there give 0.
        int e = errno;
        auto end = size();
        if (e != EINVAL || !end || offset <= *end) return fail(Error::from_os(e));
        beyond_ = offset;
        is_beyond_ = true;
    }
    return {};
}

Result<std::uint64_t> File::position() {
    // Reports the kept offset when there is one, since the descriptor's own position was never
    // moved there.
    if (is_beyond_) return beyond_;
    off_t pos = ::lseek(fd_of(handle_), 0, SEEK_CUR);
    if (pos < 0) return fail(Error::last_os_error());
    return static_cast<std::uint64_t>(pos);
}

Result<std::uint64_t> File::size() const {
    struct stat st;
    if (::fstat(fd_of(handle_), &st) != 0) return fail(Error::last_os_error());
    return static_cast<std::uint64_t>(st.st_size);
}

Result<FileId> File::id() const {
    struct stat st;
    if (::fstat(fd_of(handle_), &st) != 0) return fail(Error::last_os_error());
    // file_high stays 0 on POSIX; an inode of 0 makes the id unknown.
    return FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

Status File::copy_range(std::uint64_t from, std::uint64_t to, std::uint64_t length) {
    // In the kernel where it can; overlapping ranges, which the kernel
    // refuses, and file systems without it take the buffer.
    const int fd = fd_of(handle_);
    // Overlap is computed without signed arithmetic. For example, from 10, to 14, length 8 gives 4
    // < 8, so the copy takes the buffer. from == to always counts as overlapping when length is
    // above 0.
    const bool overlap = from < to ? to - from < length : from - to < length;
    while (length > 0 && !overlap) {
        loff_t in = static_cast<loff_t>(from), out = static_cast<loff_t>(to);
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(length, 1u << 30));
        // With explicit offsets the file position is left alone. in and out are rebuilt from from
        // and to on each pass, which advance by n.
        const ssize_t n = ::copy_file_range(fd, &in, fd, &out, want, 0);
        if (n > 0) {
            from += static_cast<std::uint64_t>(n);
            to += static_cast<std::uint64_t>(n);
            length -= static_cast<std::uint64_t>(n);
            continue;
        }
        // A result of 0 means the source ended before length bytes were copied.
        if (n == 0) return fail(Error::unexpected_eof());
        if (errno == EINTR) continue;
        // These errors mean the kernel cannot copy here. The remaining bytes, with from, to and
        // length already advanced, fall through to the buffered copy.
        if (errno != ENOSYS && errno != EXDEV && errno != EINVAL && errno != EOPNOTSUPP &&
            errno != EBADF)
            return fail(Error::last_os_error());
        break;
    }
    // Also reached with length 0, which copy_range_buffered returns from at once.
    return copy_range_buffered(from, to, length);
}

// stat follows symbolic links, so a link gives its target's identity. Any failure, including a
// path with a NUL, gives nothing.
std::optional<FileId> existing_file_id(std::string_view path) {
    if (!check_path(path)) return std::nullopt;
    std::string p(path);
    struct stat st;
    if (::stat(p.c_str(), &st) != 0) return std::nullopt;
    return FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

Status remove_file(std::string_view path) {
    if (auto ok = check_path(path); !ok) return ok;
    std::string p(path);
    if (::unlink(p.c_str()) != 0) return fail(Error::last_os_error());
    return {};
}

Result<std::string> system_temp_dir() {
    const char* env = std::getenv("TMPDIR");
    // An unset or empty TMPDIR falls back to /tmp, so dir is never empty and front() is valid.
    std::string dir = (env != nullptr && *env != '\0') ? env : "/tmp";
    if (dir.front() != '/') {
        char cwd[4096];
        // If getcwd fails (for instance when the directory is longer than 4096 bytes), the
        // relative path is returned as it is; this function never fails.
        if (::getcwd(cwd, sizeof cwd) != nullptr) {
            std::string base = cwd;
            if (base.back() != '/') base += '/';
            dir = base + dir;
        }
    }
    return dir;
}

Status os_random(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        // getrandom can return fewer bytes than asked, so the loop continues until out is full.
        ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(Error::last_os_error());
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

WallTime wall_clock_now() {
    // The cast truncates the system clock's reading to WallTicks.
    return std::chrono::time_point_cast<WallTicks>(std::chrono::system_clock::now());
}

std::uint64_t physical_memory_bytes() {
    long pages = ::sysconf(_SC_PHYS_PAGES);
    long page = ::sysconf(_SC_PAGESIZE);
    // A sysconf failure (-1) or a 0 answer gives 0. The product saturates at the uint64 maximum
    // instead of wrapping.
    if (pages <= 0 || page <= 0) return 0;
    const auto p = static_cast<std::uint64_t>(pages), s = static_cast<std::uint64_t>(page);
    return p > std::numeric_limits<std::uint64_t>::max() / s ? std::numeric_limits<std::uint64_t>::max()
                                                             : p * s;
}

}  // namespace quorvane
