// The tokenizer pipeline and its builders (vocabulary file, tokenizer.json).

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "tokenizer/internal.hpp"
#include "velmorrith/support/base64.hpp"
#include "velmorrith/support/try.hpp"
#include "velmorrith/support/unicode.hpp"

namespace velmorrith::tokenizer {

using namespace detail;
using Json = nlohmann::json;

namespace {

// Formats exactly one value into the message and wraps it as the failed side of an expected.
// Messages with more values are formatted by the caller and passed to the one-argument overload
// below.
template <class T>
std::unexpected<std::string> err(fmt::format_string<T> f, T&& v) {
  return std::unexpected(fmt::format(f, std::forward<T>(v)));
}
std::unexpected<std::string> err(std::string text) { return std::unexpected(std::move(text)); }

}  // namespace

namespace detail {

// Splits on white space and classifies each word by its first character: '$' marks a text,
// anything else is the name of a special token. For "[CLS] $A [SEP] $B:1 [SEP]:1" it yields five
// pieces, the last two with type id 1. Neither repeated sequences nor unknown special names are
// noticed here; callers run check_template_sequences and their own lookup of the names afterwards.
std::expected<std::vector<TemplatePiece>, std::string> parse_compact_template(std::string_view text) {
  std::vector<TemplatePiece> out;
  for (std::string_view word : unicode::split_white_space(text)) {
    TemplatePiece p;
    std::string_view name = word;
    // A trailing ":<type id>" sets the type id.
    if (auto colon = word.rfind(':'); colon != std::string_view::npos && colon + 1 < word.size()) {
      std::string_view digits = word.substr(colon + 1);
      // Nine digits at most, so the largest value, 999999999, fits 32 bits and stoul cannot run
      // out of range. A suffix that is longer or not all digits is no type id: the colon and what
      // follows stay part of the name, so "a:b" is a special token called "a:b".
      if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
          digits.size() <= 9) {
        p.type_id = static_cast<std::uint32_t>(std::stoul(std::string(digits)));
        name = word.substr(0, colon);
      }
    }
    if (name.starts_with('$')) {
      std::string_view seq = name.substr(1);
      p.is_sequence = true;
      // A bare "$" means the first text, so "$:1" is sequence A with type id 1. The empty case has
      // to be taken here, since all_of is true for an empty range and the digits branch would hand
      // stoul an empty string, which throws.
      if (seq.empty() || seq == "A" || seq == "a") {
        p.sequence = 0;
      } else if (seq == "B" || seq == "b") {
        p.sequence = 1;
      } else if (std::all_of(seq.begin(), seq.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        // "$1" is the type id shorthand for $A.
        p.sequence = 0;
        p.type_id = static_cast<std::uint32_t>(std::stoul(std::string(seq)));
      } else {
        return err("cannot parse template piece '{}'", std::string(word));
      }
    } else {
      // A word such as ":5" loses its whole text to the type id and leaves no name, which is
      // refused here.
      if (name.empty()) return err("cannot parse template piece '{}'", std::string(word));
      p.special = std::string(name);
    }
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace detail

// ---------------------------------------------------------------- encoding

namespace {

// Works in two passes: first the text is cut into plain stretches and added tokens, then each
// plain stretch goes through normalizer, pre-tokenizer and model in that order. Ids are appended
// to what `ids` already holds. When the model fails, ids of earlier pieces stay in the vector, so
// a caller must drop it on error, as encode and encode_pair do.
Status encode_sequence(const Tokenizer::Impl& impl, std::string_view text, std::vector<std::uint32_t>& ids) {
  // Added tokens are matched in the raw text and never split.
  std::vector<std::pair<std::string_view, std::optional<std::uint32_t>>> segments;
  // `from` is where the pending plain stretch starts, `pos` where the scan stands. With the added
  // token "<s>" and the text "ab<s>c", the hit at 2 emits "ab" and the token's id, both move to 5,
  // and the rest "c" is emitted after the loop.
  std::size_t from = 0, pos = 0;
  // Without added tokens the scan is skipped and the whole text becomes one segment below.
  while (pos < text.size() && !impl.added.empty()) {
    const AddedToken* hit = nullptr;
    // The first match is taken, so the longest token wins only because read_definition sorts the
    // list by falling length. With "<a" ahead of "<a>" the longer one could never match.
    for (const AddedToken& t : impl.added) {  // longest first
      // An empty token would match at every position without moving `pos`, and the loop would not
      // end.
      if (!t.content.empty() && text.substr(pos).starts_with(t.content)) {
        hit = &t;
        break;
      }
    }
    if (hit == nullptr) {
      // Steps over a whole UTF-8 character, so that no match starts inside one and no segment is
      // cut in the middle of one. A two-byte character moves `pos` by 2.
      ++pos;
      while (pos < text.size() && !unicode::is_char_boundary(text, pos)) ++pos;
      continue;
    }
    if (pos > from) segments.emplace_back(text.substr(from, pos - from), std::nullopt);
    // The text of this segment is left empty on purpose: the id alone tells the second pass that
    // it is an added token.
    segments.emplace_back(std::string_view{}, hit->id);
    pos += hit->content.size();
    from = pos;
  }
  // Empty text still gives one empty segment, while text that ends in an added token gets no empty
  // segment after it.
  if (from < text.size() || segments.empty()) segments.emplace_back(text.substr(from), std::nullopt);

  for (const auto& [segment, added_id] : segments) {
    if (added_id) {
      ids.push_back(*added_id);
      continue;
    }
    // Normalizing happens per segment, not over the whole text, so an added token's own characters
    // are never changed, and a rule that acts on the start or end of its input acts on each
    // stretch between added tokens.
    std::string normalized = impl.normalizer ? normalize(*impl.normalizer, segment) : std::string(segment);
    std::vector<std::string> pieces;
    // A stretch that normalizes to nothing gives the pre-tokenizer an empty list rather than a
    // list holding an empty string.
    if (!normalized.empty()) pieces.push_back(std::move(normalized));
    if (impl.pre_tokenizer) pre_tokenize(*impl.pre_tokenizer, pieces);
    for (const std::string& piece : pieces) {
      // Each piece is handed the same vector, so a model has to append its ids and leave the
      // earlier ones alone.
      if (auto s = impl.model->tokenize(piece, ids); !s) return s;
    }
  }
  return {};
}

// A template lays out each of its input's texts exactly once: the single template sequence A
// and never B, which a single input does not have; a pair template A and B. A text named twice
// would be encoded twice past the truncation's budget, which counts it once, and a text left
// out would be dropped without a word; both are faults of the definition, told when it is read.
// An empty pair template is no pair template: pairs are then refused when encoded.
std::expected<void, std::string> check_template_sequences(const std::vector<TemplatePiece>& pieces, bool pair) {
  if (pair && pieces.empty()) return {};
  const char* which = pair ? "pair" : "single";
  std::size_t named[2] = {0, 0};
  for (const TemplatePiece& p : pieces) {
    if (p.is_sequence) ++named[p.sequence == 1 ? 1 : 0];
  }
  // Tested before the missing-sequence check, so a single template of just "$B" is told that B
  // does not belong there rather than that A is missing.
  if (!pair && named[1] > 0) {
    return err(std::string("the single template names sequence B, which a single input does not have"));
  }
  const int sequences = pair ? 2 : 1;
  for (int seq = 0; seq < sequences; ++seq) {
    // "AB"[seq] turns the index into its letter. A pair template "$A [SEP]" counts {1, 0} and is
    // refused for not naming B.
    if (named[seq] == 0) return err(fmt::format("the {} template does not name sequence {}", which, "AB"[seq]));
  }
  for (int seq = 0; seq < sequences; ++seq) {
    if (named[seq] > 1) {
      return err(fmt::format("the {} template names sequence {} {} times, where each text is laid out once", which,
                             "AB"[seq], named[seq]));
    }
  }
  return {};
}

// Counts ids, not pieces, since one special token may be bound to several ids. A template "[CLS]
// $A [SEP] $B [SEP]" with one id each gives 3. An unbound name counts as nothing here; assemble is
// the one to report it.
std::size_t special_count(const Template& t, bool pair) {
  std::size_t n = 0;
  for (const TemplatePiece& p : pair ? t.pair : t.single) {
    if (!p.is_sequence) {
      auto it = t.specials.find(p.special);
      if (it != t.specials.end()) n += it->second.size();
    }
  }
  return n;
}

// Shortens `ids` to `keep` entries, dropping from the front or from the back: {1, 2, 3, 4} with
// keep 2 becomes {3, 4} from the left and {1, 2} otherwise.
void cut(std::vector<std::uint32_t>& ids, std::size_t keep, bool from_left) {
  // This return is required, not just a shortcut: resize would otherwise grow the list with zero
  // ids, and the erase would compute an end before the beginning.
  if (ids.size() <= keep) return;
  if (from_left) {
    ids.erase(ids.begin(), ids.end() - static_cast<std::ptrdiff_t>(keep));
  } else {
    ids.resize(keep);
  }
}

// Shortens the texts so that they and the special tokens together fit max_length. It runs before
// assemble, which is why the special tokens themselves are never cut. `b` is null for a single
// text.
Status truncate(const Truncation& t, std::size_t specials, std::vector<std::uint32_t>& a,
                std::vector<std::uint32_t>* b) {
  // Has to come before the subtraction below, which is unsigned and would wrap to a huge budget.
  if (t.max_length < specials) {
    return err(fmt::format("truncation length {} is shorter than the {} special tokens", t.max_length, specials));
  }
  const std::size_t max = t.max_length - specials;
  const std::size_t total = a.size() + (b ? b->size() : 0);
  // Texts that fit return before the strategy is looked at, so the errors below arise only when
  // something really has to be cut.
  if (total <= max) return {};
  // With one text there is nothing to share out: OnlyFirst and LongestFirst both cut it to the
  // whole budget.
  if (b == nullptr) {
    if (t.strategy == Truncation::Strategy::OnlySecond) return err("cannot truncate the second sequence of a single text");
    cut(a, max, t.from_left);
    return {};
  }
  switch (t.strategy) {
    case Truncation::Strategy::OnlyFirst:
      // The comparison includes equality, so at least one id of the first text survives. With a
      // budget of 10, a second text of 9 leaves the first one id, and a second text of 10 is an
      // error. OnlySecond mirrors this.
      if (b->size() >= max) return err("the second sequence alone is longer than the truncation length");
      cut(a, max - b->size(), t.from_left);
      return {};
    case Truncation::Strategy::OnlySecond:
      if (a.size() >= max) return err("the first sequence alone is longer than the truncation length");
      cut(*b, max - a.size(), t.from_left);
      return {};
    case Truncation::Strategy::LongestFirst: {
      // Cut the longer one down first, then both evenly, the first keeping the extra id.
      std::size_t n1 = a.size(), n2 = b->size();
      // After the swap n1 is the shorter length and n2 the longer; the swap is undone before
      // cutting. Lengths 8 and 3 with a budget of 7 become n1 = 3 and n2 = max(3, 7 - 3) = 4, so
      // the first text is cut to 4 and the second keeps its 3.
      const bool swap = n1 > n2;
      if (swap) std::swap(n1, n2);
      // When even the shorter text exceeds the budget, max - n1 would wrap around. Setting both
      // equal makes the sum too large, which leads into the even split below.
      if (n1 > max) {
        n2 = n1;
      } else {
        n2 = std::max(n1, max - n1);
      }
      // Lengths 10 and 6 with a budget of 9 arrive here as 6 and 6 and are split into 4 and 5. The
      // odd id goes to n2, which is the longer text, or the second one when both are equally long.
      if (n1 + n2 > max) {
        n1 = max / 2;
        n2 = n1 + max % 2;
      }
      if (swap) std::swap(n1, n2);
      cut(a, n1, t.from_left);
      cut(*b, n2, t.from_left);
      return {};
    }
  }
  return {};
}

// `cap`: the most ids padding may fill up to (the caller's maximum).
std::expected<Encoding, std::string> assemble(const Tokenizer::Impl& impl, std::vector<std::uint32_t> a,
                                              std::vector<std::uint32_t>* b, bool add_special,
                                              std::optional<std::size_t> cap = {}) {
  // The texts must already be truncated: nothing here shortens them. Every step adds as many type
  // ids as ids, so the two lists stay equally long and entry i of one describes entry i of the
  // other.
  Encoding e;
  if (add_special && impl.post) {
    const auto& pieces = b ? impl.post->pair : impl.post->single;
    // An empty pair template means that none was defined. Going on would return an empty encoding
    // in place of the two texts.
    if (b && pieces.empty()) return err(std::string("the tokenizer has no template for pairs"));
    for (const TemplatePiece& p : pieces) {
      if (p.is_sequence) {
        // The readers refuse a single template naming B; skip it anyway rather than read
        // through the missing sequence.
        if (p.sequence == 1 && b == nullptr) continue;
        const auto& ids = p.sequence == 0 ? a : *b;
        e.ids.insert(e.ids.end(), ids.begin(), ids.end());
        e.type_ids.insert(e.type_ids.end(), ids.size(), p.type_id);
      } else {
        auto it = impl.post->specials.find(p.special);
        // The template readers refuse names they cannot bind, so this is the last guard before the
        // iterator is used.
        if (it == impl.post->specials.end()) return err(fmt::format("missing special token '{}'", p.special));
        e.ids.insert(e.ids.end(), it->second.begin(), it->second.end());
        e.type_ids.insert(e.type_ids.end(), it->second.size(), p.type_id);
      }
    }
  } else {
    // Without special tokens, or without a template, the texts are simply joined: type id 0 for
    // the first, 1 for the second.
    e.ids = a;
    e.type_ids.assign(a.size(), 0);
    if (b) {
      e.ids.insert(e.ids.end(), b->begin(), b->end());
      e.type_ids.insert(e.type_ids.end(), b->size(), 1);
    }
  }
  if (impl.padding) {
    const Padding& p = *impl.padding;
    // Without a fixed length the target starts at the encoding's own size, so only rounding can
    // add padding here; levelling a batch is left to encode_batch. Ten ids with multiple_of 8 have
    // a remainder of 2, and 6 more make 16. A multiple_of of 0 means no rounding.
    std::size_t target = p.fixed ? p.length : e.ids.size();
    if (p.multiple_of > 0 && target % p.multiple_of != 0) target += p.multiple_of - target % p.multiple_of;
    // Applied after rounding, so the maximum wins over the multiple: a target of 16 with a cap of
    // 12 ends at 12.
    if (cap) target = std::min(target, *cap);
    // Padding only ever adds. An encoding already longer than the target, fixed or capped, is left
    // as it is.
    if (target > e.ids.size()) {
      const std::size_t extra = target - e.ids.size();
      if (p.left) {
        e.ids.insert(e.ids.begin(), extra, p.pad_id);
        e.type_ids.insert(e.type_ids.begin(), extra, p.pad_type_id);
      } else {
        e.ids.insert(e.ids.end(), extra, p.pad_id);
        e.type_ids.insert(e.type_ids.end(), extra, p.pad_type_id);
      }
    }
  }
  return e;
}

}  // namespace

// Added tokens are looked up before the model's vocabulary, so an added token hides a vocabulary
// entry with the same text, in line with encode_sequence, which also matches them first.
std::optional<std::uint32_t> Tokenizer::token_to_id(std::string_view token) const {
  for (const AddedToken& t : impl_->added) {
    if (t.content == token) return t.id;
  }
  return impl_->model->token_to_id(token);
}

// Reports only the tokenizer's own setting; a maximum passed to encode_pair is not recorded and
// does not show here.
bool Tokenizer::declares_truncation() const { return impl_->truncation.has_value(); }

std::expected<Encoding, std::string> Tokenizer::encode(std::string_view text, bool add_special_tokens) const {
  std::vector<std::uint32_t> a;
  VEL_TRY(encode_sequence(*impl_, text, a));
  if (impl_->truncation) {
    // Room is set aside only when assemble will really lay out the template, under the same two
    // conditions it tests. Otherwise the texts get the full length.
    const std::size_t specials = add_special_tokens && impl_->post ? special_count(*impl_->post, false) : 0;
    VEL_TRY(truncate(*impl_->truncation, specials, a, nullptr));
  }
  // No cap is passed, so padding may go past the truncation length: truncating to 10 with a fixed
  // padding of 16 returns 16 ids.
  return assemble(*impl_, std::move(a), nullptr, add_special_tokens);
}

std::expected<Encoding, std::string> Tokenizer::encode_pair(std::string_view first, std::string_view second,
                                                            bool add_special_tokens,
                                                            std::optional<std::size_t> max_length) const {
  std::vector<std::uint32_t> a, b;
  VEL_TRY(encode_sequence(*impl_, first, a));
  VEL_TRY(encode_sequence(*impl_, second, b));
  // The caller's maximum is what its model can take: a declared truncation longer than it is
  // cut to it, keeping the declared strategy and side.
  std::optional<Truncation> t = impl_->truncation;
  if (max_length) {
    // Without a declared truncation, the caller's maximum alone is enough to truncate: the longer
    // text is cut first, from its end.
    if (!t) t = Truncation{*max_length, Truncation::Strategy::LongestFirst, false};
    // The smaller limit counts: 512 declared and 128 asked gives 128, while 64 declared and 128
    // asked stays at 64.
    t->max_length = std::min(t->max_length, *max_length);
  }
  if (t) {
    // An empty pair template counts as 0 special tokens here; assemble then refuses the pair.
    const std::size_t specials = add_special_tokens && impl_->post ? special_count(*impl_->post, true) : 0;
    VEL_TRY(truncate(*t, specials, a, &b));
  }
  // Padding stops at the maximum too: ids past it are positions the model does not have.
  VEL_ASSIGN_OR_RETURN(Encoding e, assemble(*impl_, std::move(a), &b, add_special_tokens, max_length));
  // Truncation and the capped padding already keep the result within the maximum, as long as the
  // template lays out each text once. This check turns a break of that rule into an error instead
  // of an encoding that is too long.
  if (max_length && e.ids.size() > *max_length) {
    return err(fmt::format("the pair's {} ids are more than the maximum of {}", e.ids.size(), *max_length));
  }
  return e;
}

// Encodes the texts one after another and keeps their order. The first failure fails the whole
// batch and discards the encodings made so far.
std::expected<std::vector<Encoding>, std::string> Tokenizer::encode_batch(std::span<const std::string> texts,
                                                                          bool add_special_tokens) const {
  std::vector<Encoding> out;
  out.reserve(texts.size());
  for (const std::string& t : texts) {
    VEL_ASSIGN_OR_RETURN(auto e, encode(t, add_special_tokens));
    out.push_back(std::move(e));
  }
  // Padding to the longest of the batch.
  if (impl_->padding && !impl_->padding->fixed) {
    // Each encoding was already rounded up to multiple_of by encode, so the longest is a multiple
    // too and needs no second rounding. With a multiple of 8, texts of 5 and 9 ids arrive as 8 and
    // 16 and both end at 16. An empty batch falls through untouched.
    std::size_t longest = 0;
    for (const auto& e : out) longest = std::max(longest, e.ids.size());
    for (auto& e : out) {
      // Cannot wrap, as `longest` is the maximum over these same sizes.
      const std::size_t extra = longest - e.ids.size();
      const auto& p = *impl_->padding;
      if (p.left) {
        e.ids.insert(e.ids.begin(), extra, p.pad_id);
        e.type_ids.insert(e.type_ids.begin(), extra, p.pad_type_id);
      } else {
        e.ids.insert(e.ids.end(), extra, p.pad_id);
        e.type_ids.insert(e.type_ids.end(), extra, p.pad_type_id);
      }
    }
  }
  return out;
}

std::expected<void, std::string> Tokenizer::set_template(std::string_view single, std::string_view pair,
                                                         std::span<const std::pair<std::string, std::uint32_t>> specials) {
  // Everything is built and checked in this local template first, so any error returns with the
  // tokenizer still using its former one.
  Template t;
  VEL_ASSIGN_OR_RETURN(auto s, parse_compact_template(single));
  VEL_TRY(check_template_sequences(s, false));
  t.single = std::move(s);
  // An empty pair text leaves the pair template empty, and encode_pair with special tokens then
  // fails in assemble.
  if (!pair.empty()) {
    VEL_ASSIGN_OR_RETURN(t.pair, parse_compact_template(pair));
    VEL_TRY(check_template_sequences(t.pair, true));
  }
  // Each name is bound to exactly one id here, and a name given twice keeps the later id.
  for (const auto& [token, id] : specials) t.specials[token] = {id};
  // Checks both templates against the bindings now, so that an unbound name is an error at setup
  // rather than at every encode.
  for (const auto* list : {&t.single, &t.pair}) {
    for (const TemplatePiece& piece : *list) {
      if (!piece.is_sequence && !t.specials.contains(piece.special)) {
        return std::unexpected(fmt::format("Missing SpecialToken(s) with id(s) `{}`", piece.special));
      }
    }
  }
  // Copy on write: other copies of this tokenizer, and encodes running on them, keep the
  // template they had. The tables themselves are shared, never written.
  auto next = std::make_shared<Impl>(*impl_);
  next->post = std::move(t);
  impl_ = std::move(next);
  return {};
}

// ---------------------------------------------------------------- builders

std::expected<Tokenizer, std::string> Tokenizer::bert_wordpiece(const WordPieceSetup& setup) {
  // Opened as binary so the line ends arrive unchanged on every platform; a leftover carriage
  // return is removed by trim_end below.
  std::ifstream in(setup.vocab, std::ios::binary);
  if (!in) return std::unexpected(fmt::format("could not read vocabulary file {}", setup.vocab.string()));
  Vocab vocab;
  std::string line;
  std::uint32_t index = 0;
  while (std::getline(in, line)) {
    // Line ends and trailing blanks are not part of a token.
    std::string_view token = unicode::trim_end(line);
    // A token's id is its line number counted from 0. Blank lines use up an id as well, which
    // keeps the ids of the lines after them in place. A token listed twice keeps the id of its
    // last line.
    vocab[std::string(token)] = index++;
  }
  // The loop ends on a read error just as it does at the end of the file. Only this check keeps a
  // half-read vocabulary from being used.
  if (in.bad()) return std::unexpected(fmt::format("could not read vocabulary file {}", setup.vocab.string()));
  auto impl = std::make_shared<Impl>();
  // Only the kind is set; the other options keep the defaults of Normalizer. No post-processor,
  // truncation, padding or added tokens are set here either, so special tokens appear around a
  // text only after set_template.
  Normalizer n;
  n.kind = Normalizer::Kind::Bert;
  impl->normalizer = n;
  PreTokenizer p;
  p.kind = PreTokenizer::Kind::Bert;
  impl->pre_tokenizer = p;
  impl->model = make_wordpiece(std::move(vocab), setup.unk_token, setup.continuing_prefix,
                               setup.max_input_chars_per_word);
  return Tokenizer(std::move(impl));
}

namespace {

using JsonResult = std::expected<void, std::string>;

// A field of the wrong type counts as absent and yields the fallback without an error. Use it only
// where that is acceptable; fields that must be right, such as ids, go through read_id or
// u32_field. bool_or behaves the same way.
std::string str_or(const Json& j, const char* key, std::string fallback) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return fallback;
  return it->get<std::string>();
}
bool bool_or(const Json& j, const char* key, bool fallback) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_boolean()) return fallback;
  return it->get<bool>();
}

// Picks the kind by "type" and fills only the fields that kind uses. A missing type reads as an
// empty name and ends in the unsupported error, so an unknown step stops the load instead of being
// skipped and silently changing the ids.
std::expected<Normalizer, std::string> read_normalizer(const Json& j) {
  if (!j.is_object()) return err(std::string("normalizer is not an object"));
  const std::string type = str_or(j, "type", "");
  Normalizer n;
  if (type == "BertNormalizer") {
    n.kind = Normalizer::Kind::Bert;
    n.clean_text = bool_or(j, "clean_text", true);
    n.handle_chinese_chars = bool_or(j, "handle_chinese_chars", true);
    // Unlike its neighbours this has no fallback of true: when absent or null, the field keeps the
    // default of Normalizer.
    if (auto it = j.find("strip_accents"); it != j.end() && it->is_boolean()) n.strip_accents = it->get<bool>();
    n.lowercase = bool_or(j, "lowercase", true);
  } else if (type == "NFC") {
    n.kind = Normalizer::Kind::Nfc;
  } else if (type == "NFD") {
    n.kind = Normalizer::Kind::Nfd;
  } else if (type == "NFKC") {
    n.kind = Normalizer::Kind::Nfkc;
  } else if (type == "NFKD") {
    n.kind = Normalizer::Kind::Nfkd;
  } else if (type == "Lowercase") {
    n.kind = Normalizer::Kind::Lowercase;
  } else if (type == "StripAccents") {
    n.kind = Normalizer::Kind::StripAccents;
  } else if (type == "Strip") {
    n.kind = Normalizer::Kind::Strip;
    n.strip_left = bool_or(j, "strip_left", true);
    n.strip_right = bool_or(j, "strip_right", true);
  } else if (type == "Prepend") {
    n.kind = Normalizer::Kind::Prepend;
    n.content = str_or(j, "prepend", "");
  } else if (type == "Replace") {
    n.kind = Normalizer::Kind::Replace;
    n.content = str_or(j, "content", "");
    // value() returns a copy, which the const reference keeps alive to the end of the branch.
    // Since it is const, [] must not be used for a missing key, hence the contains() test in front
    // of each access.
    const Json& pattern = j.value("pattern", Json::object());
    if (pattern.contains("String") && pattern["String"].is_string()) {
      n.pattern = pattern["String"].get<std::string>();
    } else if (pattern.contains("Regex") && pattern["Regex"].is_string()) {
      // Compiled once while loading, so a bad pattern fails the load and not a later encode. The
      // shared pointer lets copies of the normalizer use the same compiled pattern.
      auto re = regex::Regex::compile(pattern["Regex"].get<std::string>());
      if (!re) return err(fmt::format("invalid Replace pattern: {}", re.error()));
      n.pattern_regex = std::make_shared<const regex::Regex>(std::move(*re));
    } else {
      return err(std::string("Replace normalizer without a pattern"));
    }
  } else if (type == "Precompiled") {
    n.kind = Normalizer::Kind::Precompiled;
    const std::string map = str_or(j, "precompiled_charsmap", "");
    if (!map.empty()) {
      auto bytes = support::base64_decode(map);
      if (!bytes) return err(std::string("precompiled_charsmap is not valid base64"));
      const auto& b = *bytes;
      if (b.size() < 4) return err(std::string("precompiled_charsmap is too short"));
      // The decoded bytes are a 4-byte little-endian length, a trie of that many bytes, then the
      // block of replacement text. A length of 8 means two trie units at offsets 4 and 8 and text
      // from offset 12. Putting the numbers together byte by byte makes the result independent of
      // the machine's byte order and alignment.
      const std::uint32_t trie_bytes = static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8) |
                                       (static_cast<std::uint32_t>(b[2]) << 16) |
                                       (static_cast<std::uint32_t>(b[3]) << 24);
      // The trie must consist of whole 4-byte units and end inside the data. The subtraction
      // cannot wrap because shorter input was refused above.
      if (trie_bytes % 4 != 0 || trie_bytes > b.size() - 4) return err(std::string("precompiled_charsmap is malformed"));
      n.trie.resize(trie_bytes / 4);
      for (std::size_t i = 0; i < n.trie.size(); ++i) {
        const std::size_t o = 4 + i * 4;
        n.trie[i] = static_cast<std::uint32_t>(b[o]) | (static_cast<std::uint32_t>(b[o + 1]) << 8) |
                    (static_cast<std::uint32_t>(b[o + 2]) << 16) | (static_cast<std::uint32_t>(b[o + 3]) << 24);
      }
      // Copied by pointer and length, so zero bytes inside the block are kept rather than ending
      // it.
      n.normalized_block.assign(reinterpret_cast<const char*>(b.data()) + 4 + trie_bytes, b.size() - 4 - trie_bytes);
    }
  } else if (type == "Sequence") {
    n.kind = Normalizer::Kind::Sequence;
    auto it = j.find("normalizers");
    if (it == j.end() || !it->is_array()) return err(std::string("Sequence normalizer without a list"));
    for (const Json& c : *it) {
      // Children may be sequences themselves. List order is kept, and the first child that cannot
      // be read fails the whole normalizer.
      auto child = read_normalizer(c);
      if (!child) return child;
      n.children.push_back(std::move(*child));
    }
  } else {
    return err(fmt::format("unsupported normalizer type '{}'", type));
  }
  return n;
}

// Built like read_normalizer: one branch per type, recursion for Sequence, and an error for any
// type it does not know.
std::expected<PreTokenizer, std::string> read_pre_tokenizer(const Json& j) {
  if (!j.is_object()) return err(std::string("pre_tokenizer is not an object"));
  const std::string type = str_or(j, "type", "");
  PreTokenizer p;
  if (type == "BertPreTokenizer") {
    p.kind = PreTokenizer::Kind::Bert;
  } else if (type == "ByteLevel") {
    p.kind = PreTokenizer::Kind::ByteLevel;
    p.add_prefix_space = bool_or(j, "add_prefix_space", true);
    p.use_regex = bool_or(j, "use_regex", true);
  } else if (type == "Metaspace") {
    p.kind = PreTokenizer::Kind::Metaspace;
    // The fallback is the UTF-8 form of U+2581, the mark that stands for a space in pieces of this
    // kind.
    p.replacement = str_or(j, "replacement", "\xE2\x96\x81");
    // A string prepend_scheme decides alone and an unknown value is refused. Otherwise
    // add_prefix_space decides, with true giving Always and false Never, so First can be reached
    // only through prepend_scheme.
    if (auto it = j.find("prepend_scheme"); it != j.end() && it->is_string()) {
      const std::string s = it->get<std::string>();
      if (s == "always") p.prepend = PreTokenizer::Prepend::Always;
      else if (s == "first") p.prepend = PreTokenizer::Prepend::First;
      else if (s == "never") p.prepend = PreTokenizer::Prepend::Never;
      else return err(fmt::format("unknown prepend_scheme '{}'", s));
    } else {
      p.prepend = bool_or(j, "add_prefix_space", true) ? PreTokenizer::Prepend::Always : PreTokenizer::Prepend::Never;
    }
    p.split = bool_or(j, "split", true);
  } else if (type == "Whitespace") {
    p.kind = PreTokenizer::Kind::Whitespace;
  } else if (type == "WhitespaceSplit") {
    p.kind = PreTokenizer::Kind::WhitespaceSplit;
  } else if (type == "Punctuation") {
    p.kind = PreTokenizer::Kind::Punctuation;
  } else if (type == "Digits") {
    p.kind = PreTokenizer::Kind::Digits;
    p.individual_digits = bool_or(j, "individual_digits", false);
  } else if (type == "Sequence") {
    p.kind = PreTokenizer::Kind::Sequence;
    auto it = j.find("pretokenizers");
    if (it == j.end() || !it->is_array()) return err(std::string("Sequence pre_tokenizer without a list"));
    for (const Json& c : *it) {
      auto child = read_pre_tokenizer(c);
      if (!child) return child;
      p.children.push_back(std::move(*child));
    }
  } else {
    return err(fmt::format("unsupported pre_tokenizer type '{}'", type));
  }
  return p;
}

// Reads the number as 64 bits before narrowing, so 4294967296 is refused instead of wrapping to 0,
// while 4294967295 is still accepted. Negative numbers, fractions and strings fail the first test.
std::expected<std::uint32_t, std::string> read_id(const Json& j) {
  if (!j.is_number_unsigned() || j.get<std::uint64_t>() > 0xFFFFFFFFu) return err(std::string("token id is not a 32-bit id"));
  return static_cast<std::uint32_t>(j.get<std::uint64_t>());
}

// An optional 32-bit field: the fallback when absent or null, an error when of another type.
std::expected<std::uint32_t, std::string> u32_field(const Json& j, const char* key, std::uint32_t fallback) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return fallback;
  if (!it->is_number_unsigned() || it->get<std::uint64_t>() > 0xFFFFFFFFu) {
    return err(fmt::format("{} is not a 32-bit unsigned number", std::string(key)));
  }
  return static_cast<std::uint32_t>(it->get<std::uint64_t>());
}

// Longest id sequence a padding rule may ask for: the on-device encoders read at most 512
// positions, so a definition that pads beyond that is not one of theirs (and a huge length
// would make every encode allocate without bound).
constexpr std::size_t kMaxPaddedLength = 512;

// Checks both the fixed length and the multiple; `what` only names the field in the message. Zero
// passes, which for the multiple means no rounding in assemble.
std::expected<std::size_t, std::string> pad_length(const Json& j, const char* what) {
  if (!j.is_number_unsigned()) return err(fmt::format("padding {} is not an unsigned number", std::string(what)));
  const std::uint64_t n = j.get<std::uint64_t>();
  if (n > kMaxPaddedLength) {
    return err(fmt::format("padding {} {} is above the model maximum of {} ids", std::string(what), n, kMaxPaddedLength));
  }
  return static_cast<std::size_t>(n);
}

// One bad id rejects the whole vocabulary, as dropping the entry would quietly change how texts
// are split.
std::expected<Vocab, std::string> read_vocab_map(const Json& j) {
  if (!j.is_object()) return err(std::string("model vocab is not an object"));
  Vocab v;
  v.reserve(j.size());
  for (auto it = j.begin(); it != j.end(); ++it) {
    VEL_ASSIGN_OR_RETURN(auto id, read_id(it.value()));
    v[it.key()] = id;
  }
  return v;
}

// Settles the model type, reads that type's fields and hands them to the matching factory. A field
// that shapes the vocabulary or merges is an error when malformed, while most of the smaller
// options fall back to defaults.
std::expected<std::unique_ptr<Model>, std::string> read_model(const Json& j) {
  if (!j.is_object()) return err(std::string("model is not an object"));
  std::string type = str_or(j, "type", "");
  // The order of the tests counts when several fields are present: merges decide first, and a
  // vocab is looked at only when neither of the other fields exists. If nothing fits, the type
  // stays empty and the function ends in the unsupported error.
  if (type.empty()) {
    // Older files leave the type out; the fields tell the model.
    if (j.contains("merges")) type = "BPE";
    else if (j.contains("max_input_chars_per_word")) type = "WordPiece";
    else if (j.contains("vocab") && j["vocab"].is_array()) type = "Unigram";
  }
  if (type == "WordPiece") {
    VEL_ASSIGN_OR_RETURN(auto vocab, read_vocab_map(j.value("vocab", Json::object())));
    std::size_t max_chars = 100;
    // A value that is missing or not an unsigned number leaves the limit at 100.
    if (auto it = j.find("max_input_chars_per_word"); it != j.end() && it->is_number_unsigned()) {
      max_chars = it->get<std::size_t>();
    }
    return make_wordpiece(std::move(vocab), str_or(j, "unk_token", "[UNK]"), str_or(j, "continuing_subword_prefix", "##"),
                          max_chars);
  }
  if (type == "BPE") {
    VEL_ASSIGN_OR_RETURN(auto vocab, read_vocab_map(j.value("vocab", Json::object())));
    std::vector<std::pair<std::string, std::string>> merges;
    auto it = j.find("merges");
    if (it == j.end() || !it->is_array()) return err(std::string("BPE model without merges"));
    for (const Json& m : *it) {
      if (m.is_string()) {
        const std::string s = m.get<std::string>();
        // The search starts at index 1 so the left symbol is never empty and may itself begin with
        // a space: "h e" splits into "h" and "e", " a b" into " a" and "b". An empty string finds
        // nothing and is refused.
        const auto space = s.find(' ', 1);
        if (space == std::string::npos) return err(fmt::format("malformed merge '{}'", s));
        merges.emplace_back(s.substr(0, space), s.substr(space + 1));
      } else if (m.is_array() && m.size() == 2 && m[0].is_string() && m[1].is_string()) {
        // The two-element form needs no separator, so either symbol may contain spaces. In both
        // forms the order of the list is kept, which in BPE is the priority of the merges.
        merges.emplace_back(m[0].get<std::string>(), m[1].get<std::string>());
      } else {
        return err(std::string("malformed merge"));
      }
    }
    std::optional<std::string> unk;
    // Without an unk_token the model gets none at all, where WordPiece above falls back to
    // "[UNK]".
    if (auto u = j.find("unk_token"); u != j.end() && u->is_string()) unk = u->get<std::string>();
    return make_bpe(std::move(vocab), std::move(merges), std::move(unk), str_or(j, "continuing_subword_prefix", ""),
                    str_or(j, "end_of_word_suffix", ""), bool_or(j, "fuse_unk", false), bool_or(j, "byte_fallback", false));
  }
  if (type == "Unigram") {
    auto it = j.find("vocab");
    if (it == j.end() || !it->is_array()) return err(std::string("Unigram model without a vocab list"));
    std::vector<std::pair<std::string, double>> pieces;
    pieces.reserve(it->size());
    for (const Json& e : *it) {
      if (!e.is_array() || e.size() != 2 || !e[0].is_string() || !e[1].is_number()) {
        return err(std::string("malformed Unigram vocab entry"));
      }
      // A piece's position in the list serves as its id, so no entry may be skipped or reordered.
      pieces.emplace_back(e[0].get<std::string>(), e[1].get<double>());
    }
    std::optional<std::uint32_t> unk;
    if (auto u = j.find("unk_id"); u != j.end() && !u->is_null()) {
      auto id = read_id(*u);
      // A value that is no valid id and one past the end of the list give the same message. With
      // an empty vocab every unk_id is out of range.
      if (!id || *id >= pieces.size()) return err(std::string("Unigram unk_id is out of range"));
      unk = *id;
    }
    return make_unigram(std::move(pieces), unk, bool_or(j, "byte_fallback", false));
  }
  return err(fmt::format("unsupported model type '{}'", type));
}

// Accepts the compact string or a list of objects. The entry {"Sequence": {"id": "B", "type_id":
// 1}} becomes the second text with type id 1. As with the compact form, the caller still has to
// check the sequences and the special names.
std::expected<std::vector<TemplatePiece>, std::string> read_template(const Json& j) {
  if (j.is_string()) return parse_compact_template(j.get<std::string>());
  if (!j.is_array()) return err(std::string("template is not a list"));
  std::vector<TemplatePiece> out;
  for (const Json& e : j) {
    TemplatePiece p;
    const bool special = e.is_object() && e.contains("SpecialToken") && e["SpecialToken"].is_object();
    const bool sequence = e.is_object() && e.contains("Sequence") && e["Sequence"].is_object();
    if (special) {
      const Json& s = e["SpecialToken"];
      p.special = str_or(s, "id", "");
    } else if (sequence) {
      const Json& s = e["Sequence"];
      p.is_sequence = true;
      // Only "B" selects the second text; any other id, or none, means the first.
      p.sequence = str_or(s, "id", "A") == "B" ? 1 : 0;
    } else {
      return err(std::string("malformed template piece"));
    }
    // The type id comes from the same object the piece was read from; when an entry holds both
    // keys, SpecialToken wins here as it does above.
    VEL_ASSIGN_OR_RETURN(p.type_id, u32_field(special ? e["SpecialToken"] : e["Sequence"], "type_id", 0));
    out.push_back(std::move(p));
  }
  return out;
}

// The post-processor's template, or none for processors that only change offsets.
std::expected<std::optional<Template>, std::string> read_post(const Json& j) {
  if (!j.is_object()) return err(std::string("post_processor is not an object"));
  const std::string type = str_or(j, "type", "");
  // Reads a field such as ["[SEP]", 3] into a name and an id. It captures by reference and is used
  // only inside this function.
  auto special_pair = [&](const char* key) -> std::expected<std::pair<std::string, std::uint32_t>, std::string> {
    auto it = j.find(key);
    if (it == j.end() || !it->is_array() || it->size() != 2 || !(*it)[0].is_string()) {
      return err(fmt::format("{} post_processor without its {} token", type, std::string(key)));
    }
    VEL_ASSIGN_OR_RETURN(auto id, read_id((*it)[1]));
    return std::pair{(*it)[0].get<std::string>(), id};
  };
  if (type == "TemplateProcessing") {
    Template t;
    // A missing "single" reads as an empty list, which check_template_sequences then refuses
    // because it does not name sequence A.
    auto single = read_template(j.value("single", Json::array()));
    VEL_TRY(single);
    VEL_TRY(check_template_sequences(*single, false));
    t.single = std::move(*single);
    // The pair template is optional: absent or null leaves it empty, and such a tokenizer still
    // encodes single texts.
    if (auto it = j.find("pair"); it != j.end() && !it->is_null()) {
      auto pair = read_template(*it);
      VEL_TRY(pair);
      VEL_TRY(check_template_sequences(*pair, true));
      t.pair = std::move(*pair);
    }
    const Json specials = j.value("special_tokens", Json::object());
    if (!specials.is_object()) return err(std::string("special_tokens is not an object"));
    for (auto it = specials.begin(); it != specials.end(); ++it) {
      std::vector<std::uint32_t> ids;
      if (!it.value().is_object()) return err(fmt::format("special token '{}' is not an object", it.key()));
      // A special token may stand for several ids, laid out in this order. Without an "ids" field
      // the list is empty: the name counts as bound but adds nothing to the encoding.
      const Json listed = it.value().value("ids", Json::array());
      if (!listed.is_array()) return err(fmt::format("special token '{}' has no id list", it.key()));
      for (const Json& id : listed) {
        VEL_ASSIGN_OR_RETURN(auto v, read_id(id));
        ids.push_back(v);
      }
      t.specials[it.key()] = std::move(ids);
    }
    // A piece the template names but the definition does not bind has no ids: encoding through
    // it would either fail on every call or lay out a text the model was not trained on.
    for (const auto& [which, pieces] : {std::pair{"single", &t.single}, std::pair{"pair", &t.pair}}) {
      for (const TemplatePiece& p : *pieces) {
        if (!p.is_sequence && !t.specials.contains(p.special)) {
          return err(fmt::format("the {} template names '{}', which is not among the special tokens", which, p.special));
        }
      }
    }
    return t;
  }
  if (type == "BertProcessing" || type == "RobertaProcessing") {
    VEL_ASSIGN_OR_RETURN(auto sep, special_pair("sep"));
    VEL_ASSIGN_OR_RETURN(auto cls, special_pair("cls"));
    Template t;
    const bool bert = type == "BertProcessing";
    const std::string c = cls.first, s = sep.first;
    // These two build pieces by position: is sequence, sequence index, special name, type id. A
    // change to the order of the fields in TemplatePiece has to be carried over here.
    auto seq = [](int which, std::uint32_t type_id) { return TemplatePiece{true, which, {}, type_id}; };
    auto tok = [](const std::string& name, std::uint32_t type_id) { return TemplatePiece{false, 0, name, type_id}; };
    // The layouts are written out here and need no check_template_sequences: each names its texts
    // once and uses only the two tokens bound below.
    t.single = {tok(c, 0), seq(0, 0), tok(s, 0)};
    if (bert) {
      // The second text and its closing separator carry type id 1, everything before them 0, with
      // 3 special tokens in all.
      t.pair = {tok(c, 0), seq(0, 0), tok(s, 0), seq(1, 1), tok(s, 1)};
    } else {
      // Two separators stand between the texts and every type id is 0. The 4 special tokens leave
      // one id less for the texts than the layout above under the same truncation length.
      t.pair = {tok(c, 0), seq(0, 0), tok(s, 0), tok(s, 0), seq(1, 0), tok(s, 0)};
    }
    t.specials[c] = {cls.second};
    t.specials[s] = {sep.second};
    return t;
  }
  // Success with no template: assemble then joins the texts without special tokens, even when the
  // caller asks for them.
  if (type == "ByteLevel") return std::optional<Template>{};
  if (type == "Sequence") {
    std::optional<Template> found;
    const Json processors = j.value("processors", Json::array());
    if (!processors.is_array()) return err(std::string("Sequence post_processor without a list"));
    for (const Json& c : processors) {
      auto t = read_post(c);
      if (!t) return t;
      // The first processor that yields a template wins. Later ones are still read, so an
      // unsupported or malformed entry fails the load wherever it stands in the list.
      if (*t && !found) found = std::move(*t);
    }
    return found;
  }
  return err(fmt::format("unsupported post_processor type '{}'", type));
}

}  // namespace

namespace {

// Declared ahead because from_json calls it before its definition. The unnamed namespaces of one
// source file are the same namespace, so this and the definition below are one function.
std::expected<Tokenizer, std::string> read_definition(std::string_view text);

}  // namespace

std::expected<Tokenizer, std::string> Tokenizer::from_json(std::string_view text) {
  // The definition comes from a downloaded file: whatever the reader above missed, a field of
  // an unexpected type is an error of the definition, never an exception out of the loader.
  try {
    return read_definition(text);
  } catch (const std::exception& e) {
    return err(fmt::format("malformed tokenizer definition: {}", e.what()));
  }
}

namespace {

std::expected<Tokenizer, std::string> read_definition(std::string_view text) {
  // With exceptions switched off, a syntax error yields a discarded value, which is tested next
  // together with valid JSON that is not an object.
  Json j = Json::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return err(std::string("tokenizer definition is not a JSON object"));
  // Filled step by step and handed out only at the end, so an error on the way leaves no
  // half-built tokenizer behind.
  auto impl = std::make_shared<Tokenizer::Impl>();
  if (auto it = j.find("normalizer"); it != j.end() && !it->is_null()) {
    VEL_ASSIGN_OR_RETURN(impl->normalizer, read_normalizer(*it));
  }
  if (auto it = j.find("pre_tokenizer"); it != j.end() && !it->is_null()) {
    VEL_ASSIGN_OR_RETURN(impl->pre_tokenizer, read_pre_tokenizer(*it));
  }
  auto model_it = j.find("model");
  // The only section that must be present; the others may be missing or null and are then left
  // unset.
  if (model_it == j.end()) return err(std::string("tokenizer definition has no model"));
  VEL_ASSIGN_OR_RETURN(impl->model, read_model(*model_it));
  if (auto it = j.find("post_processor"); it != j.end() && !it->is_null()) {
    VEL_ASSIGN_OR_RETURN(impl->post, read_post(*it));
  }
  if (auto it = j.find("truncation"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return err(std::string("truncation is not an object"));
    Truncation t;
    auto len = it->find("max_length");
    if (len == it->end() || !len->is_number_unsigned()) return err(std::string("truncation without max_length"));
    t.max_length = len->get<std::size_t>();
    const std::string strategy = str_or(*it, "strategy", "LongestFirst");
    // LongestFirst is accepted without being assigned, so the default strategy of Truncation has
    // to remain LongestFirst.
    if (strategy == "OnlyFirst") t.strategy = Truncation::Strategy::OnlyFirst;
    else if (strategy == "OnlySecond") t.strategy = Truncation::Strategy::OnlySecond;
    else if (strategy != "LongestFirst") return err(fmt::format("unknown truncation strategy '{}'", strategy));
    // Only the exact word "Left" cuts from the front; any other value cuts from the end. Padding
    // reads its direction in the same way.
    t.from_left = str_or(*it, "direction", "Right") == "Left";
    impl->truncation = t;
  }
  if (auto it = j.find("padding"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return err(std::string("padding is not an object"));
    Padding p;
    // Either a string or an object such as {"Fixed": 128}. When the field is missing it counts as
    // BatchLongest, which leaves `fixed` at its default and the levelling to encode_batch.
    const Json strategy = it->value("strategy", Json("BatchLongest"));
    if (strategy.is_object() && strategy.contains("Fixed")) {
      VEL_ASSIGN_OR_RETURN(p.length, pad_length(strategy["Fixed"], "length"));
      p.fixed = true;
    } else if (!strategy.is_string()) {
      return err(std::string("padding strategy is neither BatchLongest nor Fixed"));
    }
    if (auto m = it->find("pad_to_multiple_of"); m != it->end() && !m->is_null()) {
      VEL_ASSIGN_OR_RETURN(p.multiple_of, pad_length(*m, "multiple"));
    }
    VEL_ASSIGN_OR_RETURN(p.pad_id, u32_field(*it, "pad_id", 0));
    VEL_ASSIGN_OR_RETURN(p.pad_type_id, u32_field(*it, "pad_type_id", 0));
    p.left = str_or(*it, "direction", "Right") == "Left";
    impl->padding = p;
  }
  const Json added = j.value("added_tokens", Json::array());
  if (!added.is_array()) return err(std::string("added_tokens is not a list"));
  for (const Json& t : added) {
    // An entry without a text is skipped, but one with a text and a missing or bad id fails the
    // load: the null used as the fallback is refused by read_id.
    if (!t.is_object() || !t.contains("content") || !t["content"].is_string()) continue;
    VEL_ASSIGN_OR_RETURN(auto id, read_id(t.value("id", Json())));
    impl->added.push_back({t["content"].get<std::string>(), id});
  }
  // encode_sequence takes the first match, so longer tokens must come first. The sort is stable:
  // tokens of equal length keep the file's order, and of two entries with the same text the
  // earlier one is used, both when encoding and in token_to_id.
  std::stable_sort(impl->added.begin(), impl->added.end(),
                   [](const AddedToken& a, const AddedToken& b) { return a.content.size() > b.content.size(); });
  return Tokenizer::Impl::make(std::move(impl));
}

}  // namespace

}  // namespace velmorrith::tokenizer
