/*
 * Fills buffers from the kernel's random source and builds version 4 UUIDs from them. The two fill
 * functions share one loop and differ in how they treat a failure: fill_random calls fatal, while
 * try_fill_random returns false.
 */
#include "velmorrith/support/uuid.hpp"
#include "velmorrith/support/panic.hpp"

#include "velmorrith/support/random.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace velmorrith::support {

void fill_random(std::span<std::uint8_t> bytes) {
  std::uint8_t* out = bytes.data();
  std::size_t n = bytes.size();
  while (n > 0) {
    // A call may deliver fewer bytes than asked, so the loop goes on with the rest.
    const ssize_t got = getrandom(out, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      support::fatal(std::string("the system random source failed: ") + std::strerror(errno));
    }
    out += got;
    n -= static_cast<std::size_t>(got);
  }
}

bool try_fill_random(std::span<std::uint8_t> bytes) {
  std::uint8_t* out = bytes.data();
  std::size_t n = bytes.size();
  while (n > 0) {
    const ssize_t got = getrandom(out, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      // Clears the whole buffer, including bytes already filled, so a failed call leaves no partly
      // random data.
      std::memset(bytes.data(), 0, bytes.size());
      return false;
    }
    out += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

std::string uuid_v4() {
  std::array<std::uint8_t, 16> b{};
  fill_random(b);
  // Only the high four bits are replaced: 0xAB becomes 0x4B.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    // Hyphens before these bytes give groups of 8, 4, 4, 4 and 12 digits, 36 characters in all.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kDigits[b[i] >> 4]);
    out.push_back(kDigits[b[i] & 0x0F]);
  }
  return out;
}

}  // namespace velmorrith::support
