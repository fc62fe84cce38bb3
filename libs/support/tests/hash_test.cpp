/*
 * Checks SHA-256 and the hex conversions against fixed answers and against each other. The hash is
 * taken in one call and in pieces, and both must give the same digest.
 */
#include "velmorrith/support/hash.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using velmorrith::hash::Sha256;
using velmorrith::hash::sha256_hex;
using velmorrith::hash::to_hex;
using velmorrith::hash::from_hex;

TEST(Sha256, KnownDigests) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // These 56 bytes fit in one 64-byte block, but the padding needs at least 9 more, so a second
  // block is required.
  EXPECT_EQ(sha256_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

TEST(Sha256, IncrementalMatchesOneShotOverOneMegabyte) {
  std::string data(1 << 20, '\0');
  // The pattern repeats every 251 bytes, which does not line up with 64-byte blocks, so a block
  // hashed twice or out of order would not go unnoticed.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 131 + 7) % 251);

  Sha256 h;
  // Uneven pieces cross the 64-byte block boundary in every position.
  std::size_t pos = 0, step = 1;
  while (pos < data.size()) {
    std::size_t n = std::min(step, data.size() - pos);
    // Odd steps use the byte span overload and even steps the string one, so both feed the same
    // running state.
    if (step % 2 == 0) {
      h.update(std::string_view(data).substr(pos, n));
    } else {
      h.update(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data.data()) + pos, n));
    }
    pos += n;
    // Sizes run 1, 4, 13, 40, 121, 364, 93 and so on, never 0 and at most 1000, so the loop always
    // advances.
    step = step * 3 % 1000 + 1;
  }
  EXPECT_EQ(to_hex(h.finish()), sha256_hex(data));
  EXPECT_EQ(sha256_hex(std::string(1000000, 'a')),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(ToHex, LowercaseTwoDigitsPerByte) {
  std::vector<std::uint8_t> bytes{0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(to_hex(bytes), "000fa0ff");
  EXPECT_EQ(to_hex(std::span<const std::uint8_t>{}), "");
}

TEST(FromHex, EitherCaseAndOnlyWholeBytes) {
  EXPECT_EQ(from_hex("000fA0fF"), (std::vector<std::uint8_t>{0x00, 0x0f, 0xa0, 0xff}));
  EXPECT_EQ(from_hex(""), std::vector<std::uint8_t>{});
  // Odd lengths, a bad digit in either place, a space and an "0x" prefix each refuse the whole
  // text.
  for (std::string_view bad : {"0", "abc", "0g", "g0", " 0", "0x"}) EXPECT_EQ(from_hex(bad), std::nullopt) << bad;
}

}  // namespace
