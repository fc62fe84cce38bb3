/*
 * Vets an update offer step by step and reads the small local settings that go with it. parse_feed
 * yields plain strings, ensure_newer and check_address judge the version and the address, and
 * SignatureCheck judges the installer's bytes. These steps do not call one another, so the caller
 * has to run each: parse_feed, for example, accepts a url on a foreign host. Refusals come back as
 * OfferError values with a fixed sentence, except that install_id, the one function here that
 * touches the disk, passes on the system's text.
 */
#include "velmorrith/update-verify/update_verify.hpp"

#include <fcntl.h>
#include <sodium.h>

#include <system_error>

#include "velmorrith/support/base64.hpp"
#include "velmorrith/support/file_io.hpp"
#include "velmorrith/support/json.hpp"
#include "velmorrith/support/random.hpp"
#include "velmorrith/support/try.hpp"
#include "velmorrith/support/unicode.hpp"
#include "velmorrith/update-verify/minisign.hpp"

#ifndef VELMORRITH_UPDATE_HOST
#error "VELMORRITH_UPDATE_HOST must be set by the build"
#endif
#ifndef VELMORRITH_DOWNLOAD_HOST
#error "VELMORRITH_DOWNLOAD_HOST must be set by the build"
#endif

namespace velmorrith::update_verify {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kIdFile = "update-id";
// Sixteen random bytes are 128 bits, which at 6 bits a character take 22 Base64url characters
// without padding.
constexpr std::size_t kIdLength = 22;

OfferError error(OfferError::Kind kind, std::string text) { return OfferError{kind, std::move(text)}; }

OfferError bad_feed(std::string text) { return error(OfferError::Kind::BadFeed, std::move(text)); }
OfferError bad_signature(std::string text) { return error(OfferError::Kind::BadSignature, std::move(text)); }

// An empty body counts as blank, since the loop then finds nothing to object to.
bool is_blank(std::string_view body) {
  for (char c : body) {
    if (c != '\t' && c != '\n' && c != '\f' && c != '\r' && c != ' ') return false;
  }
  return true;
}

// A required string member, or an optional one that may be absent or null.
bool read_text(const json::Value& feed, std::string_view key, std::string& out) {
  const json::Value* v = feed.find(key);
  // A missing member and one of another type fail alike. An empty string passes here; parse_feed
  // refuses it afterwards for the members where it matters.
  if (v == nullptr || !v->is_string()) return false;
  out = *v->if_string();
  return true;
}
bool read_optional_text(const json::Value& feed, std::string_view key, std::optional<std::string>& out) {
  const json::Value* v = feed.find(key);
  // `out` is left as it was, so the caller must pass in an empty optional.
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = *v->if_string();
  return true;
}

bool host_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.'; }

// The Base64 text of a file that must be UTF-8 text once decoded.
std::optional<std::string> decode_text(std::string_view text) {
  // Trimming first lets the Base64 text carry surrounding white space, such as a final line feed.
  auto bytes = support::base64_decode(unicode::trim(text));
  if (!bytes) return std::nullopt;
  std::string out(bytes->begin(), bytes->end());
  if (!unicode::is_valid_utf8(out)) return std::nullopt;
  return out;
}

bool comment_separator(char c) { return c == '\t' || c == ' ' || c == ';' || c == ','; }

// The first piece of the trusted comment that begins with "version:", without that prefix.
std::optional<std::string_view> signed_version(std::string_view comment) {
  constexpr std::string_view kPrefix = "version:";
  std::size_t i = 0;
  // After the last piece `i` becomes size + 1, which ends the loop; `i` equal to size is still a
  // valid start for an empty piece. In "timestamp:1 version:1.2.0" the first piece ends at 11, the
  // next starts at 12 and the result is "1.2.0".
  while (i <= comment.size()) {
    std::size_t end = i;
    while (end < comment.size() && !comment_separator(comment[end])) ++end;
    const std::string_view piece = comment.substr(i, end - i);
    // The first match wins. A bare "version:" gives an empty text, not none, so finish treats it
    // as a version to compare.
    if (piece.starts_with(kPrefix)) return piece.substr(kPrefix.size());
    i = end + 1;
  }
  return std::nullopt;
}

// Accepts the Base64url alphabet without padding, the form in which install_id writes a new id.
bool valid_id(std::string_view id) {
  if (id.size() != kIdLength) return false;
  for (char c : id) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Up to `limit` bytes of a file, not through a link; none when it cannot be read or is longer.
std::optional<std::string> read_small_file(const fs::path& path, std::size_t limit) {
  // O_NOFOLLOW makes the open fail when the last path component is a symbolic link, and O_NONBLOCK
  // keeps it from waiting for a writer if the path is a FIFO.
  auto text = support::read_file(path, limit, O_NOFOLLOW | O_NONBLOCK);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// Writes `text` as a new file beside `path`, then moves it over `path`; the system's text on
// failure.
std::optional<std::string> write_replacing(const fs::path& path, std::string_view text) {
  // Mode 0600 lets only the owner read or write the file. The result reads the other way round
  // from most here: none means success.
  auto w = support::write_file_atomically(path, text, {.mode = 0600, .no_follow = true});
  if (!w) return support::errno_text(w.error().error);
  return std::nullopt;
}

}  // namespace

Result<std::optional<Feed>> parse_feed(std::string_view body) {
  // A blank body is a success holding an empty optional, so callers must test the result first and
  // the optional second.
  if (is_blank(body)) return std::optional<Feed>();
  const auto shape = [] { return std::unexpected(bad_feed("the update feed is not in the expected shape")); };
  auto parsed = json::parse(body);
  if (!parsed || !parsed->is_object()) return shape();
  Feed feed;
  if (!read_text(*parsed, "version", feed.version) || !read_text(*parsed, "url", feed.url) ||
      !read_text(*parsed, "signature", feed.signature) || !read_optional_text(*parsed, "notes", feed.notes) ||
      !read_optional_text(*parsed, "pub_date", feed.pub_date)) {
    return shape();
  }
  // The parsed value is dropped and the feed keeps the version as text, which ensure_newer parses
  // again.
  if (!parse_semver(feed.version)) return std::unexpected(bad_feed("the update feed's version is not a version"));
  if (feed.url.empty() || feed.signature.empty()) {
    return std::unexpected(bad_feed("the update feed has no archive or signature"));
  }
  return std::optional<Feed>(std::move(feed));
}

Result<void> ensure_newer(std::string_view running, std::string_view offered) {
  const auto current = parse_semver(running);
  if (!current) return std::unexpected(bad_feed("the running version is not a version"));
  const auto offer = parse_semver(offered);
  if (!offer) return std::unexpected(bad_feed("the update feed's version is not a version"));
  // An equal version is refused as well. From 1.2.0, an offered 1.2.0+1 passes because build
  // metadata ranks higher, while 1.2.0-rc.1 does not.
  if (compare(*offer, *current) <= 0) return std::unexpected(error(OfferError::Kind::NotNewer, "the offered version is not newer"));
  return {};
}

const Hosts& build_hosts() {
  // Built once on the first call, even when threads race for it, and it lives until the program
  // ends, so the returned reference stays valid.
  static const Hosts hosts{VELMORRITH_UPDATE_HOST, VELMORRITH_DOWNLOAD_HOST};
  return hosts;
}

Result<HostKind> check_address(std::string_view address, const Hosts& hosts) {
  const auto refuse = [] {
    return std::unexpected(error(OfferError::Kind::BadAddress, "the update address is not one of ours"));
  };
  constexpr std::string_view kScheme = "https://";
  if (!address.starts_with(kScheme)) return refuse();
  std::string_view host = address.substr(kScheme.size());
  // The host ends at the first "/", "?" or "#"; with none of them, find_first_of gives npos and
  // the whole rest is the host.
  host = host.substr(0, host.find_first_of("/?#"));
  if (host.empty()) return refuse();
  for (char c : host) {
    // ":" and "@" are not host characters, so a port or user name is refused even with the right
    // host: adding ":443" is enough to fail.
    if (!host_char(c)) return refuse();
  }
  // The lengths are part of the match: a configured host of another length is never accepted, so a
  // change of host name may need a change here.
  if (host.size() == 22 && host == hosts.update_host) return HostKind::UpdateHost;
  if (host.size() == 24 && host == hosts.download_host) return HostKind::DownloadHost;
  return refuse();
}

// Holds its own copies of the key, signature and version, so the texts given to begin need not
// outlive that call.
struct SignatureCheck::State {
  minisign::PublicKey key;
  minisign::Signature signature;
  std::string version;
  crypto_generichash_state hash;
};

SignatureCheck::SignatureCheck(std::unique_ptr<State> state) : state_(std::move(state)) {}
// The moves and the destructor are defined here because unique_ptr needs the complete State to
// delete it. A moved-from check has a null `state_` and must not be used for update or finish.
SignatureCheck::SignatureCheck(SignatureCheck&&) noexcept = default;
SignatureCheck& SignatureCheck::operator=(SignatureCheck&&) noexcept = default;
SignatureCheck::~SignatureCheck() = default;

Result<SignatureCheck> SignatureCheck::begin(std::string_view signature, std::string_view public_key,
                                             std::string_view offered_version) {
  const auto key_text = decode_text(public_key);
  if (!key_text) return std::unexpected(bad_signature("the update key is not valid"));
  // Both texts are decoded before either is parsed, so a signature that is not Base64 is reported
  // ahead of a key file with the wrong lines.
  const auto sig_text = decode_text(signature);
  if (!sig_text) return std::unexpected(bad_signature("the update signature is not valid"));
  auto key = minisign::parse_public_key(*key_text);
  if (!key) return std::unexpected(bad_signature("the update key is not valid"));
  auto sig = minisign::parse_signature(*sig_text);
  if (!sig) return std::unexpected(bad_signature("the update signature is not valid"));
  if (sodium_init() < 0) return std::unexpected(bad_signature("the update does not match its signature"));
  auto state = std::make_unique<State>();
  state->key = *key;
  state->signature = std::move(*sig);
  state->version = std::string(offered_version);
  // An unkeyed hash with 64 bytes of output, which must match the digest size in finish and the
  // hash in minisign::verify.
  crypto_generichash_init(&state->hash, nullptr, 0, 64);
  return SignatureCheck(std::move(state));
}

// Pieces must come in file order, but where the data is cut makes no difference to the digest.
void SignatureCheck::update(std::span<const std::uint8_t> piece) {
  crypto_generichash_update(&state_->hash, piece.data(), piece.size());
}

// Call this once, after the last piece: finalising uses up the hash state.
Result<void> SignatureCheck::finish() {
  std::array<std::uint8_t, 64> digest{};
  crypto_generichash_final(&state_->hash, digest.data(), digest.size());
  // This must come before the comment is read, because the signed version means something only
  // once the global signature over the comment has verified.
  if (!minisign::verify_digest(state_->key, state_->signature, digest)) {
    return std::unexpected(bad_signature("the update does not match its signature"));
  }
  const auto version = signed_version(state_->signature.trusted_comment);
  if (!version) return std::unexpected(bad_signature("the signature names no version"));
  // The texts must match exactly, with no version parsing: a signed "v1.2.0" does not match an
  // offered "1.2.0".
  if (*version != state_->version) {
    return std::unexpected(bad_signature("the signed version differs from the offered version"));
  }
  return {};
}

Result<void> verify_signature(std::span<const std::uint8_t> data, std::string_view signature,
                              std::string_view public_key, std::string_view offered_version) {
  // The whole data goes through as a single piece, so this and the piecewise check give the same
  // verdicts and messages.
  auto check = SignatureCheck::begin(signature, public_key, offered_version);
  VEL_TRY(check);
  check->update(data);
  return check->finish();
}

std::optional<bool> prefs_flag(std::string_view bytes) {
  auto parsed = json::parse(bytes);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json::Value* v = parsed->find("auto_install");
  if (v == nullptr) return std::nullopt;
  const bool* flag = v->if_bool();
  // A member of another type, such as 1 or "true", gives none; it is not converted.
  if (flag == nullptr) return std::nullopt;
  return *flag;
}

// Damaged or missing settings count as auto-install on; a caller that must notice the damage uses
// prefs_flag.
bool parse_prefs(std::string_view bytes) { return prefs_flag(bytes).value_or(true); }

Result<std::string> install_id(const fs::path& directory) {
  const fs::path file = directory / kIdFile;
  // A file over 4096 bytes counts as unreadable and is replaced like a malformed one. Trimming
  // allows an id followed by a line feed.
  if (auto text = read_small_file(file, 4096); text && unicode::is_valid_utf8(*text)) {
    const std::string_view id = unicode::trim(*text);
    if (valid_id(id)) return std::string(id);
  }
  std::array<std::uint8_t, 16> random{};
  support::fill_random(random);
  std::string id = support::base64url_encode(random);
  if (auto made = support::create_folders(directory); !made) {
    return std::unexpected(error(OfferError::Kind::Storage, support::errno_text(made.error())));
  }
  // On failure the new id is dropped and the error returned, so the caller does not get an id that
  // the next start could not read back.
  if (auto failed = write_replacing(file, id)) return std::unexpected(error(OfferError::Kind::Storage, std::move(*failed)));
  return id;
}

}  // namespace velmorrith::update_verify
