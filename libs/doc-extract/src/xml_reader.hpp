#pragma once
// A small streaming XML reader (pull parser) for the Office Open XML parts.
//
// It delivers start, end and empty-element events, text, entity references, CDATA, comments,
// declarations, processing instructions and document types. It builds no tree and never
// processes a document type declaration: entities declared there are not defined, so no
// entity is ever expanded and nothing outside the part is ever read. End tags must match their
// start tags; text is delivered raw and untrimmed, split at entity references, which arrive
// as events of their own.
//
// Not thread-safe; one reader per part. Views point into the input, which must outlive them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmorrith::doc_extract::xml {

enum class EventKind : std::uint8_t {
  Start,
  End,
  Empty,
  Text,
  EntityRef,  // `text` is the name between '&' and ';'
  CData,
  Comment,
  Decl,
  PI,
  DocType,
  Eof,
};

struct Event {
  EventKind kind = EventKind::Eof;
  std::string_view name;        // Start, End, Empty: the qualified name
  std::string_view attributes;  // Start, Empty: the raw attribute text after the name
  std::string_view text;        // Text, EntityRef, CData, Comment, PI, Decl, DocType content
};

// The part of a qualified name after its prefix (after the first ':').
std::string_view local_name(std::string_view qualified);

class Reader {
 public:
  explicit Reader(std::string_view xml) : in_(xml) {}
  // The next event, or the message of the first malformation. After Eof or an error every
  // further call gives the same.
  bool next(Event& event, std::string& error);

 private:
  bool fail(std::string& error, std::string message);
  bool read_markup(Event& event, std::string& error);

  std::string_view in_;
  std::size_t pos_ = 0;
  // Open elements as (offset, length) into the input.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> open_;
  std::string failed_;
  bool at_eof_ = false;
};

// Iterates the well-formed attributes of a start or empty-element event; malformed ones are
// skipped. `fn(key, raw_value)` returns false to stop.
template <typename Fn>
void for_each_attribute(std::string_view attributes, Fn&& fn);

// The value with the five predefined entities and numeric character references resolved; none
// when a reference is malformed or unknown.
std::optional<std::string> unescape(std::string_view raw);

// Numeric character reference ("#65", "#x41") to its UTF-8 form; none for a malformed one or
// one that names no character.
std::optional<std::string> resolve_char_ref(std::string_view name);

}  // namespace velmorrith::doc_extract::xml

#include "xml_reader_inl.hpp"
