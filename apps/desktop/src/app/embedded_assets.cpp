/*
 * Serves the front-end files held in constant tables inside the program. A lookup finds its key by
 * binary search and unpacks the Brotli stream afresh on each call, while iteration hands out the
 * stored bytes still compressed. Script hashes come from two further tables, one for all pages and
 * one keyed by page.
 */
#include "app/embedded_assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <vector>

namespace velmorrith::desktop::app {

std::optional<std::string> brotli_decode(std::string_view stored) {
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (st == nullptr) return std::nullopt;
  std::string out;
  out.resize(std::max<std::size_t>(stored.size(), 64));
  std::size_t avail_in = stored.size();
  const auto* next_in = reinterpret_cast<const std::uint8_t*>(stored.data());
  std::size_t written = 0;
  BrotliDecoderResult r;
  for (;;) {
    std::size_t avail_out = out.size() - written;
    // Taken anew each round, since the resize below may move the buffer; written marks where
    // output goes on.
    auto* next_out = reinterpret_cast<std::uint8_t*>(out.data() + written);
    r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    written = out.size() - avail_out;
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
      out.resize(out.size() * 2);
      continue;
    }
    break;
  }
  BrotliDecoderDestroyInstance(st);
  // A stream cut short leaves the loop asking for more input, and bytes after a complete stream
  // stay in avail_in; both give nullopt, as does empty input.
  if (r != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) return std::nullopt;
  out.resize(written);
  return out;
}

namespace {

class EmbeddedAssets final : public platform::shell::AssetProvider {
 public:
  std::optional<std::string> get(std::string_view key) const override {
    const auto& e = kEntries;
    auto it = std::lower_bound(e.begin(), e.end(), key, [](const Entry& a, std::string_view k) { return a.key < k; });
    // The search gives the first key not below the one asked for, so a miss shows up as a
    // different key or the end.
    if (it == e.end() || it->key != key) return std::nullopt;
    return brotli_decode(it->stored);
  }

  void iterate(const std::function<void(std::string_view, std::string_view)>& fn) const override {
    for (const auto& e : kEntries) fn(e.key, e.stored);
  }

  std::vector<std::string_view> script_hashes(std::string_view page_key) const override {
    std::vector<std::string_view> out(kGlobalHashes.begin(), kGlobalHashes.end());
    const auto& p = kPages;
    auto it = std::lower_bound(p.begin(), p.end(), page_key,
                               [](const PageHashes& a, std::string_view k) { return a.key < k; });
    // A page with no entry of its own gets the global hashes alone.
    if (it != p.end() && it->key == page_key) out.insert(out.end(), it->hashes.begin(), it->hashes.end());
    return out;
  }
};

}  // namespace

std::shared_ptr<const platform::shell::AssetProvider> embedded_asset_provider() {
  static const auto provider = std::make_shared<const EmbeddedAssets>();
  return provider;
}

}  // namespace velmorrith::desktop::app
