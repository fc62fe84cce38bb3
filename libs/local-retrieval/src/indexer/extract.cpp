// Extraction for indexing: what the indexer can take from one file, and the file-issue
// category of every extraction failure.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/core.h>

#include "indexer/internal.hpp"
#include "velmorrith/doc-extract/extract.hpp"
#include "velmorrith/doc-extract/page_images.hpp"
#include "velmorrith/doc-extract/plain_text.hpp"
#include "velmorrith/local-retrieval/indexer.hpp"
#include "velmorrith/support/unicode.hpp"

namespace velmorrith::indexer {

namespace detail {

namespace {

// Shared last step of both open functions. The type and size come from the open descriptor, not
// the path, so they describe the file that will be read even if its name is swapped meanwhile.
std::expected<OpenedFile, OpenError> opened_regular(UniqueFd owned) {
  struct stat st {};
  if (::fstat(owned.get(), &st) != 0) return std::unexpected(OpenError{std::error_code(errno, std::generic_category()), false});
  // A directory or a FIFO can be opened for reading without an error, so only this test turns it
  // away. The error code stays empty and callers must look at the flag.
  if (!S_ISREG(st.st_mode)) return std::unexpected(OpenError{{}, true});
  // Reads of a regular file never block; the flag only mattered for the open.
  const int flags = ::fcntl(owned.get(), F_GETFL);
  // A failed F_GETFL gives -1, whose bits must not be written back as flags.
  if (flags >= 0) (void)::fcntl(owned.get(), F_SETFL, flags & ~O_NONBLOCK);
  return OpenedFile{std::move(owned), static_cast<std::uint64_t>(st.st_size)};
}

// May overwrite errno, so callers save theirs first. A failed lookup counts as "not a link".
bool is_link_at(int dir_fd, const std::string& name) {
  struct stat st {};
  return ::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

}  // namespace

// Only the last name is protected from links here; links among the parent directories are
// followed, unlike in open_in_root.
std::expected<OpenedFile, OpenError> open_regular(const std::filesystem::path& path) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer for ever.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    // O_NOFOLLOW reports a final symbolic link as ELOOP; tell it apart from a real loop.
    const int err = errno;
    struct stat lst {};
    if (err == ELOOP && ::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
      return std::unexpected(OpenError{{}, true});
    }
    return std::unexpected(OpenError{std::error_code(err, std::generic_category()), false});
  }
  return opened_regular(UniqueFd(fd));
}

// Goes down from the root one directory at a time, each opened relative to the descriptor of the
// one before, so no link below the root is followed. For "a/b/c.txt" it opens the root, a, b, then
// c.txt. The root itself may be a link.
std::expected<OpenedFile, OpenError> open_in_root(const std::filesystem::path& root, std::string_view relative) {
  auto io = [](int err) { return OpenError{std::error_code(err, std::generic_category()), false}; };
  UniqueFd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return std::unexpected(io(errno));
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = relative.find('/', start);
    // Empty pieces are kept: "a//b" gives "a", "", "b", and an empty path gives one empty piece.
    // So `parts` has at least one entry and parts.back() is valid.
    parts.emplace_back(relative.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  for (const std::string& part : parts) {
    // Refuses absolute paths, doubled or trailing slashes, and "..", which openat would resolve to
    // a parent and so leave the root.
    if (part.empty() || part == "." || part == "..") return std::unexpected(io(EINVAL));
  }
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const int next = ::openat(dir.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      const int err = errno;
      // prepare_one takes the third field, `outside`, as "file gone" and removes its chunks. Other
      // errors, such as a permission refused, must leave it false, or an unreadable directory
      // would cost its files their chunks.
      if (is_link_at(dir.get(), parts[i]) || err == ENOENT || err == ENOTDIR) {
        return std::unexpected(OpenError{std::error_code(err, std::generic_category()), false, true});
      }
      return std::unexpected(io(err));
    }
    dir = UniqueFd(next);
  }
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer for ever.
  const int fd = ::openat(dir.get(), parts.back().c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    const int err = errno;
    // A link as the last name is reported as not regular, so prepare_one records a failure and not
    // a removal.
    if (err == ELOOP && is_link_at(dir.get(), parts.back())) return std::unexpected(OpenError{{}, true});
    return std::unexpected(io(err));
  }
  return opened_regular(UniqueFd(fd));
}

std::string open_error_text(const std::filesystem::path& path, const OpenError& error) {
  if (error.not_regular) return fmt::format("could not read {}: {}", path.string(), kNotRegularFile);
  return store::IndexError::read(path.string(), error.io).to_string();
}

namespace {

// Reads from the start of the file, at most `limit` + 1 bytes, so an oversized file is seen
// without being held whole.
std::expected<std::string, std::error_code> read_bounded(int fd, std::uint64_t limit) {
  // The caller may have moved the offset already: prepare_one hashes the same descriptor before
  // extraction.
  if (::lseek(fd, 0, SEEK_SET) < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  std::string out;
  char buffer[65536];
  // With a limit of 10, a file of 10 bytes ends at the zero read; a longer one stops at 11, and
  // that size tells the caller it is too large.
  while (out.size() <= limit) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buffer, limit + 1 - out.size()));
    const ssize_t n = ::read(fd, buffer, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::error_code(errno, std::generic_category()));
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

std::string category_of(doc_extract::ExtractErrorKind kind) {
  using K = doc_extract::ExtractErrorKind;
  // Without a default case, a compiler's switch warning can point out a newly added kind; a value
  // with no case ends as "corrupt".
  switch (kind) {
    case K::TooLarge:
    case K::Timeout:
      return "too_large";
    case K::NoTextLayer:
      return "no_text";
    case K::PasswordProtected:
      return "encrypted";
    case K::Parse:
      return "corrupt";
    case K::Unsupported:
      return "unsupported_type";
  }
  return "corrupt";
}

// A skip is an outcome, not an error: prepare_one records the file's hash with it, while an
// IndexError makes it forget the hash.
ExtractOutcome skipped(const doc_extract::ExtractError& error) {
  ExtractOutcome out;
  out.kind = ExtractOutcome::Kind::Skipped;
  out.reason = error.text();
  out.category = category_of(error.kind);
  return out;
}

ExtractOutcome too_large(std::uint64_t size) {
  return skipped(doc_extract::ExtractError::too_large(size, kMaxIndexBytes));
}

std::vector<std::string> owned_blocks(const doc_extract::ExtractedDocument& doc) {
  std::vector<std::string> blocks;
  for (doc_extract::TextBlock b : doc.section_blocks()) blocks.emplace_back(b);
  return blocks;
}

// Takes the text first, then looks for images to recognize if some page gave none. Ends as
// NeedsRecognition, Text or Skipped; only a failed read is an IndexError.
std::expected<ExtractOutcome, store::IndexError> extract_pdf(const std::filesystem::path& path, OpenedFile& file,
                                                             const doc_extract::RunnerConfig* runner) {
  if (file.size > kMaxIndexBytes) return too_large(file.size);
  auto bytes = read_bounded(file.fd.get(), kMaxIndexBytes);
  if (!bytes) return std::unexpected(store::IndexError::read(path.string(), bytes.error()));
  // The file may have grown since fstat gave its size, so the bytes really read are measured
  // again.
  if (bytes->size() > kMaxIndexBytes) return too_large(bytes->size());

  ExtractOutcome out;
  bool text_layer = true;
  // The bytes are lent, not moved, because the image check below may need them.
  auto doc = doc_extract::extract_with_limits(*bytes, "pdf", doc_extract::INDEX_LIMITS.on(runner));
  if (doc) {
    out.blocks = owned_blocks(*doc);
    out.incomplete = doc->incomplete;
  } else if (doc.error().kind == doc_extract::ExtractErrorKind::NoTextLayer) {
    // Not a failure yet: the pages may be scans that recognition can read.
    text_layer = false;
  } else {
    return skipped(doc.error());
  }

  std::vector<bool> has_text;
  has_text.reserve(out.blocks.size());
  // Blocks "Intro", " ", "End" give true, false, true, so the image check runs.
  for (const std::string& b : out.blocks) has_text.push_back(!unicode::trim(b).empty());
  // Only pages without text can need recognition: with text on every page the check could
  // find nothing, so its helper run is saved.
  const bool all_text = text_layer && std::all_of(has_text.begin(), has_text.end(), [](bool t) { return t; });
  // Starts as an error so that a check not run leaves `readable` false; this error is never
  // reported.
  std::expected<std::vector<pdf_images::PlanEntry>, doc_extract::ExtractError> plan =
      std::unexpected(doc_extract::ExtractError::no_text_layer());
  // all_of is true for an empty list, so `text_layer` is what sends a PDF without any text to the
  // check.
  if (!all_text) {
    // Last use of `bytes` and `has_text`, which are moved away. If this run fails, the result
    // falls back to the text found, or to a skip.
    plan = doc_extract::run_extractor_thread(std::move(*bytes), doc_extract::INDEX_LIMITS.on(runner),
                                             pdf_images::ImageLimits{50, 50, 40'000'000}, std::move(has_text));
  }
  bool readable = false;
  if (plan) {
    for (const auto& entry : *plan) {
      // One entry that is neither a figure nor marked with a reason is enough.
      if (!entry.figure && !entry.reason) readable = true;
    }
  }
  if (readable) {
    // Blocks already found stay in the outcome, so prepare_one can chunk them while the file is
    // queued for recognition.
    out.kind = ExtractOutcome::Kind::NeedsRecognition;
    return out;
  }
  if (text_layer) {
    out.kind = ExtractOutcome::Kind::Text;
    return out;
  }
  ExtractOutcome none = skipped(doc_extract::ExtractError::no_text_layer());
  none.category = "no_text";
  return none;
}

}  // namespace

// The extension alone picks the route; `path` otherwise serves only messages, and content comes
// from the open descriptor.
std::expected<ExtractOutcome, store::IndexError> extract_opened(const std::filesystem::path& path, OpenedFile& file,
                                                                const doc_extract::RunnerConfig* runner) {
  const std::string ext = lower_extension(path);
  if (doc_extract::is_image_extension(ext)) {
    ExtractOutcome out;
    out.kind = ExtractOutcome::Kind::NeedsRecognition;
    return out;
  }
  // Comes before the general branch, which has no check for pages without text.
  if (ext == "pdf") return extract_pdf(path, file, runner);
  if (doc_extract::is_extractable_extension(ext)) {
    if (file.size > kMaxIndexBytes) return too_large(file.size);
    auto doc = doc_extract::extract_descriptor(file.fd.get(), ext, doc_extract::INDEX_LIMITS.on(runner));
    if (!doc) return skipped(doc.error());
    ExtractOutcome out;
    out.blocks = owned_blocks(*doc);
    out.incomplete = doc->incomplete;
    return out;
  }
  // Plain text, markup, source code and every other type.
  if (file.size > kMaxIndexBytes) return too_large(file.size);
  auto bytes = read_bounded(file.fd.get(), kMaxIndexBytes);
  if (!bytes) return std::unexpected(store::IndexError::read(path.string(), bytes.error()));
  if (bytes->size() > kMaxIndexBytes) return too_large(bytes->size());
  ExtractOutcome out;
  if (!unicode::is_valid_utf8(*bytes)) {
    out.kind = ExtractOutcome::Kind::NotText;
    return out;
  }
  // What a terminal or a Markdown renderer would not show is not the document's text.
  out.blocks.push_back(plain_text::read_text(std::move(*bytes), plain_text::text_kind(ext)));
  return out;
}

}  // namespace detail

// False does not mean a file can't be indexed: extract_opened tries other types as UTF-8 text.
bool is_extractable_path(const std::filesystem::path& path) {
  const std::string ext = detail::lower_extension(path);
  return !ext.empty() && doc_extract::is_extractable_extension(ext);
}

std::expected<ExtractOutcome, store::IndexError> extract_for_index(const std::filesystem::path& path,
                                                                   const doc_extract::RunnerConfig* runner) {
  // An image is never opened or read.
  if (doc_extract::is_image_extension(detail::lower_extension(path))) {
    ExtractOutcome out;
    out.kind = ExtractOutcome::Kind::NeedsRecognition;
    return out;
  }
  auto file = detail::open_regular(path);
  if (!file) {
    // A file that is not regular carries an empty error code, so its message is built from the
    // flag instead.
    if (file.error().not_regular) return std::unexpected(store::IndexError::message(detail::open_error_text(path, file.error())));
    return std::unexpected(store::IndexError::read(path.string(), file.error().io));
  }
  return detail::extract_opened(path, *file, runner);
}

}  // namespace velmorrith::indexer
