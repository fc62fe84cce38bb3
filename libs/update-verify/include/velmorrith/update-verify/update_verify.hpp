#pragma once
// The checks the updater runs before it trusts anything the update server sent: the install id
// that names this installation to the server, the feed, the allow-list of the product's two
// hosts, the order of versions, the detached Minisign signature of an installer and the update
// preferences. No state and no network; the only side effect is the install id file.
//
// Thread safety: every function takes only its arguments and may be called from any thread.

#include <compare>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velmorrith::update_verify {

// ---- Semantic Versioning 2.0.0

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre;    // dot-separated pre-release identifiers, empty when none
  std::string build;  // dot-separated build identifiers, empty when none
  friend bool operator==(const SemVer&, const SemVer&) = default;
};

// A strict Semantic Versioning 2.0.0 text: numbers without leading zeros, identifiers of
// [0-9A-Za-z-], never empty, numeric pre-release identifiers without leading zeros. None for
// anything else.
[[nodiscard]] std::optional<SemVer> parse_semver(std::string_view text);

// Semantic Versioning precedence, then build metadata as the last key: a version without build
// metadata ranks below the same version with it (identifiers compared as pre-release ones are).
[[nodiscard]] std::strong_ordering compare(const SemVer& a, const SemVer& b);

// ---- errors

struct OfferError {
  enum class Kind { BadFeed, NotNewer, BadAddress, BadSignature, Storage };
  Kind kind = Kind::BadFeed;
  std::string message;

  [[nodiscard]] const std::string& text() const { return message; }
  friend bool operator==(const OfferError&, const OfferError&) = default;
};

template <class T>
using Result = std::expected<T, OfferError>;

// ---- the feed

struct Feed {
  std::string version;
  std::string url;
  std::string signature;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  friend bool operator==(const Feed&, const Feed&) = default;
};

// No offer for a blank body, the feed when it parses, else `BadFeed`.
[[nodiscard]] Result<std::optional<Feed>> parse_feed(std::string_view body);

// Success when `offered` is above `running`; `BadFeed` when either is no version, `NotNewer`
// otherwise.
[[nodiscard]] Result<void> ensure_newer(std::string_view running, std::string_view offered);

// ---- the allow-list

enum class HostKind { UpdateHost, DownloadHost };

// The product's two host names (build configuration): lower-case letters, digits, "-" and ".";
// the update host is 22 characters long, the download host 24.
struct Hosts {
  std::string update_host;
  std::string download_host;
};

// The hosts this program was built with.
[[nodiscard]] const Hosts& build_hosts();

[[nodiscard]] Result<HostKind> check_address(std::string_view address, const Hosts& hosts = build_hosts());

// ---- the signature

// Verifies `data` against a Minisign signature (`signature`: Base64 of the signature file) under
// a Minisign public key (`public_key`: Base64 of the key file), and that the signature's trusted
// comment names `offered_version` ("version:<text>").
[[nodiscard]] Result<void> verify_signature(std::span<const std::uint8_t> data, std::string_view signature,
                                            std::string_view public_key, std::string_view offered_version);

// `verify_signature` over data given in pieces, so that a large file is checked while it is
// read or copied instead of held whole: `begin` reads the key and the signature (their errors
// first, as `verify_signature` reports them), `update` adds a piece, `finish` gives the verdict.
class SignatureCheck {
 public:
  [[nodiscard]] static Result<SignatureCheck> begin(std::string_view signature, std::string_view public_key,
                                                    std::string_view offered_version);
  void update(std::span<const std::uint8_t> piece);
  [[nodiscard]] Result<void> finish();

  SignatureCheck(SignatureCheck&&) noexcept;
  SignatureCheck& operator=(SignatureCheck&&) noexcept;
  ~SignatureCheck();

 private:
  struct State;
  explicit SignatureCheck(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// ---- preferences and the install id

// `auto_install` of a {"auto_install": bool} object; true when the bytes are not one.
[[nodiscard]] bool parse_prefs(std::string_view bytes);
// The same, none when the bytes are not such an object (a damaged file: the program always
// writes the member).
[[nodiscard]] std::optional<bool> prefs_flag(std::string_view bytes);

// The 22-character id in "update-id" under `directory`; a missing or malformed file is replaced
// by a new random id. `Storage` with the system's text when the new id cannot be written.
[[nodiscard]] Result<std::string> install_id(const std::filesystem::path& directory);

}  // namespace velmorrith::update_verify
