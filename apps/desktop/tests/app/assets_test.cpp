// The embedded front end and its policy: hashes recomputed here from the fixture's files, one
// nonce per response, and the path fallbacks that client-side routes rely on.
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "app/app_context.hpp"
#include "app/embedded_assets.hpp"
#include "velmorrith/platform/shell_assets.hpp"
#include "velmorrith/support/base64.hpp"
#include "velmorrith/support/hash.hpp"

namespace shell = velmorrith::platform::shell;
using namespace velmorrith::desktop;
using namespace velmorrith::desktop::app;

namespace {

// Reads in binary mode, so the bytes that are hashed and compared are exactly those on disk. A
// file that cannot be opened gives an empty string, which then shows up as a mismatch in the
// caller.
std::string read(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}
// Builds the hash as a policy spells it, quotes included. The 32 digest bytes become 44 base64
// characters, the length that hashes_in looks for.
std::string source(const std::string& bytes) {
  auto d = velmorrith::hash::sha256(bytes);
  return "'sha256-" + velmorrith::support::base64_encode(std::span<const std::uint8_t>(d)) + "'";
}

// Returns a set, so the order of the hashes in the policy plays no part in the comparisons.
std::set<std::string> hashes_in(const std::string& csp) {
  std::set<std::string> out;
  std::regex re("'sha256-[A-Za-z0-9+/=]{44}'");
  for (std::sregex_iterator it(csp.begin(), csp.end(), re), end; it != end; ++it) out.insert(it->str());
  return out;
}

TEST(Assets, PolicyCarriesRecomputedHashesAndAFreshNonce) {
  const std::filesystem::path dist = VELMORRITH_FRONTEND_DIST;
  std::set<std::string> scripts;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dist)) {
    if (e.path().extension() == ".js") scripts.insert(source(read(e.path())));
  }
  const std::string page = read(dist / "index.html");
  std::set<std::string> expected = scripts;
  // Inline scripts: script elements without a src attribute, the text between the tags.
  std::regex inline_re("<script(?![^>]*\\ssrc=)[^>]*>([\\s\\S]*?)</script>");
  int inline_count = 0;
  for (std::sregex_iterator it(page.begin(), page.end(), inline_re), end; it != end; ++it) {
    expected.insert(source((*it)[1].str()));
    ++inline_count;
  }
  // Guards the pattern as well as the page: if it stopped matching, the expected set would lack
  // the inline hash.
  ASSERT_EQ(inline_count, 1);
  auto provider = embedded_asset_provider();
  auto a = shell::serve_asset(*provider, content_security_policy(), "/");
  auto b = shell::serve_asset(*provider, content_security_policy(), "/");
  ASSERT_TRUE(a && b && a->csp && b->csp);
  EXPECT_EQ(a->key, "/index.html");
  // Set equality fails on an extra hash as well as on a missing one.
  EXPECT_EQ(hashes_in(*a->csp), expected);
  std::smatch na, nb;
  std::regex nonce_re("'nonce-([A-Za-z0-9+/=]+)'");
  ASSERT_TRUE(std::regex_search(*a->csp, na, nonce_re));
  ASSERT_TRUE(std::regex_search(*b->csp, nb, nonce_re));
  EXPECT_NE(na[1].str(), nb[1].str());
  // The nonce in the policy must be the one written into the same response's page, with no
  // placeholder left behind.
  EXPECT_NE(a->bytes.find("nonce=\"" + na[1].str() + "\""), std::string::npos);
  EXPECT_EQ(a->bytes.find(shell::kStyleNoncePlaceholder), std::string::npos);
  EXPECT_TRUE(a->csp->starts_with("default-src 'self'; script-src 'self' "));
  EXPECT_TRUE(a->csp->ends_with("; frame-ancestors 'none'"));
  // The text-recognition page has no inline script: only the script files' hashes.
  auto ocr = shell::serve_asset(*provider, content_security_policy(), "/ocr-reader.html");
  ASSERT_TRUE(ocr);
  EXPECT_EQ(hashes_in(*ocr->csp), scripts);
  // Served bytes equal the files, apart from the nonces.
  EXPECT_EQ(*provider->get("/assets/app-Tn4kW2cD.js"), read(dist / "assets/app-Tn4kW2cD.js"));
}

TEST(Assets, PathFallbacks) {
  auto provider = embedded_asset_provider();
  struct Case {
    const char* path;
    const char* key;
  };
  // Covers a directory with and without its slash, a page without its extension, and unknown
  // paths, which get the root page. "/Guides/" differs from "/guides/" only in case and still
  // falls back to the root.
  for (auto c : std::vector<Case>{{"/", "/index.html"}, {"", "/index.html"}, {"/guides/", "/guides/index.html"},
                                  {"/guides", "/guides/index.html"}, {"/live/compact", "/index.html"},
                                  {"/Guides/", "/index.html"}, {"/ocr-reader", "/ocr-reader.html"},
                                  {"/notification-icon.png", "/index.html"}}) {
    auto a = shell::serve_asset(*provider, content_security_policy(), c.path);
    ASSERT_TRUE(a) << c.path;
    EXPECT_EQ(a->key, c.key) << c.path;
  }
  // The provider has no such entry, so the root page served for this path above comes from
  // serve_asset's fallback.
  EXPECT_FALSE(provider->get("/notification-icon.png"));
  EXPECT_FALSE(brotli_decode("not brotli at all"));
}

}  // namespace
