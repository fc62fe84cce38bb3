/*
 * Keeps one random key per workspace in a secret store, making it on first use, and provides an
 * in-memory store with switchable failures. Keys travel as raw byte strings, and only a string of
 * exactly the key's length is accepted as one. Errors from the store go straight back to the
 * caller, so a failed read is never mistaken for a missing key.
 */
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "velmorrith/platform/credentials.hpp"
#include "velmorrith/support/random.hpp"
#include "velmorrith/support/try.hpp"

namespace velmorrith::platform::credentials {

std::string KeySourceError::text() const {
  if (kind == Kind::Unavailable) return "no OS secure store is available on this platform";
  return message;
}

// ---- CredentialKeySource

namespace {

// Absent and wrong-sized secrets both give nullopt, so a caller that must tell them apart has to
// look at the optional it passed in.
std::optional<Key> as_key(const std::optional<std::string>& secret) {
  if (!secret || secret->size() != Key{}.size()) return std::nullopt;
  Key k{};
  std::copy(secret->begin(), secret->end(), k.begin());
  return k;
}

}  // namespace

// The flag in the result is false for a key found in the store and true for one made by this call.
std::expected<KeyForResult, KeySourceError> CredentialKeySource::key_for(std::string_view workspace_id) {
  // Held from the read to the write, so two first uses of a workspace cannot make two keys.
  std::lock_guard lock(create_mutex_);
  // A read error returns here. Going on would write a fresh key over one that may still be there
  // but could not be read.
  VEL_ASSIGN_OR_RETURN(auto stored, store_->read(target_, workspace_id));
  if (auto k = as_key(stored)) return KeyForResult{*k, false};
  // Something is stored but has the wrong length, so it can't serve as a key. It is removed first,
  // and a failed removal ends the call before a new key is made.
  if (stored) {
    VEL_TRY(store_->remove(target_, workspace_id));
  }
  Key fresh{};
  if (!support::try_fill_random(fresh)) {
    // Saved at once, since building the message below may allocate and change errno.
    const int err = errno;  // left by the failed call
    return std::unexpected(KeySourceError::failed(std::string("getrandom failed: ") + std::strerror(err)));
  }
  const std::string label = target_ + "/" + std::string(workspace_id);
  // The key is handed out only after this write succeeds; otherwise the caller could use a key
  // that a later call would not find.
  VEL_TRY(store_->write(target_, workspace_id, label,
                               std::string_view(reinterpret_cast<const char*>(fresh.data()), fresh.size())));
  return KeyForResult{fresh, true};
}

// Looks without creating or repairing: a wrong-sized secret is reported as no key and stays in the
// store.
std::expected<std::optional<Key>, KeySourceError> CredentialKeySource::existing_key(std::string_view workspace_id) {
  VEL_ASSIGN_OR_RETURN(auto stored, store_->read(target_, workspace_id));
  return as_key(stored);
}

std::expected<void, KeySourceError> CredentialKeySource::forget_key(std::string_view workspace_id) {
  return store_->remove(target_, workspace_id);
}

std::shared_ptr<CacheKeySource> originals_key_target(std::shared_ptr<SecretStore> store) {
  return std::make_shared<CredentialKeySource>(std::move(store), std::string(kOriginalsKeyTarget));
}

// ---- MemorySecretStore

namespace {
std::string joined(std::string_view service, std::string_view entry) {
  std::string k(service);
  k.push_back('/');
  k.append(entry);
  return k;
}
}  // namespace

std::expected<std::optional<std::string>, KeySourceError> MemorySecretStore::read(std::string_view service,
                                                                                  std::string_view entry) {
  std::lock_guard lock(mutex_);
  // Counted before the injected error is checked, so failed reads are included in reads(); write()
  // counts the same way.
  ++reads_;
  // The error is copied out, not consumed, so each read fails until fail_reads() is given nullopt.
  if (read_error_) return std::unexpected(*read_error_);
  const std::string k = joined(service, entry);
  for (const auto& [key, secret] : keys_) {
    if (key == k) return std::optional<std::string>(secret);
  }
  return std::optional<std::string>();
}

// The label parameter is ignored. An existing entry is overwritten in place, which keeps one
// secret per joined name.
std::expected<void, KeySourceError> MemorySecretStore::write(std::string_view service, std::string_view entry,
                                                             std::string_view, std::string_view secret) {
  std::lock_guard lock(mutex_);
  ++writes_;
  if (write_error_) return std::unexpected(*write_error_);
  const std::string k = joined(service, entry);
  for (auto& [key, s] : keys_) {
    if (key == k) {
      s = std::string(secret);
      return {};
    }
  }
  keys_.emplace_back(k, std::string(secret));
  return {};
}

// Removing an entry that isn't there succeeds, and removals are not counted.
std::expected<void, KeySourceError> MemorySecretStore::remove(std::string_view service, std::string_view entry) {
  std::lock_guard lock(mutex_);
  if (remove_error_) return std::unexpected(*remove_error_);
  const std::string k = joined(service, entry);
  std::erase_if(keys_, [&](const auto& p) { return p.first == k; });
  return {};
}

void MemorySecretStore::fail_reads(std::optional<KeySourceError> e) {
  std::lock_guard lock(mutex_);
  read_error_ = std::move(e);
}
void MemorySecretStore::fail_writes(std::optional<KeySourceError> e) {
  std::lock_guard lock(mutex_);
  write_error_ = std::move(e);
}
void MemorySecretStore::fail_removes(std::optional<KeySourceError> e) {
  std::lock_guard lock(mutex_);
  remove_error_ = std::move(e);
}
// Bypasses the injected errors and the write count, so a secret of any length can be planted even
// while writes are set to fail.
void MemorySecretStore::put_raw(std::string_view service, std::string_view entry, std::string secret) {
  std::lock_guard lock(mutex_);
  const std::string k = joined(service, entry);
  std::erase_if(keys_, [&](const auto& p) { return p.first == k; });
  keys_.emplace_back(k, std::move(secret));
}
// Reads around the injected errors and leaves the read count alone, so looking at the contents
// does not disturb what reads() reports.
std::optional<std::string> MemorySecretStore::raw(std::string_view service, std::string_view entry) const {
  std::lock_guard lock(mutex_);
  const std::string k = joined(service, entry);
  for (const auto& [key, secret] : keys_) {
    if (key == k) return secret;
  }
  return std::nullopt;
}
std::size_t MemorySecretStore::size() const {
  std::lock_guard lock(mutex_);
  return keys_.size();
}
int MemorySecretStore::reads() const {
  std::lock_guard lock(mutex_);
  return reads_;
}
int MemorySecretStore::writes() const {
  std::lock_guard lock(mutex_);
  return writes_;
}

}  // namespace velmorrith::platform::credentials
