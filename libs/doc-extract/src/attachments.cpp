// Attachment extraction: sniff the leading bytes, then the name for plain text.
#include "velmorrith/doc-extract/attachments.hpp"

#include <algorithm>

#include "text_util.hpp"
#include "velmorrith/doc-extract/extract.hpp"
#include "velmorrith/doc-extract/plain_text.hpp"

namespace velmorrith::attachments {

using doc_extract::ExtractErrorKind;

std::string_view attachment_error_key(AttachmentError e) {
  switch (e) {
    case AttachmentError::UnsupportedType: return "session_files.unsupported_type";
    case AttachmentError::OldWordFormat: return "session_files.old_word_format";
    case AttachmentError::TooLarge: return "session_files.too_large";
    case AttachmentError::ScannedPdf: return "session_files.scanned_pdf";
    case AttachmentError::ReadTimeout: return "session_files.read_timeout";
    case AttachmentError::Unreadable: return "session_files.unreadable";
    case AttachmentError::Empty: return "session_files.empty";
  }
  // Reached only by a value outside the enumerators, so a caller gets a usable key for such a
  // value too.
  return "session_files.unreadable";
}

namespace {

// Folds the extractor's kinds into the ones an attachment can report; PasswordProtected and Parse
// both fall to Unreadable. NoTextLayer becomes ScannedPdf, which fits PDFs only, so extract() has
// to catch that kind for a DOCX before calling this.
AttachmentError translate(const doc_extract::ExtractError& e) {
  switch (e.kind) {
    case ExtractErrorKind::TooLarge: return AttachmentError::TooLarge;
    case ExtractErrorKind::Timeout: return AttachmentError::ReadTimeout;
    case ExtractErrorKind::NoTextLayer: return AttachmentError::ScannedPdf;
    default: return AttachmentError::Unreadable;
  }
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::expected<AttachmentText, AttachmentError> extract(std::string bytes, std::string_view extension,
                                                       const doc_extract::RunnerConfig* runner) {
  const bool pdf = extension == "pdf";
  auto doc = doc_extract::extract_with_limits(std::move(bytes), extension, doc_extract::ATTACHMENT_LIMITS.on(runner));
  if (!doc) {
    // The DOCX reader reports a document without text as NoTextLayer: for a DOCX that is Empty.
    if (!pdf && doc.error().kind == ExtractErrorKind::NoTextLayer) return std::unexpected(AttachmentError::Empty);
    return std::unexpected(translate(doc.error()));
  }
  if (!pdf) {
    if (doc_extract::is_blank(doc->text)) return std::unexpected(AttachmentError::Empty);
    return AttachmentText{std::move(doc->text), std::nullopt, std::nullopt};
  }
  // The PDF reader labels its sections "page N"; the page counts returned below make sense only
  // when such sections exist.
  const bool paged = std::any_of(doc->sections.begin(), doc->sections.end(),
                                 [](const auto& s) { return s.label.starts_with("page "); });
  if (!paged) {
    if (doc_extract::is_blank(doc->text)) return std::unexpected(AttachmentError::ScannedPdf);
    return AttachmentText{std::move(doc->text), std::nullopt, std::nullopt};
  }
  const auto blocks = doc->section_blocks();
  // Blocks past MAX_PDF_PAGES are left out without an error. The result carries both numbers, so
  // with 5 blocks too many the total exceeds the used count by 5 and a caller can tell that the
  // text was cut.
  const std::size_t used = std::min(blocks.size(), MAX_PDF_PAGES);
  std::string text;
  for (std::size_t i = 0; i < used; ++i) text += blocks[i];
  // Judged on the kept blocks alone: a PDF whose text starts only after the cap counts as scanned.
  if (doc_extract::is_blank(text)) return std::unexpected(AttachmentError::ScannedPdf);
  return AttachmentText{std::move(text), static_cast<std::uint32_t>(blocks.size()), static_cast<std::uint32_t>(used)};
}

}  // namespace

// Content decides before the name: a PDF called notes.txt is still read as a PDF, and the name
// matters only once no signature matched.
std::expected<AttachmentText, AttachmentError> extract_attachment(std::string bytes, std::string_view file_name,
                                                                 const doc_extract::RunnerConfig* runner) {
  using namespace std::string_view_literals;
  if (bytes.empty()) return std::unexpected(AttachmentError::Empty);
  if (bytes.size() > MAX_ATTACHMENT_BYTES) return std::unexpected(AttachmentError::TooLarge);
  // A view into bytes, so it must not be used once bytes has been moved; each move below comes
  // after the last check that reads it.
  const std::string_view b = bytes;
  if (b.starts_with("%PDF-")) return extract(std::move(bytes), "pdf", runner);
  if (b.starts_with("\xD0\xCF\x11\xE0"sv)) return std::unexpected(AttachmentError::OldWordFormat);
  if (b.starts_with("PK\x03\x04"sv)) {
    // ZIP keeps entry names uncompressed, so a plain search finds the DOCX main part without
    // unpacking; 17 is the length of that name.
    if (b.size() >= 17 && b.find("word/document.xml") != std::string_view::npos) return extract(std::move(bytes), "docx", runner);
    return std::unexpected(AttachmentError::UnsupportedType);
  }
  const std::string name = doc_extract::ascii_lower(file_name);
  if (!ends_with(name, ".md") && !ends_with(name, ".markdown") && !ends_with(name, ".txt"))
    return std::unexpected(AttachmentError::UnsupportedType);
  // A NUL byte is valid UTF-8 and would pass the next check, so it is refused separately.
  if (b.find('\0') != std::string_view::npos) return std::unexpected(AttachmentError::UnsupportedType);
  // read_text requires valid UTF-8, so this has to come before it.
  if (doc_extract::find_utf8_fault(b)) return std::unexpected(AttachmentError::UnsupportedType);
  // Read as the indexer reads the same file in a granted folder.
  const std::size_t dot = name.rfind('.');
  // The suffix check above guarantees a dot. For "report.v2.md" the last one is at 9, and "md"
  // gives Markdown.
  const auto kind = plain_text::text_kind(std::string_view(name).substr(dot + 1));
  std::string text = plain_text::read_text(std::move(bytes), kind);
  // Tested after read_text because its removals can leave nothing: a Markdown file holding only
  // "~~old~~" ends as Empty.
  if (doc_extract::is_blank(text)) return std::unexpected(AttachmentError::Empty);
  return AttachmentText{std::move(text), std::nullopt, std::nullopt};
}

}  // namespace velmorrith::attachments
