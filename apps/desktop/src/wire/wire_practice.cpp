/*
 * Turns JSON values from the front end into session and practice records, and such records back
 * into JSON for the replies. The JSON readers go through read::record, which yields one pointer
 * per named field, null when the field is absent, and they stop at the first field that fails,
 * handing its reason up. They settle shape and type; validate and validate_all judge meaning, and
 * no reader calls them, so that step belongs to the caller. On the way out, shared member builders
 * keep the keys of a short record and its longer form in step. Nothing is kept between calls.
 */
#include "wire/wire_practice.hpp"

#include <array>
#include <cmath>
#include <limits>

#include <fmt/core.h>

#include "velmorrith/core-algo/quiz/practice.hpp"
#include "velmorrith/support/hex.hpp"
#include "velmorrith/support/read.hpp"
#include "velmorrith/support/unicode.hpp"
#include "velmorrith/support/try.hpp"

namespace velmorrith::desktop::wire {

namespace read = support::read;

namespace {

constexpr std::string_view kOrigins[] = {"asked", "symbol", "heading", "definition"};

}  // namespace

std::expected<void, std::string> PracticeQuestionDto::validate() const {
  if (std::find(std::begin(kOrigins), std::end(kOrigins), origin) == std::end(kOrigins)) {
    return std::unexpected(std::string("unknown question origin"));
  }
  // hex_digit is negative for a character that is not a hexadecimal digit. Either case passes
  // here; the exact spelling matters only for an asked question, whose id is compared below.
  if (id.size() != 64 || !std::all_of(id.begin(), id.end(), [](char c) { return support::hex_digit(c) >= 0; })) {
    return std::unexpected(std::string("a question id is 64 hex characters"));
  }
  // The length limit and the asked id both work on the trimmed view, so spaces around the text
  // change neither. The member itself stays untrimmed.
  const std::string_view trimmed = unicode::trim(text);
  const std::size_t chars = unicode::char_count(trimmed);
  if (chars < 1 || chars > 500) return std::unexpected(std::string("a question is 1 to 500 characters"));
  const bool asked = origin == "asked";
  // An empty source id counts as naming no source, the same as an absent one.
  const bool names_source = source_id && !source_id->empty();
  // Equality is the failure because exactly one of the two must hold. With origin "heading" and an
  // empty source id both are false, and with "asked" and a source id both are true; each pair is
  // refused.
  if (asked == names_source) {
    return std::unexpected(std::string("a question from the notes names its source; one asked before names none"));
  }
  // Byte for byte: an upper-case spelling of the right id is not this question's id.
  if (asked && velmorrith::practice::asked_question_id(trimmed) != id) {
    return std::unexpected(std::string("not this question's id"));
  }
  return {};
}

// to_string takes the 8-bit slot as an integer, so slot 2 gives "session-file:2" and not the
// character with code 2.
std::string PracticeSessionFileDto::source_id() const { return "session-file:" + std::to_string(slot); }

// Files are checked in list order and each one completely before the next, so a bad label in the
// first file is reported ahead of a bad slot in the second. The shared-slot test comes last, once
// both slots are known to be 1 or 2.
std::expected<void, std::string> PracticeSessionFileDto::validate_all(std::span<const PracticeSessionFileDto> files) {
  if (files.empty() || files.size() > 2) return std::unexpected(std::string("2 session files at most"));
  for (const PracticeSessionFileDto& f : files) {
    if (f.slot != 1 && f.slot != 2) return std::unexpected(std::string("a session file is slot 1 or 2"));
    const std::size_t label = unicode::char_count(unicode::trim(f.label));
    if (label < 1 || label > 80) return std::unexpected(std::string("a session file's label is 1 to 80 characters"));
    // Unlike the label, the text is counted untrimmed, so surrounding spaces use up the limit.
    // Exactly 120000 characters still pass.
    if (unicode::char_count(f.text) > 120'000) {
      return std::unexpected(std::string("a session file is at most 120000 characters"));
    }
  }
  // One comparison is enough because the size test at the top leaves at most two files.
  if (files.size() == 2 && files[0].slot == files[1].slot) {
    return std::unexpected(std::string("two session files cannot share a slot"));
  }
  return {};
}

namespace {

// Gives an absent value as an explicit null, so the key stays in the reply and the set of keys
// does not depend on the data.
template <class T>
json::Value opt(const std::optional<T>& v) {
  return v ? json::Value(*v) : json::Value(nullptr);
}

// An optional member: absent or null is none.
std::expected<std::optional<std::int64_t>, std::string> optional_i64(const json::Value* v) {
  if (v == nullptr || v->is_null()) return std::optional<std::int64_t>();
  VEL_ASSIGN_OR_RETURN(auto n, read::signed_int(*v, 64));
  return std::optional<std::int64_t>(n);
}

// Absent and null both become none, but a value of another type is an error and is not dropped
// quietly.
std::expected<std::optional<std::string>, std::string> optional_text(const json::Value* v) {
  if (v == nullptr || v->is_null()) return std::optional<std::string>();
  VEL_ASSIGN_OR_RETURN(auto t, read::text(*v));
  return std::optional<std::string>(std::move(t));
}

// Only an absent field is reported as missing. A null that was sent is a present value and goes on
// to signed_int, as it does to read::text in required_text.
std::expected<std::int64_t, std::string> required_i64(const json::Value* v, std::string_view field) {
  if (v == nullptr) return std::unexpected(read::missing(field));
  return read::signed_int(*v, 64);
}

std::expected<std::string, std::string> required_text(const json::Value* v, std::string_view field) {
  if (v == nullptr) return std::unexpected(read::missing(field));
  return read::text(*v);
}

// The indexes into f follow kFields, so f[2] is "answer". Changing the order of the names means
// changing the indexes too.
std::expected<PrivateSessionItem, std::string> read_item(const json::Value& v) {
  static constexpr std::array<std::string_view, 3> kFields{"kind", "question", "answer"};
  VEL_ASSIGN_OR_RETURN(auto f, read::record(v, {"PrivateSessionItem", kFields}));
  VEL_ASSIGN_OR_RETURN(auto kind, required_text(f[0], "kind"));
  VEL_ASSIGN_OR_RETURN(auto question, required_text(f[1], "question"));
  VEL_ASSIGN_OR_RETURN(auto answer, optional_text(f[2]));
  return PrivateSessionItem{std::move(kind), std::move(question), std::move(answer)};
}

}  // namespace

// Fields are read in the order of kFields, and the first failure ends the read. With a bad
// "endedAtMs" and no "items", only the former is reported.
std::expected<NewPrivateSession, std::string> read_new_private_session(const json::Value& v) {
  static constexpr std::array<std::string_view, 7> kFields{"startedAtMs", "endedAtMs", "durationSeconds", "questions",
                                                           "answered",    "skipped",   "items"};
  VEL_ASSIGN_OR_RETURN(auto f, read::record(v, {"NewPrivateSession", kFields}));
  NewPrivateSession s;
  VEL_ASSIGN_OR_RETURN(s.started_at_ms, optional_i64(f[0]));
  VEL_ASSIGN_OR_RETURN(s.ended_at_ms, required_i64(f[1], "endedAtMs"));
  VEL_ASSIGN_OR_RETURN(s.duration_seconds, optional_i64(f[2]));
  // The pointers stand in the order of kFields[3] to kFields[5]. At i = 1 the loop reads f[4],
  // names "answered" in an error and stores into s.answered; reordering one list alone would swap
  // counts without an error.
  std::int64_t* counts[] = {&s.questions, &s.answered, &s.skipped};
  for (std::size_t i = 0; i < 3; ++i) {
    VEL_ASSIGN_OR_RETURN(auto n, required_i64(f[3 + i], kFields[3 + i]));
    *counts[i] = n;
  }
  const json::Value* items = f[6];
  if (items == nullptr) return std::unexpected(read::missing("items"));
  // An empty array is accepted and gives a session without items; only a value that is not an
  // array is refused here.
  const json::Array* list = items->if_array();
  if (list == nullptr) {
    return std::unexpected(fmt::format("invalid type: {}, expected a sequence", json::describe(*items)));
  }
  s.items.reserve(list->size());
  for (const json::Value& item : *list) {
    VEL_ASSIGN_OR_RETURN(auto it, read_item(item));
    s.items.push_back(std::move(it));
  }
  return s;
}

// Fills the record without judging it: an unknown origin or a short id gets through here and is
// caught by validate.
std::expected<PracticeQuestionDto, std::string> read_practice_question(const json::Value& v) {
  static constexpr std::array<std::string_view, 6> kFields{"id", "text", "origin", "sourceId", "relativePath", "topic"};
  VEL_ASSIGN_OR_RETURN(auto f, read::record(v, {"PracticeQuestionDto", kFields}));
  PracticeQuestionDto q;
  // Matches kFields[0] to kFields[2] by position, as the second pointer list matches kFields[3] to
  // kFields[5]. All six members are strings, so the compiler would not notice a swapped pair.
  std::string* texts[] = {&q.id, &q.text, &q.origin};
  for (std::size_t i = 0; i < 3; ++i) {
    VEL_ASSIGN_OR_RETURN(auto t, required_text(f[i], kFields[i]));
    *texts[i] = std::move(t);
  }
  std::optional<std::string>* optionals[] = {&q.source_id, &q.relative_path, &q.topic};
  for (std::size_t i = 0; i < 3; ++i) {
    VEL_ASSIGN_OR_RETURN(auto t, optional_text(f[3 + i]));
    *optionals[i] = std::move(t);
  }
  return q;
}

std::expected<PracticeCursorDto, std::string> read_practice_cursor(const json::Value& v) {
  static constexpr std::array<std::string_view, 3> kFields{"sourceId", "relativePath", "ordinal"};
  VEL_ASSIGN_OR_RETURN(auto f, read::record(v, {"PracticeCursorDto", kFields}));
  VEL_ASSIGN_OR_RETURN(auto source, required_text(f[0], "sourceId"));
  VEL_ASSIGN_OR_RETURN(auto path, required_text(f[1], "relativePath"));
  VEL_ASSIGN_OR_RETURN(auto ordinal, required_i64(f[2], "ordinal"));
  return PracticeCursorDto{std::move(source), std::move(path), ordinal};
}

std::expected<PracticeSessionFileDto, std::string> read_session_file_dto(const json::Value& v) {
  static constexpr std::array<std::string_view, 4> kFields{"slot", "label", "aboutYou", "text"};
  VEL_ASSIGN_OR_RETURN(auto f, read::record(v, {"PracticeSessionFileDto", kFields}));
  PracticeSessionFileDto d;
  if (f[0] == nullptr) return std::unexpected(read::missing("slot"));
  // Read as an 8-bit unsigned number, so the cast below loses nothing. Slot 3 is accepted here and
  // refused later by validate_all.
  VEL_ASSIGN_OR_RETURN(const auto slot, read::unsigned_int(*f[0], 8));
  d.slot = static_cast<std::uint8_t>(slot);
  VEL_ASSIGN_OR_RETURN(d.label, required_text(f[1], "label"));
  if (f[2] == nullptr) return std::unexpected(read::missing("aboutYou"));
  VEL_ASSIGN_OR_RETURN(d.about_you, read::flag(*f[2]));
  VEL_ASSIGN_OR_RETURN(d.text, required_text(f[3], "text"));
  return d;
}

// One bad element fails the whole list, so a partial list is never returned. The number of files
// is not tested here; validate_all does that.
std::expected<std::vector<PracticeSessionFileDto>, std::string> read_session_files(const json::Value& v) {
  const json::Array* list = v.if_array();
  if (list == nullptr) return std::unexpected(fmt::format("invalid type: {}, expected a sequence", json::describe(v)));
  std::vector<PracticeSessionFileDto> files;
  files.reserve(list->size());
  for (const json::Value& item : *list) {
    VEL_ASSIGN_OR_RETURN(auto f, read_session_file_dto(item));
    files.push_back(std::move(f));
  }
  return files;
}

std::optional<SessionCursor> read_session_cursor(std::string_view text) {
  // The split is at the first bar: "1700000000000|ab-1" gives the time 1700000000000 and the id
  // "ab-1". A second bar would land in the id and be refused by its character test.
  const std::size_t bar = text.find('|');
  if (bar == std::string_view::npos) return std::nullopt;
  std::string_view time = text.substr(0, bar);
  std::string_view id = text.substr(bar + 1);
  bool negative = false;
  if (!time.empty() && (time.front() == '+' || time.front() == '-')) {
    negative = time.front() == '-';
    time.remove_prefix(1);
  }
  // Tested after the sign is removed, so a lone "+" or "-" before the bar is refused along with an
  // empty time.
  if (time.empty()) return std::nullopt;
  // Accumulated as a negative number, whose range holds the lowest value too.
  std::int64_t value = 0;
  for (char c : time) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    // Tests before multiplying, since signed overflow is undefined. The division rounds toward
    // zero, which gives the exact bound: at value -922337203685477580 the digit 8 passes and
    // reaches the lowest 64-bit number, while 9 makes the bound -922337203685477579 and is
    // refused.
    if (value < (std::numeric_limits<std::int64_t>::min() + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (!negative) {
    // The lowest value has no positive counterpart, so negating it would overflow.
    // "9223372036854775808" ends here, while the same digits after a minus sign are accepted.
    if (value == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
    value = -value;
  }
  if (id.empty() || id.size() > 64) return std::nullopt;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return std::nullopt;
  }
  return SessionCursor{value, std::string(id)};
}

std::string write(const SessionFileText& t) {
  json::Writer w;
  w.begin_object();
  w.key("text").value(t.text);
  w.key("pagesTotal").value(t.pages_total);
  w.key("pagesUsed").value(t.pages_used);
  w.end_object();
  return w.take();
}

std::string session_file_error(std::string_view code) {
  json::Writer w;
  w.begin_object().key("code").value(code).end_object();
  return w.take();
}

namespace {
// Returned as an object and not as a finished value, so that the detail writer can append "items"
// after the same seven keys. A key added here shows up in both forms.
json::Object summary_members(const PrivateSessionSummary& s) {
  return json::Object{{"id", s.id},
                      {"startedAtMs", opt(s.started_at_ms)},
                      {"endedAtMs", s.ended_at_ms},
                      {"durationSeconds", opt(s.duration_seconds)},
                      {"questions", s.questions},
                      {"answered", s.answered},
                      {"skipped", s.skipped}};
}
}  // namespace

json::Value write(const PrivateSessionSummary& s) { return summary_members(s); }

json::Value write(const PrivateSessionDetail& d) {
  json::Object o = summary_members(d.summary);
  json::Array items;
  items.reserve(d.items.size());
  for (const PrivateSessionItem& i : d.items) {
    items.emplace_back(json::Object{{"kind", i.kind}, {"question", i.question}, {"answer", opt(i.answer)}});
  }
  o.push_back({"items", std::move(items)});
  return o;
}

// The total is written as the caller set it and is not derived from the number of sessions on this
// page.
json::Value write(const PrivateSessionPage& p) {
  json::Array sessions;
  sessions.reserve(p.sessions.size());
  for (const auto& s : p.sessions) sessions.push_back(write(s));
  return json::Object{{"sessions", std::move(sessions)}, {"total", p.total}};
}

namespace {
// Shared by the plain question and the one with statistics; a key added here appears in both,
// ahead of the statistics.
json::Object question_members(const PracticeQuestionDto& q) {
  return json::Object{{"id", q.id},
                      {"text", q.text},
                      {"origin", q.origin},
                      {"sourceId", opt(q.source_id)},
                      {"relativePath", opt(q.relative_path)},
                      {"topic", opt(q.topic)}};
}
}  // namespace

json::Value write(const PracticeQuestionDto& q) { return question_members(q); }

json::Value write(const PracticeQuestionWithStatsDto& q) {
  json::Object o = question_members(q.question);
  o.push_back({"attempts", q.attempts});
  // JSON has no form for NaN or infinity, so such a coverage is sent as null, just like one that
  // was never recorded.
  const bool finite = q.last_coverage && std::isfinite(*q.last_coverage);
  o.push_back({"lastCoverage", finite ? json::Value(*q.last_coverage) : json::Value(nullptr)});
  o.push_back({"lastPractisedAtMs", opt(q.last_practised_at_ms)});
  return o;
}

json::Value write(const PracticeCursorDto& c) {
  return json::Object{{"sourceId", c.source_id}, {"relativePath", c.relative_path}, {"ordinal", c.ordinal}};
}

json::Value write(const AskedQuestionPage& p) {
  json::Array list;
  list.reserve(p.questions.size());
  for (const auto& q : p.questions) list.push_back(write(q));
  return json::Object{{"questions", std::move(list)}, {"total", p.total}};
}

namespace {
// An empty list becomes an empty array, not null, so feedback with no answer still carries all
// three lists.
json::Array texts(const std::vector<std::string>& list) {
  json::Array out;
  out.reserve(list.size());
  for (const std::string& t : list) out.emplace_back(t);
  return out;
}
}  // namespace

json::Value write(const PracticeFeedback& f) {
  json::Value source(nullptr);
  if (f.source) {
    json::Object o{{"sourceId", f.source->source_id},
                   {"relativePath", f.source->relative_path},
                   {"contextHeader", f.source->context_header}};
    // Added in a separate step because an unknown page leaves the key out altogether, unlike the
    // null used elsewhere. Its place between "contextHeader" and "keptLocal" fixes the key order.
    if (f.source->page) o.push_back({"page", *f.source->page});
    o.push_back({"keptLocal", f.source->kept_local});
    source = std::move(o);
  }
  return json::Object{{"noAnswer", f.no_answer},
                      {"coverage", std::isfinite(f.coverage) ? json::Value(f.coverage) : json::Value(nullptr)},
                      {"covered", texts(f.covered)},
                      {"notMentioned", texts(f.not_mentioned)},
                      {"notInNotes", texts(f.not_in_notes)},
                      {"source", std::move(source)}};
}

json::Value write(const NoteQuestionPage& p) {
  json::Array list;
  list.reserve(p.questions.size());
  for (const auto& q : p.questions) list.push_back(write(q));
  // A null "next" tells the front end that there is no further page; an empty list of questions
  // alone does not say so.
  return json::Object{{"questions", std::move(list)}, {"next", p.next ? write(*p.next) : json::Value(nullptr)}};
}

}  // namespace velmorrith::desktop::wire
