/*
 * Writes PDF files as text and bytes, so that tests control their exact structure. A builder keeps
 * object bodies, each numbered by its position from 1. One way of building lays them out behind a
 * plain cross-reference table, the other moves chosen objects into a compressed object stream
 * behind a cross-reference stream. Around it stand encoders for stream data and functions that
 * assemble whole documents. References are written as literal numbers in many places, so they hold
 * only while objects are added in the same order. Only encryption goes through qpdf.
 */
#include "velmorrith/doc_extract_testing/pdf_fixture.hpp"

#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFWriter.hh>
#include <zlib.h>

#include <cstdio>
#include <string_view>

namespace pdf_fixture {

namespace {

// One row of a cross-reference stream whose fields are 1, 4 and 2 bytes wide, big-endian.
void append_xref_row(std::string& rows, int type, std::uint64_t field2, unsigned field3) {
  rows.push_back(static_cast<char>(type));
  // Highest byte first: an offset of 300 becomes 00 00 01 2C. Bits above the low 32 are dropped,
  // so offsets must stay below 4 GiB.
  for (int i = 3; i >= 0; --i) rows.push_back(static_cast<char>((field2 >> (8 * i)) & 0xFF));
  rows.push_back(static_cast<char>((field3 >> 8) & 0xFF));
  rows.push_back(static_cast<char>(field3 & 0xFF));
}

// An LZW code stream written the way the decoder reads it: a clear code first, the code width
// growing as the decoder's table does (each step where the next code plus the early change
// reaches 512, 1024 or 2048: one code early with the usual 1), the table started over before it
// fills, and the end code last.
class LzwWriter {
 public:
  explicit LzwWriter(int early_change) : early_(early_change) { put(256); }
  // Starts the table over when it is nearly full, or when the next code would not fit the
  // current width (an early change below 0 or past 1 moves the steps); whether it did.
  bool start_over_if_full() {
    // Call this before each code. With an early change of -1 the width would grow only when next_
    // is 513, but at 512 a 9-bit field can no longer hold the next code, so the table starts over
    // there. The limit of 4000 stays clear of the 4096 codes that 12 bits allow.
    if (next_ < 4000 && next_ < (1u << width_)) return false;
    // The clear code must go out at the old width, because the decoder is still reading at that
    // width; only then do the counters go back.
    put(256);
    next_ = 258;
    width_ = 9;
    first_ = true;
    return true;
  }
  void code(unsigned c) {
    // Written before the width can change, since growth applies from the following code on. With
    // an early change of 1, next_ reaches 511 after 254 codes and the 255th is the first of 10
    // bits; with 0 it is the 256th.
    put(c);
    if (first_) {  // the first code after a clear adds no table entry
      first_ = false;
      return;
    }
    ++next_;
    const int step = static_cast<int>(next_) + early_;
    if (step == 512) width_ = 10;
    if (step == 1024) width_ = 11;
    if (step == 2048) width_ = 12;
  }
  std::string finish() {
    put(257);
    // Pads the last byte with zero bits on the right: 3 bits left over are shifted up by 5. The
    // buffer is moved out afterwards, so the writer is spent after this call.
    if (bits_) out_.push_back(static_cast<char>((acc_ << (8 - bits_)) & 0xFF));
    return std::move(out_);
  }

 private:
  void put(unsigned c) {
    // Codes are packed highest bit first. Fewer than 8 bits wait between calls, so at most 19 are
    // pending here; older bits stay above them in the accumulator and are masked off on output.
    // The opening clear code, 256 in 9 bits, gives the byte 0x80 and leaves one zero bit waiting.
    acc_ = (acc_ << width_) | c;
    bits_ += width_;
    while (bits_ >= 8) {
      out_.push_back(static_cast<char>((acc_ >> (bits_ - 8)) & 0xFF));
      bits_ -= 8;
    }
  }
  int early_;
  std::string out_;
  std::uint64_t acc_ = 0;
  unsigned bits_ = 0, width_ = 9, next_ = 258;
  bool first_ = true;
};

// Deflates `n` zero bytes through `zs` (initialised by the caller, ended here), a megabyte at a
// time, handing each piece of output to `sink(data, size)`.
template <class Sink>
void deflate_zeros(z_stream& zs, std::uint64_t n, Sink&& sink) {
  // One shared block of zeros serves every call, so memory does not grow with `n` unless the sink
  // stores what it gets.
  static const std::string zeros(1 << 20, '\0');
  char buf[65536];
  for (;;) {
    const std::uint64_t piece = std::min<std::uint64_t>(n, zeros.size());
    n -= piece;
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
    zs.avail_in = static_cast<uInt>(piece);
    // `n` is already reduced, so the last piece itself carries Z_FINISH. For 2 MiB the first piece
    // leaves 1 MiB and the second finishes. With `n` at 0 a single empty piece still ends the
    // stream properly.
    const int flush = n == 0 ? Z_FINISH : Z_NO_FLUSH;
    int rc;
    // A full output buffer means deflate may hold more, so it is called again before new input is
    // set. While finishing, only Z_STREAM_END proves that the tail has been written.
    do {
      zs.next_out = reinterpret_cast<Bytef*>(buf);
      zs.avail_out = sizeof buf;
      rc = deflate(&zs, flush);
      sink(buf, sizeof buf - zs.avail_out);
    } while (zs.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
    if (n == 0) break;
  }
  deflateEnd(&zs);
}

}  // namespace

std::string PdfBuilder::build(int root, std::string extra_trailer) const {
  std::string out = "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects_.size(); ++i) {
    // Taken before the object is appended, because the cross-reference table must point at the
    // first digit of its header.
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objects_[i] + "\nendobj\n";
  }
  const std::size_t xref = out.size();
  // The extra entry is object 0, the head of the free list, which is why the count and /Size are
  // one more than the number of objects.
  out += "xref\n0 " + std::to_string(objects_.size() + 1) + "\n0000000000 65535 f \n";
  for (std::size_t off : offsets) {
    char line[24];
    // Each entry has to be exactly 20 bytes, as readers find an entry by multiplying: 10 digits, a
    // space, 5 digits, a space, the letter, a space and the newline.
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", off);
    out += line;
  }
  // The extra trailer text lands inside the dictionary, so it has to be whole key and value pairs.
  out += "trailer\n<< /Size " + std::to_string(objects_.size() + 1) + " /Root " + std::to_string(root) + " 0 R " +
         extra_trailer + ">>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return out;
}

std::string PdfBuilder::build_packed(int root, const std::vector<int>& packed) const {
  // The object stream: "number offset" pairs, then the objects, compressed; it becomes the
  // object after the last one added, and the cross-reference stream the one after that.
  std::string header, body;
  // `packed` holds object numbers from 1 up to the count of added objects. Offsets are relative to
  // the start of the bodies, which /First gives as the header's length. Objects that are streams
  // must be left out, since the PDF format does not allow them inside an object stream.
  for (int n : packed) {
    header += std::to_string(n) + " " + std::to_string(body.size()) + " ";
    body += objects_[static_cast<std::size_t>(n - 1)] + "\n";
  }
  const std::string packed_data = zlib_compress(header + body);
  const std::size_t count = objects_.size();
  // With 5 added objects the object stream is 6 and the cross-reference stream 7, so /Size is 8
  // and the arrays indexed by object number need 8 places.
  const int object_stream = static_cast<int>(count) + 1, xref_stream = object_stream + 1;
  std::string out = "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n";
  std::vector<std::size_t> offsets(count + 3, 0);
  // Each object's place in the object stream, -1 for one outside it.
  std::vector<long> place(count + 3, -1);
  for (std::size_t i = 0; i < packed.size(); ++i) place[static_cast<std::size_t>(packed[i])] = static_cast<long>(i);
  auto is_packed = [&](int n) { return place[static_cast<std::size_t>(n)] >= 0; };
  for (std::size_t i = 0; i < count; ++i) {
    if (is_packed(static_cast<int>(i + 1))) continue;
    offsets[i + 1] = out.size();
    out += std::to_string(i + 1) + " 0 obj\n" + objects_[i] + "\nendobj\n";
  }
  offsets[static_cast<std::size_t>(object_stream)] = out.size();
  out += std::to_string(object_stream) + " 0 obj\n" +
         stream("/Type /ObjStm /N " + std::to_string(packed.size()) + " /First " + std::to_string(header.size()) +
                    " /Filter /FlateDecode",
                packed_data) +
         "\nendobj\n";
  // The cross-reference stream lists itself too, so its offset has to be known before the rows are
  // made.
  offsets[static_cast<std::size_t>(xref_stream)] = out.size();
  // Rows of 1, 4 and 2 bytes: type, offset or object stream, generation or index.
  std::string rows;
  auto row = [&](int type, std::uint64_t field2, unsigned field3) { append_xref_row(rows, type, field2, field3); };
  row(0, 0, 65535);
  // One row for every number from 0 on without a gap, because the dictionary carries no /Index and
  // readers then assume the range 0 to /Size.
  for (std::size_t n = 1; n <= count + 2; ++n) {
    if (place[n] >= 0) {
      // The index inside the object stream has only 2 bytes, which limits a packed set to 65536
      // objects.
      row(2, static_cast<std::uint64_t>(object_stream), static_cast<unsigned>(place[n]));
    } else {
      row(1, offsets[n], 0);
    }
  }
  out += std::to_string(xref_stream) + " 0 obj\n" +
         stream("/Type /XRef /Size " + std::to_string(count + 3) + " /W [1 4 2] /Root " + std::to_string(root) + " 0 R",
                rows) +
         "\nendobj\nstartxref\n" + std::to_string(offsets[static_cast<std::size_t>(xref_stream)]) + "\n%%EOF\n";
  return out;
}

std::string stream(const std::string& dict_entries, const std::string& data) {
  // /Length counts the data alone; the newline before endstream lies outside it. Data goes in as
  // it is, so it must already be encoded to match any /Filter among the entries.
  return "<< /Length " + std::to_string(data.size()) + " " + dict_entries + " >>\nstream\n" + data + "\nendstream";
}

std::string zlib_compress(const std::string& data, int level) {
  // compressBound gives the worst case, so one call is enough. compress2 then puts the real length
  // into `size`, and the string is cut to it.
  uLongf size = compressBound(data.size());
  std::string out(size, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()), data.size(), level);
  out.resize(size);
  return out;
}

std::string zlib_zeros(std::uint64_t n) {
  z_stream zs{};
  deflateInit(&zs, 1);
  std::string out;
  deflate_zeros(zs, n, [&](const char* data, std::size_t size) { out.append(data, size); });
  return out;
}

std::string hex_encode(const std::string& data) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : data) {
    // The cast keeps bytes above 127 from becoming negative indexes. Byte 0xE9 gives "E9", and the
    // closing ">" is the filter's end mark.
    out += digits[static_cast<std::uint8_t>(c) >> 4];
    out += digits[static_cast<std::uint8_t>(c) & 15];
  }
  return out + ">";
}

std::string lzw_literals(const std::string& data, bool early) {
  LzwWriter w(early ? 1 : 0);
  for (const char c : data) {
    // Each byte is sent as its own code, yet the decoder still adds a table entry for it, so the
    // table fills and must be started over here as well.
    w.start_over_if_full();
    w.code(static_cast<std::uint8_t>(c));
  }
  return w.finish();
}

std::string lzw_zeros(std::uint64_t n, bool early) { return lzw_zeros_with_early_change(n, early ? 1 : 0); }

std::string lzw_zeros_with_early_change(std::uint64_t n, int early_change) {
  LzwWriter w(early_change);
  // Code number k after a clear stands for k zeros. The first is the literal 0; each later one
  // names the entry the decoder is just about to define, which LZW permits, so m codes unpack to
  // m(m+1)/2 bytes.
  std::uint64_t k = 1;
  while (n > 0) {
    // The entries for longer runs vanish with the table, so the run length has to begin again at
    // 1.
    if (w.start_over_if_full()) k = 1;
    const std::uint64_t len = std::min<std::uint64_t>(k++, n);
    // Ten zeros become 0, 258, 259, 260 for runs of 1, 2, 3 and 4. For eight, the fourth run is
    // cut to 2 and reuses code 258.
    w.code(len == 1 ? 0u : static_cast<unsigned>(256 + len));
    n -= len;
  }
  return w.finish();
}

std::string flate_refused_part_way(std::uint64_t n) {
  std::string out;
  unsigned acc = 0, count = 0;
  auto bits = [&](unsigned v, unsigned len) {  // least significant bit first
    for (unsigned i = 0; i < len; ++i) {
      acc |= ((v >> i) & 1u) << count;
      if (++count == 8) {
        out.push_back(static_cast<char>(acc));
        acc = count = 0;
      }
    }
  };
  auto code = [&](unsigned v, unsigned len) {  // Huffman codes go most significant bit first
    for (unsigned i = len; i-- > 0;) bits((v >> i) & 1u, 1);
  };
  // These two bytes are the zlib header; the deflate blocks begin after them.
  bits(0x78, 8);
  bits(0x01, 8);
  bits(0, 1);  // not the last block
  bits(1, 2);  // fixed codes
  // In the fixed code, literals up to 143 are 8 bits long and start at 0x30, so 'A' is written as
  // 0x71.
  for (int i = 0; i < 47; ++i) code(0x30 + 'A', 8);
  code(1, 7);  // length 3
  // Distance code 13 starts at 97 and takes 5 extra bits; the 3 below makes 100. Only 47 bytes
  // have been produced so far, so the copy reaches back before the start of the output, and zlib's
  // inflate refuses it there.
  code(13, 5);
  bits(3, 5);  // distance 100
  code(0, 7);  // end of block
  z_stream zs{};
  // Negative window bits give raw deflate without a header, so its blocks can continue the stream
  // begun by hand.
  deflateInit2(&zs, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
  deflate_zeros(zs, n, [&](const char* data, std::size_t size) {
    // The hand-written blocks take 403 bits, 3 more than 50 whole bytes. The compressed zeros
    // therefore have to pass through the bit writer, because appending them as bytes would break
    // the alignment.
    for (std::size_t i = 0; i < size; ++i) bits(static_cast<std::uint8_t>(data[i]), 8);
  });
  if (count) out.push_back(static_cast<char>(acc));
  return out + std::string(4, '\0');  // a checksum nobody checks
}

std::string ascii85_encode(const std::string& data) {
  std::string out;
  for (std::size_t i = 0; i < data.size(); i += 4) {
    const std::size_t n = std::min<std::size_t>(4, data.size() - i);
    std::uint32_t v = 0;
    // A short last group is filled with zero bytes on the right, as the encoding requires.
    for (std::size_t k = 0; k < 4; ++k) v = v << 8 | (k < n ? static_cast<std::uint8_t>(data[i + k]) : 0u);
    // The short form stands only for four real zero bytes. A single zero byte at the end becomes
    // "!!" instead.
    if (n == 4 && v == 0) {
      out += 'z';
      continue;
    }
    char digits[5];
    for (int k = 4; k >= 0; --k) {
      digits[k] = static_cast<char>('!' + v % 85);
      v /= 85;
    }
    // A group of n bytes writes n + 1 digits, which tells the decoder how many bytes to keep: the
    // lone byte "A" becomes "5l".
    out.append(digits, n + 1);
  }
  return out + "~>";
}

std::string object_stream_pdf(std::uint64_t padding, const std::string& filter,
                              std::string (*encode)(const std::string&),
                              const std::string& extra) {
  const std::string catalog = "<< /Type /Catalog /Pages 2 0 R >>";
  // Object 1 at offset 0 of the bodies: the object stream declares a single object, and the
  // padding behind it belongs to none.
  const std::string header = "1 0 ";
  // The catalog and the zeros in one zlib stream: compress the text, then the zeros.
  z_stream zs{};
  deflateInit(&zs, 9);
  std::string packed;
  char buf[65536];
  auto feed = [&](const char* data, std::uint64_t n, bool last) {
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    zs.avail_in = static_cast<uInt>(n);
    int rc;
    do {
      zs.next_out = reinterpret_cast<Bytef*>(buf);
      zs.avail_out = sizeof buf;
      rc = deflate(&zs, last ? Z_FINISH : Z_NO_FLUSH);
      packed.append(buf, sizeof buf - zs.avail_out);
    } while (zs.avail_out == 0 || (last && rc != Z_STREAM_END));
  };
  const std::string text = header + catalog + "\n";
  static const std::string zeros(1 << 20, '\0');
  // The text ends the stream only when there is no padding; otherwise the last piece of zeros
  // does.
  feed(text.data(), text.size(), padding == 0);
  while (padding > 0) {
    const std::uint64_t piece = std::min<std::uint64_t>(padding, zeros.size());
    padding -= piece;
    feed(zeros.data(), piece, padding == 0);
  }
  deflateEnd(&zs);
  // Applied to the compressed bytes before /Length is computed. `filter` has to name the decoders
  // in the order that undoes this, so the outer encoding comes first.
  if (encode != nullptr) packed = encode(packed);

  std::string out = "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n";
  // Numbers 0 to 6. Objects are written in the order 2, 3, 6, 4, 5, while the rows below go by
  // number, so the offsets are kept by number.
  std::vector<std::size_t> offsets(7, 0);
  auto object = [&](int n, const std::string& body) {
    offsets[static_cast<std::size_t>(n)] = out.size();
    out += std::to_string(n) + " 0 obj\n" + body + "\nendobj\n";
  };
  object(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  object(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] >>");
  if (!extra.empty()) object(6, extra);
  object(4, "<< /Type /ObjStm /N 1 /First " + std::to_string(header.size()) + " /Length " +
                std::to_string(packed.size()) + " /Filter " + filter + " >>\nstream\n" + packed + "\nendstream");
  // Cross-reference stream, fields of 1, 4 and 2 bytes, uncompressed.
  offsets[5] = out.size();
  std::string rows;
  auto row = [&](int type, std::uint64_t field2, unsigned field3) { append_xref_row(rows, type, field2, field3); };
  // Row order gives the object number. There are 6 rows, or 7 with the extra object, and /Size has
  // to agree.
  row(0, 0, 65535);
  row(2, 4, 0);  // object 1: the first object of object stream 4
  row(1, offsets[2], 0);
  row(1, offsets[3], 0);
  row(1, offsets[4], 0);
  row(1, offsets[5], 0);
  if (!extra.empty()) row(1, offsets[6], 0);
  out += "5 0 obj\n<< /Type /XRef /Size " + std::string(extra.empty() ? "6" : "7") + " /W [1 4 2] /Root 1 0 R /Length " + std::to_string(rows.size()) +
         " >>\nstream\n" + rows + "\nendstream\nendobj\n";
  out += "startxref\n" + std::to_string(offsets[5]) + "\n%%EOF\n";
  return out;
}

std::string packed_filter_pdf(const std::string& compressed_content) {
  PdfBuilder b;
  b.add("<< /Type /Catalog /Pages 2 0 R >>");
  b.add("<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  b.add("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>");
  // The filter is named only through object 6, which lies in the object stream. A reader must
  // therefore open that stream, object 7, before it can decode this content.
  b.add(stream("/Filter 6 0 R", compressed_content));
  b.add("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>");
  b.add("/FlateDecode");
  // Object 4 is left outside because it is a stream itself.
  return b.build_packed(1, {1, 2, 3, 5, 6});
}

std::string repeated_page_pdf(std::uint64_t times) {
  std::string kids;
  kids.reserve(times * 6);
  // The same page object is listed again and again, so each further page costs only 6 bytes, the
  // amount reserved per entry above.
  for (std::uint64_t i = 0; i < times; ++i) kids += "3 0 R ";
  PdfBuilder b;
  b.add("<< /Type /Catalog /Pages 2 0 R >>");
  b.add("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(times) + " >>");
  b.add("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] >>");
  return b.build(1);
}

std::string literal(const std::string& s) {
  std::string out = "(";
  for (char c : s) {
    // Unescaped parentheses or backslashes would end or change the string: a(b becomes (a\(b).
    if (c == '(' || c == ')' || c == '\\') out += '\\';
    out += c;
  }
  return out + ")";
}

int add_picture_page(PdfBuilder& b, int tree, const std::string& jpeg, std::uint32_t width, std::uint32_t height) {
  // Width and height are written as given and not taken from the JPEG, so a test can declare a
  // size that differs from the picture's own.
  const int img = b.add(stream("/Type /XObject /Subtype /Image /Width " + std::to_string(width) + " /Height " +
                                   std::to_string(height) + " /ColorSpace /DeviceGray /BitsPerComponent 8 /Filter /DCTDecode",
                               jpeg));
  const int content = b.add(stream("", "q 612 0 0 792 0 0 cm /Im1 Do Q\n"));
  // Returns the page's number. The caller still has to list it under /Kids of `tree` and count it
  // there.
  return b.add("<< /Type /Page /Parent " + std::to_string(tree) + " 0 R /MediaBox [0 0 612 792] /Contents " +
               std::to_string(content) + " 0 R /Resources << /XObject << /Im1 " + std::to_string(img) + " 0 R >> >> >>");
}

PdfBuilder hello_page(const std::string& page_extra, const std::string& kids) {
  // The numbers are fixed: 1 catalog, 2 page tree, 3 page, 4 content, 5 font. The builder comes
  // back unbuilt, so whatever a caller adds starts at 6. `kids` is the complete value of /Kids,
  // brackets included.
  PdfBuilder b;
  b.add("<< /Type /Catalog /Pages 2 0 R >>");
  b.add("<< /Type /Pages /Kids " + kids + " /Count 1 >>");
  b.add("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> " +
        page_extra + " >>");
  b.add(stream("", "BT /F1 12 Tf 72 720 Td (hello world) Tj ET"));
  b.add("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>");
  return b;
}

std::string text_pdf(const std::vector<Page>& pages, PdfBuilder* out_builder,
                     const std::vector<std::string>& extra_objects) {
  PdfBuilder b;
  // Reserved first because pages must name their parent before the tree can list them. This also
  // makes the catalog 1, the tree 2 and the font 3.
  const int catalog = b.reserve();
  const int tree = b.reserve();
  const int font = b.add("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>");
  const bool any_mono = std::any_of(pages.begin(), pages.end(), [](const Page& p) { return !p.mono_text.empty(); });
  // 0 can mean "no such font", since object numbers start at 1.
  const int mono = any_mono ? b.add("<< /Type /Font /Subtype /Type1 /BaseFont /Courier /Encoding /WinAnsiEncoding >>") : 0;
  auto draw = [](std::string_view font_name, int y, const std::string& text) {
    std::string out = "BT /" + std::string(font_name) + " 12 Tf 72 " + std::to_string(y) + " Td 14 TL\n";
    std::size_t start = 0;
    // The loop also runs when `start` equals the size, so text ending in a newline gives a final
    // empty line.
    while (start <= text.size()) {
      const std::size_t nl = text.find('\n', start);
      out += literal(text.substr(start, nl == std::string::npos ? std::string::npos : nl - start)) + " '\n";
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
    return out + "ET\n";
  };
  // Extra objects hang off the catalog so that qpdf's writer keeps them.
  std::string extras;
  for (const auto& o : extra_objects) extras += std::to_string(b.add(o)) + " 0 R ";
  std::string kids;
  for (const Page& p : pages) {
    std::string content;
    if (!p.text.empty()) {
      content += "BT /F1 12 Tf 72 720 Td 14 TL\n";
      std::size_t start = 0;
      while (start <= p.text.size()) {
        const std::size_t nl = p.text.find('\n', start);
        const std::string line = p.text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
        // The ' operator moves down by the leading of 14 before it shows the string, so the first
        // line stands at 706, not 720, and the second at 692.
        content += literal(line) + " '\n";
        if (nl == std::string::npos) break;
        start = nl + 1;
      }
      content += "ET\n";
    }
    std::string xobjects;
    if (!p.image.empty()) {
      // Raw 8-bit gray samples without a filter, so the image should be 16 x 16 = 256 bytes.
      const int img = b.add(stream("/Type /XObject /Subtype /Image /Width 16 /Height 16 /ColorSpace /DeviceGray "
                                   "/BitsPerComponent 8",
                                   p.image));
      xobjects = "/XObject << /Im1 " + std::to_string(img) + " 0 R >>";
      content += "q 612 0 0 792 0 0 cm /Im1 Do Q\n";
    }
    // Later content paints over earlier content: the image covers the main text, while this text
    // and the extra content lie above the image.
    if (!p.mono_text.empty()) content += draw("F2", 400, p.mono_text);
    content += p.extra_content;
    const int contents = b.add(stream("", content));
    const int page = b.add("<< /Type /Page /Parent " + std::to_string(tree) +
                           " 0 R /MediaBox [0 0 612 792] /Contents " + std::to_string(contents) +
                           " 0 R /Resources << /Font << /F1 " + std::to_string(font) + " 0 R" +
                           (mono ? " /F2 " + std::to_string(mono) + " 0 R" : std::string()) + " >> " + xobjects + " " +
                           p.extra_resources + " >> >>");
    kids += std::to_string(page) + " 0 R ";
  }
  b.set(catalog, "<< /Type /Catalog /Pages " + std::to_string(tree) + " 0 R /Extras [" + extras + "] >>");
  b.set(tree, "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages.size()) + " >>");
  // Copied after both reserved objects are set, so the caller can replace single objects and build
  // again.
  if (out_builder) *out_builder = b;
  return b.build(catalog);
}

std::vector<Page> pages_of(const std::vector<std::string>& texts) {
  std::vector<Page> pages;
  for (const auto& t : texts) pages.push_back({t, "", "", ""});
  return pages;
}

std::string pdf_with_unreadable_last_page() {
  PdfBuilder b;
  // Called for the builder alone. Without a second font, images or extra objects, the contents
  // take the even numbers 4 to 10 and the pages the odd numbers 5 to 11, and the loop below
  // becomes 12.
  text_pdf(pages_of({"one", "two", "four", "five"}), &b);
  const int loop = b.reserve();
  // A tree node whose only child is itself, so following it never arrives at a page.
  b.set(loop, "<< /Type /Pages /Kids [" + std::to_string(loop) + " 0 R] /Count 1 >>");
  // Page objects follow the font: a content stream, then its page.
  std::string kids;
  for (int p = 0; p < 4; ++p) {
    // The order of /Kids becomes 5, 7, 12, 9, 11, with the loop counted as the third of five.
    if (p == 2) kids += std::to_string(loop) + " 0 R ";
    kids += std::to_string(5 + 2 * p) + " 0 R ";
  }
  b.set(2, "<< /Type /Pages /Kids [" + kids + "] /Count 5 >>");
  return b.build(1);
}

std::string encrypt(const std::string& pdf, const char* user, const char* owner) {
  QPDF q;
  q.setSuppressWarnings(true);
  // qpdf reads from this memory without copying it, so `pdf` must stay alive until the write is
  // done.
  q.processMemoryFile("fixture", pdf.data(), pdf.size());
  QPDFWriter w(q);
  w.setOutputMemory();
  // Streams keep the encoding they came with; only the encryption is put on top.
  w.setStreamDataMode(qpdf_s_preserve);
  w.setR6EncryptionParameters(user, owner, true, true, true, true, true, true, qpdf_r3p_full, true);
  w.write();
  // The shared pointer keeps the output alive while it is copied into the string.
  auto buf = w.getBufferSharedPointer();
  return std::string(reinterpret_cast<const char*>(buf->getBuffer()), buf->getSize());
}

}  // namespace pdf_fixture
