/*
 * Turns the helper's answers into bytes and back again. An encode function builds a body with
 * Writer, and frame_success or frame_error puts a status byte before it and wraps both in magic,
 * length and trailer. The reading side undoes this with unframe, then passes the body to the
 * decode function of the request. Writer and Cursor agree on nothing but the order of the fields,
 * so a field added or moved on one side has to change on the other too. The first field that fails
 * its check ends the decoding with none, and so do bytes left over at the end.
 */
#include "protocol.hpp"

#include "text_util.hpp"
#include "velmorrith/support/unicode.hpp"

namespace velmorrith::doc_extract::protocol {

namespace {
constexpr std::string_view kMagic = "VXR4";
constexpr std::string_view kTrailer = "END!";
// framed_size adds kFrameHeaderBytes to the stated length, so the constant must follow the magic:
// 4 bytes of magic and 8 of length make 12.
static_assert(kFrameHeaderBytes == kMagic.size() + sizeof(std::uint64_t));
}  // namespace

void Writer::u32(std::uint32_t v) {
  // Low byte first by shifting, whatever the byte order of the machine: 0x01020304 goes out as 04
  // 03 02 01.
  for (int i = 0; i < 4; ++i) out_.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void Writer::u64(std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out_.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// On failure neither the position nor `out` changes. On success `out` is a view into the input,
// not a copy, so the input must outlive it. Comparing with remaining() avoids computing pos_ + n,
// which could wrap for a huge n.
bool Cursor::take(std::size_t n, std::string_view& out) {
  if (remaining() < n) return false;
  out = in_.substr(pos_, n);
  pos_ += n;
  return true;
}

namespace {
// Shared by u8, u32 and u64: takes sizeof(T) bytes and puts them together low byte first, the
// reverse of Writer. `v` keeps its old value when too few bytes are left.
template <typename T>
bool get_le(Cursor& c, T& v) {
  std::string_view b;
  if (!c.take(sizeof(T), b)) return false;
  std::uint64_t x = 0;
  // The step through unsigned char matters where char is signed: a byte of 0xFF would otherwise
  // widen to a negative number and set all the higher bits.
  for (std::size_t i = 0; i < sizeof(T); ++i) x |= static_cast<std::uint64_t>(static_cast<unsigned char>(b[i])) << (8 * i);
  v = static_cast<T>(x);
  return true;
}
}  // namespace

bool Cursor::u8(std::uint8_t& v) { return get_le(*this, v); }
bool Cursor::u32(std::uint32_t& v) { return get_le(*this, v); }
bool Cursor::u64(std::uint64_t& v) { return get_le(*this, v); }

// When the UTF-8 check fails the bytes have already been taken, so a caller has to give up on the
// body rather than try another getter.
bool Cursor::text(std::size_t n, std::string& out) {
  std::string_view b;
  if (!take(n, b) || find_utf8_fault(b)) return false;
  out.assign(b);
  return true;
}

namespace {

// The length counts the status byte and the body, not the trailer. A body of 3 bytes gives a
// payload of 4, a stated length of 4 and a frame of 12 + 4 + 4 = 20 bytes.
std::string frame(std::string_view payload_status_and_body) {
  Writer w;
  w.reserve(payload_status_and_body.size() + 16);
  w.bytes(kMagic);
  w.u64(payload_status_and_body.size());
  w.bytes(payload_status_and_body);
  w.bytes(kTrailer);
  return std::move(w).take();
}

// A text of the helper's own making may quote bytes of the file (a reader's error, a page
// image's reason); the parent refuses invalid UTF-8, so it is mended here rather than turning a
// plain error into a helper fault.
void put_message(Writer& w, std::string_view s) {
  // Declared outside the branch because `s` may point into it until the bytes are written.
  std::string mended;
  if (!unicode::is_valid_utf8(s)) {
    mended = unicode::sanitize_utf8(s);
    s = mended;
  }
  // The cut comes after the mending so that the limit holds for the text that is sent; get_message
  // refuses a longer one.
  s = unicode::truncate_bytes(s, kMaxMessageBytes);
  w.u32(static_cast<std::uint32_t>(s.size()));
  w.bytes(s);
}

bool get_message(Cursor& c, std::string& out) {
  std::uint32_t n = 0;
  return c.u32(n) && n <= kMaxMessageBytes && c.text(n, out);
}

// A byte other than 0 or 1 is refused instead of being read as true, so each flag has just one
// accepted form for each value.
bool get_flag(Cursor& c, bool& out) {
  std::uint8_t v = 0;
  if (!c.u8(v) || v > 1) return false;
  out = v == 1;
  return true;
}

// Expects the status byte to be gone already. It doesn't look for bytes left after the error;
// unframe does that with the same cursor.
std::optional<ExtractError> decode_error(Cursor& c) {
  std::uint8_t kind = 0;
  if (!c.u8(kind)) return std::nullopt;
  // A kind that matches no case leaves the switch and ends in the nullopt at the bottom.
  switch (static_cast<ExtractErrorKind>(kind)) {
    case ExtractErrorKind::TooLarge: {
      std::uint64_t size = 0, limit = 0;
      std::uint8_t measure = 0;
      if (!c.u64(size) || !c.u64(limit) || !c.u8(measure)) return std::nullopt;
      if (measure > static_cast<std::uint8_t>(SizeMeasure::ResourceEntries)) return std::nullopt;
      return ExtractError::too_large(size, limit, static_cast<SizeMeasure>(measure));
    }
    case ExtractErrorKind::Timeout: {
      std::uint64_t ns = 0;
      // The nanosecond count is signed, so a value above INT64_MAX would turn into a negative
      // timeout.
      if (!c.u64(ns) || ns > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
      return ExtractError::timed_out(std::chrono::nanoseconds(static_cast<std::int64_t>(ns)));
    }
    case ExtractErrorKind::NoTextLayer:
      return ExtractError::no_text_layer();
    case ExtractErrorKind::PasswordProtected: {
      std::uint8_t legacy = 0;
      if (!c.u8(legacy) || legacy > 1) return std::nullopt;
      return legacy ? ExtractError::legacy_office() : ExtractError::password_protected();
    }
    case ExtractErrorKind::Parse:
    case ExtractErrorKind::Unsupported: {
      std::string msg;
      if (!get_message(c, msg)) return std::nullopt;
      return static_cast<ExtractErrorKind>(kind) == ExtractErrorKind::Parse ? ExtractError::parse(std::move(msg))
                                                                             : ExtractError::unsupported(std::move(msg));
    }
  }
  return std::nullopt;
}

}  // namespace

// An empty body still gives a payload of one byte, the status, which is why unframe can refuse a
// length of 0.
std::string frame_success(std::string_view body) {
  std::string payload;
  payload.reserve(body.size() + 1);
  payload.push_back('\0');
  payload += body;
  return frame(payload);
}

// Writes the fields in the order in which decode_error reads them; a new kind needs a case in
// both.
std::string frame_error(const ExtractError& e) {
  Writer w;
  w.u8(1);
  w.u8(static_cast<std::uint8_t>(e.kind));
  switch (e.kind) {
    case ExtractErrorKind::TooLarge:
      w.u64(e.size);
      w.u64(e.limit);
      w.u8(static_cast<std::uint8_t>(e.measure));
      break;
    case ExtractErrorKind::Timeout:
      // A negative timeout is sent as 0. Cast as it is, it would land above INT64_MAX and
      // decode_error would refuse the whole answer.
      w.u64(static_cast<std::uint64_t>(std::max<std::int64_t>(e.timeout.count(), 0)));
      break;
    case ExtractErrorKind::NoTextLayer:
      break;
    case ExtractErrorKind::PasswordProtected:
      w.u8(e.legacy_office_format ? 1 : 0);
      break;
    case ExtractErrorKind::Parse:
    case ExtractErrorKind::Unsupported:
      put_message(w, e.message);
      break;
  }
  return frame(std::move(w).take());
}

std::optional<std::uint64_t> framed_size(std::string_view header) {
  Cursor c(header);
  std::string_view magic;
  std::uint64_t length = 0;
  if (!c.take(kMagic.size(), magic) || magic != kMagic || !c.u64(length)) return std::nullopt;
  // Bounding the length first keeps the sum below from wrapping round; the second check then
  // counts the header and trailer as well.
  if (length > kMaxResponseBytes) return std::nullopt;
  const std::uint64_t whole = kFrameHeaderBytes + length + kTrailer.size();
  if (whole > kMaxResponseBytes) return std::nullopt;
  return whole;
}

// The outer optional tells whether the answer was well formed, the inner expected whether the
// request succeeded. A success body is a view into `answer`, which must stay alive while it is
// used.
std::optional<std::expected<std::string_view, ExtractError>> unframe(std::string_view answer) {
  if (answer.size() > kMaxResponseBytes) return std::nullopt;
  Cursor c(answer);
  std::string_view magic, payload, trailer;
  std::uint64_t length = 0;
  // The order of the conditions matters: the length is compared with the bytes that are left
  // before it is cast to size_t and taken. A length of 0 is refused because payload[0] is read
  // below.
  if (!c.take(kMagic.size(), magic) || magic != kMagic || !c.u64(length) || length == 0 ||
      length > c.remaining() || !c.take(static_cast<std::size_t>(length), payload) ||
      !c.take(kTrailer.size(), trailer) || trailer != kTrailer || c.remaining() != 0) {
    return std::nullopt;
  }
  if (payload[0] == '\0') return std::expected<std::string_view, ExtractError>(payload.substr(1));
  if (payload[0] != '\x01') return std::nullopt;
  Cursor body(payload.substr(1));
  auto error = decode_error(body);
  if (!error || body.remaining() != 0) return std::nullopt;
  return std::expected<std::string_view, ExtractError>(std::unexpected(std::move(*error)));
}

// The reserved size is only an estimate: 16 bytes for the two counts and 12 per section for its
// start and label length. The flag and the note come on top, and the string grows if needed.
// decode_document refuses texts and labels over the caps, so enforce_result_caps belongs before
// this call.
std::string encode_document(const ExtractedDocument& doc) {
  Writer w;
  std::size_t size = doc.text.size() + 16;
  for (const auto& s : doc.sections) size += s.label.size() + 12;
  w.reserve(size);
  w.u64(doc.text.size());
  w.bytes(doc.text);
  w.u64(doc.sections.size());
  for (const auto& s : doc.sections) {
    w.u64(s.start);
    w.u32(static_cast<std::uint32_t>(s.label.size()));
    w.bytes(s.label);
  }
  w.u8(doc.incomplete ? 1 : 0);
  if (doc.incomplete) put_message(w, *doc.incomplete);
  return std::move(w).take();
}

std::optional<ExtractedDocument> decode_document(std::string_view body) {
  Cursor c(body);
  ExtractedDocument doc;
  std::uint64_t text_len = 0;
  std::uint64_t count = 0;
  if (!c.u64(text_len) || text_len > MAX_EXTRACTED_BYTES || !c.text(static_cast<std::size_t>(text_len), doc.text)) {
    return std::nullopt;
  }
  // Each section takes at least twelve bytes of the answer and eight of the label budget.
  if (!c.u64(count) || count > c.remaining() / 12 || count > MAX_EXTRACTED_BYTES / 8) return std::nullopt;
  // The count was checked against the bytes present, so a short body can't ask for a huge
  // reservation: with 120 bytes left, at most 10 sections pass.
  doc.sections.reserve(static_cast<std::size_t>(count));
  std::uint64_t section_bytes = 0;
  for (std::uint64_t k = 0; k < count; ++k) {
    DocumentSection s;
    std::uint32_t len = 0;
    if (!c.u64(s.start) || !c.u32(len)) return std::nullopt;
    // Counts a section as enforce_result_caps does, label plus eight, and checks the sum before
    // the label is copied.
    section_bytes += std::uint64_t{len} + 8;
    if (section_bytes > MAX_EXTRACTED_BYTES || !c.text(len, s.label)) return std::nullopt;
    doc.sections.push_back(std::move(s));
  }
  bool partly = false;
  if (!get_flag(c, partly)) return std::nullopt;
  if (partly) {
    std::string note;
    if (!get_message(c, note)) return std::nullopt;
    doc.incomplete = std::move(note);
  }
  if (c.remaining() != 0) return std::nullopt;
  return doc;
}

std::string encode_plan(const std::vector<pdf_images::PlanEntry>& plan) {
  Writer w;
  w.u64(plan.size());
  for (const auto& e : plan) {
    w.u8(e.figure ? 1 : 0);
    w.u64(e.index);
    w.u32(e.page);
    w.u8(e.reason ? 1 : 0);
    if (e.reason) put_message(w, *e.reason);
  }
  return std::move(w).take();
}

std::optional<std::vector<pdf_images::PlanEntry>> decode_plan(std::string_view body) {
  // Flag 1, index 8, page 4 and skipped flag 1; a reason only adds to that.
  constexpr std::size_t kMinEntryBytes = 14;
  Cursor c(body);
  std::uint64_t count = 0;
  if (!c.u64(count) || count > c.remaining() / kMinEntryBytes) return std::nullopt;
  std::vector<pdf_images::PlanEntry> plan;
  plan.reserve(static_cast<std::size_t>(count));
  std::uint64_t next_scan = 0;
  std::uint64_t next_figure = 0;
  for (std::uint64_t k = 0; k < count; ++k) {
    pdf_images::PlanEntry e;
    bool skipped = false;
    if (!get_flag(c, e.figure) || !c.u64(e.index) || !c.u32(e.page) || !get_flag(c, skipped)) return std::nullopt;
    if (skipped) {
      std::string reason;
      if (!get_message(c, reason)) return std::nullopt;
      e.reason = std::move(reason);
    }
    // Scans come first; once a figure is listed no scan may follow.
    std::uint64_t& next = e.figure ? next_figure : next_scan;
    // `next` counts within the entry's own list. Scan 0, scan 1, figure 0 passes; figure 0
    // followed by scan 0 fails, because next_figure is already 1.
    if (e.index != next || e.page == 0 || (!e.figure && next_figure != 0)) return std::nullopt;
    ++next;
    plan.push_back(std::move(e));
  }
  if (c.remaining() != 0) return std::nullopt;
  return plan;
}

namespace {
constexpr std::uint8_t kRenderedImage = 0;
constexpr std::uint8_t kRenderedSkipped = 1;

// The header the decoder writes for a PGM or PPM page image.
std::string pnm_header(pdf_images::PageImageFormat format, std::uint32_t width, std::uint32_t height) {
  // A grey image 2 wide and 3 high gets "P5\n2 3\n255\n", 11 bytes. The 255 is the highest sample
  // value, so each sample takes one byte.
  return std::string(format == pdf_images::PageImageFormat::Ppm ? "P6" : "P5") + "\n" + std::to_string(width) + " " +
         std::to_string(height) + "\n255\n";
}
}  // namespace

std::string encode_rendered(const std::optional<pdf_images::PageImageOutcome>& outcome) {
  Writer w;
  w.u8(outcome ? 1 : 0);
  if (!outcome) return std::move(w).take();
  if (outcome->kind == pdf_images::PageImageOutcome::Kind::Image) {
    const pdf_images::PageImage& img = outcome->image;
    // The 32 extra bytes leave room for the fixed fields, which take 23.
    w.reserve(img.data.size() + 32);
    w.u8(kRenderedImage);
    w.u32(img.page);
    w.u32(img.width);
    w.u32(img.height);
    w.u8(static_cast<std::uint8_t>(img.format));
    w.u64(img.data.size());
    w.bytes(img.data);
  } else {
    w.u8(kRenderedSkipped);
    w.u32(outcome->page);
    put_message(w, outcome->reason);
  }
  return std::move(w).take();
}

std::optional<std::optional<pdf_images::PageImageOutcome>> decode_rendered(std::string_view body,
                                                                          std::uint64_t max_pixels) {
  using pdf_images::PageImageFormat;
  using Result = std::optional<std::optional<pdf_images::PageImageOutcome>>;
  Cursor c(body);
  bool present = false;
  if (!get_flag(c, present)) return std::nullopt;
  // Result is spelled out to keep "no entry", an outer optional holding an empty one, apart from
  // the plain nullopt of a malformed body.
  if (!present) return c.remaining() == 0 ? Result(std::optional<pdf_images::PageImageOutcome>{}) : std::nullopt;
  std::uint8_t kind = 0;
  std::uint32_t page = 0;
  // The page follows the kind in both forms, so it is read before the kind is looked at.
  if (!c.u8(kind) || !c.u32(page) || page == 0) return std::nullopt;
  pdf_images::PageImageOutcome outcome;
  if (kind == kRenderedSkipped) {
    std::string reason;
    if (!get_message(c, reason)) return std::nullopt;
    outcome = pdf_images::PageImageOutcome::skipped(std::move(reason), page);
  } else if (kind == kRenderedImage) {
    pdf_images::PageImage img;
    img.page = page;
    std::uint8_t format = 0;
    std::uint64_t length = 0;
    std::string_view data;
    if (!c.u32(img.width) || !c.u32(img.height) || !c.u8(format) || !c.u64(length) || length > c.remaining() ||
        !c.take(static_cast<std::size_t>(length), data)) {
      return std::nullopt;
    }
    // Both sides fit in 32 bits, so the product fits in 64.
    const std::uint64_t pixels = std::uint64_t{img.width} * img.height;
    if (img.width == 0 || img.height == 0 || pixels > max_pixels || data.empty()) return std::nullopt;
    switch (static_cast<PageImageFormat>(format)) {
      case PageImageFormat::Jpeg:
        // The length of a JPEG file doesn't follow from its width and height, so there is no byte
        // count to compare.
        break;
      case PageImageFormat::Pgm:
      case PageImageFormat::Ppm: {
        const std::string header = pnm_header(static_cast<PageImageFormat>(format), img.width, img.height);
        const std::uint64_t channels = static_cast<PageImageFormat>(format) == PageImageFormat::Ppm ? 3 : 1;
        // The whole header must match byte for byte. This also makes sure that the subtraction
        // below can't go under zero.
        if (!data.starts_with(header)) return std::nullopt;
        const std::uint64_t samples = data.size() - header.size();
        // A PPM image of 2 by 3 has 6 pixels and needs 18 samples: 18 % 3 is 0 and 18 / 3 is 6.
        // Dividing the samples avoids multiplying the pixel count, which could overflow for large
        // sides.
        if (samples % channels != 0 || samples / channels != pixels) return std::nullopt;
        break;
      }
      default:
        return std::nullopt;
    }
    img.format = static_cast<PageImageFormat>(format);
    img.data.assign(data);
    outcome = pdf_images::PageImageOutcome::rendered(std::move(img));
  } else {
    return std::nullopt;
  }
  if (c.remaining() != 0) return std::nullopt;
  return Result(std::optional<pdf_images::PageImageOutcome>(std::move(outcome)));
}

// An error passes through unchanged. The text is checked before the labels, so a document over
// both caps reports the size of its text.
std::expected<ExtractedDocument, ExtractError> enforce_result_caps(std::expected<ExtractedDocument, ExtractError> result) {
  if (!result) return result;
  const ExtractedDocument& doc = *result;
  if (doc.text.size() > MAX_EXTRACTED_BYTES) {
    return std::unexpected(ExtractError::too_large(doc.text.size(), MAX_EXTRACTED_BYTES));
  }
  std::uint64_t section_bytes = 0;
  // A label of 6 bytes counts as 14, the same sum that decode_document makes.
  for (const auto& s : doc.sections) section_bytes += s.label.size() + 8;
  if (section_bytes > MAX_EXTRACTED_BYTES) {
    return std::unexpected(ExtractError::too_large(section_bytes, MAX_EXTRACTED_BYTES));
  }
  return result;
}

}  // namespace velmorrith::doc_extract::protocol
