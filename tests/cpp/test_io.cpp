// File layer: exact reads, full writes, seeks and the error texts callers show.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "io.hpp"

namespace quorvane {
namespace {

std::string scratch_path(const char* name) {
    return testing::TempDir() + "quorvane_io_" + name;
}

TEST(IoError, OsTextCarriesTheSystemMessageAndCode) {
    EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
    IoError e = IoError::from_os(ENOENT);
    EXPECT_EQ(e.kind(), ErrorKind::NotFound);
    EXPECT_EQ(e.os_code(), ENOENT);
    EXPECT_EQ(IoError::from_os(EEXIST).kind(), ErrorKind::AlreadyExists);
}

TEST(IoError, FixedTexts) {
    EXPECT_EQ(IoError::unexpected_eof().text(), "failed to fill whole buffer");
    EXPECT_EQ(IoError::unexpected_eof().kind(), ErrorKind::UnexpectedEof);
    EXPECT_EQ(IoError::write_zero().text(), "failed to write whole buffer");
    EXPECT_EQ(IoError::write_zero().kind(), ErrorKind::WriteZero);
}

TEST(Paths, NulIsRefusedBeforeTheSystemSeesIt) {
    std::string path = scratch_path("nul");
    std::string with_nul = path + std::string("\0x", 2);
    auto expect_refused = [](const IoResult<File>& r) {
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
    // The file named by the part before the NUL was never created.
    EXPECT_NE(::access(path.c_str(), F_OK), 0);
}

TEST(Files, WriteReadSeekRoundTrip) {
    std::string path = scratch_path("rw");
    {
        auto f = File::create_truncate(path);
        ASSERT_TRUE(f);
        ASSERT_TRUE(f->write_all(std::string_view("hello, world")));
        ASSERT_TRUE(f->seek(7));
        ASSERT_TRUE(f->write_all(std::string_view("WORLD")));
    }
    auto f = File::open_read(path);
    ASSERT_TRUE(f);
    EXPECT_EQ(*f->size(), 12u);
    ASSERT_TRUE(f->seek(7));
    Bytes buf(5);
    ASSERT_TRUE(f->read_exact(buf.mutable_span()));
    EXPECT_EQ(buf.view(), "WORLD");
    auto more = f->read_exact(buf.mutable_span());
    ASSERT_FALSE(more);
    EXPECT_EQ(more.error().text(), "failed to fill whole buffer");

    auto whole = read_file_bytes(path);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->view(), "hello, WORLD");
    ASSERT_TRUE(remove_file(path));
}

TEST(Files, SeekBeyondTheSignedRangeIsRefusedByTheSystem) {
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

TEST(Files, MissingFileAndCreateNew) {
    std::string path = scratch_path("missing");
    (void)remove_file(path);
    auto r = read_file_bytes(path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "No such file or directory (os error 2)");

    ASSERT_TRUE(File::create_new(path));
    auto again = File::create_new(path);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind(), ErrorKind::AlreadyExists);
    ASSERT_TRUE(remove_file(path));
    auto gone = remove_file(path);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().kind(), ErrorKind::NotFound);
}

TEST(Files, WriteToFullDeviceReportsTheSystemError) {
    auto f = File::create_truncate("/dev/full");
    if (!f) GTEST_SKIP() << "no /dev/full here";
    auto r = f->write_all(std::string_view("x"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "No space left on device (os error 28)");
}

TEST(Files, ReadingADirectoryFails) {
    auto r = read_file_bytes("/");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::IsADirectory);
}

}  // namespace
}  // namespace quorvane
