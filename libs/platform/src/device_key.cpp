// The device key providers: none backed by hardware, and the software one, whose P-256 keys
// OpenSSL makes and signs with and whose private halves the Secret Service keeps.
#include "velmorrith/platform/device_key.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <map>
#include <utility>

namespace velmorrith::platform::device_key {

namespace {

// Lets unique_ptr own an EVP_PKEY, so that every early return below drops the key's reference.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Private key bytes that are wiped when dropped.
struct Secret {
  std::string bytes;
  Secret() = default;
  explicit Secret(std::string b) : bytes(std::move(b)) {}
  // Declaring the destructor and the copy operations leaves Secret without a move: even std::move
  // on a Secret copies, and the source still holds its own bytes to wipe in its destructor.
  Secret(const Secret&) = default;
  Secret& operator=(const Secret&) = default;
  ~Secret() {
    // OPENSSL_cleanse is not optimised away, as a plain memset on memory about to be freed could
    // be. It has to run here, before the string gives its buffer back.
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  }
};

Pkey generate_p256() { return Pkey(EVP_EC_gen("P-256")); }

// PKCS#8 DER of a private key; empty on failure.
Secret to_pkcs8(EVP_PKEY* key) {
  PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(key);
  if (p8 == nullptr) return {};
  // A null pointer makes i2d allocate the buffer itself, so it has to be given back through
  // OpenSSL's own free function.
  unsigned char* der = nullptr;
  const int n = i2d_PKCS8_PRIV_KEY_INFO(p8, &der);
  PKCS8_PRIV_KEY_INFO_free(p8);
  if (n <= 0) return {};
  Secret out(std::string(reinterpret_cast<const char*>(der), static_cast<std::size_t>(n)));
  // The Secret now has its own copy; OpenSSL's buffer holds the same private key and is wiped as
  // well as freed.
  OPENSSL_clear_free(der, static_cast<std::size_t>(n));
  return out;
}

// The key of PKCS#8 DER, only when it is a P-256 key.
Pkey from_pkcs8(std::string_view der) {
  // d2i moves the pointer it is given past what it has read, so it gets a separate variable.
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  PKCS8_PRIV_KEY_INFO* p8 = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()));
  if (p8 == nullptr) return nullptr;
  Pkey key(EVP_PKCS82PKEY(p8));
  // EVP_PKCS82PKEY builds an independent key and does not take p8 over, so p8 is freed whether or
  // not that worked.
  PKCS8_PRIV_KEY_INFO_free(p8);
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_EC) return nullptr;
  char group[64] = {};
  std::size_t len = 0;
  // "prime256v1" is OpenSSL's own name for the curve that generate_p256 asks for as "P-256". Other
  // curves have to be refused here because public_blob and sign_raw work with fixed 32-byte
  // numbers.
  if (EVP_PKEY_get_utf8_string_param(key.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len) != 1) return nullptr;
  if (std::string_view(group, len) != "prime256v1") return nullptr;
  return key;
}

// Builds the blob as a 4-byte magic, a 4-byte coordinate length, then X and Y of 32 bytes each. It
// fills offsets 0 to 71, so kPublicBlobSize must not be less than 72.
Outcome<std::vector<std::uint8_t>> public_blob(EVP_PKEY* key) {
  unsigned char point[65];
  std::size_t len = 0;
  // Only the uncompressed form passes: the byte 0x04, then X and Y, 1 + 32 + 32 = 65 bytes. A
  // compressed point has 33 bytes and no Y to copy.
  if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point, sizeof point, &len) != 1 ||
      len != sizeof point || point[0] != 0x04) {
    return std::unexpected(kFailure);
  }
  std::vector<std::uint8_t> blob(kPublicBlobSize);
  // Writes the magic lowest byte first, whatever the byte order of the machine.
  for (int i = 0; i < 4; ++i) blob[i] = static_cast<std::uint8_t>(kEcdsaP256PublicMagic >> (8 * i));
  // The vector starts zeroed, so bytes 5 to 7 stay 0 and the four bytes read as 32 in
  // little-endian order.
  blob[4] = 32;
  std::copy(point + 1, point + 65, blob.begin() + 8);
  return blob;
}

// Signs the digest and turns OpenSSL's DER signature, whose length varies, into a fixed 64 bytes:
// r in the first 32, s in the last 32, both big-endian.
Outcome<std::vector<std::uint8_t>> sign_raw(EVP_PKEY* key, std::span<const std::uint8_t, 32> digest) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  if (ctx == nullptr) return std::unexpected(kFailure);
  // A P-256 signature in DER takes at most 72 bytes: two integers of up to 35 bytes each and a
  // 2-byte header. der_len goes in as the room available and comes out as the length used.
  unsigned char der[80];
  std::size_t der_len = sizeof der;
  // No digest is set on the context: the input is taken as the digest itself.
  const bool ok = EVP_PKEY_sign_init(ctx) == 1 && EVP_PKEY_sign(ctx, der, &der_len, digest.data(), digest.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  if (!ok) return std::unexpected(kFailure);
  const unsigned char* p = der;
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der_len));
  if (sig == nullptr) return std::unexpected(kFailure);
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  // r and s still belong to sig, so sig may be freed only after both have been written to raw.
  ECDSA_SIG_get0(sig, &r, &s);
  std::vector<std::uint8_t> raw(64);
  // Pads on the left with zeros: an r that needs only 31 bytes gets one leading zero, which keeps
  // s at offset 32.
  const bool fits = BN_bn2binpad(r, raw.data(), 32) == 32 && BN_bn2binpad(s, raw.data() + 32, 32) == 32;
  ECDSA_SIG_free(sig);
  if (!fits) return std::unexpected(kFailure);
  return raw;
}

// ---- the platform provider

class NoHardwareProvider final : public Provider {
 public:
  std::string_view name() const override { return "platform"; }
  // The same status that SoftwareProvider::open gives when its store is unavailable.
  Outcome<std::unique_ptr<ProviderSession>> open() override { return std::unexpected(kNotReady); }
};

// ---- the software provider

// The Secret Service has no exclusive create: the check for an existing key and the write of
// the new one happen together under this lock, so two creators in this process never both
// write. Creating therefore persists at once, and finalizing has nothing left to do.
std::mutex g_software_create;

std::string label_of(std::string_view key_name) { return std::string(key_name); }

// Keeps the parsed key in memory, so exporting and signing do not go back to the store. The shared
// pointer keeps the store alive for remove even after the session is gone.
class SoftwareKey final : public StoredKey {
 public:
  SoftwareKey(std::shared_ptr<credentials::SecretStore> store, std::string name, Pkey key)
      : store_(std::move(store)), name_(std::move(name)), key_(std::move(key)) {}
  Status finalize() override { return kOk; }
  Outcome<std::vector<std::uint8_t>> export_public_blob() override { return public_blob(key_.get()); }
  Outcome<std::vector<std::uint8_t>> sign_digest(std::span<const std::uint8_t, 32> digest) override {
    return sign_raw(key_.get(), digest);
  }
  // Deletes the stored item only; key_ stays usable in this object until it is destroyed.
  Status remove() override {
    auto r = store_->remove(name_, kSoftwareKeyEntry);
    return r ? kOk : kFailure;
  }

 private:
  std::shared_ptr<credentials::SecretStore> store_;
  std::string name_;
  Pkey key_;
};

// Opens and creates keys in the store. A Read has three outcomes: an error, an empty optional when
// there is no such item, or the item's private key bytes.
class SoftwareSession final : public ProviderSession {
 public:
  using Read = std::expected<std::optional<std::string>, credentials::KeySourceError>;
  SoftwareSession(std::shared_ptr<credentials::SecretStore> store, std::string first_name, Read first)
      : store_(std::move(store)), first_name_(std::move(first_name)), first_(std::move(first)) {}
  ~SoftwareSession() override {
    // A first reading that no open_key call claimed still holds private key bytes; moving them
    // into a Secret wipes them at the end of the statement.
    if (first_ && *first_) Secret wipe(std::move(**first_));
  }

  Outcome<std::unique_ptr<StoredKey>> open_key(std::string_view key_name) override {
    // The reading is moved out rather than copied, so the session does not keep a second copy of
    // the private key.
    Read stored = take_first(key_name) ? std::move(first_) : store_->read(key_name, kSoftwareKeyEntry);
    if (!stored) return std::unexpected(kFailure);
    if (!*stored) return std::unexpected(kNotFound);
    // From here the bytes are wiped on every way out, also when parsing fails.
    Secret der(std::move(**stored));
    Pkey key = from_pkcs8(der.bytes);
    if (!key) return std::unexpected(kFailure);  // an item of that name that is no P-256 key
    return std::make_unique<SoftwareKey>(store_, std::string(key_name), std::move(key));
  }

  Outcome<std::unique_ptr<StoredKey>> create_key(std::string_view key_name) override {
    std::lock_guard lock(g_software_create);
    // Reads afresh instead of using first_, which was read before the lock was taken and may be
    // out of date.
    auto stored = store_->read(key_name, kSoftwareKeyEntry);
    if (!stored) return std::unexpected(kFailure);
    if (*stored) {
      // The read that showed the name is taken also brought back the existing private key, which
      // is wiped unused.
      Secret wipe(std::move(**stored));
      return std::unexpected(kExists);
    }
    Pkey key = generate_p256();
    if (!key) return std::unexpected(kFailure);
    Secret der = to_pkcs8(key.get());
    if (der.bytes.empty()) return std::unexpected(kFailure);
    // The key is handed out only once it is stored; if the write fails, the new key is dropped and
    // the caller gets no object.
    if (!store_->write(key_name, kSoftwareKeyEntry, label_of(key_name), der.bytes)) return std::unexpected(kFailure);
    return std::make_unique<SoftwareKey>(store_, std::string(key_name), std::move(key));
  }

 private:
  // The reading made while opening answers the first request for that key, once.
  bool take_first(std::string_view key_name) {
    // A request for another name goes to the store and leaves the first reading available for its
    // own key.
    if (used_ || key_name != first_name_) return false;
    used_ = true;
    return true;
  }

  std::shared_ptr<credentials::SecretStore> store_;
  std::string first_name_;
  Read first_;
  bool used_ = false;
};

class SoftwareProvider final : public Provider {
 public:
  // key_name only decides which item is read while opening; the session accepts other names too,
  // each with a read of its own.
  SoftwareProvider(std::shared_ptr<credentials::SecretStore> store, std::string key_name)
      : store_(std::move(store)), key_name_(std::move(key_name)) {}
  std::string_view name() const override { return "software"; }
  Outcome<std::unique_ptr<ProviderSession>> open() override {
    // Whether the store is there at all shows only on a request; the request made here is the
    // one the caller is about to make (its own key), so opening adds no round trip.
    auto first = store_->read(key_name_, kSoftwareKeyEntry);
    // Only an unavailable store stops the opening. Another read error travels inside the session
    // and comes out of open_key as kFailure.
    if (!first && first.error().kind == credentials::KeySourceError::Kind::Unavailable) {
      return std::unexpected(kNotReady);
    }
    return std::make_unique<SoftwareSession>(store_, key_name_, std::move(first));
  }

 private:
  std::shared_ptr<credentials::SecretStore> store_;
  std::string key_name_;
};

}  // namespace

std::shared_ptr<Provider> platform_provider() { return std::make_shared<NoHardwareProvider>(); }

std::shared_ptr<Provider> software_provider(std::shared_ptr<credentials::SecretStore> store, std::string key_name) {
  return std::make_shared<SoftwareProvider>(std::move(store), std::move(key_name));
}

// ---- MemoryProvider

struct MemoryProvider::Shared {
  // One lock covers everything that the provider, its sessions and its keys share. It is not
  // recursive, so code that holds it must not call a method that locks it again.
  mutable std::mutex mutex;
  // Guarded by mutex.
  std::map<std::string, Secret, std::less<>> keys;  // name -> PKCS#8
  // A status set here applies to every call of that operation until it is cleared.
  std::map<Op, Status> failures;
  std::optional<std::vector<std::uint8_t>> next_blob, next_signature;
  int creates = 0;

  // Does not lock: the caller must already hold the mutex. An operation with no entry gives kOk.
  Status failure(Op op) const {
    auto it = failures.find(op);
    return it == failures.end() ? kOk : it->second;
  }
};

std::shared_ptr<MemoryProvider::Shared> MemoryProvider::make_shared_state() { return std::make_shared<Shared>(); }

namespace {

// Shares state with the provider, so a key outlives the session that made it.
class MemoryKey final : public StoredKey {
 public:
  using Op = MemoryProvider::Op;
  MemoryKey(std::shared_ptr<MemoryProvider::Shared> shared, std::string name, Pkey key, bool finalized)
      : shared_(std::move(shared)), name_(std::move(name)), key_(std::move(key)), finalized_(finalized) {}
  Status finalize() override {
    std::lock_guard lock(shared_->mutex);
    if (Status s = shared_->failure(Op::finalize); s != kOk) return s;
    // A created key enters the map only here; until then holds is false for its name and open_key
    // answers kNotFound.
    shared_->keys[name_] = to_pkcs8(key_.get());
    finalized_ = true;
    return kOk;
  }
  Outcome<std::vector<std::uint8_t>> export_public_blob() override {
    std::lock_guard lock(shared_->mutex);
    if (Status s = shared_->failure(Op::export_blob); s != kOk) return std::unexpected(s);
    // The exchange empties the slot, so a replacement serves one call and the next exports the
    // real key. A call stopped by a set failure returns earlier and leaves the replacement
    // waiting.
    if (auto b = std::exchange(shared_->next_blob, std::nullopt)) return *b;
    return public_blob(key_.get());
  }
  Outcome<std::vector<std::uint8_t>> sign_digest(std::span<const std::uint8_t, 32> digest) override {
    std::lock_guard lock(shared_->mutex);
    if (Status s = shared_->failure(Op::sign); s != kOk) return std::unexpected(s);
    // The replacement is returned as it was given, whatever the digest and without a check of its
    // length.
    if (auto b = std::exchange(shared_->next_signature, std::nullopt)) return *b;
    return sign_raw(key_.get(), digest);
  }
  Status remove() override {
    std::lock_guard lock(shared_->mutex);
    if (Status s = shared_->failure(Op::remove); s != kOk) return s;
    // Erasing a missing name does nothing, so removing a key that was never finalized also gives
    // kOk.
    shared_->keys.erase(name_);
    return kOk;
  }

 private:
  std::shared_ptr<MemoryProvider::Shared> shared_;
  std::string name_;
  Pkey key_;
  bool finalized_;
};

class MemorySession final : public ProviderSession {
 public:
  using Op = MemoryProvider::Op;
  explicit MemorySession(std::shared_ptr<MemoryProvider::Shared> shared) : shared_(std::move(shared)) {}
  Outcome<std::unique_ptr<StoredKey>> open_key(std::string_view key_name) override {
    std::lock_guard lock(shared_->mutex);
    if (Status s = shared_->failure(Op::open_key); s != kOk) return std::unexpected(s);
    auto it = shared_->keys.find(key_name);
    if (it == shared_->keys.end()) return std::unexpected(kNotFound);
    // Each opening parses the stored bytes again, so two handles to one name do not share an
    // EVP_PKEY.
    Pkey key = from_pkcs8(it->second.bytes);
    if (!key) return std::unexpected(kFailure);
    return std::make_unique<MemoryKey>(shared_, std::string(key_name), std::move(key), true);
  }
  Outcome<std::unique_ptr<StoredKey>> create_key(std::string_view key_name) override {
    std::lock_guard lock(shared_->mutex);
    if (Status s = shared_->failure(Op::create_key); s != kOk) return std::unexpected(s);
    if (shared_->keys.contains(key_name)) return std::unexpected(kExists);
    Pkey key = generate_p256();
    if (!key) return std::unexpected(kFailure);
    // Counts keys made by create_key, whether or not they are finalized later.
    ++shared_->creates;
    return std::make_unique<MemoryKey>(shared_, std::string(key_name), std::move(key), false);
  }

 private:
  std::shared_ptr<MemoryProvider::Shared> shared_;
};

}  // namespace

Outcome<std::unique_ptr<ProviderSession>> MemoryProvider::open() {
  std::lock_guard lock(shared_->mutex);
  if (Status s = shared_->failure(Op::open); s != kOk) return std::unexpected(s);
  return std::make_unique<MemorySession>(shared_);
}

// Makes an operation answer with this status until told otherwise: after fail(Op::sign, kFailure)
// each signing fails, and fail(Op::sign, kOk) restores it.
void MemoryProvider::fail(Op op, Status status) {
  std::lock_guard lock(shared_->mutex);
  if (status == kOk) {
    shared_->failures.erase(op);
  } else {
    shared_->failures[op] = status;
  }
}
void MemoryProvider::replace_next_blob(std::vector<std::uint8_t> bytes) {
  std::lock_guard lock(shared_->mutex);
  // A replacement still waiting is overwritten; they do not queue up.
  shared_->next_blob = std::move(bytes);
}
void MemoryProvider::replace_next_signature(std::vector<std::uint8_t> bytes) {
  std::lock_guard lock(shared_->mutex);
  shared_->next_signature = std::move(bytes);
}
// Puts a key straight into the map, past create_key and finalize: set failures do not apply,
// creates() does not change, and a key already under that name is replaced.
void MemoryProvider::plant_key(std::string_view key_name) {
  Pkey key = generate_p256();
  std::lock_guard lock(shared_->mutex);
  shared_->keys[std::string(key_name)] = to_pkcs8(key.get());
}
bool MemoryProvider::holds(std::string_view key_name) const {
  std::lock_guard lock(shared_->mutex);
  return shared_->keys.contains(key_name);
}
int MemoryProvider::creates() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->creates;
}

}  // namespace velmorrith::platform::device_key
