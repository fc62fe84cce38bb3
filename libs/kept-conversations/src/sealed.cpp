#include "velmorrith/kept-conversations/sealed.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>

#include "velmorrith/support/hash.hpp"
#include "velmorrith/support/file_io.hpp"
#include "velmorrith/support/set_aside.hpp"

namespace velmorrith::kept_conversations {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMagicBytes = 4;
constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;
static_assert(kMagicBytes + kNonceBytes + kTagBytes == kSealOverhead);
// The cipher's calls take an int length: larger buffers go through in pieces of this size.
constexpr std::size_t kPieceBytes = std::size_t(1) << 30;

std::error_code last_error() { return {errno, std::generic_category()}; }
std::error_code os_error(int e) { return {e, std::generic_category()}; }

std::string associated_data(const Variant& v, std::string_view name_text) {
  std::string ad;
  ad.reserve(v.aad_prefix.size() + name_text.size());
  ad.append(v.aad_prefix).append(name_text);
  return ad;
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// Looked up once: naming the cipher at every call makes the library search for it each time,
// which costs more than the sealing of a small item.
const EVP_CIPHER* aes_256_gcm() {
  static const EVP_CIPHER* fetched = [] {
    const EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    return c != nullptr ? c : EVP_aes_256_gcm();
  }();
  return fetched;
}

// A context holding the expanded key, with no nonce yet: the template every call copies.
CipherCtx keyed_template(const std::uint8_t* key) {
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx) return ctx;
  if (EVP_EncryptInit_ex(ctx.get(), aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceBytes), nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key, nullptr) != 1) {
    return CipherCtx(nullptr, &EVP_CIPHER_CTX_free);
  }
  return ctx;
}

// A copy of `keyed` set up for one message in the given direction, with `nonce` (12 bytes) and
// the associated data already fed; null when the library refuses any step.
CipherCtx start_cipher(const EVP_CIPHER_CTX* keyed, bool encrypt, const unsigned char* nonce, std::string_view ad) {
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx || EVP_CIPHER_CTX_copy(ctx.get(), keyed) != 1) return CipherCtx(nullptr, &EVP_CIPHER_CTX_free);
  const int ok = encrypt ? EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, nullptr, nonce)
                         : EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, nullptr, nonce);
  if (ok != 1) return CipherCtx(nullptr, &EVP_CIPHER_CTX_free);
  int len = 0;
  const auto update = encrypt ? &EVP_EncryptUpdate : &EVP_DecryptUpdate;
  for (std::size_t at = 0; at < ad.size(); at += kPieceBytes) {
    const std::size_t n = std::min(kPieceBytes, ad.size() - at);
    if (update(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(ad.data() + at), static_cast<int>(n)) != 1) {
      return CipherCtx(nullptr, &EVP_CIPHER_CTX_free);
    }
  }
  return ctx;
}

// Runs `n` bytes from `in` through the context into `out` (which may be `in` itself).
bool run_cipher(EVP_CIPHER_CTX* ctx, bool encrypt, unsigned char* out, const unsigned char* in, std::size_t n) {
  const auto update = encrypt ? &EVP_EncryptUpdate : &EVP_DecryptUpdate;
  for (std::size_t at = 0; at < n; at += kPieceBytes) {
    const std::size_t piece = std::min(kPieceBytes, n - at);
    int len = 0;
    if (update(ctx, out + at, &len, in + at, static_cast<int>(piece)) != 1 || static_cast<std::size_t>(len) != piece) {
      return false;
    }
  }
  return true;
}

}  // namespace

// The expanded key in a cipher context that is only ever copied, never used itself, so that
// calls from several threads share it safely. OpenSSL picks AES-NI and carry-less
// multiplication when the processor has them, plain code otherwise. Freeing the context wipes
// the key schedule.
struct SealKey::State {
  CipherCtx keyed{nullptr, &EVP_CIPHER_CTX_free};
};

SealKey::SealKey(std::unique_ptr<State> state) : state_(std::move(state)) {}
SealKey::SealKey(SealKey&&) noexcept = default;
SealKey& SealKey::operator=(SealKey&& o) noexcept = default;
SealKey::~SealKey() = default;

std::optional<SealKey> SealKey::prepare(std::span<const std::uint8_t> key) {
  if (key.size() != kKeyBytes) return std::nullopt;
  auto state = std::make_unique<State>();
  state->keyed = keyed_template(key.data());
  // The cipher must accept the key now, so that a store never opens with one it will refuse.
  if (!state->keyed) return std::nullopt;
  return SealKey(std::move(state));
}

std::optional<std::string> SealKey::seal(const Variant& variant, std::string_view name_text, std::string_view plaintext,
                                         RandomFill random) const {
  std::array<std::uint8_t, kNonceBytes> nonce{};
  if (random == nullptr || !random(nonce)) return std::nullopt;
  const std::string ad = associated_data(variant, name_text);
  auto ctx = start_cipher(state_->keyed.get(), true, nonce.data(), ad);
  if (!ctx) return std::nullopt;
  // The file's one buffer: the cipher reads the plaintext where it lies and writes straight
  // into it.
  std::string file(kSealOverhead + plaintext.size(), '\0');
  auto* out = reinterpret_cast<unsigned char*>(file.data());
  std::memcpy(out, variant.magic.data(), kMagicBytes);
  std::memcpy(out + kMagicBytes, nonce.data(), kNonceBytes);
  unsigned char* body = out + kMagicBytes + kNonceBytes;
  int len = 0;
  if (!run_cipher(ctx.get(), true, body, reinterpret_cast<const unsigned char*>(plaintext.data()), plaintext.size()) ||
      EVP_EncryptFinal_ex(ctx.get(), body + plaintext.size(), &len) != 1 || len != 0 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes), body + plaintext.size()) != 1) {
    return std::nullopt;
  }
  return file;
}

bool has_sealed_form(const Variant& variant, std::string_view file) {
  return file.size() >= kSealOverhead && file.substr(0, kMagicBytes) == variant.magic;
}

std::optional<std::string> SealKey::open(const Variant& variant, std::string_view name_text, std::string file) const {
  if (!has_sealed_form(variant, file)) return std::nullopt;
  const std::string ad = associated_data(variant, name_text);
  const std::size_t n = file.size() - kSealOverhead;
  auto* bytes = reinterpret_cast<unsigned char*>(file.data());
  const unsigned char* nonce = bytes + kMagicBytes;
  unsigned char* body = bytes + kMagicBytes + kNonceBytes;
  auto ctx = start_cipher(state_->keyed.get(), false, nonce, ad);
  if (!ctx) return std::nullopt;
  int len = 0;
  // The tag is checked at the end: until then the buffer holds unverified plaintext, which is
  // wiped when the check fails.
  if (!run_cipher(ctx.get(), false, body, body, n) ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes), body + n) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), body + n, &len) != 1) {
    OPENSSL_cleanse(bytes, file.size());
    return std::nullopt;
  }
  // The plaintext moves to the front of the same buffer.
  std::memmove(bytes, body, n);
  file.resize(n);
  return file;
}

std::string sealed_file_name(const Variant& variant, std::string_view name_text) {
  std::string name = hash::sha256_hex(name_text);
  name.push_back('.');
  name.append(variant.extension);
  return name;
}

std::expected<std::string, std::error_code> read_whole_file(const fs::path& path) {
  auto text = support::read_regular_file(path, SIZE_MAX);
  if (!text) {
    // A folder where a file belongs (a restore gone wrong) is told as such, not as the
    // "invalid argument" of a read of something that is not a file.
    std::error_code ec;
    if (text.error() == EINVAL && fs::is_directory(path, ec)) return std::unexpected(std::make_error_code(std::errc::is_a_directory));
    return std::unexpected(std::error_code(text.error(), std::generic_category()));
  }
  return std::move(*text);
}

StagedFile::StagedFile(StagedFile&& o) noexcept
    : temp_(std::move(o.temp_)), fs_(o.fs_), fd_(std::move(o.fd_)), flushed_(o.flushed_) {}

StagedFile::~StagedFile() = default;

std::expected<StagedFile, std::error_code> StagedFile::write(fs::path temp, std::string_view bytes,
                                                             support::FileSystem& fs) {
  auto fd = fs.open(temp, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
  if (!fd) return std::unexpected(os_error(fd.error()));
  if (auto w = fs.write(fd->get(), bytes); !w) return std::unexpected(os_error(w.error()));
  return StagedFile(std::move(temp), fs, std::move(*fd));
}

void StagedFile::start_writeback() const {
  if (fd_) (void)::sync_file_range(fd_.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
}

std::error_code StagedFile::flush() {
  if (!fd_) return std::make_error_code(std::errc::bad_file_descriptor);
  support::UniqueFd fd = std::move(fd_);
  if (auto s = fs_->sync(fd.get()); !s) return os_error(s.error());
  if (auto c = fs_->close(std::move(fd)); !c) return os_error(c.error());
  flushed_ = true;
  return {};
}

std::error_code StagedFile::rename_to(const fs::path& path, bool flush_folder) const {
  if (!flushed_) return std::make_error_code(std::errc::operation_not_permitted);
  if (auto r = fs_->rename(temp_, path); !r) return os_error(r.error());
  if (!flush_folder) return {};
  // The new name is only an entry of the folder until the folder itself is on the device.
  const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  if (auto d = fs_->sync_folder(folder); !d) return os_error(d.error());
  return {};
}

std::error_code write_via_temp(const fs::path& path, const fs::path& temp, std::string_view bytes,
                               support::FileSystem& fs) {
  auto staged = StagedFile::write(temp, bytes, fs);
  if (!staged) return staged.error();
  if (auto e = staged->flush()) return e;
  return staged->rename_to(path);
}

std::error_code write_file_atomically(const fs::path& path, std::string_view bytes, support::FileSystem& fs) {
  fs::path temp = path;
  temp.replace_extension("partial");
  return write_via_temp(path, temp, bytes, fs);
}

std::error_code remove_file_if_exists(const fs::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return last_error();
  return {};
}

namespace {

std::error_code sweep_with(const fs::path& folder, std::string_view extension, const std::set<fs::path>& expected,
                           bool keep_unnamed, const std::stop_token& stop, const std::function<void()>* looked) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return ec;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return ec;
    if (looked != nullptr && *looked) (*looked)();
    if (stop.stop_requested()) return {};
    const std::string name = it->path().filename().string();
    const auto dot = name.rfind('.');
    if (dot == std::string::npos) continue;
    const std::string_view ext = std::string_view(name).substr(dot + 1);
    bool drop = false;
    if (ext == "partial") {
      drop = true;
    } else if (ext == extension && !keep_unnamed && !expected.contains(it->path())) {
      drop = true;
    }
    // A subfolder of such a name is left alone: only files are leftovers.
    if (drop && !it->is_directory(ec)) {
      if (auto e = remove_file_if_exists(it->path())) return e;
    }
    ec.clear();
  }
  return ec;
}

}  // namespace

std::error_code sweep_folder(const fs::path& folder, std::string_view extension, const std::set<fs::path>& expected,
                             bool keep_unnamed, std::stop_token stop) {
  return sweep_with(folder, extension, expected, keep_unnamed, stop, nullptr);
}

namespace testing {
std::error_code sweep_folder_looking(const fs::path& folder, std::string_view extension, bool keep_unnamed,
                                     std::stop_token stop, const std::function<void()>& looked) {
  return sweep_with(folder, extension, {}, keep_unnamed, stop, &looked);
}
}  // namespace testing

std::expected<std::optional<std::string>, std::error_code> read_index_file(const fs::path& folder) {
  auto text = read_whole_file(folder / "index.json");
  if (!text) {
    if (text.error() == std::errc::no_such_file_or_directory) return std::optional<std::string>();
    return std::unexpected(text.error());
  }
  return std::optional<std::string>(std::move(*text));
}

std::expected<fs::path, std::error_code> keep_index_aside(const fs::path& folder, support::FileSystem& fs) {
  // Flushed at once, so the damaged index stays aside across a power cut.
  auto aside = support::set_aside(folder / "index.json", "bad", {}, &fs);
  if (!aside) return std::unexpected(os_error(aside.error()));
  return std::move(aside->aside);
}

bool holds_sealed_file(const fs::path& folder, std::string_view extension) {
  const std::string tail = "." + std::string(extension);
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code type_ec;
    if (it->path().extension() == tail && !it->is_directory(type_ec)) return true;
  }
  return false;
}

bool index_kept_aside(const fs::path& folder) {
  return !support::set_aside_copies(folder / "index.json", "bad").empty();
}

std::expected<fs::path, std::error_code> keep_unreadable_aside(const fs::path& path, support::FileSystem& fs) {
  auto aside = support::set_aside(path, kUnreadableTag, {}, &fs);
  if (!aside) return std::unexpected(os_error(aside.error()));
  return std::move(aside->aside);
}

}  // namespace velmorrith::kept_conversations
