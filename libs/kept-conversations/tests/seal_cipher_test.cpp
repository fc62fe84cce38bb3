// The cipher behind sealed files: the same bytes as libsodium's AES-256-GCM (which sealed every
// file written so far) in both directions, a published test vector, and sealing on an x86-64
// processor without AES-NI (the test runs itself again under qemu with such a processor).
#include <cpuid.h>
#include <sodium.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.hpp"
#include "velmorrith/kept-conversations/kept_store.hpp"
#include "velmorrith/kept-conversations/originals_cache.hpp"
#include "velmorrith/kept-conversations/sealed.hpp"
#include "velmorrith/support/hash.hpp"

namespace {

namespace kc = velmorrith::kept_conversations;
using namespace kept_test;

std::array<std::uint8_t, 12> g_nonce{};
bool fixed_nonce(std::span<std::uint8_t> out) {
  std::memcpy(out.data(), g_nonce.data(), out.size());
  return true;
}

// A file sealed the way the earlier code sealed it: libsodium, magic + nonce + ciphertext + tag.
std::string sodium_seal(const kc::Variant& v, const std::string& name, const std::string& plain,
                        const std::array<std::uint8_t, 12>& nonce) {
  const std::string ad = std::string(v.aad_prefix) + name;
  std::string file(plain.size() + 32, '\0');
  auto* out = reinterpret_cast<unsigned char*>(file.data());
  std::memcpy(out, v.magic.data(), 4);
  std::memcpy(out + 4, nonce.data(), 12);
  unsigned long long clen = 0;
  crypto_aead_aes256gcm_encrypt(out + 16, &clen, reinterpret_cast<const unsigned char*>(plain.data()), plain.size(),
                                reinterpret_cast<const unsigned char*>(ad.data()), ad.size(), nullptr, nonce.data(),
                                kKey);
  return file;
}

std::optional<std::string> sodium_open(const kc::Variant& v, const std::string& name, const std::string& file) {
  const std::string ad = std::string(v.aad_prefix) + name;
  std::string plain(file.size() - 32, '\0');
  unsigned long long mlen = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(file.data());
  if (crypto_aead_aes256gcm_decrypt(reinterpret_cast<unsigned char*>(plain.data()), &mlen, nullptr, in + 16,
                                    file.size() - 16, reinterpret_cast<const unsigned char*>(ad.data()), ad.size(),
                                    in + 4, kKey) != 0) {
    return std::nullopt;
  }
  return plain;
}

TEST(SealCipher, FilesMatchTheEarlierCipherByteForByteBothWays) {
  if (sodium_init() < 0 || crypto_aead_aes256gcm_is_available() == 0) {
    GTEST_SKIP() << "libsodium's AES-256-GCM needs AES-NI, which this processor lacks";
  }
  auto key = kc::SealKey::prepare(kKey);
  ASSERT_TRUE(key);
  std::string big(3 * 1024 * 1024 + 5, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 + (i >> 9));
  struct Case {
    const kc::Variant* variant;
    std::string name, plain;
  } cases[] = {
      {&kc::kKeptVariant, "note:n1", ""},
      {&kc::kKeptVariant, "conversation:c", "x"},
      {&kc::kKeptVariant, "screenshot:s", std::string(15, 'a')},
      {&kc::kOriginalsVariant, "doc", std::string(16, 'b')},
      {&kc::kOriginalsVariant, "doc-2", std::string(17, 'c')},
      {&kc::kOriginalsVariant, "big", big},
  };
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      for (std::size_t i = 0; i < g_nonce.size(); ++i) g_nonce[i] = static_cast<std::uint8_t>(i * 7 + round * 91);
      const std::string old_file = sodium_seal(*c.variant, c.name, c.plain, g_nonce);
      auto new_file = key->seal(*c.variant, c.name, c.plain, &fixed_nonce);
      ASSERT_TRUE(new_file) << c.name;
      EXPECT_TRUE(*new_file == old_file) << c.name << ": the files differ";
      auto opened_old = key->open(*c.variant, c.name, old_file);
      ASSERT_TRUE(opened_old) << c.name;
      EXPECT_TRUE(*opened_old == c.plain) << c.name;
      auto opened_new = sodium_open(*c.variant, c.name, *new_file);
      ASSERT_TRUE(opened_new) << c.name;
      EXPECT_TRUE(*opened_new == c.plain) << c.name;
    }
  }
}

// AES-256-GCM, 128 zero bits under the zero key and the zero nonce, no associated data: test
// case 14 of the GCM authors' published vectors.
void check_published_vector() {
  const std::uint8_t zero_key[32] = {};
  auto key = kc::SealKey::prepare(zero_key);
  ASSERT_TRUE(key);
  g_nonce.fill(0);
  const kc::Variant bare{"TEST", "", "t"};
  auto file = key->seal(bare, "", std::string(16, '\0'), &fixed_nonce);
  ASSERT_TRUE(file);
  ASSERT_EQ(file->size(), 48u);
  EXPECT_EQ(velmorrith::hash::to_hex(std::span(reinterpret_cast<const std::uint8_t*>(file->data()) + 16, 32)),
            "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919");
  auto plain = key->open(bare, "", *file);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, std::string(16, '\0'));
}

TEST(SealCipher, APublishedTestVector) { check_published_vector(); }

bool processor_has_aes_ni() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  return __get_cpuid(1, &a, &b, &c, &d) != 0 && (c & bit_AES) != 0;
}

// Run by the test below, inside qemu: everything a store does with its key, on a processor
// without AES-NI.
TEST(SealCipher, WithoutAesNiInside) {
  if (std::getenv("VELMORRITH_SEAL_WITHOUT_AES_NI") == nullptr) GTEST_SKIP() << "run by WorksWithoutAesNi";
  ASSERT_FALSE(processor_has_aes_ni()) << "the emulated processor was meant to lack AES-NI";
  check_published_vector();
  TempDir t;
  auto kept = kc::KeptStore::open(t.dir / "kept", kKey);
  ASSERT_TRUE(kept) << kept.error().text();
  ASSERT_TRUE(kept->put(kc::ItemKind::Note, "n", 0, 1, "a note"));
  auto got = kept->get(kc::ItemKind::Note, "n", 2);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, "a note");
  auto cache = kc::OriginalsCache::open(t.dir / "originals", kKey);
  ASSERT_TRUE(cache) << cache.error().text();
  ASSERT_TRUE(cache->put({"doc", "kb", std::nullopt, 5, 1, 1 << 20}, "bytes"));
  auto doc = cache->get("doc", 2);
  ASSERT_TRUE(doc);
  ASSERT_TRUE(std::holds_alternative<kc::OriginalsCache::Found>(*doc));
  EXPECT_EQ(std::get<kc::OriginalsCache::Found>(*doc).bytes, "bytes");
}

TEST(SealCipher, WorksWithoutAesNi) {
  if (std::getenv("VELMORRITH_SEAL_WITHOUT_AES_NI") != nullptr) GTEST_SKIP();
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  // The sanitizers' runtimes reserve their shadow memory across most of the address space, which
  // the emulator backs with real pages in its own: the emulated program grows by gigabytes a
  // second (18 GB in 30 s seen) until the kernel kills it, before its first test line, and takes
  // the machine's memory from everything else meanwhile. The Release run covers sealing without
  // AES-NI.
  GTEST_SKIP() << "a sanitizer build cannot run under qemu-user";
#endif
  const char* qemu = "/usr/bin/qemu-x86_64";
  if (::access(qemu, X_OK) != 0) GTEST_SKIP() << "qemu-user is not installed (scripts/install-deps.sh)";
  char self[4096] = {};
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::setenv("VELMORRITH_SEAL_WITHOUT_AES_NI", "1", 1);
    // qemu64: a plain x86-64 processor, without AES-NI or carry-less multiplication.
    ::execl(qemu, qemu, "-cpu", "qemu64", self, "--gtest_filter=SealCipher.WithoutAesNiInside", "--gtest_brief=1",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "sealing failed on a processor without AES-NI (output above)";
}

}  // namespace
