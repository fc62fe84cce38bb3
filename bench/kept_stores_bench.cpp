// Sealed-file puts and gets of the originals cache and of the kept items store (seal, write,
// fsync, rename; read, open), at 1 KiB, 1 MiB and 64 MiB, against a baseline run alongside: bare
// crypto_aead_aes256gcm_encrypt (and _decrypt) of the same bytes plus the same write, fsync,
// rename and fsync of the folder (and read). Prints the medians and our/baseline ratios (goal: at most 1.2), the
// same against the baseline plus the one index write (temporary file, fsync, rename) that every
// put and get of the cache and every put of the kept store also makes (a kept get writes none),
// and, for puts, the same against the baseline with that index write staged beside the item
// the way the stores stage it (both files written and their writeback started, both flushed,
// the item renamed, then the index): the floor that two durable files per put set here. Last,
// the cipher alone (sealing and opening in memory against libsodium's AES-256-GCM of the same
// bytes). Last, `openssl speed -evp aes-256-gcm` as the cipher's ceiling on this machine.
//
//   ./build/bench/kept_stores_bench [folder on the disk to measure; default /tmp]
#include <fcntl.h>
#include <sodium.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "best_time.hpp"
#include "percentiles.hpp"
#include "velmorrith/kept-conversations/kept_store.hpp"
#include "velmorrith/kept-conversations/originals_cache.hpp"
#include "velmorrith/kept-conversations/sealed.hpp"

namespace {

namespace kc = velmorrith::kept_conversations;
namespace fs = std::filesystem;

const std::uint8_t kKey[32] = {7};

using velmorrith::bench::median;
using velmorrith::bench::time_ms;

struct Bare {
  crypto_aead_aes256gcm_state state;
  fs::path dir;
  // A rename is durable once the folder holding the new name is flushed.
  void sync_dir() const {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::fsync(fd);
    ::close(fd);
  }
  // The sealed file's bytes: magic, nonce, ciphertext and tag.
  std::string seal(const std::string& plain) {
    std::string file(plain.size() + 32, '\0');
    auto* out = reinterpret_cast<unsigned char*>(file.data());
    std::memcpy(out, "VOC1", 4);
    randombytes_buf(out + 4, 12);
    unsigned long long clen = 0;
    crypto_aead_aes256gcm_encrypt_afternm(out + 16, &clen, reinterpret_cast<const unsigned char*>(plain.data()),
                                          plain.size(), reinterpret_cast<const unsigned char*>("ad"), 2, nullptr,
                                          out + 4, &state);
    return file;
  }
  void put(const std::string& plain) {
    const std::string file = seal(plain);
    const fs::path temp = dir / "bare.partial";
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    (void)!::write(fd, file.data(), file.size());
    ::fsync(fd);
    ::close(fd);
    ::rename(temp.c_str(), (dir / "bare.voc").c_str());
    sync_dir();
  }
  // The cache's own second step: its small index written the same way.
  void write_index() {
    static const std::string index(160, 'i');
    const fs::path temp = dir / "index.partial";
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    (void)!::write(fd, index.data(), index.size());
    ::fsync(fd);
    ::close(fd);
    ::rename(temp.c_str(), (dir / "index.json").c_str());
    sync_dir();
  }
  // A put with the index staged beside it, in the stores' order of steps.
  void put_with_staged_index(const std::string& plain) {
    static const std::string index(160, 'i');
    const std::string file = seal(plain);
    const fs::path temp = dir / "staged.partial";
    const fs::path index_temp = dir / "staged-index.partial";
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    (void)!::write(fd, file.data(), file.size());
    ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    int index_fd = ::open(index_temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    (void)!::write(index_fd, index.data(), index.size());
    ::sync_file_range(index_fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    ::fsync(fd);
    ::close(fd);
    ::fsync(index_fd);
    ::close(index_fd);
    ::rename(temp.c_str(), (dir / "staged.voc").c_str());
    ::rename(index_temp.c_str(), (dir / "staged-index.json").c_str());
    sync_dir();
  }
  std::string get() {
    std::string file = *kc::read_whole_file(dir / "bare.voc");
    auto* in = reinterpret_cast<unsigned char*>(file.data());
    std::string plain(file.size() - 32, '\0');
    unsigned long long mlen = 0;
    if (crypto_aead_aes256gcm_decrypt_afternm(reinterpret_cast<unsigned char*>(plain.data()), &mlen, nullptr,
                                              in + 16, file.size() - 16, reinterpret_cast<const unsigned char*>("ad"), 2,
                                              in + 4, &state) != 0) {
      std::fprintf(stderr, "the baseline file did not open\n");
      std::abort();
    }
    return plain;
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (sodium_init() < 0 || crypto_aead_aes256gcm_is_available() == 0) {
    std::fprintf(stderr, "AES-256-GCM is not available on this processor\n");
    return 1;
  }
  const fs::path root = fs::path(argc > 1 ? argv[1] : "/tmp") / ("velmorrith-kept-bench-" + std::to_string(::getpid()));
  fs::create_directories(root / "bare");
  auto cache = kc::OriginalsCache::open(root / "cache", kKey);
  if (!cache) return 1;
  auto kept = kc::KeptStore::open(root / "kept", kKey);
  if (!kept) return 1;
  Bare bare;
  bare.dir = root / "bare";
  crypto_aead_aes256gcm_beforenm(&bare.state, kKey);

  std::printf("%-8s %-4s %10s %10s %7s %14s %7s %15s %7s\n", "size", "op", "ours ms", "bare ms", "ratio",
              "bare+index ms", "ratio", "bare+staged ms", "ratio");
  for (std::size_t size : {std::size_t(1) << 10, std::size_t(1) << 20, std::size_t(64) << 20}) {
    const std::string plain(size, 'k');
    const int rounds = size >= (std::size_t(64) << 20) ? 7 : size >= (std::size_t(1) << 20) ? 31 : 201;
    std::vector<double> put_ours, put_bare, get_ours, get_bare, put_bare_index, get_bare_index, put_kept, get_kept,
        put_bare_staged;
    std::uint64_t now = 1;
    for (int i = 0; i < rounds; ++i) {
      // Alternate which goes first so neither always meets a warm or a cold cache.
      auto ours = [&] {
        put_ours.push_back(time_ms([&] { (void)cache->put({"doc", "kb", std::nullopt, size, now++, 1ull << 31}, plain); }));
      };
      auto base = [&] { put_bare.push_back(time_ms([&] { bare.put(plain); })); };
      if (i % 2 == 0) { ours(); base(); } else { base(); ours(); }
      auto g_ours = [&] { get_ours.push_back(time_ms([&] { (void)cache->get("doc", now++); })); };
      auto g_base = [&] { get_bare.push_back(time_ms([&] { (void)bare.get(); })); };
      if (i % 2 == 0) { g_ours(); g_base(); } else { g_base(); g_ours(); }
      // Screenshots: the one kind whose cap holds 64 MiB.
      put_kept.push_back(
          time_ms([&] { (void)kept->put(kc::ItemKind::Screenshot, "shot", 0, 1'700'000'000'000ull + i, plain); }));
      get_kept.push_back(time_ms([&] { (void)kept->get(kc::ItemKind::Screenshot, "shot", 1'700'000'000'000ull + i); }));
      put_bare_index.push_back(time_ms([&] { bare.put(plain); bare.write_index(); }));
      get_bare_index.push_back(time_ms([&] { (void)bare.get(); bare.write_index(); }));
      put_bare_staged.push_back(time_ms([&] { bare.put_with_staged_index(plain); }));
    }
    const char* label = size == 1024 ? "1 KiB" : size == (1u << 20) ? "1 MiB" : "64 MiB";
    const double staged = median(put_bare_staged);
    std::printf("%-8s %-4s %10.3f %10.3f %7.2f %14.3f %7.2f %15.3f %7.2f\n", label, "put", median(put_ours),
                median(put_bare), median(put_ours) / median(put_bare), median(put_bare_index),
                median(put_ours) / median(put_bare_index), staged, median(put_ours) / staged);
    std::printf("%-8s %-4s %10.3f %10.3f %7.2f %14.3f %7.2f %15s %7s\n", label, "get", median(get_ours),
                median(get_bare), median(get_ours) / median(get_bare), median(get_bare_index),
                median(get_ours) / median(get_bare_index), "-", "-");
    std::printf("%-8s %-4s %10.3f %10.3f %7.2f %14.3f %7.2f %15.3f %7.2f   (kept store)\n", label, "put",
                median(put_kept), median(put_bare), median(put_kept) / median(put_bare), median(put_bare_index),
                median(put_kept) / median(put_bare_index), staged, median(put_kept) / staged);
    std::printf("%-8s %-4s %10.3f %10.3f %7.2f %14s %7s %15s %7s   (kept store)\n", label, "get", median(get_kept),
                median(get_bare), median(get_kept) / median(get_bare), "-", "-", "-", "-");
    std::printf("%-8s      bare+staged / bare: %.2f (the floor of a put that keeps two files durable)\n", label,
                staged / median(put_bare));
  }
  // The cipher alone, no file: the stores' sealing and opening against libsodium's AES-256-GCM
  // of the same bytes (the cipher the sealed files were first written with).
  std::printf("\n%-8s %-5s %10s %10s %7s\n", "size", "op", "ours ms", "sodium ms", "ratio");
  auto key = kc::SealKey::prepare(kKey);
  if (!key) return 1;
  const auto random = [](std::span<std::uint8_t> out) {
    randombytes_buf(out.data(), out.size());
    return true;
  };
  for (std::size_t size : {std::size_t(1) << 10, std::size_t(1) << 20, std::size_t(64) << 20}) {
    const std::string plain(size, 'k');
    const int rounds = size >= (std::size_t(64) << 20) ? 15 : size >= (std::size_t(1) << 20) ? 201 : 2001;
    std::vector<double> seal_ours, seal_bare, open_ours, open_bare;
    for (int i = 0; i < rounds; ++i) {
      std::string ours_file, bare_file;
      seal_ours.push_back(time_ms([&] { ours_file = *key->seal(kc::kOriginalsVariant, "doc", plain, random); }));
      seal_bare.push_back(time_ms([&] { bare_file = bare.seal(plain); }));
      open_ours.push_back(time_ms([&] { (void)key->open(kc::kOriginalsVariant, "doc", std::move(ours_file)); }));
      open_bare.push_back(time_ms([&] {
        auto* in = reinterpret_cast<unsigned char*>(bare_file.data());
        unsigned long long mlen = 0;
        if (crypto_aead_aes256gcm_decrypt_afternm(in + 16, &mlen, nullptr, in + 16, bare_file.size() - 16,
                                                  reinterpret_cast<const unsigned char*>("ad"), 2, in + 4,
                                                  &bare.state) != 0)
          throw std::runtime_error("the bare AES-GCM baseline could not open its own file");
      }));
    }
    const char* label = size == 1024 ? "1 KiB" : size == (1u << 20) ? "1 MiB" : "64 MiB";
    std::printf("%-8s %-5s %10.4f %10.4f %7.2f\n", label, "seal", median(seal_ours), median(seal_bare),
                median(seal_ours) / median(seal_bare));
    std::printf("%-8s %-5s %10.4f %10.4f %7.2f\n", label, "open", median(open_ours), median(open_bare),
                median(open_ours) / median(open_bare));
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  std::printf("\nThe cipher's ceiling (openssl speed -evp aes-256-gcm):\n");
  std::fflush(stdout);
  return std::system("openssl speed -seconds 1 -evp aes-256-gcm 2>/dev/null | tail -2") == 0 ? 0 : 0;
}
