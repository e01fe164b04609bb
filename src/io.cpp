// POSIX realisation of the file layer.
#include "io.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvane {

namespace {

ErrorKind kind_of_errno(int e) {
    switch (e) {
        case ENOENT: return ErrorKind::NotFound;
        case EACCES:
        case EPERM: return ErrorKind::PermissionDenied;
        case EEXIST: return ErrorKind::AlreadyExists;
        case EAGAIN: return ErrorKind::WouldBlock;
        case EPIPE: return ErrorKind::BrokenPipe;
        case ECONNREFUSED: return ErrorKind::ConnectionRefused;
        case ECONNRESET: return ErrorKind::ConnectionReset;
        case ECONNABORTED: return ErrorKind::ConnectionAborted;
        case EADDRINUSE: return ErrorKind::AddrInUse;
        case EINTR: return ErrorKind::Interrupted;
        case ETIMEDOUT: return ErrorKind::TimedOut;
        case EISDIR: return ErrorKind::IsADirectory;
        case ENOTDIR: return ErrorKind::NotADirectory;
        case ENOMEM: return ErrorKind::OutOfMemory;
        default: return ErrorKind::Other;
    }
}

// A NUL-terminated copy of a path already checked by check_path.
std::string c_path(std::string_view path) { return std::string(path); }

IoResult<File> open_with(std::string_view path, int flags, mode_t mode) {
    if (auto ok = check_path(path); !ok) return io_fail(std::move(ok).error());
    std::string p = c_path(path);
    for (;;) {
        int fd = ::open(p.c_str(), flags | O_CLOEXEC, mode);
        if (fd >= 0) return File(fd);
        if (errno != EINTR) return io_fail(IoError::from_os(errno));
    }
}

}  // namespace

std::string os_error_text(int errnum) {
    char buf[256];
    // GNU strerror_r returns the message, not always in buf.
    const char* msg = strerror_r(errnum, buf, sizeof buf);
    std::string text = msg != nullptr ? msg : "";
    while (!text.empty() && (text.back() == ' ' || text.back() == '\n' ||
                             text.back() == '\r' || text.back() == '\t'))
        text.pop_back();
    text += " (os error ";
    text += std::to_string(errnum);
    text += ")";
    return text;
}

IoError IoError::from_os(int errnum) {
    return IoError(kind_of_errno(errnum), os_error_text(errnum), errnum);
}

IoError IoError::unexpected_eof() {
    return IoError(ErrorKind::UnexpectedEof, "failed to fill whole buffer");
}

IoError IoError::write_zero() {
    return IoError(ErrorKind::WriteZero, "failed to write whole buffer");
}

IoStatus check_path(std::string_view path) {
    if (path.find('\0') != std::string_view::npos)
        return io_fail(ErrorKind::InvalidInput,
                       "strings passed to WinAPI cannot contain NULs");
    return {};
}

File& File::operator=(File&& o) noexcept {
    if (this != &o) {
        close();
        beyond_ = o.beyond_;
        is_beyond_ = o.is_beyond_;
        fd_ = o.release();
    }
    return *this;
}

void File::close() noexcept {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

IoResult<File> File::open_read(std::string_view path) {
    return open_with(path, O_RDONLY, 0);
}

IoResult<File> File::create_truncate(std::string_view path) {
    // Read access too: the patch writer moves earlier payloads by reading them
    // back when the header grows into them.
    return open_with(path, O_RDWR | O_CREAT | O_TRUNC, 0666);
}

IoResult<File> File::create_new(std::string_view path) {
    return open_with(path, O_RDWR | O_CREAT | O_EXCL, 0600);
}

IoStatus File::read_exact(std::span<std::uint8_t> buf) {
    if (is_beyond_ && !buf.empty()) return io_fail(IoError::unexpected_eof());
    std::size_t done = 0;
    while (done < buf.size()) {
        std::size_t want = buf.size() - done;
        if (want > 0x7ffff000) want = 0x7ffff000;
        ssize_t n = ::read(fd_, buf.data() + done, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            return io_fail(IoError::from_os(errno));
        }
        if (n == 0) return io_fail(IoError::unexpected_eof());
        done += static_cast<std::size_t>(n);
    }
    return {};
}

IoStatus File::write_all(std::span<const std::uint8_t> buf) {
    if (is_beyond_ && !buf.empty()) return io_fail(IoError::from_os(EFBIG));
    std::size_t done = 0;
    while (done < buf.size()) {
        std::size_t want = buf.size() - done;
        if (want > 0x7ffff000) want = 0x7ffff000;
        ssize_t n = ::write(fd_, buf.data() + done, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            return io_fail(IoError::from_os(errno));
        }
        if (n == 0) return io_fail(IoError::write_zero());
        done += static_cast<std::size_t>(n);
    }
    return {};
}

IoStatus File::seek(std::uint64_t offset) {
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()))
        return io_fail(IoError::from_os(EINVAL));
    is_beyond_ = false;
    if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) {
        int e = errno;
        auto end = size();
        if (e != EINVAL || !end || offset <= *end) return io_fail(IoError::from_os(e));
        beyond_ = offset;
        is_beyond_ = true;
    }
    return {};
}

IoResult<std::uint64_t> File::position() {
    if (is_beyond_) return beyond_;
    off_t pos = ::lseek(fd_, 0, SEEK_CUR);
    if (pos < 0) return io_fail(IoError::from_os(errno));
    return static_cast<std::uint64_t>(pos);
}

IoResult<std::uint64_t> File::size() const {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return io_fail(IoError::from_os(errno));
    return static_cast<std::uint64_t>(st.st_size);
}

IoResult<Bytes> read_file_bytes(std::string_view path) {
    auto file = File::open_read(path);
    if (!file) return io_fail(std::move(file).error());
    auto size = file->size();
    if (!size) return io_fail(std::move(size).error());

    Bytes buf;
    // The size is a hint: the file may change while it is read, and some
    // files report 0. Read until the system reports the end.
    if (*size > 0 && !buf.try_reserve(static_cast<std::size_t>(*size) + 1))
        return io_fail(ErrorKind::OutOfMemory, "out of memory");
    for (;;) {
        if (buf.size() == buf.capacity()) {
            std::size_t grow = buf.capacity() < 8192 ? 8192 : buf.capacity() * 2;
            if (!buf.try_reserve(grow))
                return io_fail(ErrorKind::OutOfMemory, "out of memory");
        }
        std::size_t room = buf.capacity() - buf.size();
        if (room > 0x7ffff000) room = 0x7ffff000;
        ssize_t n = ::read(file->fd(), buf.data() + buf.size(), room);
        if (n < 0) {
            if (errno == EINTR) continue;
            return io_fail(IoError::from_os(errno));
        }
        if (n == 0) break;
        buf.try_resize(buf.size() + static_cast<std::size_t>(n));
    }
    return buf;
}

IoStatus remove_file(std::string_view path) {
    if (auto ok = check_path(path); !ok) return ok;
    std::string p = c_path(path);
    if (::unlink(p.c_str()) != 0) return io_fail(IoError::from_os(errno));
    return {};
}

std::string temp_dir() {
    const char* env = std::getenv("TMPDIR");
    std::string dir = (env != nullptr && *env != '\0') ? env : "/tmp";
    if (dir.front() != '/') {
        char cwd[4096];
        if (::getcwd(cwd, sizeof cwd) != nullptr) {
            std::string base = cwd;
            if (base.back() != '/') base += '/';
            dir = base + dir;
        }
    }
    return dir;
}

IoStatus os_random(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return io_fail(IoError::from_os(errno));
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

}  // namespace quorvane
