#pragma once
// The fuzz tests' seeded generator (splitmix64): the same seed gives the same cases on every
// machine, so a failing case can be run again.

#include <cstddef>
#include <cstdint>

namespace velmorrith::testing {

class FuzzRng {
 public:
  explicit FuzzRng(std::uint64_t seed) : s_(seed) {}
  std::uint64_t next() {
    s_ += 0x9E3779B97F4A7C15ull;
    std::uint64_t z = s_;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
  bool chance(std::size_t one_in) { return below(one_in) == 0; }

 private:
  std::uint64_t s_;
};

}  // namespace velmorrith::testing
