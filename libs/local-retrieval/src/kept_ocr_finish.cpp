// The two ways a reading of a kept file comes back: a local engine's page texts, and a cloud
// model's pages laid over them. Both chunk and embed without the store lock and then write
// everything in one transaction (`Store::commit_ocr_finish`).

#include <algorithm>
#include <set>

#include "velmorrith/local-retrieval/embedding.hpp"
#include "velmorrith/local-retrieval/indexer.hpp"
#include "velmorrith/local-retrieval/kept_ocr.hpp"
#include "velmorrith/support/try.hpp"

namespace velmorrith::kept_ocr {

using store::CloudPages;
using store::HardPage;
using store::IndexError;

namespace {

constexpr std::string_view kNoTextReason = "no text was found when it was read";
constexpr std::string_view kNotEnglishReason = "Can't be searched yet: documents are searched in English only for now";

// The page numbers a cloud model has read; no cloud reading gives an empty set.
std::set<std::uint32_t> pages_of(const std::optional<CloudPages>& cloud) {
  std::set<std::uint32_t> out;
  if (cloud) {
    for (const auto& p : cloud->pages) out.insert(p.page);
  }
  return out;
}

// Chunks, embeds and writes `texts` as the file's text; `row` is the row's last write.
std::expected<FinishOutcome, IndexError> index_and_commit(StoreLock& store, const embedding::Embedder& embedder,
                                                          const OcrFileArg& file, std::span<const std::string> texts,
                                                          const std::set<std::uint32_t>& cloud_pages,
                                                          store::OcrFinishWrite write) {
  indexer::ChunkOutcome chunked = indexer::chunk_for_index(file.relative_path, texts);
  const bool has_chunks = chunked.kind == indexer::ChunkOutcome::Kind::Chunks;

  indexer::EmbeddingMap map;
  // The lock taken in this block ends with it, so the slow embedding below runs without holding
  // the store.
  if (has_chunks) {
    std::vector<std::string> hashes;
    hashes.reserve(chunked.chunks.size());
    for (const auto& c : chunked.chunks) hashes.push_back(indexer::text_content_hash({c.text}));
    VEL_ASSIGN_OR_RETURN(auto guard, store::lock(store));
    VEL_ASSIGN_OR_RETURN(map, guard->cached_embeddings(store::kEmbeddingCacheModel, hashes));
  }
  indexer::EmbedCounts counts;
  if (has_chunks) {
    // Vectors found in the cache are passed in through `map`. New ones are collected in the write,
    // so they go in with the same commit as the rows.
    if (auto e = indexer::embed_chunks_cached(embedder, chunked.chunks, map, write.new_embeddings, counts); !e) {
      return std::unexpected(IndexError::message(e.error().text()));
    }
    const auto vectors = indexer::vectors_for_chunks(chunked.chunks, map);
    auto rows = indexer::chunk_rows(file.source_id, file.relative_path, chunked.chunks, vectors);
    // A chunk without a page number counts as page 1, which is the only page a picture has.
    for (auto& row : rows) row.read_with_cloud = cloud_pages.contains(row.page.value_or(1));
    write.chunks = std::move(rows);
    write.masked_kinds = std::move(chunked.masked_kinds);
  } else {
    // Without chunks the write carries a file issue instead, so the file's absence from search has
    // a recorded reason.
    write.issue = chunked.kind == indexer::ChunkOutcome::Kind::NotEnglish ? not_english_issue(file.relative_path)
                                                                          : no_text_issue(file.relative_path);
  }

  FinishOutcome outcome;
  outcome.not_english = chunked.kind == indexer::ChunkOutcome::Kind::NotEnglish;
  // Counted before the commit, while `write.chunks` is known to be untouched; it stays 0 when the
  // write carries an issue.
  outcome.chunks = write.chunks ? write.chunks->size() : 0;
  write.key = file;
  VEL_ASSIGN_OR_RETURN(auto guard, store::lock(store));
  VEL_ASSIGN_OR_RETURN(const bool committed, guard->commit_ocr_finish(write));
  // A commit that returns false is not an error: the caller gets Stale with a count of 0, whatever
  // was chunked above.
  if (!committed) return FinishOutcome{FinishOutcome::Kind::Stale, false, 0};
  // A text that isn't English also ends as NoText; only `not_english` tells the two apart.
  outcome.kind = has_chunks ? FinishOutcome::Kind::Indexed : FinishOutcome::Kind::NoText;
  return outcome;
}

}  // namespace

// Works on copies, so the local texts stay as they were read. With two local pages and a cloud
// text for page 4, the result has four pages: 1 and 2 local, 3 empty, 4 from the cloud.
MergedPages merge_cloud_pages(std::span<const std::string> page_texts, std::span<const HardPage> hard_pages,
                              const std::optional<CloudPages>& cloud_pages) {
  MergedPages out{std::vector<std::string>(page_texts.begin(), page_texts.end()),
                  std::vector<HardPage>(hard_pages.begin(), hard_pages.end())};
  if (!cloud_pages) return out;
  for (const auto& cloud : cloud_pages->pages) {
    // Pages count from 1; a 0 would wrap in the index `cloud.page - 1` below.
    if (cloud.page == 0) continue;
    if (out.page_texts.size() < cloud.page) out.page_texts.resize(cloud.page);
    std::string text = cloud.text;
    // Ends each cloud page with a line break, so its last line can't run into the next page when
    // texts are joined.
    if (!text.ends_with('\n')) text += '\n';
    out.page_texts[cloud.page - 1] = std::move(text);
  }
  const std::set<std::uint32_t> covered = pages_of(cloud_pages);
  // A page the cloud has read is no longer hard, so it isn't offered for another cloud read.
  std::erase_if(out.hard_pages, [&](const HardPage& h) { return covered.contains(h.page); });
  return out;
}

// Newly read pages replace stored ones of the same number; the others stay. Stored pages 1 and 3
// with 3 and 2 added give 1, 2, 3, with 3 from the new read. The result carries the new read's
// model id, even for pages kept from before.
CloudPages merge_cloud_reads(const std::optional<CloudPages>& stored, const CloudPages& added) {
  CloudPages out{added.model_id, stored ? stored->pages : std::vector<store::CloudPage>{}};
  for (const auto& page : added.pages) {
    // Erasing before each push also settles a page named twice in `added`: the later one wins.
    std::erase_if(out.pages, [&](const store::CloudPage& p) { return p.page == page.page; });
    out.pages.push_back(page);
  }
  std::stable_sort(out.pages.begin(), out.pages.end(),
                   [](const store::CloudPage& a, const store::CloudPage& b) { return a.page < b.page; });
  return out;
}

store::FileIssue not_english_issue(std::string_view relative_path) {
  return store::FileIssue{std::string(relative_path), "skipped", std::string(kNotEnglishReason), "not_english"};
}

store::FileIssue no_text_issue(std::string_view relative_path) {
  return store::FileIssue{std::string(relative_path), "skipped", std::string(kNoTextReason), "no_text"};
}

// A file that isn't in English reads "no_text" here too, since its outcome has that kind.
std::string_view outcome_text(FinishOutcome::Kind kind) {
  switch (kind) {
    case FinishOutcome::Kind::Indexed:
      return "indexed";
    case FinishOutcome::Kind::NoText:
      return "no_text";
    case FinishOutcome::Kind::Stale:
      break;
  }
  return "stale";
}

// Takes over a local engine's reading. Cloud pages stored earlier for this content are laid over
// it first, so a second local read doesn't undo them in the search index.
std::expected<FinishOutcome, IndexError> finish_local(StoreLock& store, const embedding::Embedder& embedder,
                                                      const OcrFileArg& file, std::vector<std::string> page_texts,
                                                      const LocalFindings& findings, store::PinnedVersion pinned) {
  std::optional<CloudPages> cloud;
  {
    VEL_ASSIGN_OR_RETURN(auto guard, store::lock(store));
    VEL_ASSIGN_OR_RETURN(cloud, guard->ocr_cloud_pages(file));
  }
  // Pages the cloud already read keep the cloud's text and stop being hard.
  MergedPages merged = merge_cloud_pages(page_texts, findings.hard_pages, cloud);
  store::OcrFinishWrite write;
  write.pinned_version = pinned;
  // The row keeps the local texts as read, while the chunks come from the merged ones.
  // finish_cloud needs those plain local texts to lay later cloud pages over. `page_texts` can be
  // moved now because the merge made its own copy.
  write.row = store::OcrFinishWrite::LocalRead{engine_tag(findings.engine), std::move(merged.hard_pages),
                                               std::move(page_texts), findings.low_confidence_pages,
                                               findings.skipped_pages};
  return index_and_commit(store, embedder, file, merged.page_texts, pages_of(cloud), std::move(write));
}

// Takes over a cloud model's pages. They are joined with cloud pages already stored, laid over the
// stored local texts, and the whole file is chunked again, not just the new pages.
std::expected<FinishOutcome, IndexError> finish_cloud(StoreLock& store, const embedding::Embedder& embedder,
                                                      const OcrFileArg& file, const CloudPages& pages,
                                                      store::PinnedVersion pinned) {
  std::optional<store::OcrReading> reading;
  {
    VEL_ASSIGN_OR_RETURN(auto guard, store::lock(store));
    VEL_ASSIGN_OR_RETURN(reading, guard->ocr_result(file));
  }
  // A cloud read is always laid over a local one.
  if (!reading || reading->page_texts.empty()) return FinishOutcome{};
  CloudPages cloud = merge_cloud_reads(reading->cloud_pages, pages);
  // A second copy, because `cloud` is moved into the row below while the page numbers are still
  // needed for the chunks.
  std::optional<CloudPages> merged_cloud(cloud);
  MergedPages merged = merge_cloud_pages(reading->page_texts, reading->hard_pages, merged_cloud);
  store::OcrFinishWrite write;
  write.pinned_version = pinned;
  // Only the cloud path sets this; finish_local leaves it at its default.
  write.require_cloud_consent = true;
  write.row = store::OcrFinishWrite::CloudRead{std::move(cloud), std::move(merged.hard_pages)};
  return index_and_commit(store, embedder, file, merged.page_texts, pages_of(merged_cloud), std::move(write));
}

}  // namespace velmorrith::kept_ocr
