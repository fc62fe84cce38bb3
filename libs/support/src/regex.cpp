// Oniguruma behind velmorrith::regex. The compiled regex_t is never written after onig_new,
// so one Regex serves many threads at once; each search brings its own OnigRegion.
//
// Oniguruma assumes the subject is well-formed in the encoding and may read past a truncated
// sequence at the end. Texts that are not valid UTF-8 are therefore searched through a copy of
// the same length in which every byte of a malformed sequence is replaced by U+001A (the
// ASCII "substitute" control): offsets stay those of the caller's text, and each malformed
// byte is one character, as unicode::decode_next sees it.

#include "velmorrith/support/regex.hpp"
#include "velmorrith/support/panic.hpp"

#include "velmorrith/support/unicode.hpp"

#include <fmt/core.h>
#include <oniguruma.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace velmorrith::regex {
namespace {

constexpr char kPlaceholder = '\x1A';

void ensure_initialized() {
  static std::once_flag once;
  std::call_once(once, [] {
    OnigEncoding encodings[] = {ONIG_ENCODING_UTF8};
    onig_initialize(encodings, 1);
  });
}

std::string error_text(int code, OnigErrorInfo* info) {
  OnigUChar buf[ONIG_MAX_ERROR_MESSAGE_LEN + 1] = {};
  if (info != nullptr) {
    onig_error_code_to_str(buf, code, info);
  } else {
    onig_error_code_to_str(buf, code);
  }
  return std::string(reinterpret_cast<const char*>(buf));
}

// Owns an OnigRegion for the length of one call.
struct RegionHolder {
  OnigRegion* region = onig_region_new();
  ~RegionHolder() {
    if (region != nullptr) onig_region_free(region, 1);
  }
  RegionHolder() = default;
  RegionHolder(const RegionHolder&) = delete;
  RegionHolder& operator=(const RegionHolder&) = delete;
};

const OnigUChar* begin_of(const Subject& s) { return reinterpret_cast<const OnigUChar*>(s.searched().data()); }
const OnigUChar* end_of(const Subject& s) { return begin_of(s) + s.searched().size(); }

Match to_match(const OnigRegion* region) {
  Match m;
  m.groups.resize(static_cast<std::size_t>(region->num_regs));
  for (int i = 0; i < region->num_regs; ++i) {
    if (region->beg[i] == ONIG_REGION_NOTPOS) continue;
    m.groups[i] = Group{static_cast<std::size_t>(region->beg[i]), static_cast<std::size_t>(region->end[i]), true};
  }
  return m;
}

// Byte length of the character at `pos` (1 at the end, so loops always advance).
std::size_t char_len_at(std::string_view s, std::size_t pos) {
  if (pos >= s.size()) return 1;
  std::size_t next = pos;
  unicode::decode_next(s, next);
  return next - pos;
}

}  // namespace

// The text Oniguruma may safely see: the caller's own bytes when they are valid UTF-8,
// otherwise a same-length copy with malformed bytes replaced.
Subject::Subject(std::string_view text) : text_(text), searched_(text) {
  if (unicode::is_valid_utf8(text)) return;
  copy_.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t at = pos;
    const char32_t c = unicode::decode_next(text, pos);
    if (c == unicode::kReplacement && pos - at == 1 && static_cast<unsigned char>(text[at]) >= 0x80) {
      copy_.push_back(kPlaceholder);
    } else {
      copy_.append(text.substr(at, pos - at));
    }
  }
  searched_ = copy_;
}

struct Regex::Impl {
  // Constant after construction.
  OnigRegex reg = nullptr;
  std::string pattern;
  OnigOptionType options = ONIG_OPTION_NONE;

  // The pattern anchored at both ends, for full_match only; built on first use.
  mutable std::once_flag anchored_once;
  mutable OnigRegex anchored = nullptr;

  ~Impl() {
    if (reg != nullptr) onig_free(reg);
    if (anchored != nullptr) onig_free(anchored);
  }

  // \A(?:pattern)\z. A pattern that ends inside a (?x) comment or an open \Q quote would
  // swallow the closing part; that shows as a compile error of the wrapped form (the group
  // stays open), and then the comment or the quote is closed first.
  OnigRegex anchored_reg() const {
    std::call_once(anchored_once, [this] {
      for (std::string_view close : {")\\z", "\n)\\z", "\\E)\\z"}) {
        std::string wrapped = "\\A(?:";
        wrapped += pattern;
        wrapped += close;
        OnigErrorInfo info{};
        const auto* p = reinterpret_cast<const OnigUChar*>(wrapped.data());
        OnigRegex r = nullptr;
        if (onig_new(&r, p, p + wrapped.size(), options, ONIG_ENCODING_UTF8, ONIG_SYNTAX_PERL_NG, &info) ==
            ONIG_NORMAL) {
          anchored = r;
          return;
        }
      }
    });
    return anchored;
  }

  // Leftmost match in `subject` starting at or after `from` (a character boundary).
  std::optional<Match> search(const Subject& subject, std::size_t from) const {
    if (from > subject.searched().size()) return std::nullopt;
    RegionHolder holder;
    if (holder.region == nullptr) return std::nullopt;
    const int r = onig_search(reg, begin_of(subject), end_of(subject), begin_of(subject) + from, end_of(subject),
                              holder.region, ONIG_OPTION_NONE);
    // ONIG_MISMATCH, or an engine limit (retry or stack) reached: both mean no match found.
    if (r < 0) return std::nullopt;
    return to_match(holder.region);
  }

  // The matches of find_all: after an empty match the search moves on by one character, and an
  // empty match right where the previous match ended is skipped, so "x*" over "ab" is matched
  // at 0, 1 and 2 but "a*" over "aab" only at 0 and 3.
  template <typename Fn>
  void each_match(const Subject& subject, Fn&& fn) const {
    const std::string_view s = subject.searched();
    std::size_t pos = 0;
    std::size_t last_end = std::string_view::npos;
    while (pos <= s.size()) {
      std::optional<Match> m = search(subject, pos);
      if (!m) break;
      const std::size_t start = m->start();
      const std::size_t end = m->end();
      if (start == end) {
        if (start != last_end) {
          fn(*m);
          last_end = end;
        }
        if (end >= s.size()) break;
        pos = end + char_len_at(s, end);
      } else {
        fn(*m);
        last_end = end;
        pos = end;
      }
    }
  }
};

Regex::Regex(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;
Regex::~Regex() = default;

std::expected<Regex, std::string> Regex::compile(std::string_view pattern, Options options) {
  ensure_initialized();
  if (!unicode::is_valid_utf8(pattern)) return std::unexpected(std::string("pattern is not valid UTF-8"));
  // Unnamed groups capture even when the pattern also has named ones, as in Perl.
  OnigOptionType opt = ONIG_OPTION_CAPTURE_GROUP;
  if (options.ignore_case) opt |= ONIG_OPTION_IGNORECASE;
  if (options.dot_all) opt |= ONIG_OPTION_MULTILINE;  // Oniguruma's MULTILINE: dot matches newline
  if (options.ascii_classes) {
    opt |= ONIG_OPTION_WORD_IS_ASCII | ONIG_OPTION_DIGIT_IS_ASCII | ONIG_OPTION_SPACE_IS_ASCII |
           ONIG_OPTION_POSIX_IS_ASCII;
  }
  auto impl = std::make_unique<Impl>();
  OnigErrorInfo info{};
  const auto* p = reinterpret_cast<const OnigUChar*>(pattern.data());
  const int r = onig_new(&impl->reg, p, p + pattern.size(), opt, ONIG_ENCODING_UTF8, ONIG_SYNTAX_PERL_NG, &info);
  if (r != ONIG_NORMAL) {
    impl->reg = nullptr;  // onig_new frees what it allocated on failure
    return std::unexpected(error_text(r, &info));
  }
  impl->pattern.assign(pattern);
  impl->options = opt;
  return Regex(std::move(impl));
}

Regex Regex::must(std::string_view pattern, Options options, std::string_view what) {
  auto compiled = compile(pattern, options);
  if (!compiled) {
    support::fatal(fmt::format("{}: {}", what, compiled.error()));
  }
  return std::move(*compiled);
}

std::size_t Regex::group_count() const { return static_cast<std::size_t>(onig_number_of_captures(impl_->reg)); }

bool Regex::is_match(std::string_view text) const {
  const Subject subject(text);
  const int r = onig_search(impl_->reg, begin_of(subject), end_of(subject), begin_of(subject), end_of(subject),
                            nullptr, ONIG_OPTION_NONE);
  return r >= 0;
}

std::optional<Match> Regex::find(std::string_view text, std::size_t from) const {
  if (from > text.size()) return std::nullopt;
  const Subject subject(text);
  return find(subject, from);
}

std::optional<Match> Regex::find(const Subject& subject, std::size_t from) const {
  if (from > subject.text().size()) return std::nullopt;
  return impl_->search(subject, unicode::ceil_boundary(subject.text(), from));
}

std::optional<Match> Regex::full_match(std::string_view text) const {
  // Anchoring inside the pattern lets backtracking find a path that ends at the end, so
  // "a|ab" fully matches "ab".
  const OnigRegex anchored = impl_->anchored_reg();
  if (anchored == nullptr) return std::nullopt;
  const Subject subject(text);
  RegionHolder holder;
  if (holder.region == nullptr) return std::nullopt;
  const int r = onig_match(anchored, begin_of(subject), end_of(subject), begin_of(subject), holder.region,
                           ONIG_OPTION_NONE);
  if (r < 0 || static_cast<std::size_t>(r) != subject.searched().size()) return std::nullopt;
  return to_match(holder.region);
}

std::vector<Match> Regex::find_all(std::string_view text) const {
  const Subject subject(text);
  std::vector<Match> out;
  impl_->each_match(subject, [&](const Match& m) { out.push_back(m); });
  return out;
}

std::string Regex::replace_all(std::string_view text, std::string_view replacement) const {
  const std::string clean_replacement = unicode::sanitize_utf8(replacement);
  return replace_all(text, [&](const Match&, std::string_view) { return clean_replacement; });
}

std::string Regex::replace_all(std::string_view text,
                               const std::function<std::string(const Match&, std::string_view text)>& fn) const {
  const Subject subject(text);
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  // Pieces between matches are cut at character boundaries, so sanitizing them one by one
  // gives the same result as sanitizing the whole text.
  impl_->each_match(subject, [&](const Match& m) {
    out += unicode::sanitize_utf8(text.substr(copied, m.start() - copied));
    std::string piece = fn(m, text);
    if (unicode::is_valid_utf8(piece)) {
      out += piece;
    } else {
      out += unicode::sanitize_utf8(piece);
    }
    copied = m.end();
  });
  out += unicode::sanitize_utf8(text.substr(copied));
  return out;
}

}  // namespace velmorrith::regex
