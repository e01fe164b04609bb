// File layer: exact reads, full writes, seeks, file identity, the temporary
// file, the clock's range and the error texts callers show, on each platform.
#include <gtest/gtest.h>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <set>
#include <cstring>
#include <string>
#include <vector>

#include "io.hpp"

namespace quorvane {
namespace {

// This relies on gtest's TempDir ending in a path separator. Each test gets a fixed name under it,
// so a rerun overwrites the previous run's file.
std::string scratch_path(const char* name) {
    return testing::TempDir() + "quorvane_io_" + name;
}

// "Exists" here means "can be opened for reading", so a file that cannot be read counts as
// missing.
bool exists(const std::string& path) { return File::open_read(path).has_value(); }

// This goes through create_truncate, so it is refused while another writer holds the file. A
// failed ASSERT returns only from this helper, not from the calling test.
void write_file(const std::string& path, std::string_view content) {
    auto f = File::create_truncate(path);
    ASSERT_TRUE(f) << f.error().text();
    ASSERT_TRUE(f->write_all(content));
}

// On failure the error text is returned in angle brackets, so a failed comparison shows the error
// message instead of empty content.
std::string read_text(const std::string& path) {
    auto bytes = read_file_bytes(path);
    return bytes ? std::string(bytes->view()) : "<" + bytes.error().text() + ">";
}

// These three texts and kinds are fixed strings and do not depend on the platform.
TEST(Error, FixedTexts) {
    EXPECT_EQ(Error::unexpected_eof().text(), "failed to fill whole buffer");
    EXPECT_EQ(Error::unexpected_eof().kind(), ErrorKind::UnexpectedEof);
    EXPECT_EQ(Error::write_zero().text(), "failed to write whole buffer");
    EXPECT_EQ(Error::write_zero().kind(), ErrorKind::WriteZero);
    EXPECT_EQ(Error::out_of_memory().text(), "out of memory");
    EXPECT_EQ(Error::out_of_memory().kind(), ErrorKind::OutOfMemory);
}

// The text is rendered from the fields, each part in its place, and the
// fields stay as they were given.
TEST(Error, TextIsRenderedFromTheFields) {
    // The system's message for code 2 varies by platform, so only the suffix and how the text is
    // put together are checked.
    const Error os = Error::from_os(2);
    const std::string os_text = os.text();
    const std::string os_tail = " (os error 2)";
    // Guards the substr below from running on a text shorter than the suffix.
    ASSERT_GT(os_text.size(), os_tail.size());
    EXPECT_EQ(os_text.substr(os_text.size() - os_tail.size()), os_tail);
    EXPECT_EQ(os.message() + os_tail, os_text);
    struct Case {
        const char* label;
        Error error;
        std::string text;
    };
    const Case cases[] = {
        {"own message", Error(ErrorKind::NotFound, "Patch not found"), "Patch not found"},
        {"empty message", Error(ErrorKind::Other, ""), ""},
        {"JSON position", Error(ErrorKind::InvalidData, "trailing comma", JsonPosition{3, 0}),
         "trailing comma at line 3 column 0"},
        {"path", Error(ErrorKind::AlreadyExists, "too many temporary files exist").at_path("/t'\u0301"),
         "too many temporary files exist at path \"/t\\'\\u{301}\""},
        {"OS error at a path", Error::from_os(2).at_path("/x"), os_text + " at path \"/x\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(c.error.text(), c.text);
    }
    // An error built with its own message has OS code 0 and no JSON position.
    EXPECT_EQ(cases[0].error.os_code(), 0);
    EXPECT_FALSE(cases[0].error.position());
    EXPECT_EQ(cases[2].error.message(), "trailing comma");
    EXPECT_EQ(cases[2].error.position(), (JsonPosition{3, 0}));
    EXPECT_EQ(cases[4].error.os_code(), 2);
    // at_path adds the path but keeps the kind that from_os chose.
    EXPECT_EQ(cases[4].error.kind(), os.kind());
}

// Every entry point refuses the path with the same text and kind, and this test expects that text
// on every platform.
TEST(Paths, NulIsRefusedBeforeTheSystemSeesIt) {
    std::string path = scratch_path("nul");
    // The (pointer, count) constructor keeps the embedded NUL and the 'x' after it; a plain C
    // string would end at the NUL.
    std::string with_nul = path + std::string("\0x", 2);
    // The ASSERT inside the lambda returns only from the lambda, so each call is checked
    // separately.
    auto expect_refused = [](const Result<File>& r) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), ErrorKind::InvalidInput);
        EXPECT_EQ(r.error().text(), "strings passed to WinAPI cannot contain NULs");
    };
    expect_refused(File::open_read(with_nul));
    expect_refused(File::create_truncate(with_nul));
    expect_refused(File::create_new(with_nul));
    auto bytes = read_file_bytes(with_nul);
    ASSERT_FALSE(bytes);
    EXPECT_EQ(bytes.error().text(), "strings passed to WinAPI cannot contain NULs");
    auto removed = remove_file(with_nul);
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().text(), "strings passed to WinAPI cannot contain NULs");
    // existing_file_id reports the refused path as having no identity rather than returning an
    // error.
    EXPECT_EQ(existing_file_id(with_nul), std::nullopt);
    // The file named by the part before the NUL was never created.
    EXPECT_FALSE(exists(path));
}

// The file is written, then partly overwritten after a seek, read back at both positions and at
// the end, then truncated by a second create.
TEST(Files, WriteReadSeekRoundTrip) {
    std::string path = scratch_path("rw");
    {
        auto f = File::create_truncate(path);
        ASSERT_TRUE(f);
        ASSERT_TRUE(f->write_all(std::string_view("hello, world")));
        ASSERT_TRUE(f->seek(7));
        ASSERT_TRUE(f->write_all(std::string_view("WORLD")));
        // Writing 5 bytes at position 7 ends at 12, the old length, so the file did not grow.
        EXPECT_EQ(*f->position(), 12u);
    }
    auto f = File::open_read(path);
    ASSERT_TRUE(f);
    EXPECT_EQ(*f->size(), 12u);
    ASSERT_TRUE(f->seek(7));
    Bytes buf(5);
    ASSERT_TRUE(f->read_exact(buf.mutable_span()));
    EXPECT_EQ(buf.view(), "WORLD");
    // At position 12 no bytes remain, so read_exact fails with the end-of-file text.
    auto more = f->read_exact(buf.mutable_span());
    ASSERT_FALSE(more);
    EXPECT_EQ(more.error().text(), "failed to fill whole buffer");
    // read_some at the end succeeds and reports 0 bytes, unlike read_exact.
    auto at_end = f->read_some(buf.mutable_span());
    ASSERT_TRUE(at_end);
    EXPECT_EQ(*at_end, 0u);

    auto whole = read_file_bytes(path);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->view(), "hello, WORLD");
    // Truncated on the next create.
    write_file(path, "ab");
    EXPECT_EQ(read_text(path), "ab");
    f->close();
    ASSERT_TRUE(remove_file(path));
}

// An observer of a whole-file read sees every byte once, in order, in
// pieces, and the content read is the same.
TEST(Files, ObservedReadShowsEveryByteInOrder) {
    // Collect appends every piece it is given and counts the calls, so both the order of the bytes
    // and the piece count can be checked.
    struct Collect final : ReadObserver {
        std::string seen;
        std::size_t calls = 0;
        void bytes_read(std::span<const std::uint8_t> chunk) noexcept override {
            seen.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
            ++calls;
        }
    };
    const std::string path = scratch_path("observed");
    // The file is (3 << 20) + 5 = 3145733 bytes, a little over three MiB.
    std::string text((3 << 20) + 5, '\0');
    // The bytes vary with position, so a piece delivered twice or out of order is likely to change
    // the collected content.
    for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>(i * 7 + i / 4096);
    // The contents cover an empty file, a single byte and a file of several MiB.
    for (const std::string& content : {std::string(), std::string("x"), text}) {
        write_file(path, content);
        Collect c;
        auto read = read_file_with_id(path, &c);
        ASSERT_TRUE(read);
        EXPECT_TRUE(read->bytes.view() == content);
        EXPECT_TRUE(c.seen == content);
        // This lower bound is ceil(size / 2^20): 4 calls for 3145733 bytes, 1 for "x" and 0 for
        // the empty file. It holds when no piece is larger than 1 MiB.
        EXPECT_GE(c.calls, (content.size() + (1 << 20) - 1) >> 20);
    }
    ASSERT_TRUE(remove_file(path));
}

TEST(Files, CopyRangeWithinOneFile) {
    std::string path = scratch_path("copy");
    std::string content(3'000'000, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + i / 251);
    {
        auto f = File::create_truncate(path);
        ASSERT_TRUE(f);
        ASSERT_TRUE(f->write_all(std::string_view(content)));
        // More than one buffer's worth, to a place past the end.
        ASSERT_TRUE(f->copy_range(5, content.size() + 10, content.size() - 5));
    }
    // Reading the gap gives 10 zero bytes. The expected length is 2 × 3,000,000 + 5.
    std::string expect = content + std::string(10, '\0') + content.substr(5);
    EXPECT_TRUE(read_text(path) == expect);
    ASSERT_TRUE(remove_file(path));
}

TEST(Files, CopyRangeOverlappingLikeMemmove) {
    // Shifts by a few bytes overlap; more than one buffer's worth shows
    // the chunk order.
    struct Case {
        std::uint64_t from, to, length;
    };
    std::string content(9'000'000, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 13 + i / 509);
    // {0,1} and {100,103} copy forward into an overlapping range, so the chunks must be copied
    // from the end backwards. {7,5} and {4M,0} copy backward, with the second overlapping only in
    // the 4M..4.5M part. {10,10} copies a range onto itself.
    for (const Case c : {Case{0, 1, 8'999'000}, Case{100, 103, 8'000'000}, Case{7, 5, 8'999'000},
                         Case{4'000'000, 0, 4'500'000}, Case{10, 10, 100}}) {
        // Every case starts again from a freshly written file.
        std::string path = scratch_path("copy_overlap");
        {
            auto f = File::create_truncate(path);
            ASSERT_TRUE(f);
            ASSERT_TRUE(f->write_all(std::string_view(content)));
            ASSERT_TRUE(f->copy_range(c.from, c.to, c.length));
        }
        std::string expect = content;
        // The expected result applies memmove to a copy of the original content.
        std::memmove(expect.data() + c.to, content.data() + c.from, c.length);
        EXPECT_TRUE(read_text(path) == expect) << c.from << " -> " << c.to;
        ASSERT_TRUE(remove_file(path));
    }
}

TEST(Files, MissingFileAndCreateNew) {
    std::string path = scratch_path("missing");
    (void)remove_file(path);
    auto r = read_file_bytes(path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::NotFound);

    // The handle from the first create is dropped at once, and the file stays behind for the
    // second attempt.
    ASSERT_TRUE(File::create_new(path));
    auto again = File::create_new(path);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind(), ErrorKind::AlreadyExists);
    ASSERT_TRUE(remove_file(path));
    // Removing the same file twice reports NotFound the second time.
    auto gone = remove_file(path);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().kind(), ErrorKind::NotFound);
}

// ---- file identity and the output check ----

TEST(FileIdentity, EveryNameOfAnInputIsRefusedAsOutputAndLeftAlone) {
    const std::string origin = scratch_path("id_origin");
    const std::string dest = scratch_path("id_dest");
    const std::string other = scratch_path("id_other");
    write_file(origin, "origin bytes");
    write_file(dest, "dest bytes");
    write_file(other, "some other file");
    auto o = read_file_with_id(origin);
    auto d = read_file_with_id(dest);
    ASSERT_TRUE(o && d);
    EXPECT_EQ(o->bytes.view(), "origin bytes");
    // Two distinct files must have distinct identities.
    EXPECT_NE(o->id, d->id);
    const FileId inputs[] = {o->id, d->id};

    const std::string dir = testing::TempDir();
    // A non-empty link_target means the output name is a new link made to that input before the
    // check. The hard field chooses a hard or a symbolic link.
    struct Case {
        const char* label;
        std::string out;
        std::string link_target;  // a link made to this input first
        bool hard = false;
    };
    // The "./" paths are different strings that name the same file, so the check must compare
    // identities, not path text.
    std::vector<Case> cases = {
        {"origin itself", origin, ""},
        {"dest itself", dest, ""},
        {"origin through a dot", dir + "./quorvane_io_id_origin", ""},
        {"dest through a dot", dir + "./quorvane_io_id_dest", ""},
        {"hard link to origin", scratch_path("id_hard_o"), origin, true},
        {"hard link to dest", scratch_path("id_hard_d"), dest, true},
#ifndef _WIN32
        // Symbolic links need a privilege on Windows.
        {"symbolic link to origin", scratch_path("id_sym_o"), origin, false},
        {"symbolic link to dest", scratch_path("id_sym_d"), dest, false},
#endif
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        if (!c.link_target.empty()) {
            (void)remove_file(c.out);
#ifdef _WIN32
            // The path is widened one char at a time.
            std::wstring target(c.link_target.begin(), c.link_target.end());
            std::wstring link(c.out.begin(), c.out.end());
            // Note the argument order: the new link's name comes first, then the existing file.
            ASSERT_TRUE(::CreateHardLinkW(link.c_str(), target.c_str(), nullptr));
#else
            ASSERT_EQ(c.hard ? ::link(c.link_target.c_str(), c.out.c_str())
                             : ::symlink(c.link_target.c_str(), c.out.c_str()),
                      0);
#endif
        }
        // Each of these names is refused before anything is truncated.
        auto r = File::create_truncate_except(c.out, inputs);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), ErrorKind::InvalidInput);
        EXPECT_EQ(r.error().text(), "output file is one of the input files");
        // Both inputs keep their content after every refused attempt.
        EXPECT_EQ(read_text(origin), "origin bytes");
        EXPECT_EQ(read_text(dest), "dest bytes");
        // Only the link is removed; the input it points to stays for the later cases.
        if (!c.link_target.empty()) {
            ASSERT_TRUE(remove_file(c.out));
        }
    }

    // Any other file is truncated as before, and a missing one created.
    {
        // A file that is not one of the inputs opens and is cut to zero length.
        auto r = File::create_truncate_except(other, inputs);
        ASSERT_TRUE(r);
        EXPECT_EQ(*r->size(), 0u);
    }
    const std::string fresh = scratch_path("id_fresh");
    (void)remove_file(fresh);
    // A missing file has no identity, and the check then creates it.
    EXPECT_EQ(existing_file_id(fresh), std::nullopt);
    ASSERT_TRUE(File::create_truncate_except(fresh, inputs));
    EXPECT_TRUE(exists(fresh));
    for (const std::string& p : {origin, dest, other, fresh}) ASSERT_TRUE(remove_file(p));
}

// An input this process may not open for writing is refused as an input all
// the same, not with the system's permission error (where the process may
// write it regardless, as root may, the identity refuses it).
TEST(FileIdentity, AReadOnlyInputIsRefusedAsAnInput) {
    const std::string input = scratch_path("id_read_only");
    write_file(input, "read only input");
#ifdef _WIN32
    const std::wstring w(input.begin(), input.end());
    ASSERT_TRUE(::SetFileAttributesW(w.c_str(), FILE_ATTRIBUTE_READONLY));
#else
    // 0444 leaves the file readable but not writable by anyone.
    ASSERT_EQ(::chmod(input.c_str(), 0444), 0);
#endif
    auto in = read_file_with_id(input);
    ASSERT_TRUE(in);
    const FileId inputs[] = {in->id};
    // The identity check comes first, so the error is the input refusal, not a permission error,
    // and the file is left untouched.
    auto r = File::create_truncate_except(input, inputs);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidInput);
    EXPECT_EQ(r.error().text(), "output file is one of the input files");
    EXPECT_EQ(read_text(input), "read only input");
#ifdef _WIN32
    // The read-only attribute is cleared here so the file can be deleted.
    ASSERT_TRUE(::SetFileAttributesW(w.c_str(), FILE_ATTRIBUTE_NORMAL));
#endif
    ASSERT_TRUE(remove_file(input));
}

// Unknown ids (a zero file number) make no two files one, not even a file and
// itself; every part of a known id counts.
TEST(FileIdentity, OnlyKnownIdsWithEveryPartEqualAreOneFile) {
    // A FileId is written as {device, file, file_high}, the order shown by the "other device",
    // "other file" and "other upper half" cases.
    struct Case {
        const char* label;
        FileId a, b;
        bool same;
    };
    // An id is known when file or file_high is nonzero. For example, {7,0,9} is known and equals
    // itself, while {7,0,0} is unknown and equals nothing, not even itself.
    const Case cases[] = {
        {"equal", {7, 42, 0}, {7, 42, 0}, true},
        {"equal with the upper half", {7, 42, 9}, {7, 42, 9}, true},
        {"only the upper half set", {7, 0, 9}, {7, 0, 9}, true},
        {"other device", {7, 42, 0}, {8, 42, 0}, false},
        {"other file", {7, 42, 0}, {7, 43, 0}, false},
        {"other upper half", {7, 42, 0}, {7, 42, 1}, false},
        {"both unknown", {7, 0, 0}, {7, 0, 0}, false},
        {"all zero", {0, 0, 0}, {0, 0, 0}, false},
        {"one unknown", {7, 42, 0}, {7, 0, 0}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Both orders are checked, so equality must be symmetric.
        EXPECT_EQ(c.a == c.b, c.same);
        EXPECT_EQ(c.b == c.a, c.same);
    }
    EXPECT_FALSE(FileId{}.known());
    EXPECT_TRUE((FileId{0, 0, 1}.known()));
    // The check refuses nothing for an unknown input.
    const FileId unknown[] = {FileId{}};
    const std::string out = scratch_path("id_unknown_out");
    auto r = File::create_truncate_except(out, unknown);
    ASSERT_TRUE(r) << r.error().text();
    // The handle is closed before the file is removed.
    r->close();
    ASSERT_TRUE(remove_file(out));
}

// The identity taken from an open handle must equal the identity looked up by name.
TEST(FileIdentity, AFileHasAKnownIdentityFromItsHandleAndItsName) {
    const std::string path = scratch_path("id_known");
    write_file(path, "x");
    auto read = read_file_with_id(path);
    ASSERT_TRUE(read);
    EXPECT_TRUE(read->id.known());
    EXPECT_EQ(existing_file_id(path), read->id);
    ASSERT_TRUE(remove_file(path));
}

// ---- the output file's exclusive hold ----

TEST(OutputLock, ASecondWriterIsRefusedAndChangesNothingWhileReadersRead) {
    const std::string path = scratch_path("lock_out");
    const std::string input = scratch_path("lock_in");
    write_file(input, "input");
    auto in = read_file_with_id(input);
    ASSERT_TRUE(in);
    const FileId inputs[] = {in->id};
    {
        // The first writer holds the file for the rest of this block.
        auto first = File::create_truncate_except(path, inputs);
        ASSERT_TRUE(first) << first.error().text();
        ASSERT_TRUE(first->write_all(std::string_view("first writer's bytes")));
        struct Case {
            const char* label;
            bool with_inputs;
        };
        // Both create functions are refused while the lock is held, whether or not an input list
        // is given.
        for (const Case c : {Case{"create_truncate", false}, Case{"create_truncate_except", true}}) {
            SCOPED_TRACE(c.label);
            auto second = c.with_inputs ? File::create_truncate_except(path, inputs)
                                        : File::create_truncate(path);
            ASSERT_FALSE(second);
            // The refusal has kind Other and the same text as the exported constant, so callers
            // can match on either.
            EXPECT_EQ(second.error().kind(), ErrorKind::Other);
            EXPECT_EQ(second.error().text(), "output file is locked by another writer");
            EXPECT_EQ(second.error().text(), kOutputLockedText);
            // Nothing truncated, and the holder's writes are what a reader sees.
            EXPECT_EQ(read_text(path), "first writer's bytes");
        }
        // A reader can still open the file while the writer holds it.
        auto reader = File::open_read(path);
        ASSERT_TRUE(reader) << reader.error().text();
        // 20 is the length of "first writer's bytes".
        EXPECT_EQ(*reader->size(), 20u);
        // Later writes by the holder show up in a separate read of the file.
        ASSERT_TRUE(first->write_all(std::string_view(", more")));
        EXPECT_EQ(read_text(path), "first writer's bytes, more");
    }
    // Closing lets the next writer in, which truncates as ever.
    {
        // Once the first writer has closed, the next create opens the file and truncates it to
        // zero.
        auto next = File::create_truncate(path);
        ASSERT_TRUE(next) << next.error().text();
        EXPECT_EQ(*next->size(), 0u);
    }
    ASSERT_TRUE(remove_file(path));
    ASSERT_TRUE(remove_file(input));
}

// ---- the temporary file ----

// Points the system temporary directory at a private directory for one test.
class PrivateTempDir : public testing::Test {
protected:
    // The directory name is made unique by the steady-clock count and created with mode 0700. On
    // Windows the variable gets a trailing backslash, so the tests find exactly one separator
    // after dir_.
    void SetUp() override {
        // The system temporary directory must resolve before it is overridden.
        auto base = system_temp_dir();
        ASSERT_TRUE(base);
        dir_ = testing::TempDir() + "quorvane_io_tmp_" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
#ifdef _WIN32
        std::wstring w(dir_.begin(), dir_.end());
        ASSERT_TRUE(::CreateDirectoryW(w.c_str(), nullptr));
        set_env(dir_ + "\\");
#else
        ASSERT_EQ(::mkdir(dir_.c_str(), 0700), 0);
        set_env(dir_);
#endif
    }
    // The saved value is restored, and an empty one unsets the variable. The directory removal
    // fails if files are left in it, and its result is ignored.
    void TearDown() override {
        set_env(saved_);
#ifdef _WIN32
        std::wstring w(dir_.begin(), dir_.end());
        ::RemoveDirectoryW(w.c_str());
#else
        ::rmdir(dir_.c_str());
#endif
    }
    // An empty value unsets the variable instead of setting it to an empty string.
    void set_env(const std::string& value) {
#ifdef _WIN32
        // GetTempPath2W and GetTempPathW both take TMP first.
        std::wstring w(value.begin(), value.end());
        ::SetEnvironmentVariableW(L"TMP", value.empty() ? nullptr : w.c_str());
#else
        if (value.empty())
            ::unsetenv("TMPDIR");
        else
            ::setenv("TMPDIR", value.c_str(), 1);
#endif
    }
    std::string dir_;
    // saved_ is captured when the fixture is constructed, which is before SetUp changes the
    // variable. On Windows each wide char is narrowed to a char.
    std::string saved_ = [] {
#ifdef _WIN32
        // 32768 wide chars is enough for the largest value Windows allows an environment variable.
        wchar_t buf[32768];
        DWORD n = ::GetEnvironmentVariableW(L"TMP", buf, 32768);
        return n == 0 ? std::string() : std::string(buf, buf + n);
#else
        const char* v = std::getenv("TMPDIR");
        return v == nullptr ? std::string() : std::string(v);
#endif
    }();
};

using TempFiles = PrivateTempDir;

// Each temporary file is dir_, one separator and ".tmp" plus six alphanumerics. Twenty creations
// give twenty different names, even though each file is deleted when its TempFile goes out of
// scope.
TEST_F(TempFiles, NamedInTheTemporaryDirectoryAndRemovedExactlyOnce) {
    std::set<std::string> names;
    for (int i = 0; i < 20; ++i) {
        auto t = TempFile::create();
        ASSERT_TRUE(t) << t.error().text();
        const std::string& path = t->path();
        ASSERT_GT(path.size(), dir_.size() + 1);
        EXPECT_EQ(path.substr(0, dir_.size()), dir_);
        const std::string name = path.substr(dir_.size() + 1);
        // The 10 characters are the 4 of ".tmp" plus 6 more.
        ASSERT_EQ(name.size(), 10u) << name;
        EXPECT_EQ(name.substr(0, 4), ".tmp");
        for (char c : name.substr(4)) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << name;
        names.insert(name);
        EXPECT_TRUE(exists(path));
    }
    EXPECT_EQ(names.size(), 20u);

    // After remove() a file of the same name belongs to someone else: the
    // destructor must not delete it.
    std::string path;
    {
        auto t = TempFile::create();
        ASSERT_TRUE(t);
        path = t->path();
        // After remove(), the TempFile must no longer own the path; the next line recreates it as
        // if another process had.
        t->remove();
        EXPECT_FALSE(exists(path));
        write_file(path, "another process's file");
    }
    EXPECT_EQ(read_text(path), "another process's file");
    ASSERT_TRUE(remove_file(path));

    // Without remove() the destructor deletes it.
    {
        // Without remove(), the destructor deletes the file.
        auto t = TempFile::create();
        ASSERT_TRUE(t);
        path = t->path();
    }
    EXPECT_FALSE(exists(path));
}

// The held temporary file can be opened again for writing and reading, and deleted by name, while
// its TempFile is still alive.
TEST_F(TempFiles, CanBeReopenedWrittenReadAndDeletedWhileHeld) {
    auto t = TempFile::create();
    ASSERT_TRUE(t) << t.error().text();
    write_file(t->path(), "written through a second open");
    EXPECT_EQ(read_text(t->path()), "written through a second open");
    auto id = existing_file_id(t->path());
    ASSERT_TRUE(id);
    // The file is deleted by name first; remove() must then cope with a file that is already gone.
    ASSERT_TRUE(remove_file(t->path()));
    t->remove();
    EXPECT_FALSE(exists(t->path()));
#ifdef _WIN32
    auto u = TempFile::create();
    ASSERT_TRUE(u);
    std::wstring w(u->path().begin(), u->path().end());
    DWORD attributes = ::GetFileAttributesW(w.c_str());
    ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES);
    // wine takes the attribute at creation but keeps only the DOS ones.
    const bool wine = ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
    if (!wine) {
        EXPECT_TRUE(attributes & FILE_ATTRIBUTE_TEMPORARY);
    }
#endif
}

// The temporary directory is pointed at a directory that does not exist.
TEST_F(TempFiles, AMissingDirectoryIsReportedWithTheAttemptedPath) {
    set_env(dir_ + "_gone");
    auto t = TempFile::create();
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().kind(), ErrorKind::NotFound);
    const std::string& text = t.error().text();
    const std::string lead = " at path \"";
    const auto at = text.find(lead);
    ASSERT_NE(at, std::string::npos) << text;
    // The first " (os error " must also be the last one starting at or before the path part, so
    // the OS text comes once and the path is appended after it.
    EXPECT_EQ(text.find(" (os error "), text.rfind(" (os error ", at)) << text;
}

// Two 32-byte draws must differ, and an empty request succeeds.
TEST(Random, DrawsDifferEachCall) {
    std::uint8_t a[32] = {}, b[32] = {};
    ASSERT_TRUE(os_random(a));
    ASSERT_TRUE(os_random(b));
    EXPECT_NE(std::string(a, a + 32), std::string(b, b + 32));
    EXPECT_TRUE(os_random({}));
}

// ---- the wall clock ----

TEST(WallClock, NowIsNearTheTimeOfWriting) {
    using namespace std::chrono;
    const auto now = wall_clock_now();
    EXPECT_GT(now, WallTime(duration_cast<WallTicks>(seconds(1'700'000'000))));  // 2023
    EXPECT_LT(now, WallTime(duration_cast<WallTicks>(seconds(4'102'444'800))));  // 2100
}

TEST(WallClock, RangeFollowsTheSystemClocksUnit) {
    constexpr std::int64_t k2262 = 9'246'211'200;         // 2263-01-01, past the ns range
    constexpr std::int64_t k9999 = 253'402'300'799;       // 9999-12-31 23:59:59
    // kNsLimit is the whole seconds in int64 nanoseconds: 9223372036854775807 ns is 9223372036 s
    // and 854775807 ns. So 854775 µs still fits in the last second and 854776 µs does not.
    constexpr std::int64_t kNsLimit = 9'223'372'036;      // whole seconds of int64 ns
    struct Case {
        std::int64_t seconds, micros;
        bool fits;
    };
#ifdef _WIN32
    // 100-ns units: every instant a Python datetime can name.
    static_assert(WallTicks::period::den == 10'000'000);
    // At 100 ns per tick, int64 holds 922337203685.477 s, so 922337203685 fits and 922337203686
    // does not.
    const std::vector<Case> cases = {
        {0, 0, true}, {k2262, 0, true}, {k9999, 999'999, true},
        {922'337'203'685, 0, true}, {922'337'203'686, 0, false},
    };
#else
    static_assert(WallTicks::period::den == 1'000'000'000);
    const std::vector<Case> cases = {
        {0, 0, true}, {kNsLimit, 854'775, true}, {kNsLimit, 854'776, false},
        {kNsLimit + 1, 0, false}, {k2262, 0, false}, {k9999, 0, false},
    };
#endif
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.seconds) + "." + std::to_string(c.micros));
        auto t = wall_time_from(c.seconds, c.micros);
        ASSERT_EQ(t.has_value(), c.fits);
        if (t) {
            using namespace std::chrono;
            // Every instant that fits must come back as the same microsecond count, seconds ×
            // 1,000,000 + micros.
            EXPECT_EQ(duration_cast<microseconds>(t->time_since_epoch()).count(),
                      c.seconds * 1'000'000 + c.micros);
        }
    }
    // Negative seconds are refused, and so is the int64 maximum, whose conversion to ticks would
    // overflow.
    EXPECT_EQ(wall_time_from(-1, 0), std::nullopt);
    EXPECT_EQ(wall_time_from(std::numeric_limits<std::int64_t>::max(), 0), std::nullopt);
    (void)kNsLimit;
}

// The bound is 2^24 bytes, 16 MiB.
TEST(Machine, PhysicalMemoryIsKnown) { EXPECT_GT(physical_memory_bytes(), std::uint64_t{1} << 24); }

// ---- the platform's own texts ----

#ifndef _WIN32

TEST(PosixTexts, OsTextCarriesTheSystemMessageAndCode) {
    EXPECT_EQ(Error::from_os(ENOENT).text(), "No such file or directory (os error 2)");
    Error e = Error::from_os(ENOENT);
    EXPECT_EQ(e.kind(), ErrorKind::NotFound);
    EXPECT_EQ(e.os_code(), ENOENT);
    EXPECT_EQ(Error::from_os(EEXIST).kind(), ErrorKind::AlreadyExists);
    // A missing file read through read_file_bytes gives the bare OS text, with no path appended.
    auto r = read_file_bytes(scratch_path("no_such_file"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "No such file or directory (os error 2)");
}

TEST(PosixTexts, SeekBeyondTheSignedRangeIsRefusedByTheSystem) {
    std::string path = scratch_path("seek");
    ASSERT_TRUE(File::create_truncate(path));
    auto f = File::open_read(path);
    ASSERT_TRUE(f);
    auto r = f->seek(std::uint64_t{1} << 63);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "Invalid argument (os error 22)");
    // Every position below 2^63 is accepted; reading there finds the end.
    ASSERT_TRUE(f->seek((std::uint64_t{1} << 63) - 1));
    EXPECT_EQ(*f->position(), (std::uint64_t{1} << 63) - 1);
    EXPECT_TRUE(f->read_exact({}));
    Bytes one(1);
    auto r2 = f->read_exact(one.mutable_span());
    ASSERT_FALSE(r2);
    EXPECT_EQ(r2.error().text(), "failed to fill whole buffer");
    ASSERT_TRUE(remove_file(path));
}

TEST(PosixTexts, WriteToFullDeviceReportsTheSystemError) {
    // Every write to /dev/full fails with ENOSPC. The test is skipped where that device does not
    // exist.
    auto f = File::create_truncate("/dev/full");
    if (!f) GTEST_SKIP() << "no /dev/full here";
    auto r = f->write_all(std::string_view("x"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "No space left on device (os error 28)");
}

TEST(PosixTexts, ReadingADirectoryFails) {
    // Opening or reading the root directory as a file gives EISDIR, code 21, mapped to
    // IsADirectory.
    auto r = read_file_bytes("/");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::IsADirectory);
    EXPECT_EQ(r.error().text(), "Is a directory (os error 21)");
}

#else

// The system's message, trailing white space gone, then " (os error N)".
void expect_system_text(const Error& e, int code, ErrorKind kind) {
    // The system's message may end in a line break, so the character just before the suffix must
    // not be white space. The fallback text that starts with "OS Error" must not appear.
    SCOPED_TRACE(e.text());
    EXPECT_EQ(e.os_code(), code);
    EXPECT_EQ(e.kind(), kind);
    const std::string tail = " (os error " + std::to_string(code) + ")";
    const std::string& text = e.text();
    ASSERT_GT(text.size(), tail.size());
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
    const char last = text[text.size() - tail.size() - 1];
    EXPECT_TRUE(last != ' ' && last != '\n' && last != '\r' && last != '\t');
    EXPECT_EQ(text.find("OS Error"), std::string::npos);
}

TEST(WindowsTexts, FailuresCarryTheSystemMessageAndCode) {
    // The result is ignored because the directory may be left over from an earlier run.
    const std::string dir = scratch_path("win_dir");
    std::wstring wdir(dir.begin(), dir.end());
    ::CreateDirectoryW(wdir.c_str(), nullptr);
    struct Case {
        const char* label;
        std::string path;
        int code;
        ErrorKind kind;
    };
    // On Windows, opening a directory as a file gives ERROR_ACCESS_DENIED, which maps to
    // PermissionDenied.
    const std::vector<Case> cases = {
        {"missing file", scratch_path("win_missing"), ERROR_FILE_NOT_FOUND, ErrorKind::NotFound},
        {"missing directory", scratch_path("win_no_dir") + "\\file", ERROR_PATH_NOT_FOUND,
         ErrorKind::NotFound},
        {"directory opened as a file", dir, ERROR_ACCESS_DENIED, ErrorKind::PermissionDenied},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto r = read_file_bytes(c.path);
        ASSERT_FALSE(r);
        expect_system_text(r.error(), c.code, c.kind);
    }
    // Both Windows "exists" codes map to the same kind.
    EXPECT_EQ(Error::from_os(ERROR_FILE_EXISTS).kind(), ErrorKind::AlreadyExists);
    EXPECT_EQ(Error::from_os(ERROR_ALREADY_EXISTS).kind(), ErrorKind::AlreadyExists);
    ::RemoveDirectoryW(wdir.c_str());
}

TEST(WindowsTexts, ACodeWithoutMessageNamesFormatMessagesOwnError) {
    // No system message exists for this code.
    const int code = 0x3fffffff;
    // The fallback text is "OS Error N (FormatMessageW() returned error M)", where M must be a
    // non-empty run of digits.
    const std::string text = Error::from_os(code).text();
    const std::string lead = "OS Error " + std::to_string(code) + " (FormatMessageW() returned error ";
    ASSERT_EQ(text.substr(0, lead.size()), lead) << text;
    EXPECT_EQ(text.back(), ')');
    const std::string m = text.substr(lead.size(), text.size() - lead.size() - 1);
    ASSERT_FALSE(m.empty());
    EXPECT_EQ(m.find_first_not_of("0123456789"), std::string::npos) << text;
}

TEST(WindowsTexts, PathsAreUtf8AndIllFormedOnesAreRefused) {
    // A name outside every ANSI code page round-trips.
    const std::string path = scratch_path("win_\xce\xbb\xe2\x82\xac\xf0\x9f\x99\x82");
    write_file(path, "unicode");
    EXPECT_EQ(read_text(path), "unicode");
    ASSERT_TRUE(remove_file(path));
    // Each suffix is ill-formed UTF-8 and is refused during conversion, before any file is opened.
    for (std::string bad : {std::string("\xff"), std::string("\xed\xa0\x80"), std::string("\xc3")}) {
        auto r = File::create_truncate(scratch_path("win_bad_") + bad);
        ASSERT_FALSE(r);
        expect_system_text(r.error(), ERROR_NO_UNICODE_TRANSLATION, ErrorKind::Other);
    }
}

TEST(WindowsTexts, SeekBeyondTheSignedRangeIsRefusedByTheSystem) {
    std::string path = scratch_path("seek");
    ASSERT_TRUE(File::create_truncate(path));
    {
        auto f = File::open_read(path);
        ASSERT_TRUE(f);
        // Windows refuses 2^63 as a negative offset. The following seek to 1 MiB past the end of
        // the empty file is accepted, but reading there fails.
        auto r = f->seek(std::uint64_t{1} << 63);
        ASSERT_FALSE(r);
        expect_system_text(r.error(), ERROR_NEGATIVE_SEEK, ErrorKind::Other);
        ASSERT_TRUE(f->seek(1u << 20));
        EXPECT_EQ(*f->position(), 1u << 20);
        Bytes one(1);
        auto r2 = f->read_exact(one.mutable_span());
        ASSERT_FALSE(r2);
        EXPECT_EQ(r2.error().text(), "failed to fill whole buffer");
    }
    ASSERT_TRUE(remove_file(path));
}

bool under_wine() {
    return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

// The string is widened one char at a time.
std::wstring wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// What wine does not enforce: CREATE_ALWAYS with normal attributes is
// refused for a hidden or system file and drops a temporary file's
// attribute, and only the sharing keeps a second writer out.
TEST(WindowsFiles, TheOutputIsOpenedAsItIsWithoutWriteSharing) {
    // Opening with OPEN_ALWAYS keeps an existing file as it is. Leaving out write sharing keeps a
    // second writer out. Read and delete sharing let readers open the file, and let it be removed,
    // while it is held.
    const OutputOpenFlags flags = output_open_flags();
    EXPECT_EQ(flags.disposition, DWORD{OPEN_ALWAYS});
    EXPECT_EQ(flags.share & FILE_SHARE_WRITE, 0u);
    EXPECT_NE(flags.share & FILE_SHARE_READ, 0u);
    EXPECT_NE(flags.share & FILE_SHARE_DELETE, 0u);
}

// CREATE_ALWAYS with normal attributes is refused for a hidden or system
// file; the output is opened as it is and cut instead, and keeps them.
TEST(WindowsFiles, AHiddenOrSystemFileIsReplacedAndKeepsItsAttributes) {
    for (DWORD attribute : {DWORD{FILE_ATTRIBUTE_HIDDEN}, DWORD{FILE_ATTRIBUTE_SYSTEM},
                            DWORD{FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM}}) {
        SCOPED_TRACE(attribute);
        const std::string path = scratch_path("win_attr");
        write_file(path, "the old, longer content");
        ASSERT_TRUE(::SetFileAttributesW(wide(path).c_str(), attribute));
        const DWORD set = ::GetFileAttributesW(wide(path).c_str());
        ASSERT_NE(set, INVALID_FILE_ATTRIBUTES);
        // The test is skipped where the file system does not keep the attribute that was set.
        if ((set & attribute) != attribute) GTEST_SKIP() << "attributes not kept here: " << set;
        // The shorter new content shows the old file was cut, and the attribute check below shows
        // the file was kept, not recreated.
        write_file(path, "new");
        EXPECT_EQ(read_text(path), "new");
        EXPECT_EQ(::GetFileAttributesW(wide(path).c_str()) & attribute, attribute);
        // The attributes are cleared before the file is removed.
        ASSERT_TRUE(::SetFileAttributesW(wide(path).c_str(), FILE_ATTRIBUTE_NORMAL));
        ASSERT_TRUE(remove_file(path));
    }
}

// Writing a held temporary file through create_truncate must not clear its temporary attribute.
TEST_F(TempFiles, KeepTheTemporaryAttributeWhenWrittenAsOutput) {
    auto t = TempFile::create();
    ASSERT_TRUE(t) << t.error().text();
    {
        auto f = File::create_truncate(t->path());
        ASSERT_TRUE(f) << f.error().text();
        ASSERT_TRUE(f->write_all(std::string_view("patch bytes")));
    }
    EXPECT_EQ(read_text(t->path()), "patch bytes");
    const DWORD attributes = ::GetFileAttributesW(wide(t->path()).c_str());
    ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES);
    // wine drops the attribute at creation already (see above).
    if (!under_wine()) {
        EXPECT_TRUE(attributes & FILE_ATTRIBUTE_TEMPORARY);
    }
}

// The identity is the 128-bit file id and 64-bit volume serial wherever the
// system gives them.
TEST(WindowsFiles, IdentityComesFromTheFileIdQuery) {
    const std::string path = scratch_path("win_file_id");
    write_file(path, "x");
    auto f = File::open_read(path);
    ASSERT_TRUE(f);
    auto id = f->id();
    ASSERT_TRUE(id) << id.error().text();
    // Opening with access 0 and full sharing only queries metadata, so it works alongside f.
    HANDLE h = ::CreateFileW(wide(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    FILE_ID_INFO info;
    // The FileIdInfo query may fail where the system does not provide it; the test is then
    // skipped.
    const bool has_id = ::GetFileInformationByHandleEx(h, FileIdInfo, &info, sizeof info) != 0;
    ::CloseHandle(h);
    if (!has_id) GTEST_SKIP() << "no FileIdInfo here";
    std::uint64_t low = 0, high = 0;
    // The 16-byte identifier is split into two 64-bit halves, low bytes first; memcpy avoids
    // relying on the array's alignment.
    std::memcpy(&low, info.FileId.Identifier, 8);
    std::memcpy(&high, info.FileId.Identifier + 8, 8);
    EXPECT_EQ(id->device, info.VolumeSerialNumber);
    EXPECT_EQ(id->file, low);
    EXPECT_EQ(id->file_high, high);
    EXPECT_TRUE(id->known());
    f->close();
    ASSERT_TRUE(remove_file(path));
}

#endif

}  // namespace
}  // namespace quorvane
