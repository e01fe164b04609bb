// Tests of the patch reader: opening over a file and over bytes (every case
// runs through both and must give the same outcome), entry lookup, the
// bounded zstd read-back and read_all_entries.
#include <gtest/gtest.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include "tensor_patch/reader.hpp"
#include "test_support.hpp"

namespace quorvane {
namespace {

using namespace testing_support;

// All 64 bits set, the largest offset or length the cases use; the reader must reject it as a
// position without wrapping past zero.
constexpr std::uint64_t kU64Max = ~std::uint64_t{0};
// The smallest position at which the file source's expected outcome differs: the cases at 2^63 and
// above give the file source the system's seek error (kEinval) instead of the bytes source's
// outcome.
constexpr std::uint64_t k2p63 = std::uint64_t{1} << 63;

// ---- patch bytes, built by hand -------------------------------------------

// One index record as JSON text; offsets and lengths are given as text so a
// template can say "@N" (N bytes into the payload area) or any number.
std::string rec(const std::string& off, const std::string& len,
                const std::string& method = "null") {
    // Compression is spliced in as raw JSON, so the default "null" writes a JSON null, and a named
    // method must bring its own quotes, e.g. "\"raw\"".
    return "{\"dtype\":\"U8\",\"shape\":[],\"data_offset\":" + off + ",\"data_len\":" + len +
           ",\"is_delta\":true,\"compression\":" + method + "}";
}

// The text make gives for the total length it is told, once that length is
// its own: offsets written as digits move the total, so repeat to a fixed
// point.
std::string settle(const std::function<std::string(std::uint64_t total)>& make) {
    // Worked example: if make(0) gives 98 bytes because "0" takes one digit, make(98) writes two
    // digits and gives 99, and make(99) gives 99 again, so it returns after the third round.
    std::uint64_t total = 0;
    // Sixteen rounds is the bound; a layout still changing size after that records a test failure
    // and yields an empty string instead of looping.
    for (int round = 0; round < 16; ++round) {
        std::string out = make(total);
        if (out.size() == total) return out;
        total = out.size();
    }
    ADD_FAILURE() << "layout did not settle";
    return {};
}

// A patch whose index is the text given, where "@N" stands for the offset N
// bytes into the payload area and "$N" for the patch's length plus N (N may
// be negative).
std::string patch_with_index(const std::string& area, const std::string& index_template) {
    // Two nested fixed points: settle supplies total, the whole patch's final length, and
    // lay_out's callback supplies start, the offset where the payload area begins. Both are known
    // before the index text is written.
    return settle([&](std::uint64_t total) {
        return lay_out(area, [&](std::uint64_t start) {
            std::string out;
            for (std::size_t i = 0; i < index_template.size(); ++i) {
                char c = index_template[i];
                if (c != '@' && c != '$') {
                    out += c;
                    continue;
                }
                // std::stoll reads the number after the marker, including a leading minus sign,
                // and used counts the characters it consumed. A marker not followed by digits
                // makes stoll throw.
                std::size_t used = 0;
                long long n = std::stoll(index_template.substr(i + 1), &used);
                // The sum is taken in unsigned 64-bit arithmetic, so a negative n wraps back
                // correctly. For example, "$-2" with total 120 becomes "118", as long as the
                // result is not below zero.
                out += std::to_string((c == '@' ? start : total) + n);
                // Skipping the consumed digits here, together with the loop's own ++i, resumes
                // copying at the first character after the number.
                i += used;
            }
            return out;
        });
    });
}

std::string zstd_frame(std::string_view content, int level = 1) {
    // ZSTD_compressBound gives the worst-case frame size, so one ZSTD_compress call always has
    // room; the string is then cut to the size actually written.
    std::string out(ZSTD_compressBound(content.size()), '\0');
    std::size_t n = ZSTD_compress(out.data(), out.size(), content.data(), content.size(), level);
    EXPECT_FALSE(ZSTD_isError(n));
    out.resize(n);
    return out;
}

// One frame of n zero bytes, compressed in pieces so that n is not held.
std::string streamed_zero_frame(std::uint64_t n) {
    // The pledged size goes into the frame header, so the finished frame declares its full content
    // size n even though no buffer of n bytes ever exists.
    ZSTD_CCtx* cctx = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, 1);
    ZSTD_CCtx_setPledgedSrcSize(cctx, n);
    std::string zeros(1 << 20, '\0');
    std::string out;
    std::string chunk(ZSTD_CStreamOutSize(), '\0');
    // Input is fed as pieces of at most 1 MiB of zeros, e.g. 1024 pieces for 2^30. The piece that
    // brings done up to n is passed with ZSTD_e_end; for n of 0 that is the first and only piece.
    for (std::uint64_t done = 0;;) {
        std::size_t take =
            static_cast<std::size_t>(std::min<std::uint64_t>(n - done, zeros.size()));
        done += take;
        ZSTD_EndDirective mode = done == n ? ZSTD_e_end : ZSTD_e_continue;
        ZSTD_inBuffer in{zeros.data(), take, 0};
        std::size_t left;
        do {
            ZSTD_outBuffer o{chunk.data(), chunk.size(), 0};
            left = ZSTD_compressStream2(cctx, &o, &in, mode);
            EXPECT_FALSE(ZSTD_isError(left));
            out.append(chunk.data(), o.pos);
        } while (mode == ZSTD_e_end ? left != 0 : in.pos < in.size);
        if (mode == ZSTD_e_end) break;
    }
    ZSTD_freeCCtx(cctx);
    return out;
}

// Deterministic bytes: each byte is the low eight bits of a mixed running counter, so the same n
// and seed always give the same data. Frames and expected texts therefore repeat from run to run.
std::string pseudo_random(std::size_t n, std::uint64_t seed) {
    std::string s(n, '\0');
    for (auto& c : s) {
        seed += 0x9E3779B97F4A7C15ull;
        std::uint64_t z = seed;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        c = static_cast<char>(z ^ (z >> 31));
    }
    return s;
}

// Content of prefix_len random bytes then zeros, exactly extra bytes longer
// than the largest output its own frame may be read back into, with that
// frame. The frame's length decides the bound, so settle the two together.
std::pair<std::string, std::string> boundary_frame(std::size_t prefix_len, std::size_t extra) {
    // The bound mirrors the CapacityBound rows: 128 * max(4 * frame length, 1024). A frame of up
    // to 256 bytes allows 131072 bytes of output; a frame of L bytes above that allows 512 * L.
    std::string prefix = pseudo_random(prefix_len, 7);
    std::uint64_t len = 0;
    for (int round = 0; round < 32; ++round) {
        std::uint64_t limit = 128 * std::max<std::uint64_t>(4 * len, 1024);
        // Content length depends on the frame length guessed so far, and the frame length depends
        // on the content. Each round recompresses until the frame is exactly the len that sized
        // it. The random prefix keeps the frame from collapsing to a few bytes.
        std::string content = prefix + std::string(limit + extra - prefix.size(), '\0');
        std::string frame = zstd_frame(content);
        if (frame.size() == len) return {content, frame};
        len = frame.size();
    }
    ADD_FAILURE() << "frame length did not settle";
    return {};
}

// ---- the two byte sources -------------------------------------------------

enum class Source { file, bytes };
// Every case runs once per entry here, file first, so both sources are held to the same
// expectation.
constexpr Source kSources[] = {Source::file, Source::bytes};

const char* source_name(Source s) { return s == Source::file ? "file" : "bytes"; }

// A copy, so the Bytes source owns its data apart from the test's string.
Bytes to_bytes(std::string_view s) { return Bytes::copy_of(s); }

std::string temp_path(const char* tag) {
    // The static counter keeps paths distinct within one process, and the process id keeps
    // concurrently running test binaries apart.
    static int counter = 0;
    return temp_dir() + "/quorvane_test_reader_" + std::to_string(process_id()) + "_" + tag +
           std::to_string(counter++);
}

// Writes and closes the content, reopens it for reading, then removes the path at once. Tests
// leave no named file behind, and the content is reached only through the returned handle.
File file_holding(std::string_view content) {
    std::string path = temp_path("src");
    auto out = File::create_truncate(path);
    EXPECT_TRUE(out.has_value());
    EXPECT_TRUE(out->write_all(content).has_value());
    out->close();
    auto in = File::open_read(path);
    EXPECT_TRUE(in.has_value());
    EXPECT_TRUE(remove_file(path).has_value());
    return std::move(*in);
}

// The file source receives an open File handle; the bytes source receives its own copy of the
// content.
Result<TensorPatchFile> open_from(Source s, std::string_view content) {
    if (s == Source::file) return open_patch_file(file_holding(content));
    return open_patch_bytes(to_bytes(content));
}

// ---- describing outcomes --------------------------------------------------

std::string kind_name(ErrorKind k) {
    // The default branch prints the enum's number, so a kind outside the listed ones still gives a
    // distinct string to compare.
    switch (k) {
        case ErrorKind::NotFound: return "NotFound";
        case ErrorKind::InvalidInput: return "InvalidInput";
        case ErrorKind::InvalidData: return "InvalidData";
        case ErrorKind::UnexpectedEof: return "UnexpectedEof";
        case ErrorKind::OutOfMemory: return "OutOfMemory";
        case ErrorKind::IsADirectory: return "IsADirectory";
        case ErrorKind::Other: return "Other";
        default: return "kind" + std::to_string(static_cast<int>(k));
    }
}

// Kind name, a space, then the error's text, e.g. "NotFound Patch not found" as the expectations
// spell it.
std::string show(const Error& e) { return kind_name(e.kind()) + " " + e.text(); }

// Short data in quotes with escapes, long data by length and checksum.
std::string show(std::string_view data) {
    // Data over 40 bytes is shown as its length and a 64-bit checksum in 16 hex digits. Large
    // payloads then compare exactly without being dumped into failure messages; the 64-byte buffer
    // holds either form.
    char buf[64];
    if (data.size() > 40) {
        std::uint64_t h = 0xcbf29ce484222325ull;
        for (unsigned char c : data) h = (h ^ c) * 0x100000001b3ull;
        std::snprintf(buf, sizeof buf, "<%zu bytes %016llx>", data.size(),
                      static_cast<unsigned long long>(h));
        return buf;
    }
    std::string out = "\"";
    for (unsigned char c : data) {
        // Printable ASCII other than quote and backslash is kept as is; everything else becomes
        // \xNN. That is why "\xc3\xa9" appears in expectations as "\\xc3\\xa9".
        if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
            out += static_cast<char>(c);
        } else {
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        }
    }
    return out + "\"";
}
std::string show(const Bytes& b) { return show(b.view()); }

// Everything a caller can observe: the open error, or the sorted names, the
// given lookups in order, and read_all_entries.
std::string observe(Result<TensorPatchFile> opened, const std::vector<std::string>& lookups) {
    // A failed open ends the observation with "open: " and the error; nothing else is tried.
    if (!opened) return "open: " + show(opened.error());
    std::string out = "names:";
    auto names = opened->patch_names();
    // Names are sorted here so the text does not depend on patch_names' order. std::string
    // compares bytes as unsigned, so "\xc3\xa9" sorts after "w".
    std::sort(names.begin(), names.end());
    for (const auto& n : names) out += " " + show(n);
    // Lookups run in the given order and may repeat, so a case can check that one read, even a
    // failed one, leaves later reads unchanged.
    for (const auto& name : lookups) {
        auto entry = opened->get_patch_entry(name);
        out += "\nget " + show(name) + ": " + (entry ? show(entry->data) : show(entry.error()));
    }
    // read_all_entries runs after the lookups. On failure only its error is shown, never a partial
    // list.
    auto all = opened->read_all_entries();
    out += "\nall:";
    if (!all) {
        out += " " + show(all.error());
    } else {
        for (const auto& [name, entry] : *all) out += " " + show(name) + "=" + show(entry.data);
    }
    return out;
}

// One scenario: a label for traces, the patch bytes, names to look up in order, and the observe
// text both sources must produce.
struct SourceCase {
    std::string label;
    std::string patch;
    std::vector<std::string> lookups;
    std::string expected;
    // Where a file source differs (offsets of 2^63 and more).
    std::optional<std::string> expected_file = std::nullopt;
};

// SCOPED_TRACE adds the label and source to any failure, so a mismatch names which of the two runs
// broke.
void run_cases(const std::vector<SourceCase>& cases) {
    for (const auto& c : cases) {
        for (Source s : kSources) {
            SCOPED_TRACE(c.label + " [" + source_name(s) + "]");
            const std::string& want =
                s == Source::file && c.expected_file ? *c.expected_file : c.expected;
            EXPECT_EQ(observe(open_from(s, c.patch), c.lookups), want);
        }
    }
}

// The short-read error's full text. kOpenEof is the same error as observe reports it when opening
// fails.
const std::string kEof = "UnexpectedEof failed to fill whole buffer";
const std::string kOpenEof = "open: " + kEof;
const std::string kBadMagic = "open: InvalidData Invalid patch file format";
// A seek to 2^63 or more, refused by the system: EINVAL, or on Windows (to
// which such a position is negative) ERROR_NEGATIVE_SEEK in its own words.
#ifdef _WIN32
const std::string kEinval = "Other " + Error::from_os(131).text();
#else
const std::string kEinval = "Other Invalid argument (os error 22)";
#endif

// ---- opening --------------------------------------------------------------

TEST(OpenPatch, MagicAndHeaderLength) {
    std::string good = patch_of({{"w", "abcd", std::nullopt}});
    std::vector<SourceCase> cases;
    // A header is "TPAT", an 8-byte little-endian length, then that many bytes of text. Sources of
    // 0 to 3 bytes lack the magic, and those of 4 to 11 bytes lack the length, so both fall short.
    for (std::size_t n = 0; n < 4; ++n)
        cases.push_back(
            {"source of " + std::to_string(n) + " bytes", good.substr(0, n), {}, kOpenEof});
    for (std::size_t n = 4; n < 12; ++n)
        cases.push_back({"TPAT and " + std::to_string(n - 4) + " bytes", good.substr(0, n), {},
                         kOpenEof});
    // Each magic is one wrong case, all zeros, or "TPAT" with the last byte's high bit set. Since
    // the magic alone already gives InvalidData rather than a short read, the magic is judged
    // before the length is read.
    for (const std::string& magic : {std::string("TPAX"), std::string("tpat"),
                                     std::string(4, '\0'), std::string("TPA\xd4")}) {
        cases.push_back({"magic " + show(magic) + " alone", magic, {}, kBadMagic});
        cases.push_back({"magic " + show(magic) + " before a whole patch",
                         magic + good.substr(4), {}, kBadMagic});
    }
    run_cases(cases);
}

TEST(OpenPatch, HeaderText) {
    // A header naming no index, with metadata length 0 and data offset 0, in the order
    // IndexPlacement's with passes them.
    std::string text = header_text(0, 0);
    // Header lengths from one byte over up to 2^64-1 give the same short-read error on both
    // sources. Whitespace after the JSON inside the stated length is accepted, and any other byte
    // is trailing data.
    run_cases({
        {"empty header text", container(""), {},
         "open: UnexpectedEof EOF while parsing a value at line 1 column 0"},
        {"empty header text, more bytes after it", container("", text), {},
         "open: UnexpectedEof EOF while parsing a value at line 1 column 0"},
        {"header length one beyond the source", "TPAT" + le64(text.size() + 1) + text, {},
         kOpenEof},
        {"header length 2^40 over a tiny source", "TPAT" + le64(std::uint64_t{1} << 40) + text,
         {}, kOpenEof},
        {"header length 2^63", "TPAT" + le64(k2p63) + text, {}, kOpenEof},
        {"header length 2^64-1", "TPAT" + le64(kU64Max) + text, {}, kOpenEof},
        {"header without entries", container(text), {"w"},
         "names:\nget \"w\": NotFound Patch not found\nall:"},
        {"whitespace after the header inside its length", container(text + " \t\r\n \n"), {},
         "names:\nall:"},
        {"other byte after the header inside its length", container(text + "\n x"), {},
         "open: InvalidData trailing characters at line 2 column 2"},
        {"bytes after the header length are not read", container(text, "garbage"), {},
         "names:\nall:"},
        {"header cut inside its text", container(text.substr(0, text.size() - 1)), {},
         "open: UnexpectedEof EOF while parsing an object at line 1 column " +
             std::to_string(text.size() - 1)},
    });
}

TEST(OpenPatch, IndexPlacement) {
    // rec("12", "1") names one byte at absolute offset 12. The magic's 4 bytes plus the length's 8
    // put the header text's opening brace there, which is why "w" reads "{".
    std::string body = "payload{\"w\":" + rec("12", "1") + "}";
    // Drops the 7 bytes of "payload", leaving the length of the index JSON alone.
    std::uint64_t index_len = body.size() - 7;
    auto with = [&](std::uint64_t metadata_len, std::uint64_t data_offset) {
        return container(header_text(metadata_len, data_offset), body);
    };
    // data_offset relative to the patch's own length.
    auto from_end = [&](std::uint64_t metadata_len, std::int64_t delta) {
        // data_offset = total + delta, settled so the patch's final length is used. A delta of
        // -index_len makes the index end exactly at the last byte.
        return settle([&](std::uint64_t total) { return with(metadata_len, total + delta); });
    };
    std::string placed = from_end(index_len, -static_cast<std::int64_t>(index_len));

    // A metadata length of 0 means no index is read, whatever data_offset says, even 2^64-1. The
    // index at 2^63 or more fails on the file source with the system's seek error.
    run_cases({
        {"no index, data_offset 2^64-1", with(0, kU64Max), {"w"},
         "names:\nget \"w\": NotFound Patch not found\nall:"},
        {"no index, data_offset past the end", with(0, 1000), {}, "names:\nall:"},
        {"index where the header says", placed, {}, "names: \"w\"\nall: \"w\"=\"{\""},
        {"index cut one byte short", placed.substr(0, placed.size() - 1), {}, kOpenEof},
        {"index at the end of the source", from_end(index_len, 0), {}, kOpenEof},
        {"index past the end of the source", from_end(index_len, 1), {}, kOpenEof},
        {"index at 2^62", with(index_len, std::uint64_t{1} << 62), {}, kOpenEof},
        {"index longer than the source", with(std::uint64_t{1} << 40, 12), {}, kOpenEof},
        {"index length 2^64-1", with(kU64Max, 12), {}, kOpenEof},
        {"index at 2^63", with(index_len, k2p63), {}, kOpenEof, "open: " + kEinval},
        {"index at 2^64-1", with(index_len, kU64Max), {}, kOpenEof, "open: " + kEinval},
    });
}

TEST(OpenPatch, IndexTextFaultsCountFromDataOffset) {
    auto patch = [](const std::string& index) { return patch_with_index("filler", index); };
    // Positions count from the index's own first byte. In "{\"w\" 1}" the stray 1 is character 6,
    // reported as column 6, not as a column in the whole file.
    run_cases({
        {"missing colon", patch("{\"w\" 1}"), {},
         "open: InvalidData expected `:` at line 1 column 6"},
        {"index ends inside a value", patch("{\"w\":"), {},
         "open: UnexpectedEof EOF while parsing a value at line 1 column 5"},
        {"index followed by whitespace", patch("{} \n\t"), {}, "names:\nall:"},
        {"index followed by text", patch("{}\n}"), {},
         "open: InvalidData trailing characters at line 2 column 1"},
    });
}

#ifndef _WIN32
// Descriptors are POSIX; on Windows a directory does not open as a file at
// all (the file layer's own tests cover that text).
TEST(OpenPatch, FileSourceClosesTheFileOnFailure) {
    // Cut magic, wrong magic, and a header with a trailing byte. Each open fails after the File is
    // moved in, and the descriptor, saved before the move, must then be closed: fcntl on it gives
    // -1 with EBADF.
    for (const std::string& bad : {std::string("TPA"), std::string("TPAX"),
                                   container(header_text(0, 0) + "x")}) {
        File f = file_holding(bad);
        int fd = f.fd();
        ASSERT_FALSE(open_patch_file(std::move(f)).has_value());
        errno = 0;
        EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << show(bad);
        EXPECT_EQ(errno, EBADF);
    }
}

TEST(OpenPatch, FileSourceReturnsSystemErrors) {
    // Opens the temporary directory as if it were a patch. When it reports size 0 the case is
    // skipped; otherwise opening must fail with the system's EISDIR text, and os_code must carry
    // that errno.
    auto dir = File::open_read(temp_dir());
    ASSERT_TRUE(dir.has_value());
    if (dir->size().value() == 0) GTEST_SKIP() << "directory reports no size";
    auto opened = open_patch_file(std::move(*dir));
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().text(), "Is a directory (os error 21)");
    EXPECT_EQ(opened.error().os_code(), EISDIR);
}
#endif

// ---- entry lookup ---------------------------------------------------------

TEST(GetPatchEntry, PayloadRanges) {
    // One readable entry "a" beside each damaged one, so a failure is seen to
    // leave the object usable.
    auto patch = [](const std::string& off, const std::string& len) {
        // Entry "a" is empty at the start of the area "abcdefgh"; "b" takes the offset and length
        // under test, written with @ relative to the area or with $ relative to the patch's end.
        return patch_with_index("abcdefgh",
                                "{\"a\":" + rec("@0", "0") + ",\"b\":" + rec(off, len) + "}");
    };
    std::string names = "names: \"a\" \"b\"";
    std::string a_ok = "\nget \"a\": \"\"";
    // Outcome when "b" falls short: its lookup and read_all_entries fail with the short-read error
    // while "a" still reads as empty, so one damaged entry does not spoil the object.
    std::string eof = names + "\nget \"b\": " + kEof + a_ok + "\nall: " + kEof;
    auto read = [&](const std::string& data) {
        return names + "\nget \"b\": " + data + a_ok + "\nall: \"a\"=\"\" \"b\"=" + data;
    };
    std::string einval = names + "\nget \"b\": " + kEinval + a_ok + "\nall: " + kEinval;
    std::vector<std::string> lookups = {"b", "a"};
    // "$-2" with length 2 reads the last two bytes, the closing braces of the record and the
    // index. Empty reads succeed at any offset on the bytes source, but at 2^63 or more the file
    // source still gets the seek error.
    run_cases({
        {"inside", patch("@2", "3"), lookups, read("\"cde\"")},
        {"up to the end", patch("$-2", "2"), lookups, read("\"}}\"")},
        {"running one past the end", patch("$-2", "3"), lookups, eof},
        {"starting at the end", patch("$0", "1"), lookups, eof},
        {"starting past the end", patch("$5", "1"), lookups, eof},
        {"length 2^40", patch("@0", "1099511627776"), lookups, eof},
        {"length 2^63", patch("@0", "9223372036854775808"), lookups, eof},
        {"length 2^64-1", patch("@0", "18446744073709551615"), lookups, eof},
        {"empty at the end", patch("$0", "0"), lookups, read("\"\"")},
        {"empty past the end", patch("$100000", "0"), lookups, read("\"\"")},
        {"empty at 2^62", patch("4611686018427387904", "0"), lookups, read("\"\"")},
        {"empty at 2^63", patch("9223372036854775808", "0"), lookups, read("\"\""), einval},
        {"empty at 2^64-1", patch("18446744073709551615", "0"), lookups, read("\"\""), einval},
        {"three bytes at 2^63", patch("9223372036854775808", "3"), lookups, eof, einval},
    });
}

// The file source reads at lookup time. An entry pointing past the written end fails at first,
// then the same opened object returns the four bytes appended afterward.
TEST(GetPatchEntry, FileSourceSeesBytesAddedAfterOpening) {
    // "late" points at the end of the patch as written; its bytes come later.
    std::string patch = patch_with_index("", "{\"late\":" + rec("$0", "4") + "}");
    // The writer's scope closes the file before it is reopened for reading.
    std::string path = temp_path("grow");
    {
        auto out = File::create_truncate(path);
        ASSERT_TRUE(out.has_value());
        ASSERT_TRUE(out->write_all(patch).has_value());
    }
    auto in = File::open_read(path);
    ASSERT_TRUE(in.has_value());
    auto opened = open_patch_file(std::move(*in));
    ASSERT_TRUE(opened.has_value());
    auto early = opened->get_patch_entry("late");
    ASSERT_FALSE(early.has_value());
    EXPECT_EQ(show(early.error()), kEof);
    {
        std::ofstream grow(path, std::ios::binary | std::ios::app);
        grow << "grew";
        ASSERT_TRUE(grow.flush());
    }
    auto late = opened->get_patch_entry("late");
    ASSERT_TRUE(late.has_value()) << late.error().text();
    EXPECT_EQ(late->data.view(), "grew");
    EXPECT_TRUE(remove_file(path).has_value());
}

TEST(GetPatchEntry, NamesMatchExactly) {
    // Matching is byte for byte: case, surrounding spaces and a cut UTF-8 prefix all miss, and the
    // empty string is a valid name of its own.
    std::string patch = patch_of({{"w", "ww", std::nullopt},
                                  {"", "empty name", std::nullopt},
                                  {"\xc3\xa9", "e acute", std::nullopt}});
    std::string nf = "NotFound Patch not found";
    run_cases({{"names", patch, {"W", "w ", " w", "w", "", "\xc3\xa9", "\xc3", "missing", "w"},
                "names: \"\" \"w\" \"\\xc3\\xa9\"\n"
                "get \"W\": " + nf + "\nget \"w \": " + nf + "\nget \" w\": " + nf +
                "\nget \"w\": \"ww\"\nget \"\": \"empty name\"\nget \"\\xc3\\xa9\": \"e acute\""
                "\nget \"\\xc3\": " + nf + "\nget \"missing\": " + nf + "\nget \"w\": \"ww\""
                "\nall: \"\"=\"empty name\" \"w\"=\"ww\" \"\\xc3\\xa9\"=\"e acute\""}});
}

TEST(GetPatchEntry, RepeatedIndexNameKeepsTheLaterRecord) {
    // The area "oldVnw" gives the first "w" "old", "v" "V" at 3, and the second "w" "nw" at 4. The
    // later record replaces the earlier one, and "raw" has no zstd, so its bytes return unchanged.
    std::string index = "{\"w\":" + rec("@0", "3") + ",\"v\":" + rec("@3", "1") +
                        ",\"w\":" + rec("@4", "2", "\"raw\"") + "}";
    std::string patch = patch_with_index("oldVnw", index);
    run_cases({{"w twice", patch, {"w"},
                "names: \"v\" \"w\"\nget \"w\": \"nw\"\nall: \"v\"=\"V\" \"w\"=\"nw\""}});
    auto opened = open_from(Source::bytes, patch);
    ASSERT_TRUE(opened.has_value());
    // Still two names, so the repeated key is not listed twice.
    EXPECT_EQ(opened->patch_names().size(), 2u);
    EXPECT_EQ(name_of(opened->index().find("w")->compression), std::optional<std::string>("raw"));
}

TEST(GetPatchEntry, MethodsDecideTheZstdReadBack) {
    std::string content = "hello hello hello hello";
    std::string frame = zstd_frame(content);
    struct Row {
        std::optional<std::string> method;
        bool decoded;
    };
    // By these rows, a payload is decoded exactly when the method text contains lowercase "zstd"
    // anywhere. Other case forms, partial spellings, the empty string and no method return the
    // stored frame as is.
    const Row rows[] = {
        {"raw_zstd", true}, {"residual_zstd", true}, {"sparse_zstd", true},
        {"zstd", true},     {"my zstd thing", true}, {"zstd_raw", true},
        {"_zstd", true},    {"ZSTD", false},         {"raw_ZSTD", false},
        {"Zstd", false},    {"zst", false},          {"z s t d", false},
        {"raw", false},     {"residual", false},     {"sparse", false},
        {"quant_res8", false}, {"", false},          {std::nullopt, false},
    };
    std::vector<Stored> entries;
    std::vector<std::pair<std::string, std::string>> want;  // name, shown data
    for (const Row& r : rows) {
        std::string name = r.method ? "m " + *r.method : "no method";
        entries.push_back({name, frame, r.method});
        want.emplace_back(name, show(r.decoded ? content : frame));
    }
    // Sorted by name, so the lines follow the order observe lists names and the order
    // read_all_entries returns them.
    std::sort(want.begin(), want.end());
    std::vector<std::string> lookups;
    std::string names = "names:", gets, all = "\nall:";
    for (const auto& [name, shown] : want) {
        lookups.push_back(name);
        names += " " + show(name);
        gets += "\nget " + show(name) + ": " + shown;
        all += " " + show(name) + "=" + shown;
    }
    run_cases({{"methods", patch_of(entries), lookups, names + gets + all}});
}

TEST(GetPatchEntry, EntryCarriesTheStoredRecord) {
    std::string content(5000, 'x');
    std::string frame = zstd_frame(content);
    std::string patch = patch_of({{"w", frame, "raw_zstd"}});
    for (Source s : kSources) {
        SCOPED_TRACE(source_name(s));
        auto opened = open_from(s, patch);
        ASSERT_TRUE(opened.has_value());
        auto entry = opened->get_patch_entry("w");
        ASSERT_TRUE(entry.has_value());
        EXPECT_EQ(entry->record, *opened->index().find("w"));
        // The record keeps the stored frame's length, not the 5000 bytes decoded from it.
        EXPECT_EQ(entry->record.data_len, frame.size());
        EXPECT_EQ(name_of(entry->record.compression), std::optional<std::string>("raw_zstd"));
        EXPECT_EQ(entry->data.view(), content);
    }
}

// ---- bounded zstd read-back -----------------------------------------------

TEST(ZstdReadBack, CapacityBound) {
    struct Row {
        std::uint64_t stored_len;
        std::uint64_t capacity;
    };
    // Worked rows: lengths 0 to 256 give 131072 = 128 * 1024. Length 257 gives 128 * 4 * 257 =
    // 131584, and 2^20 gives 128 * 4 * 2^20, which is 512 MiB.
    for (const Row& r : {Row{0, 131072}, Row{1, 131072}, Row{256, 131072}, Row{257, 131584},
                         Row{1 << 20, std::uint64_t{512} << 20}}) {
        EXPECT_EQ(zstd_readback_capacity(r.stored_len), r.capacity) << r.stored_len;
    }
    // Saturating products end at the machine's bound, which the machine can
    // hold: never more than its physical memory.
#ifdef _WIN32
    MEMORYSTATUSEX status{};
    status.dwLength = sizeof status;
    ASSERT_TRUE(::GlobalMemoryStatusEx(&status));
    std::uint64_t phys = status.ullTotalPhys;
#else
    // Physical memory as the page count times the page size.
    std::uint64_t phys = static_cast<std::uint64_t>(::sysconf(_SC_PHYS_PAGES)) *
                         static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
#endif
    // From 2^57 on, 512 * length passes 2^64. Every such length must then give the same top value:
    // more than 2^27, and no more than physical memory.
    std::uint64_t top = zstd_readback_capacity(kU64Max);
    EXPECT_LE(top, phys);
    EXPECT_GT(top, std::uint64_t{1} << 27);
    for (std::uint64_t len : {std::uint64_t{1} << 57, std::uint64_t{1} << 62, k2p63})
        EXPECT_EQ(zstd_readback_capacity(len), top) << len;
}

std::string read_back_failure(const std::string& method) {
    // The method is quoted verbatim, with no escaping, as the last row's expectation shows.
    return "InvalidData failed to decompress zstd payload for method " + method;
}

TEST(ZstdReadBack, OutputBoundedByStoredLength) {
    auto [small_exact_content, small_exact] = boundary_frame(0, 0);
    auto [small_over_content, small_over] = boundary_frame(0, 1);
    auto [big_exact_content, big_exact] = boundary_frame(3000, 0);
    auto [big_over_content, big_over] = boundary_frame(3000, 1);
    // These asserts pin each frame to its side of the 256-byte threshold, so the four rows test
    // both bound formulas exactly at their edge and one byte past it.
    ASSERT_EQ(small_exact_content.size(), 131072u);
    ASSERT_LE(small_over.size(), 256u);
    ASSERT_GT(big_exact.size(), 256u);
    ASSERT_EQ(big_exact_content.size(), 512 * big_exact.size());
    ASSERT_EQ(big_over_content.size(), 512 * big_over.size() + 1);

    // Level 3 keeps a frame of 1 MiB of zeros under 256 bytes, so its allowed output is 131072
    // bytes and the read-back must fail.
    std::string mib_zeros = zstd_frame(std::string(1 << 20, '\0'), 3);
    ASSERT_LT(mib_zeros.size(), 256u);
    std::string gib_zeros = streamed_zero_frame(std::uint64_t{1} << 30);

    // A single raw block of 5 bytes in a frame that claims 2^60 bytes.
    std::string claims_huge = std::string("\x28\xb5\x2f\xfd\xe0", 5) +
                              le64(std::uint64_t{1} << 60) + std::string("\x29\x00\x00", 3) +
                              "abcde";

    // Random bytes do not compress, so the frame exceeds its content and 512 * L is far above
    // 300000; the data reads back whole.
    std::string random = pseudo_random(300000, 3);
    std::string random_frame = zstd_frame(random);
    std::string cut = random_frame.substr(0, random_frame.size() / 2);

    struct Row {
        std::string label, frame, method, want;
    };
    std::vector<Row> rows = {
        {"128*1024 bytes from a small frame", small_exact, "raw_zstd", show(small_exact_content)},
        {"one byte more than 128*1024", small_over, "raw_zstd", read_back_failure("raw_zstd")},
        {"512*L bytes from a frame over 256 bytes", big_exact, "residual_zstd",
         show(big_exact_content)},
        {"one byte more than 512*L", big_over, "residual_zstd", read_back_failure("residual_zstd")},
        {"1 MiB of zeros in a tiny frame", mib_zeros, "raw_zstd", read_back_failure("raw_zstd")},
        {"1 GiB of zeros", gib_zeros, "sparse_zstd", read_back_failure("sparse_zstd")},
        {"frame claiming 2^60 bytes", claims_huge, "raw_zstd", read_back_failure("raw_zstd")},
        {"incompressible data", random_frame, "raw_zstd", show(random)},
        {"truncated frame", cut, "raw_zstd", read_back_failure("raw_zstd")},
        {"not a frame", "plain bytes", "zstd", read_back_failure("zstd")},
        {"empty payload decodes to nothing", "", "raw_zstd", show(std::string())},
        {"method shown as stored", "junk", "a \"zstd\"\n\\x", read_back_failure("a \"zstd\"\n\\x")},
    };
    std::vector<SourceCase> cases;
    for (const Row& r : rows) {
        // A failed read-back makes read_all_entries show only the error; otherwise it shows "w"
        // with the data. Looking up "w" twice checks that both reads agree.
        std::string all = r.want.starts_with("InvalidData") ? r.want : "\"w\"=" + r.want;
        cases.push_back({r.label, patch_of({{"w", r.frame, r.method}}), {"w", "w"},
                         "names: \"w\"\nget \"w\": " + r.want + "\nget \"w\": " + r.want +
                             "\nall: " + all});
    }
    run_cases(cases);
}

// ---- read_all_entries -----------------------------------------------------

TEST(ReadAllEntries, FirstFailureInBytewiseOrder) {
    std::string bad_frame = "not a frame";
    std::string past = std::to_string(std::uint64_t{1} << 40);
    // Records are joined in the order given, so the index's written order differs from the sorted
    // order the reader uses.
    auto index = [&](std::vector<std::pair<std::string, std::string>> recs) {
        std::string out = "{";
        for (const auto& [name, record] : recs)
            out += (out.size() > 1 ? ",\"" : "\"") + name + "\":" + record;
        return out + "}";
    };
    std::string area = bad_frame + "good";
    // Names are read in ascending byte order, and the first failure is returned. "a" reads, then
    // "z" at offset 2^40 falls short before the broken frame under "\xc3\xa9" is reached, so the
    // short read wins.
    run_cases({
        {"z cut short sorts before e-acute broken frame",
         patch_with_index(area, index({{"\xc3\xa9", rec("@0", "11", "\"raw_zstd\"")},
                                       {"z", rec(past, "4", "null")},
                                       {"a", rec("@11", "4", "null")}})),
         {},
         "names: \"a\" \"z\" \"\\xc3\\xa9\"\nall: " + kEof},
        {"a longer name sorts by its bytes, not its length",
         patch_with_index(area, index({{"b", rec("@0", "11", "\"raw_zstd\"")},
                                       {"ab", rec(past, "4", "null")},
                                       {"a", rec("@11", "4", "null")}})),
         {},
         "names: \"a\" \"ab\" \"b\"\nall: " + kEof},
        {"every entry readable",
         patch_with_index(area, index({{"b", rec("@11", "4", "null")},
                                       {"a", rec("@0", "4", "null")},
                                       {"B", rec("@4", "3", "null")}})),
         {},
         "names: \"B\" \"a\" \"b\"\nall: \"B\"=\"a f\" \"a\"=\"not \" \"b\"=\"good\""},
    });
}

TEST(ReadAllEntries, FramesOfDifferentSizesInOneCall) {
    // Large, small, empty and large again, with plain entries between them.
    std::vector<Stored> entries;
    // The fourth content ends in 9000 bytes of 'z', so it is compressible; the empty content
    // checks that a frame of nothing decodes inside a batch.
    std::vector<std::string> contents = {pseudo_random(70000, 1), "tiny", "",
                                         pseudo_random(150000, 2) + std::string(9000, 'z'),
                                         pseudo_random(300, 3)};
    for (std::size_t i = 0; i < contents.size(); ++i) {
        entries.push_back({"f" + std::to_string(i), zstd_frame(contents[i]), "raw_zstd"});
        entries.push_back({"p" + std::to_string(i), contents[i], std::nullopt});
    }
    for (Source s : kSources) {
        SCOPED_TRACE(source_name(s));
        auto opened = open_from(s, patch_of(entries));
        ASSERT_TRUE(opened.has_value());
        auto all = opened->read_all_entries();
        ASSERT_TRUE(all.has_value());
        ASSERT_EQ(all->size(), entries.size());
        for (const auto& [name, entry] : *all)
            EXPECT_EQ(show(entry.data), show(contents[name[1] - '0'])) << name;
    }
}

TEST(ReadAllEntries, ReturnsNamesInAscendingOrder) {
    std::vector<Stored> entries;
    // Each entry's data is its own name. Ascending byte order puts "w10" before "w2", and UTF-8
    // lead bytes at 0xc3 and above after all ASCII.
    for (const char* n : {"w2", "\xf4\x8f\xbf\xbf", "w10", "A", "w1", "", "w", "\xc3\xa9"})
        entries.push_back({n, n, std::nullopt});
    auto opened = open_from(Source::bytes, patch_of(entries));
    ASSERT_TRUE(opened.has_value());
    auto all = opened->read_all_entries();
    ASSERT_TRUE(all.has_value());
    std::vector<std::string> got;
    for (const auto& [name, entry] : *all) {
        EXPECT_EQ(entry.data.view(), name);
        got.push_back(name);
    }
    EXPECT_EQ(got, (std::vector<std::string>{"", "A", "w", "w1", "w10", "w2", "\xc3\xa9",
                                             "\xf4\x8f\xbf\xbf"}));
}

}  // namespace
}  // namespace quorvane
