#include "velmorrith/core-algo/extract/secret_mask.hpp"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <utility>

#include "velmorrith/support/unicode.hpp"

namespace velmorrith::secret_mask {
namespace {

constexpr std::string_view kPatternWhat = "static pattern compiles";
constexpr std::string_view kPrivateKeyKind = "a private key block";

// RFC 7468 encapsulation boundaries of private keys: plain, RSA, EC, DSA, ENCRYPTED, OPENSSH...
// A label holding digits or hyphens is not one.
constexpr std::string_view kBeginLine = R"(-----BEGIN[A-Z ]*PRIVATE KEY-----)";
constexpr std::string_view kEndLine = R"(-----END[A-Z ]*PRIVATE KEY-----)";

// Vendor prefixes are the ones each vendor documents for that kind of credential.
constexpr std::string_view kAwsAccessKeyId = R"(\bAKIA[A-Z0-9]{16}\b)";
// gh + p (personal access), o (OAuth), u (user-to-server), s (server-to-server), r (refresh).
constexpr std::string_view kGitHubToken = R"(\bgh[pousr]_[A-Za-z0-9]{36,}\b)";
// xox + b (bot), a (app), p (user), r (refresh), s (session).
constexpr std::string_view kSlackToken = R"(\bxox[baprs]-[A-Za-z0-9-]{10,}\b)";
constexpr std::string_view kGoogleApiKey = R"(\bAIza[A-Za-z0-9_\-]{35}\b)";
// Live-mode secret and restricted keys.
constexpr std::string_view kStripeLiveKey = R"(\b[sr]k_live_[A-Za-z0-9]{24,}\b)";
// No word boundary at the end: the run is taken as long as it goes.
constexpr std::string_view kAnthropicKey = R"(\bsk-ant-[A-Za-z0-9_\-]{20,})";
constexpr std::string_view kInlineAssignment =
    R"((?i)\b(?:api[_-]?key|secret[_-]?key|access[_-]?token|client[_-]?secret)\s*[:=]\s*['"]([A-Za-z0-9_\-./+]{16,})['"])";

[[noreturn]] void broken_invariant(std::string_view what) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(what.size()), what.data());
  std::fflush(stderr);
  std::abort();
}

regex::Regex must(std::string_view pattern, regex::Options options = {}) {
  return regex::Regex::must(pattern, options, kPatternWhat);
}

const regex::Regex& begin_line_pattern() {
  static const regex::Regex re = must(kBeginLine);
  return re;
}

const regex::Regex& end_line_pattern() {
  static const regex::Regex re = must(kEndLine);
  return re;
}

// Every non-blank line of key material becomes one marker line; blank lines (a lone carriage
// return included) stay as they are, so the number of lines does not change.
void append_masked_body(std::string& out, std::string_view body) {
  std::size_t start = 0;
  while (true) {
    const std::size_t nl = body.find('\n', start);
    const std::string_view line = body.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (unicode::trim(line).empty()) {
      out += line;
    } else {
      out += kSecretMarker;
    }
    if (nl == std::string_view::npos) return;
    out += '\n';
    start = nl + 1;
  }
}

// Private-key blocks: the begin line, the shortest body up to the next end line (or the end of
// the text), the end line. This is exactly what private_key_block_pattern() matches; the two
// searches run here instead of the lazy pattern because a backtracking engine gives up on a
// lazy run over a very long text, and a key must never stay unmasked because its text is long.
std::optional<std::string> mask_private_keys(std::string_view text) {
  const regex::Regex& begin = begin_line_pattern();
  const regex::Regex& end = end_line_pattern();
  // Checked once for all the searches below: a text of many blocks costs its length, not its
  // length times the number of blocks.
  const regex::Subject subject(text);
  std::optional<regex::Match> first = begin.find(subject);
  if (!first) return std::nullopt;

  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  std::optional<regex::Match> b = std::move(first);
  while (b) {
    const std::size_t body_start = b->end();
    out += text.substr(copied, b->start() - copied);
    out += text.substr(b->start(), body_start - b->start());
    const std::optional<regex::Match> e = end.find(subject, body_start);
    const std::size_t body_end = e ? e->start() : text.size();
    const std::size_t block_end = e ? e->end() : text.size();
    append_masked_body(out, text.substr(body_start, body_end - body_start));
    out += text.substr(body_end, block_end - body_end);
    copied = block_end;
    if (block_end >= text.size()) break;
    b = begin.find(subject, block_end);
  }
  out += text.substr(copied);
  return out;
}

std::string mask_entry(std::string_view text, const SecretPattern& entry) {
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  for (const regex::Match& m : entry.pattern.find_all(text)) {
    if (m.groups.empty() || !m.groups[0].matched) broken_invariant("group 0 is the match");
    out += text.substr(copied, m.start() - copied);
    if (entry.value_group == 0) {
      out += kSecretMarker;
    } else {
      if (entry.value_group >= m.groups.size() || !m.groups[entry.value_group].matched) {
        broken_invariant("the pattern's value group matched");
      }
      const regex::Group& g = m.groups[entry.value_group];
      out += text.substr(m.start(), g.start - m.start());
      out += kSecretMarker;
      out += text.substr(g.end, m.end() - g.end);
    }
    copied = m.end();
  }
  out += text.substr(copied);
  return out;
}

}  // namespace

std::span<const SecretPattern> secret_patterns() {
  static const std::vector<SecretPattern> table = [] {
    std::vector<SecretPattern> t;
    t.reserve(7);
    t.push_back({"an AWS access key id", must(kAwsAccessKeyId), 0});
    t.push_back({"a GitHub token", must(kGitHubToken), 0});
    t.push_back({"a Slack token", must(kSlackToken), 0});
    t.push_back({"a Google API key", must(kGoogleApiKey), 0});
    t.push_back({"a Stripe live key", must(kStripeLiveKey), 0});
    t.push_back({"an Anthropic API key", must(kAnthropicKey), 0});
    t.push_back({"an inline secret/api-key/token assignment", must(kInlineAssignment), 1});
    return t;
  }();
  return table;
}

const regex::Regex& private_key_block_pattern() {
  static const regex::Regex re = [] {
    std::string p;
    p += '(';
    p += kBeginLine;
    p += ")(.*?)(";
    p += kEndLine;
    p += R"(|\z))";
    return must(p, regex::Options{.dot_all = true});
  }();
  return re;
}

MaskedText mask_secrets(std::string_view text) {
  MaskedText result;
  if (unicode::is_valid_utf8(text)) {
    result.text = std::string(text);
  } else {
    result.text = unicode::sanitize_utf8(text);
  }

  if (std::optional<std::string> masked = mask_private_keys(result.text)) {
    result.text = std::move(*masked);
    result.kinds.push_back(kPrivateKeyKind);
  }

  for (const SecretPattern& entry : secret_patterns()) {
    if (!entry.pattern.is_match(result.text)) continue;
    result.kinds.push_back(entry.description);
    result.text = mask_entry(result.text, entry);
  }
  return result;
}

}  // namespace velmorrith::secret_mask
