// The device key pair over the key storage providers, tried in order: the key is made in the
// first provider that can make it, and found later wherever it is.
#include <fmt/core.h>

#include "velmorrith/keystore/keystore.hpp"
#include "velmorrith/support/hash.hpp"
#include "velmorrith/support/try.hpp"

namespace velmorrith::keystore {

namespace dk = platform::device_key;

namespace {

// These phrases are the front half of what status_text builds, so callers see them: kOpening with
// status 0x80090020 reads "opening the device key failed (0x80090020)". The tests compare the
// whole text.
constexpr std::string_view kOpening = "opening the device key";
constexpr std::string_view kCreating = "creating the device key";
constexpr std::string_view kFinalizing = "finalizing the device key";
constexpr std::string_view kExporting = "exporting the device public key";
constexpr std::string_view kDeleting = "deleting the device key";
constexpr std::string_view kSigning = "signing with the device key";

// An opened key; members go in reverse order, so the key is released before its provider.
struct OpenedKey {
  std::unique_ptr<dk::ProviderSession> session;
  std::unique_ptr<dk::StoredKey> key;
};

// The key when a provider holds it, none when no provider does.
using Found = Result<std::optional<OpenedKey>>;

// Both statuses mean that this provider holds no such key, so the walk may go on. Any other status
// leaves open whether a key is there.
bool is_not_found(dk::Status s) { return s == dk::kNotFound || s == dk::kBadKeyset; }

// Three outcomes must stay apart: an error, an empty optional when at least one provider opened
// but none has the key, and the opened key. ensure_key_pair creates a key only on the empty one,
// and sign answers Missing for it.
Found open_device_key(const std::vector<std::shared_ptr<dk::Provider>>& providers, std::string_view name) {
  if (providers.empty()) return std::unexpected(KeystoreError::unavailable());
  bool any_opened = false;
  for (const auto& provider : providers) {
    auto session = provider->open();
    if (!session) continue;
    any_opened = true;
    auto key = (*session)->open_key(name);
    if (key) return std::optional<OpenedKey>(OpenedKey{std::move(*session), std::move(*key)});
    if (is_not_found(key.error())) continue;
    // The walk stops here instead of trying the next provider. Were this failure taken for "not
    // found", ensure_key_pair would go on to make a second key with a different public half.
    return std::unexpected(KeystoreError::failed(status_text(kOpening, key.error())));
  }
  if (!any_opened) return std::unexpected(KeystoreError::unavailable());
  return std::optional<OpenedKey>();
}

// A provider that fails to create or finalize is passed over for the next one, and only the latest
// failure is remembered. Callers look for an existing key first; this function does so only after
// kExists.
Result<OpenedKey> create_device_key(const std::vector<std::shared_ptr<dk::Provider>>& providers, std::string_view name) {
  std::optional<KeystoreError> last;
  for (const auto& provider : providers) {
    auto session = provider->open();
    if (!session) continue;
    auto key = (*session)->create_key(name);
    if (!key) {
      if (key.error() == dk::kExists) {
        // Someone made it a moment ago: that key is the answer, wherever it lives.
        auto found = open_device_key(providers, name);
        VEL_TRY(found);
        // The provider claims the key exists, yet the walk found it nowhere. This ends the attempt
        // with the create status and does not move on to the next provider.
        if (!*found) return std::unexpected(KeystoreError::failed(status_text(kCreating, dk::kExists)));
        return std::move(**found);
      }
      last = KeystoreError::failed(status_text(kCreating, key.error()));
      continue;
    }
    // A created key is handed out only after finalize answers kOk.
    if (dk::Status s = (*key)->finalize(); s != dk::kOk) {
      (void)(*key)->remove();  // the half-made key goes; the error that matters is the finalize
      last = KeystoreError::failed(status_text(kFinalizing, s));
      continue;
    }
    return OpenedKey{std::move(*session), std::move(*key)};
  }
  // A real failure outranks Unavailable: if the first provider opens but cannot create and the
  // second does not open, the caller gets the first one's create error. Unavailable is left for
  // when no provider opened.
  if (last) return std::unexpected(*last);
  return std::unexpected(KeystoreError::unavailable());
}

Result<DevicePublicKey> export_public(OpenedKey& opened, bool recovered) {
  auto blob = opened.key->export_public_blob();
  if (!blob) return std::unexpected(KeystoreError::failed(status_text(kExporting, blob.error())));
  VEL_ASSIGN_OR_RETURN(auto encoded, encode_public_key(*blob));
  return DevicePublicKey{std::move(encoded), "ES256", recovered};
}

// Appends one DER INTEGER, which is signed, big-endian and as short as possible. For 32 bytes that
// are zero except 0x90 at index 30, start stops at 30, the high bit asks for a pad, and the output
// is 02 03 00 90 00. `bytes` must not be empty, as bytes[start] is read in any case.
void put_integer(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes) {
  std::size_t start = 0;
  while (start + 1 < bytes.size() && bytes[start] == 0) ++start;  // keep at least the last byte
  // A set top bit would make the number negative in DER, so a 00 goes in front. The test must
  // follow the stripping, because it concerns the first byte that is kept.
  const bool pad = (bytes[start] & 0x80) != 0;
  out.push_back(0x02);
  out.push_back(static_cast<std::uint8_t>(bytes.size() - start + (pad ? 1 : 0)));
  if (pad) out.push_back(0x00);
  out.insert(out.end(), bytes.begin() + static_cast<std::ptrdiff_t>(start), bytes.end());
}

// The caller must make sure that at + 3 lies inside `b`. The bytes 45 43 53 31 read as 0x31534345.
std::uint32_t read_le32(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
         static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

}  // namespace

std::string KeystoreError::text() const {
  if (kind == Kind::Unavailable) return std::string(kUnavailableText);
  return message;
}

std::string status_text(std::string_view action, dk::Status status) {
  return fmt::format("{} failed (0x{:08X})", action, status);
}

Result<std::vector<std::uint8_t>> encode_public_key(std::span<const std::uint8_t> blob) {
  // The size test has to come first: it keeps both reads inside the blob. The second field is the
  // length of one coordinate, 32 bytes for P-256.
  if (blob.size() != dk::kPublicBlobSize || read_le32(blob, 0) != dk::kEcdsaP256PublicMagic || read_le32(blob, 4) != 32) {
    return std::unexpected(KeystoreError::failed("the device public key is not a P-256 key"));
  }
  std::vector<std::uint8_t> out(std::begin(kSpkiHeader), std::end(kSpkiHeader));
  out.push_back(0x04);
  // Skips the two 4-byte fields and copies X and Y as they are: 26 header bytes, the 04 and 64
  // coordinate bytes make 91.
  out.insert(out.end(), blob.begin() + 8, blob.end());
  return out;
}

std::vector<std::uint8_t> der_signature(std::span<const std::uint8_t, 64> raw) {
  std::vector<std::uint8_t> out;
  out.reserve(72);
  out.push_back(0x30);
  out.push_back(0);  // the length, set once both integers are in
  put_integer(out, raw.first<32>());
  put_integer(out, raw.last<32>());
  // One length byte is enough: each integer takes at most 2 + 33 bytes, so the content is at most
  // 70, below the 128 where DER needs the long form. With the two bytes in front that gives the 72
  // reserved above.
  out[1] = static_cast<std::uint8_t>(out.size() - 2);
  return out;
}

Result<DevicePublicKey> DeviceKeyStore::ensure_key_pair() {
  auto found = open_device_key(providers_, key_name_);
  // An error returns here, before anything is created; a key that exists but cannot be opened is
  // never replaced by this call.
  VEL_TRY(found);
  if (*found) return export_public(**found, false);
  VEL_ASSIGN_OR_RETURN(auto created, create_device_key(providers_, key_name_));
  return export_public(created, false);
}

Result<DevicePublicKey> DeviceKeyStore::reset() {
  auto found = open_device_key(providers_, key_name_);
  VEL_TRY(found);
  // Every provider that holds the name loses it, so no older copy can turn up again later.
  while (*found) {
    OpenedKey opened = std::move(**found);
    // A refused delete ends the reset before a new key is made. Copies removed in earlier rounds
    // stay removed.
    if (dk::Status s = opened.key->remove(); s != dk::kOk) {
      return std::unexpected(KeystoreError::failed(status_text(kDeleting, s)));
    }
    // The walk starts again at the first provider, and with the copy there gone it reaches the one
    // behind it. `found` still holds a moved-from key, so it must be assigned anew before the loop
    // tests it.
    found = open_device_key(providers_, key_name_);
    VEL_TRY(found);
  }
  VEL_ASSIGN_OR_RETURN(auto created, create_device_key(providers_, key_name_));
  return export_public(created, true);
}

Result<std::vector<std::uint8_t>> DeviceKeyStore::sign(std::span<const std::uint8_t> message) {
  auto found = open_device_key(providers_, key_name_);
  if (!found) {
    // A key that is there but will not open is Unreadable for signing, while ensure_key_pair and
    // reset report the same failure as Failed. Unavailable passes through unchanged.
    if (found.error().kind == KeystoreError::Kind::Failed) {
      return std::unexpected(KeystoreError::unreadable(found.error().message));
    }
    return std::unexpected(found.error());
  }
  if (!*found) return std::unexpected(KeystoreError::missing());
  hash::Sha256 h;
  h.update(message);
  const hash::Sha256Digest digest = h.finish();
  auto raw = (*found)->key->sign_digest(digest);
  if (!raw) return std::unexpected(KeystoreError::unreadable(status_text(kSigning, raw.error())));
  // The fixed-size span below requires exactly 64 bytes, r then s, so any other length has to be
  // turned away first.
  if (raw->size() != 64) {
    return std::unexpected(
        KeystoreError::failed(fmt::format("expected a 64-byte P-256 signature, got {} bytes", raw->size())));
  }
  return der_signature(std::span<const std::uint8_t, 64>(raw->data(), 64));
}

std::unique_ptr<DeviceKeyStore> device_key_store(std::shared_ptr<platform::credentials::SecretStore> secrets) {
  if (!secrets) secrets = platform::credentials::secret_service_store();
  // Order matters: a new key goes to the software provider only when the platform one cannot make
  // it. An existing software key stays in use, because the lookup covers both providers before
  // anything is created.
  std::vector<std::shared_ptr<dk::Provider>> providers{
      dk::platform_provider(), dk::software_provider(std::move(secrets), std::string(kDeviceKeyName))};
  return std::make_unique<DeviceKeyStore>(std::move(providers), std::string(kDeviceKeyName));
}

}  // namespace velmorrith::keystore
