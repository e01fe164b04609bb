// The file layer's portable part: errors rendered into their text, the
// operations built on the realisation's primitives (whole-file reads, the
// output check, the buffered range copy), the temporary file and the clock's
// range.
#include "io.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "debug_string.hpp"

namespace quorvane {

namespace {

// Large transfers go in pieces every system takes in one call.
constexpr std::size_t kMaxTransfer = 0x7ffff000;
constexpr std::size_t kCopyChunk = std::size_t{4} << 20;
// Reads shown to an observer: within a core's own cache.
constexpr std::size_t kObservedChunk = std::size_t{1} << 20;

#ifdef _WIN32
constexpr bool is_separator(char c) { return c == '/' || c == '\\'; }
constexpr char kSeparator = '\\';
#else
constexpr bool is_separator(char c) { return c == '/'; }
constexpr char kSeparator = '/';
#endif

// A path in error texts: quoted, with apostrophes and combining marks escaped.
std::string quoted_path(std::string_view path) {
    return debug_string(path, DebugStringOptions{.escape_apostrophe = true,
                                                 .escape_combining = true,
                                                 .allow_surrogates = true});
}

constexpr char kNameChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr unsigned kNameCharCount = sizeof kNameChars - 1;

// Six characters drawn uniformly from kNameChars with bytes from the system's
// random source: bytes of 248 and more are dropped, so that 248 = 4 * 62 and
// the rest map evenly.
Result<std::string> random_name_suffix() {
    constexpr unsigned kLimit = 256 - 256 % kNameCharCount;
    std::string s;
    std::uint8_t pool[16];
    while (s.size() < 6) {
        if (auto ok = os_random(pool); !ok) return fail(std::move(ok).error());
        for (std::uint8_t b : pool)
            if (b < kLimit && s.size() < 6) s += kNameChars[b % kNameCharCount];
    }
    return s;
}

}  // namespace

Error Error::from_os(int code) {
    OsErrorDescription d = describe_os_error(code);
    Error e(d.kind, std::move(d.message));
    e.os_code_ = code;
    e.os_described_ = d.described;
    if (d.described)
        while (!e.message_.empty() && (e.message_.back() == ' ' || e.message_.back() == '\n' ||
                                       e.message_.back() == '\r' || e.message_.back() == '\t'))
            e.message_.pop_back();
    return e;
}

Error Error::at_path(std::string_view path) && {
    path_ = std::string(path);
    return std::move(*this);
}

std::string Error::text() const {
    std::string t = message_;
    if (os_code_ && os_described_) {
        t += " (os error ";
        t += std::to_string(*os_code_);
        t += ')';
    }
    if (position_) {
        t += " at line ";
        t += std::to_string(position_->line);
        t += " column ";
        t += std::to_string(position_->column);
    }
    if (path_) {
        t += " at path ";
        t += quoted_path(*path_);
    }
    return t;
}

void broken_invariant(const char* what) { throw std::logic_error(what); }

// The Windows wording on every platform, on purpose: callers and tests match this exact text.
Status check_path(std::string_view path) {
    if (path.find('\0') != std::string_view::npos)
        return fail(ErrorKind::InvalidInput,
                    "strings passed to WinAPI cannot contain NULs");
    return {};
}

File& File::operator=(File&& o) noexcept {
    if (this != &o) {
        close();
        beyond_ = o.beyond_;
        is_beyond_ = o.is_beyond_;
        handle_ = o.release();
    }
    return *this;
}

Result<File> File::open_read(std::string_view path) {
    return open_native(path, OpenMode::Read);
}

Result<File> File::create_truncate(std::string_view path) {
    return create_truncate_except(path, {});
}

Result<File> File::create_new(std::string_view path) {
    return open_native(path, OpenMode::CreateNew);
}

Result<File> File::create_truncate_except(std::string_view path,
                                          std::span<const FileId> inputs) {
    const auto is_input = [&](const FileId& id) {
        return std::find(inputs.begin(), inputs.end(), id) != inputs.end();
    };
    // Refused by what the name leads to before anything is opened: an open
    // for writing has effects even when it is given up at once (it breaks
    // other processes' read leases and waits for them, makes overlayfs copy
    // the whole file up, and tells watchers the file was written). This also
    // refuses an input this process may not open for writing as an input,
    // not with the system's permission error.
    if (!inputs.empty())
        if (std::optional<FileId> id = existing_file_id(path); id && is_input(*id))
            return fail(ErrorKind::InvalidInput, "output file is one of the input files");
    // Then opened, checked once more and truncated last: the identity checked
    // now is that of the file this handle reaches, so a name swapped between
    // the look-up and the open cannot lead the truncation to an input, and a
    // writer refused the lock leaves the file as the holder writes it. Read
    // access too: the patch writer moves earlier payloads by reading them
    // back when the header grows into them.
    auto file = open_native(path, OpenMode::OpenOrCreate);
    if (!file) return fail(std::move(file).error());
    if (!inputs.empty()) {
        auto id = file->id();
        if (!id) return fail(std::move(id).error());
        if (is_input(*id))
            return fail(ErrorKind::InvalidInput, "output file is one of the input files");
    }
    if (auto ok = file->lock_for_writing(); !ok) return fail(std::move(ok).error());
    if (auto ok = file->truncate_to_zero(); !ok) return fail(std::move(ok).error());
    return file;
}

Status File::read_exact(std::span<std::uint8_t> buf) {
    std::size_t done = 0;
    while (done < buf.size()) {
        auto n = read_some(buf.subspan(done, std::min(buf.size() - done, kMaxTransfer)));
        if (!n) return fail(std::move(n).error());
        if (*n == 0) return fail(Error::unexpected_eof());
        done += *n;
    }
    return {};
}

Status File::write_all(std::span<const std::uint8_t> buf) {
    std::size_t done = 0;
    while (done < buf.size()) {
        auto n = write_some(buf.subspan(done, std::min(buf.size() - done, kMaxTransfer)));
        if (!n) return fail(std::move(n).error());
        if (*n == 0) return fail(Error::write_zero());
        done += *n;
    }
    return {};
}

Status File::copy_range_buffered(std::uint64_t from, std::uint64_t to, std::uint64_t length) {
    // Chunks are taken from the end when moving up and from the start when
    // moving down, so overlapping ranges (a shift by a few bytes) read every
    // chunk before anything is written over it.
    if (length == 0) return {};
    const bool up = to > from;
    Bytes buffer(static_cast<std::size_t>(std::min<std::uint64_t>(length, kCopyChunk)));
    for (std::uint64_t done = 0; done < length;) {
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(length - done, buffer.size()));
        const std::uint64_t at = up ? length - done - n : done;
        std::span<std::uint8_t> chunk(buffer.data(), n);
        if (auto ok = seek(from + at); !ok) return ok;
        if (auto ok = read_exact(chunk); !ok) return ok;
        if (auto ok = seek(to + at); !ok) return ok;
        if (auto ok = write_all(std::span<const std::uint8_t>(chunk)); !ok) return ok;
        done += n;
    }
    return {};
}

// The size is a hint: the file may change while it is read, and some files
// report 0. An observer gets chunks small enough to stay in cache until it
// has seen them.
Result<Bytes> read_to_end(File& file, ReadObserver* observer) {
    auto size = file.size();
    if (!size) return fail(std::move(size).error());
    Bytes buf;
    if (*size > 0 && (*size >= std::numeric_limits<std::size_t>::max() ||
                      !buf.try_reserve(static_cast<std::size_t>(*size) + 1)))
        return fail(Error::out_of_memory());
    for (;;) {
        if (buf.size() == buf.capacity()) {
            std::size_t grow = buf.capacity() < 8192 ? 8192 : buf.capacity() * 2;
            if (!buf.try_reserve(grow))
                return fail(Error::out_of_memory());
        }
        std::size_t room = std::min(buf.capacity() - buf.size(),
                                    observer != nullptr ? kObservedChunk : kMaxTransfer);
        auto n = file.read_some(std::span<std::uint8_t>(buf.data() + buf.size(), room));
        if (!n) return fail(std::move(n).error());
        if (*n == 0) break;
        if (observer != nullptr) observer->bytes_read({buf.data() + buf.size(), *n});
        buf.try_resize(buf.size() + *n);
    }
    return buf;
}

Result<Bytes> read_file_bytes(std::string_view path) {
    auto file = File::open_read(path);
    if (!file) return fail(std::move(file).error());
    return read_to_end(*file);
}

Result<FileContent> read_file_with_id(std::string_view path, ReadObserver* observer) {
    auto file = File::open_read(path);
    if (!file) return fail(std::move(file).error());
    auto id = file->id();
    if (!id) return fail(std::move(id).error());
    auto bytes = read_to_end(*file, observer);
    if (!bytes) return fail(std::move(bytes).error());
    return FileContent{std::move(*bytes), *id};
}

std::string temp_dir() {
    auto dir = system_temp_dir();
    return dir ? std::move(*dir) : std::string();
}

Result<TempFile> TempFile::create() {
    auto dir = system_temp_dir();
    if (!dir) return fail(std::move(dir).error());
    std::string base = *dir;
    if (base.empty() || !is_separator(base.back())) base += kSeparator;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        auto suffix = random_name_suffix();
        if (!suffix) return fail(std::move(suffix).error());
        std::string path = base + ".tmp" + *suffix;
        auto file = File::open_native(path, File::OpenMode::CreateNewTemporary);
        if (file) return TempFile(std::move(path));
        if (file.error().kind() == ErrorKind::AlreadyExists) continue;
        return fail(std::move(file).error().at_path(path));
    }
    return fail(Error(ErrorKind::AlreadyExists, "too many temporary files exist").at_path(*dir));
}

void TempFile::remove() noexcept {
    if (removed_) return;
    removed_ = true;
    (void)remove_file(path_);
}

std::optional<WallTime> wall_time_from(std::int64_t seconds, std::int64_t microseconds) {
    constexpr std::int64_t kTicksPerSecond = WallTicks::period::den / WallTicks::period::num;
    constexpr std::int64_t kTicksPerMicro = kTicksPerSecond / 1'000'000;
    static_assert(kTicksPerMicro * 1'000'000 == kTicksPerSecond, "the clock counts in whole sub-microsecond ticks");
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    if (seconds < 0 || microseconds < 0 || microseconds >= 1'000'000) return std::nullopt;
    if (seconds > kMax / kTicksPerSecond) return std::nullopt;
    std::int64_t ticks = seconds * kTicksPerSecond;
    if (microseconds * kTicksPerMicro > kMax - ticks) return std::nullopt;
    return WallTime(WallTicks(ticks + microseconds * kTicksPerMicro));
}

}  // namespace quorvane
