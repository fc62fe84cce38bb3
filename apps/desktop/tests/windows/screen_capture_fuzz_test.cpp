// Bounded mutation fuzzing of joining a capture onto an earlier picture: the earlier picture
// comes from the front end, so any bytes must end in a joined picture within the limits or in
// an error text. Fixed seeds, a fixed number of rounds and a time cap, in-process so that the
// sanitizer build sees every fault.
#include <gtest/gtest.h>

#include <chrono>
#include <random>

#include "velmorrith/support/base64.hpp"
#include "windows/screen_capture.hpp"

namespace {

namespace windows = velmorrith::desktop::windows;
namespace screen = velmorrith::platform::screen;
using velmorrith::support::base64_encode;

#ifdef VELMORRITH_SANITIZE
constexpr int kRounds = 5000;
constexpr auto kTimeCap = std::chrono::seconds(40);
#else
constexpr int kRounds = 20000;
constexpr auto kTimeCap = std::chrono::seconds(15);
#endif

screen::RgbaImage noise(std::uint32_t w, std::uint32_t h, std::mt19937_64& rng) {
  screen::RgbaImage img = screen::blank_image(w, h);
  for (auto& b : img.pixels) b = static_cast<std::uint8_t>(rng());
  return img;
}

// The big-endian 32-bit values a mutation writes over a header's size fields.
const std::uint32_t kSizes[] = {0, 1, 2, 999, 1000, 9999, 10000, 10001, 50000, 65535, 65536, 0x7FFFFFFF, 0xFFFFFFFF};

class Mutator {
 public:
  explicit Mutator(std::uint64_t seed) : rng_(seed) {}
  std::string mutate(std::string s) {
    const int steps = 1 + static_cast<int>(pick(3));
    for (int i = 0; i < steps && !s.empty(); ++i) {
      switch (pick(6)) {
        case 0:  // flip bytes
          for (int k = static_cast<int>(pick(4)); k >= 0; --k) s[pick(s.size())] = static_cast<char>(pick(256));
          break;
        case 1: {  // a size over a header field (PNG width and height sit at 16 and 20)
          const std::size_t at = pick(2) == 0 ? 16 + 4 * pick(2) : pick(s.size());
          const std::uint32_t v = kSizes[pick(std::size(kSizes))];
          for (int b = 0; b < 4 && at + b < s.size(); ++b) s[at + b] = static_cast<char>(v >> (24 - 8 * b));
          break;
        }
        case 2: {  // delete a range
          const std::size_t at = pick(s.size());
          s.erase(at, 1 + pick(std::min<std::size_t>(64, s.size() - at)));
          break;
        }
        case 3: {  // duplicate a range
          const std::size_t at = pick(s.size());
          const std::size_t len = 1 + pick(std::min<std::size_t>(128, s.size() - at));
          s.insert(pick(s.size() + 1), s.substr(at, len));
          break;
        }
        case 4:  // cut the tail
          s.resize(pick(s.size()));
          break;
        default:  // random bytes
          for (int k = static_cast<int>(pick(8)); k >= 0; --k) s.insert(pick(s.size() + 1), 1, static_cast<char>(pick(256)));
          break;
      }
    }
    return s;
  }
  std::size_t pick(std::size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }

 private:
  std::mt19937_64 rng_;
};

TEST(JoinOntoFuzz, AnyEarlierPictureJoinsWithinTheLimitsOrFails) {
  std::mt19937_64 rng(0x5C12EE);
  std::vector<std::string> seeds;
  for (auto [w, h] : {std::pair{40u, 30u}, std::pair{64u, 9u}, std::pair{1u, 1u}}) {
    seeds.push_back(windows::encode_png(noise(w, h, rng)).value());
    seeds.push_back(windows::encode_jpeg(noise(w, h, rng), 90).value());
  }
  const screen::RgbaImage shots[] = {noise(64, 48, rng), noise(40, 30, rng), noise(1, 1, rng)};

  Mutator m(20261217);
  const auto end = std::chrono::steady_clock::now() + kTimeCap;
  int rounds = 0, joined = 0;
  for (; rounds < kRounds && std::chrono::steady_clock::now() < end; ++rounds) {
    std::string bytes = m.mutate(seeds[m.pick(seeds.size())]);
    std::string text = base64_encode(std::string_view(bytes));
    if (m.pick(8) == 0 && !text.empty()) text[m.pick(text.size())] = "A=+/-_ \n"[m.pick(8)];  // the text itself
    const screen::RgbaImage& shot = shots[m.pick(std::size(shots))];
    auto r = windows::join_onto(text, shot);
    if (!r) {
      ASSERT_FALSE(r.error().empty());
      continue;
    }
    ++joined;
    ASSERT_GE(r->width, 1u);
    ASSERT_LE(r->height, windows::kMaxJoinedHeight);
    ASSERT_LE(static_cast<std::uint64_t>(r->width) * r->height, windows::kMaxJoinedPixels);
    ASSERT_EQ(r->pixels.size(), static_cast<std::size_t>(r->width) * r->height * 4);
    ASSERT_TRUE(windows::encode_jpeg(*r, 90).has_value());
  }
  EXPECT_GT(rounds, 100);
  EXPECT_GT(joined, 0);  // the mutations leave some pictures readable
}

}  // namespace
