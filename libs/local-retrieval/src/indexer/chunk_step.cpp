// Content hashes, the chunk step and the run-level embedding cache of the indexer.

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <fmt/core.h>

#include "velmorrith/core-algo/chunking/chunker.hpp"
#include "velmorrith/core-algo/extract/secret_mask.hpp"
#include "velmorrith/core-algo/policy/turn/language_gate.hpp"
#include "velmorrith/local-retrieval/indexer.hpp"
#include "velmorrith/support/try.hpp"
#include "velmorrith/support/unicode.hpp"
#include "indexer/internal.hpp"

namespace velmorrith::indexer {

namespace code = chunking::code;

std::expected<std::uint64_t, std::error_code> file_content_hash(int fd, hash::Sha256& state, const std::stop_token& stop) {
  char buffer[8192];
  std::uint64_t total = 0;
  for (;;) {
    if (stop.stop_requested()) return std::unexpected(std::make_error_code(std::errc::operation_canceled));
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::error_code(errno, std::generic_category()));
    }
    if (n == 0) return total;
    state.update(std::string_view(buffer, static_cast<std::size_t>(n)));
    total += static_cast<std::uint64_t>(n);
  }
}

std::string text_content_hash(std::span<const std::string_view> pieces) {
  hash::Sha256 state;
  for (std::string_view p : pieces) state.update(p);
  return hash::to_hex(state.finish());
}

std::string text_content_hash(std::initializer_list<std::string_view> pieces) {
  return text_content_hash(std::span<const std::string_view>(pieces.begin(), pieces.size()));
}

namespace {

bool is_blank_unicode(std::string_view text) { return unicode::trim(text).empty(); }

// The first `limit` characters (code points) of the blocks, each followed by a line break.
std::string language_sample(std::span<const std::string> blocks, std::size_t limit) {
  std::string sample;
  std::size_t chars = 0;
  for (const std::string& block : blocks) {
    for (char c : block) {
      const bool lead = (static_cast<unsigned char>(c) & 0xC0) != 0x80;
      if (lead) {
        if (chars == limit) return sample;
        ++chars;
      }
      sample += c;
    }
    if (chars == limit) return sample;
    sample += '\n';
    ++chars;
  }
  return sample;
}

IndexChunk from_prose(chunker::Chunk&& c) {
  return IndexChunk{std::move(c.id), std::move(c.text), std::move(c.context_header), c.page, std::nullopt};
}

}  // namespace

std::optional<code::CodeLanguage> code_language(const std::filesystem::path& path) {
  const std::string ext = detail::lower_extension(path);
  if (ext == "ts" || ext == "tsx") return code::CodeLanguage::TypeScript;
  if (ext == "py") return code::CodeLanguage::Python;
  if (ext == "go") return code::CodeLanguage::Go;
  if (ext == "rs") return code::CodeLanguage::Rust;
  if (ext == "java") return code::CodeLanguage::Java;
  return std::nullopt;
}

std::string pipeline_version() {
  // Any change in what a reader extracts or the chunker cuts moves this, so that folders indexed
  // before are read again at the next launch (tests/pipeline_version_test.cpp holds it).
  // extract-7: the HTML and PDF readers fence listings, so their lines are no longer read as
  // headings. extract-8: the HTML reader leaves out page furniture (navigation, banners,
  // footers, generated contents lists), keeps a page's prose that only its furniture held and
  // ends furniture that never closes at the next heading or block of prose; struck-out text is
  // left out of Markdown, HTML, DOCX and PPTX, terminal codes and groff's hyphenated breaks out
  // of text files, and a slide's paragraphs stand apart. The recognition engine tag keeps its
  // own "extract-6" (kept_ocr::kPipelineSuffix): recognised page texts do not pass through those
  // readers, and raising it would send every recognised file back to be read. extract-9: DOCX
  // list items are "- " lines set apart from the paragraphs around them, DOCX text struck out by
  // a character style is left out, and an HTML contents block still open when the body ends (or
  // furniture that holds nearly all of a page's words) no longer hides the page.
  // chunker-12: no chunk passes kMaxChunkBytes whatever its shape (a fenced block or a paragraph
  // of long words is cut), so a page that once made one huge passage is redone.
  // chunker-13: a '#' line is a heading whatever its length again (its path text, the context
  // header and the repeated heading lines held to kMaxHeadingBytes instead). extract-9 also: a
  // terminal control string that never ends takes at most 512 bytes of its line, not the rest
  // of the file.
  const std::string first = fmt::format("chunker-{}+extract-{}+ocr-{}", 13, 9, 1);
  return fmt::format("{}+code-{}+secrets-{}+language-{}", first, 1, 1, 1);
}

ChunkOutcome chunk_for_index(std::string_view relative_path, std::span<const std::string> blocks) {
  ChunkOutcome out;
  if (std::all_of(blocks.begin(), blocks.end(), [](const std::string& b) { return is_blank_unicode(b); })) {
    out.kind = ChunkOutcome::Kind::NoText;
    return out;
  }
  const auto language = code_language(std::filesystem::path(std::string(relative_path)));
  if (!language && language_gate::non_english_script(language_sample(blocks, 4000))) {
    out.kind = ChunkOutcome::Kind::NotEnglish;
    return out;
  }
  std::vector<std::string> masked;
  masked.reserve(blocks.size());
  for (const std::string& block : blocks) {
    secret_mask::MaskedText m = secret_mask::mask_secrets(block);
    for (std::string_view kind : m.kinds) {
      if (std::find(out.masked_kinds.begin(), out.masked_kinds.end(), kind) == out.masked_kinds.end()) {
        out.masked_kinds.emplace_back(kind);
      }
    }
    masked.push_back(std::move(m.text));
  }

  if (language && masked.size() == 1) {
    auto code_chunks = code::chunk_code(masked[0], *language, relative_path);
    if (code_chunks && !code_chunks->empty()) {
      const std::string name(code::language_name(*language));
      std::vector<bool> covered;
      for (const auto& c : *code_chunks) {
        if (covered.size() < c.line_end) covered.resize(c.line_end, false);
        for (std::size_t l = c.line_start; l >= 1 && l <= c.line_end; ++l) covered[l - 1] = true;
      }
      for (auto& c : *code_chunks) {
        out.chunks.push_back(IndexChunk{std::move(c.id), std::move(c.text), std::move(c.context_header), std::nullopt,
                                        store::CodeSpan{name, static_cast<std::uint32_t>(c.line_start),
                                                        static_cast<std::uint32_t>(c.line_end)}});
      }
      // The text between and around the declarations (file headers, loose statements).
      std::string rest;
      std::size_t line = 1, start = 0;
      const std::string& text = masked[0];
      bool first = true;
      while (start <= text.size()) {
        std::size_t nl = text.find('\n', start);
        if (nl == std::string::npos) nl = text.size();
        if (line > covered.size() || !covered[line - 1]) {
          if (!first) rest += '\n';
          rest.append(text, start, nl - start);
          first = false;
        }
        if (nl == text.size()) break;
        start = nl + 1;
        ++line;
      }
      if (!is_blank_unicode(rest)) {
        if (auto prose = chunker::chunk_text(rest)) {
          for (auto& c : *prose) out.chunks.push_back(from_prose(std::move(c)));
        }
      }
      out.kind = ChunkOutcome::Kind::Chunks;
      return out;
    }
  }

  std::vector<chunker::TextBlock> views;
  views.reserve(masked.size());
  for (const std::string& m : masked) views.push_back(chunker::TextBlock{m});
  // Each chunk is kept as the store keeps it as soon as it is made: its heading path goes.
  const bool any = chunker::chunk_document_each(views, [&](chunker::Chunk&& c) { out.chunks.push_back(from_prose(std::move(c))); });
  if (!any) {
    out.kind = ChunkOutcome::Kind::NoChunks;
    out.masked_kinds.clear();
    return out;
  }
  out.kind = ChunkOutcome::Kind::Chunks;
  return out;
}

std::expected<void, embedding::EmbedError> embed_chunks_cached(const embedding::Embedder& embedder,
                                                                std::span<const IndexChunk> chunks, EmbeddingMap& map,
                                                                std::vector<EmbeddingCacheRow>& new_rows,
                                                                EmbedCounts& counts, const VectorSupply& supply) {
  for (const IndexChunk& chunk : chunks) {
    std::string key = text_content_hash({chunk.text});
    if (!map.empty() && map.contains(key)) {
      ++counts.cache_hits;
      continue;
    }
    VEL_ASSIGN_OR_RETURN(auto vector, supply ? supply(key, chunk.text) : embedder.embed(chunk.text));
    map.emplace(key, vector);
    new_rows.push_back(EmbeddingCacheRow{std::move(key), std::move(vector)});
    ++counts.chunks_embedded;
  }
  return {};
}

std::vector<std::vector<float>> vectors_for_chunks(std::span<const IndexChunk> chunks, const EmbeddingMap& map) {
  std::vector<std::vector<float>> out;
  out.reserve(chunks.size());
  for (const IndexChunk& chunk : chunks) {
    auto it = map.find(text_content_hash({chunk.text}));
    if (it == map.end()) {
      std::fputs("no entry found for key\n", stderr);
      std::abort();
    }
    out.push_back(it->second);
  }
  return out;
}

}  // namespace velmorrith::indexer
