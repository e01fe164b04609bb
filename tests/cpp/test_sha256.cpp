// SHA-256 of the system's library against digests published with the
// algorithm and ones made by an independent tool.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sha256.hpp"

namespace quorvane {
namespace {

// Renders each byte as two lowercase hex digits, high nibble first, so a digest compares as text
// against the expected strings; a byte 0xba gives kHex[11] then kHex[10], that is "ba".
std::string hex(const Sha256Digest& d) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (std::uint8_t b : d) {
        out += kHex[b >> 4];
        out += kHex[b & 15];
    }
    return out;
}

// Views the characters of s as unsigned bytes without copying, so the span is only as long-lived
// as s's storage; every caller here passes a literal or a substring of kTwoBlocks, whose
// characters outlive each call.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// 1 MiB whose bytes are not periodic in the block size: i * 7 mod 251.
std::vector<std::uint8_t> mebibyte() {
    std::vector<std::uint8_t> v(std::size_t{1} << 20);
    // Byte 36, for example, is 252 mod 251 = 1; the values repeat every 251 bytes, and 251 shares
    // no factor with 64.
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<std::uint8_t>(i * 7 % 251);
    return v;
}

// 56 bytes, past the 55 that fit in one 64-byte block together with the padding byte and the
// 8-byte length, so its padding spills into a second block.
constexpr std::string_view kTwoBlocks = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
constexpr std::string_view kTwoBlocksDigest =
    "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1";
constexpr std::string_view kMebibyteDigest =
    "e76e4c02227083fd12207b7bc85287bb9e02a618fed3bd8eab1bc2daeda2fb53";

// Each digest comes from a single call over the whole input: empty, three bytes, the two-block
// string, and the mebibyte.
TEST(Sha256, KnownDigestsInOneUpdate) {
    struct Case {
        std::string_view input;
        std::string_view digest;
    };
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {kTwoBlocks, kTwoBlocksDigest},
    };
    for (const Case& c : cases) {
        std::optional<Sha256Digest> d = sha256(bytes_of(c.input));
        // ASSERT_TRUE ends the test before *d is read when no digest came back; streaming the
        // input shows which case failed.
        ASSERT_TRUE(d) << c.input;
        EXPECT_EQ(hex(*d), c.digest) << c.input;
    }
    std::vector<std::uint8_t> big = mebibyte();
    std::optional<Sha256Digest> d = sha256(big);
    ASSERT_TRUE(d);
    EXPECT_EQ(hex(*d), kMebibyteDigest);
}

TEST(Sha256, SplitUpdatesGiveTheDigestOfTheConcatenation) {
    // Cuts inside a block, on the 64-byte boundary, and empty pieces between.
    for (std::size_t cut : {std::size_t{0}, std::size_t{1}, std::size_t{55}, std::size_t{56},
                            std::size_t{kTwoBlocks.size()}}) {
        std::optional<Sha256> h = Sha256::start();
        ASSERT_TRUE(h);
        h->update(bytes_of(kTwoBlocks.substr(0, cut)));
        // An empty update between the two halves must leave the state unchanged for the digest to
        // match.
        h->update({});
        h->update(bytes_of(kTwoBlocks.substr(cut)));
        std::optional<Sha256Digest> d = h->finish();
        ASSERT_TRUE(d);
        EXPECT_EQ(hex(*d), kTwoBlocksDigest) << "cut at " << cut;
    }
    // The mebibyte in uneven pieces, one of them a single byte.
    std::vector<std::uint8_t> big = mebibyte();
    std::span<const std::uint8_t> rest(big);
    std::optional<Sha256> h = Sha256::start();
    ASSERT_TRUE(h);
    // The pieces sum to 304161 bytes, so 744415 remain for the final update; 1 + 63 lands exactly
    // on a block boundary, and 4097 then leaves one byte past the next one.
    for (std::size_t piece : {std::size_t{1}, std::size_t{63}, std::size_t{4097}, std::size_t{300000}}) {
        h->update(rest.first(piece));
        // Advances rest so that the next piece starts where this one ended.
        rest = rest.subspan(piece);
    }
    h->update(rest);
    std::optional<Sha256Digest> d = h->finish();
    ASSERT_TRUE(d);
    EXPECT_EQ(hex(*d), kMebibyteDigest);
}

TEST(Sha256, DigestsAreIndependentAndMovable) {
    // Two digests in flight at once, one of them moved midway.
    std::optional<Sha256> a = Sha256::start();
    std::optional<Sha256> b = Sha256::start();
    ASSERT_TRUE(a && b);
    a->update(bytes_of("ab"));
    b->update(bytes_of(kTwoBlocks));
    // The moved-to object must carry the "ab" already fed to it, so adding "c" gives the same
    // digest as the "abc" case above; b is fed in between and finished afterwards to show that the
    // two states share nothing.
    Sha256 moved = std::move(*a);
    moved.update(bytes_of("c"));
    std::optional<Sha256Digest> da = moved.finish();
    std::optional<Sha256Digest> db = b->finish();
    ASSERT_TRUE(da && db);
    EXPECT_EQ(hex(*da), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(hex(*db), kTwoBlocksDigest);
}

}  // namespace
}  // namespace quorvane
