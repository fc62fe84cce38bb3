// Random header values against the upload readers: the size parser, the file-name reader and
// its cleaning never throw, and what they accept keeps their promises (a size equal to the
// digits' value; a cleaned name that is valid UTF-8, non-empty, at most 120 characters, free of
// path separators and reserved characters, and not starting with a dot).
#include <string>

#include <gtest/gtest.h>

#include "kept/originals.hpp"
#include "velmorrith/support/base64.hpp"
#include "velmorrith/support/unicode.hpp"
#include "velmorrith/support_testing/fuzz_rng.hpp"
#include "wire/wire_kept.hpp"

namespace {

namespace shell = velmorrith::platform::shell;
using namespace velmorrith::desktop;
using namespace velmorrith::desktop::kept;
namespace unicode = velmorrith::unicode;

using Rng = velmorrith::testing::FuzzRng;

std::string random_text(Rng& rng, std::string_view alphabet, std::size_t max_len) {
  std::string s;
  const std::size_t n = rng.below(max_len + 1);
  for (std::size_t i = 0; i < n; ++i) {
    if (rng.below(8) == 0) s.push_back(static_cast<char>(rng.below(256)));
    else s.push_back(alphabet[rng.below(alphabet.size())]);
  }
  return s;
}

TEST(OriginalsHeaderFuzz, SizeParser) {
  Rng rng(105);
  for (int i = 0; i < 50000; ++i) {
    const std::string v = random_text(rng, "+0123456789 -a", 24);
    auto n = wire::parse_size_header(v);
    if (!n) continue;
    std::string_view digits = v;
    if (digits.front() == '+') digits.remove_prefix(1);
    ASSERT_FALSE(digits.empty()) << v;
    std::string stripped(digits);
    stripped.erase(0, std::min(stripped.find_first_not_of('0'), stripped.size() - 1));
    EXPECT_EQ(std::to_string(*n), stripped) << v;
  }
}

TEST(OriginalsHeaderFuzz, FileNameReader) {
  Rng rng(29);
  const std::string_view alphabet = "ab./\\:*?\"<>| \t.~\x01\x7f\xc2\x85\xe2\x80\x83\xc3\xa9";
  for (int i = 0; i < 30000; ++i) {
    std::string name = random_text(rng, alphabet, rng.below(10) == 0 ? 400 : 40);
    shell::CommandRequest req;
    req.command = "originals_open_in_app";
    req.payload = shell::RawBytes{"body"};
    // Mostly well-formed base64 of the random name, sometimes the raw text itself.
    req.headers.add("x-file-name", rng.below(4) == 0 ? name : velmorrith::support::base64_encode(name));
    auto upload = wire::read_file_upload(req);
    if (!upload) continue;
    const std::string& out = upload->name;
    ASSERT_FALSE(out.empty());
    EXPECT_TRUE(unicode::is_valid_utf8(out)) << name;
    EXPECT_LE(unicode::char_count(out), 120u) << name;
    EXPECT_EQ(out.find_first_of("/\\:*?\"<>|"), std::string::npos) << out;
    EXPECT_NE(out.front(), '.') << out;
  }
}

}  // namespace
