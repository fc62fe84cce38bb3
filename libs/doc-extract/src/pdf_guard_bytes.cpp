// What the PDF guard reads from the file's bytes before any PDF library reads them (declared in
// pdf_guard_bytes.hpp): the raw pass over every stream, with the object definitions its
// dictionaries refer to, and the measure of the cross-reference sections.
//
// What a reader finds here: passes over the bytes alone, linear in their size (the file's
// LexicalEnds pass over long strings, comments and hex strings; each reference is resolved
// once). What does not belong here: qpdf's reading of the document (only its warnings are
// asked, in rebuilt_table), and how one stream is measured (pdf_guard_streams.cpp).
#include "pdf_guard_bytes.hpp"

#include "velmorrith/doc-extract/pdf_guard.hpp"

#include "pdf_guard_decoders.hpp"
#include "pdf_guard_streams.hpp"
#include "pdf_guard_testing.hpp"

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFExc.hh>

#include <map>
#include <string>

namespace velmorrith::pdf_guard {

using doc_extract::ExtractError;

namespace detail {

// ---- The raw pass: every stream of the file, measured before any PDF library reads it ----
//
// qpdf inflates object streams and cross-reference streams in full while it loads, and the
// text reader parses the file's bytes on its own, so measuring through qpdf alone comes too
// late for those and misses what qpdf cannot read. This pass finds each stream in the bytes
// themselves, reads the few dictionary entries that say how it decodes (following references
// to the objects the bytes define), and measures it with the same capped decoders. It keeps
// nothing but lengths and the places where objects begin.
namespace {

// One stream as the bytes hold it: its dictionary (when the bytes before "stream" read as one)
// and its data.
struct RawStream {
  Value dict;
  bool known = false;       // `dict` was read
  bool overflowed = false;  // the dictionary held more values than are kept
  std::string_view dict_text;  // the bytes between "obj" and "stream" (when "obj" was found)
  std::uint64_t values = 0;    // the values the dictionary's bytes hold, nested ones included
  std::string_view data;
};

// The next stream of the bytes from `from` on, which moves past it; none when no stream is left.
std::optional<RawStream> next_raw_stream(std::string_view bytes, std::size_t& from) {
  while (from < bytes.size()) {
    const std::size_t kw = bytes.find("stream", from);
    if (kw == std::string_view::npos) break;
    // "endstream" and words that merely contain the letters are not stream starts.
    if ((kw >= 3 && bytes.substr(kw - 3, 3) == "end") || !keyword_at(bytes, kw, 6)) {
      from = kw + 6;
      continue;
    }
    RawStream out;
    // The dictionary: after the last "obj" keyword since the previous stream.
    const std::string_view window = bytes.substr(from, kw - from);
    std::size_t obj = window.rfind("obj");
    while (obj != std::string_view::npos && !keyword_at(bytes, from + obj, 3)) {
      obj = obj == 0 ? std::string_view::npos : window.rfind("obj", obj - 1);
    }
    if (obj != std::string_view::npos) {
      out.dict_text = window.substr(obj + 3);
      RawParser parser(window, obj + 3);
      out.known = parser.value(0, out.dict) && out.dict.kind == Value::Kind::Dictionary;
      out.overflowed = parser.overflowed();
      out.values = parser.values();
    }
    std::size_t start = kw + 6;
    if (start < bytes.size() && bytes[start] == '\r') ++start;
    if (start < bytes.size() && bytes[start] == '\n') ++start;
    // The data runs for /Length bytes when "endstream" follows there (as readers check),
    // else up to the next "endstream".
    std::size_t end = std::string_view::npos;
    const Value* length = out.known ? out.dict.find("Length") : nullptr;
    if (length != nullptr && length->kind == Value::Kind::Integer && length->integer >= 0 &&
        static_cast<std::uint64_t>(length->integer) <= bytes.size() - start) {
      std::size_t after = start + static_cast<std::size_t>(length->integer);
      while (after < bytes.size() && is_pdf_space(bytes[after])) ++after;
      if (bytes.substr(after).starts_with("endstream")) end = start + static_cast<std::size_t>(length->integer);
    }
    if (end == std::string_view::npos) {
      end = bytes.find("endstream", start);
      if (end == std::string_view::npos) end = bytes.size();
    }
    out.data = bytes.substr(start, end - start);
    from = std::max(end, start);
    if (from == kw) from = kw + 6;
    return out;
  }
  return std::nullopt;
}

// The object number and generation of the "N G obj" whose keyword stands at `at`; none when
// the bytes there are no object header.
std::optional<std::pair<std::int64_t, std::int64_t>> object_header_at(std::string_view bytes, std::size_t at) {
  if (!keyword_at(bytes, at, 3)) return std::nullopt;
  // Back over white space, a generation, white space and an object number.
  std::size_t p = at;
  auto back_space = [&] {
    std::size_t n = 0;
    while (p > 0 && is_pdf_space(bytes[p - 1])) --p, ++n;
    return n;
  };
  auto back_digits = [&] {
    const std::size_t end = p;
    while (p > 0 && end - p < 11 && bytes[p - 1] >= '0' && bytes[p - 1] <= '9') --p;
    return bytes.substr(p, end - p);
  };
  if (back_space() == 0) return std::nullopt;
  const std::string_view gen = back_digits();
  if (gen.empty() || back_space() == 0) return std::nullopt;
  const std::string_view num = back_digits();
  if (num.empty() || (p > 0 && !is_pdf_space(bytes[p - 1]) && !is_pdf_delimiter(bytes[p - 1]))) return std::nullopt;
  const auto n = RawParser::integer(num), g = RawParser::integer(gen);
  if (!n || !g) return std::nullopt;
  return std::pair{*n, *g};
}

}  // namespace

StreamData::StreamData(std::string_view bytes) : bytes_(bytes) {
  std::size_t from = 0;
  while (auto s = next_raw_stream(bytes, from)) {
    const auto begin = static_cast<std::size_t>(s->data.data() - bytes.data());
    if (!s->data.empty()) spans_.emplace_back(begin, begin + s->data.size());
  }
}

namespace {

// The definitions of objects in the bytes: each "N G obj", and each object packed in an object
// stream (read from the stream's decoded data, on the first reference that needs it).
class ObjectIndex {
 public:
  // The definitions are the headers outside stream data, as a reader finds them.
  ObjectIndex(std::string_view bytes, const StreamData& data) : bytes_(bytes), ends_(bytes) {
    data.for_each_keyword("obj", [&](std::size_t at, bool in_data) {
      if (in_data) return;
      const auto header = object_header_at(bytes, at);
      // Objects past 32-bit numbers or offsets are no reader's.
      if (header && header->first <= 0xFFFFFFFF && header->second <= 0xFFFF && at + 3 <= 0xFFFFFFFF) {
        defs_.push_back({static_cast<std::uint32_t>(header->first), static_cast<std::uint32_t>(header->second),
                         static_cast<std::uint32_t>(at + 3)});
      }
    });
    std::ranges::stable_sort(defs_, {}, &Def::number);
  }

  // The object's value when every definition of it agrees, in the bytes (with its generation)
  // and in object streams (whatever the reference's generation: poppler does not compare it
  // there); a null when the bytes and their object streams, all read, define it nowhere, as a
  // reader then reads it; none when the guard cannot know it (definitions that differ, or an
  // object stream it could not read).
  // Each reference is resolved once: many streams may name one object.
  std::optional<Value> resolve(const Value& ref) {
    if (ref.integer > 0xFFFFFFFF) return std::nullopt;
    const std::pair key{static_cast<std::uint32_t>(ref.integer), ref.generation};
    if (const auto it = resolved_.find(key); it != resolved_.end()) return it->second;
    return resolved_.emplace(key, resolve_anew(ref)).first->second;
  }

 private:
  std::optional<Value> resolve_anew(const Value& ref) {
    const auto number = static_cast<std::uint32_t>(ref.integer);
    std::optional<Value> found;
    std::size_t seen = 0;
    auto agree = [&](std::string_view text, std::size_t at) {
      if (++seen > 8) return false;
      Value v;
      RawParser parser(text, at, text.data() == bytes_.data() ? &ends_ : nullptr);
      if (!parser.value(0, v) || parser.overflowed()) return false;
      if (found && !(*found == v)) return false;
      found = std::move(v);
      return true;
    };
    auto [lo, hi] = std::ranges::equal_range(defs_, number, {}, &Def::number);
    for (auto it = lo; it != hi; ++it) {
      if (it->generation == ref.generation && !agree(bytes_, it->value_at)) return std::nullopt;
    }
    if (!packed_indexed_) index_object_streams();
    auto [plo, phi] = std::ranges::equal_range(packed_, number, {}, &Packed::number);
    for (auto it = plo; it != phi; ++it) {
      if (!agree(streams_[it->stream], it->value_at)) return std::nullopt;
    }
    if (!found && packed_complete_) return Value::null();
    return found;
  }

  struct Def {
    std::uint32_t number;
    std::uint32_t generation;
    std::uint32_t value_at;
  };
  struct Packed {
    std::uint32_t number;
    std::uint32_t stream;  // index into streams_
    std::uint32_t value_at;
  };

  // Decodes every object stream of the bytes and lists the objects it packs. The index is
  // incomplete when an object stream may hide objects the guard cannot read: an encrypted file,
  // a stream whose dictionary does not read, an object stream that is not plain Flate data or
  // whose list does not parse, more decoded data than the budget.
  void index_object_streams() {
    packed_indexed_ = true;
    packed_complete_ = bytes_.find("/Encrypt") == std::string_view::npos;
    std::uint64_t decoded = 0;
    std::size_t from = 0;
    while (auto s = next_raw_stream(bytes_, from)) {
      if (!s->known || s->overflowed) {
        packed_complete_ = false;
        continue;
      }
      // poppler reads an object stream through the cross-reference without looking at its
      // Type, so a stream with a First entry counts as one whatever its Type says.
      const Value* type = s->dict.find("Type");
      const bool typed = type != nullptr && type->kind == Value::Kind::Name && type->name == "ObjStm";
      if (!typed && s->dict.find("First") == nullptr) continue;
      if (!index_object_stream(*s, decoded)) packed_complete_ = false;
    }
    std::ranges::stable_sort(packed_, {}, &Packed::number);
  }

  bool index_object_stream(const RawStream& s, std::uint64_t& decoded) {
    const Value* n = s.dict.find("N");
    const Value* first = s.dict.find("First");
    if (n == nullptr || first == nullptr || n->kind != Value::Kind::Integer || first->kind != Value::Kind::Integer ||
        n->integer < 0 || first->integer < 0) {
      return false;
    }
    const StreamFilters filters = stream_filters_from(s.dict, nullptr);
    if (filters.unreadable || filters.names.size() > 1) return false;
    std::string data;
    if (filters.names.empty()) {
      data = std::string(s.data);
    } else {
      const DecodeParms& parms = filters.parms[0];
      if (filter_named(filters.names[0]) != Filter::Flate || parms.predicted) return false;
      const std::uint64_t cap = DECODED_BUDGET - std::min(decoded, DECODED_BUDGET);
      const FlateMeasure m = flate(s.data, cap, true, data);
      if (!m.exact || m.length > cap) return false;
    }
    decoded += data.size();
    if (decoded > DECODED_BUDGET || streams_.size() >= 0xFFFFFFFF) return false;
    RawParser header(data);
    std::vector<Packed> found;
    for (std::int64_t i = 0; i < n->integer; ++i) {
      Value number, offset;
      if (!header.value(0, number) || !header.value(0, offset) || number.kind != Value::Kind::Integer ||
          offset.kind != Value::Kind::Integer || number.integer < 0 || number.integer > 0xFFFFFFFF || offset.integer < 0 ||
          static_cast<std::uint64_t>(first->integer) + static_cast<std::uint64_t>(offset.integer) >= data.size()) {
        return false;
      }
      found.push_back({static_cast<std::uint32_t>(number.integer), static_cast<std::uint32_t>(streams_.size()),
                       static_cast<std::uint32_t>(first->integer + offset.integer)});
    }
    packed_.insert(packed_.end(), found.begin(), found.end());
    streams_.push_back(std::move(data));
    return true;
  }

  std::string_view bytes_;
  LexicalEnds ends_;
  std::vector<Def> defs_;
  std::map<std::pair<std::uint32_t, std::uint64_t>, std::optional<Value>> resolved_;
  bool packed_indexed_ = false;
  bool packed_complete_ = false;
  std::vector<std::string> streams_;  // the decoded object streams
  std::vector<Packed> packed_;
};

// Calls `visit` (data, filters, is_image) on every stream the bytes hold, in file order, until it
// returns false.
template <typename Visit>
void for_each_raw_stream(std::string_view bytes, Visit&& visit) {
  // Indexed on the first reference that needs it: most files give their filters directly.
  std::optional<StreamData> data;
  std::optional<ObjectIndex> objects;
  const Resolver resolve = [&](const Value& ref) {
    if (!objects) objects.emplace(bytes, data.emplace(bytes));
    return objects->resolve(ref);
  };
  std::size_t from = 0;
  while (auto s = next_raw_stream(bytes, from)) {
    const Value* subtype = s->known ? s->dict.find("Subtype") : nullptr;
    const bool image = subtype != nullptr && subtype->kind == Value::Kind::Name && subtype->name == "Image";
    StreamFilters filters = s->known ? stream_filters_from(s->dict, resolve) : StreamFilters{};
    if (s->overflowed) filters.unreadable = true;
    if (!visit(s->data, filters, image)) return;
  }
}

}  // namespace

// ---- Cross-reference sections, measured before any library reads them ----
//
// What each one names, and why, is told in pdf_guard_bytes.hpp.

XrefMeasure measure_xref(std::string_view bytes, const StreamData& data) {
  XrefMeasure m;
  LexicalEnds ends(bytes);
  auto note = [&](std::optional<std::int64_t> first, std::optional<std::int64_t> count, bool in_data) {
    if (!first || !count || *first < 0 || *count < 0) return;
    const std::uint64_t last = static_cast<std::uint64_t>(*first) + static_cast<std::uint64_t>(*count);
    m.rebuilt_entries = std::max(m.rebuilt_entries, last);
    if (!in_data) m.entries = std::max(m.entries, last);
  };
  // A range "first count" read at `p` and noted; its count, or nothing where none stands.
  auto range = [&](RawParser& p, bool in_data) -> std::optional<std::int64_t> {
    p.skip_space();
    const auto first = RawParser::integer(p.regular());
    p.skip_space();
    const auto count = RawParser::integer(p.regular());
    if (!first || !count) return std::nullopt;
    note(first, count, in_data);
    return count;
  };
  // Tables: "xref", then subsections "first count", each of `count` entries of three tokens
  // (offset, generation, n or f). The reader sizes its entries from the subsection's header,
  // before it reads them.
  std::size_t read_to = 0;  // tables read so far end here; a keyword inside one is an entry's
  data.for_each_keyword("xref", [&](std::size_t at, bool in_data) {
    if (at < read_to) return;
    RawParser p(bytes, at + 4, &ends);
    for (bool good = true; good;) {
      const auto count = range(p, in_data);
      if (!count) break;
      for (std::int64_t i = 0; i < *count && good; ++i) {
        p.skip_space();
        good = RawParser::integer(p.regular()).has_value();
        p.skip_space();
        good = good && RawParser::integer(p.regular()).has_value();
        p.skip_space();
        const std::string_view kind = p.regular();
        good = good && (kind == "n" || kind == "f");
      }
    }
    read_to = p.position() - std::min<std::size_t>(p.position(), 4);
  });
  // Trailers: "trailer", then a dictionary. One inside another's dictionary (in a string of
  // it) is parsed too; the file's LexicalEnds keep that linear.
  data.for_each_keyword("trailer", [&](std::size_t at, bool in_data) {
    RawParser p(bytes, at + 7, &ends);
    Value trailer;
    const bool read = p.value(0, trailer) && trailer.kind == Value::Kind::Dictionary;
    if (!in_data) m.values = std::max(m.values, p.values());
    if (!read) return;
    if (const Value* size = trailer.find("Size"); size != nullptr && size->kind == Value::Kind::Integer) {
      note(0, size->integer, in_data);
    }
  });
  // Cross-reference streams: Size, and the ranges of Index (read whole, however long).
  std::size_t from = 0;
  while (auto s = next_raw_stream(bytes, from)) {
    if (!s->known) continue;
    const Value* type = s->dict.find("Type");
    if (type == nullptr || type->kind != Value::Kind::Name || type->name != "XRef") continue;
    m.values = std::max(m.values, s->values);
    if (const Value* size = s->dict.find("Size"); size != nullptr && size->kind == Value::Kind::Integer) {
      note(0, size->integer, false);
    }
    for (std::size_t at = s->dict_text.find("/Index"); at != std::string_view::npos;
         at = s->dict_text.find("/Index", at + 6)) {
      RawParser key(s->dict_text, at + 6, &ends);
      key.skip_space();
      if (!key.at("[")) continue;
      RawParser p(s->dict_text, key.position() + 1, &ends);
      std::uint64_t ranges = 0;
      while (range(p, false)) ++ranges;
      m.values = std::max(m.values, 2 * ranges);
    }
  }
  // Object headers, as a reader rebuilding the table finds them.
  data.for_each_keyword("obj", [&](std::size_t at, bool in_data) {
    if (const auto header = object_header_at(bytes, at)) note(header->first, 1, in_data);
  });
  return m;
}

bool rebuilt_table(QPDF& q) {
  for (const QPDFExc& w : q.getWarnings()) {
    if (std::string_view(w.getMessageDetail()).find("reconstruct") != std::string_view::npos) return true;
  }
  return false;
}

std::optional<ExtractError> measure_raw_streams(std::string_view bytes) {
  std::uint64_t total = 0;
  std::optional<ExtractError> failure;
  for_each_raw_stream(bytes, [&](std::string_view data, const StreamFilters& filters, bool image) {
    failure = check_stream(data, filters, image, total);
    return !failure;
  });
  return failure;
}

}  // namespace detail

namespace testing {

std::vector<std::pair<std::string, StreamFilters>> raw_streams(std::string_view bytes) {
  std::vector<std::pair<std::string, StreamFilters>> out;
  detail::for_each_raw_stream(bytes, [&](std::string_view data, const StreamFilters& filters, bool) {
    out.emplace_back(std::string(data), filters);
    return true;
  });
  return out;
}

}  // namespace testing

}  // namespace velmorrith::pdf_guard
