#include "retrieval/kept_ocr.hpp"

#include "base/args.hpp"
#include "base/command_task.hpp"
#include "retrieval/ocr_window.hpp"
#include "retrieval/retrieval_state.hpp"
#include "velmorrith/doc-extract/page_layout.hpp"
#include "velmorrith/support/try.hpp"
#include "wire/wire_ocr.hpp"

namespace velmorrith::desktop::retrieval {

namespace shell = platform::shell;
using shell::CommandRequest;
using shell::Reply;
using store::IndexError;

namespace {

class PageLayoutOps final : public kept_ocr::PageImageOps {
 public:
  std::expected<kept_ocr::PageLayout, std::string> page_layout(std::span<const std::uint8_t> image,
                                                               std::uint64_t max_pixels) const override {
    auto grid = page_layout::detect_ruled_table(view(image), max_pixels);
    VEL_TRY(grid);
    kept_ocr::PageLayout out;
    out.grid = *grid;
    return out;
  }
  std::expected<std::vector<std::uint8_t>, std::string> prepared_page(std::span<const std::uint8_t> image,
                                                                      std::uint64_t max_pixels, bool strip_lines,
                                                                      std::uint8_t quarter_turns) const override {
    VEL_ASSIGN_OR_RETURN(auto pgm, page_layout::prepare_page_for_ocr(view(image), max_pixels, strip_lines, quarter_turns));
    return std::vector<std::uint8_t>(pgm.begin(), pgm.end());
  }

 private:
  static std::string_view view(std::span<const std::uint8_t> b) {
    return {reinterpret_cast<const char*>(b.data()), b.size()};
  }
};

void fail(CommandRequest& req, std::string_view text) { req.responder.reply(Reply::error(text)); }

std::string bytes_text(const kept_ocr::Bytes& b) { return std::string(b.begin(), b.end()); }

// A record argument read with `reader`; the command layer's argument errors.
template <class Reader>
auto record_arg(const base::Args& args, std::string_view key, Reader&& reader)
    -> std::expected<typename decltype(reader(std::declval<const json::Value&>()))::value_type, std::string> {
  auto m = args.member(key);
  VEL_TRY(m);
  if (*m == nullptr) return std::unexpected(args.missing(key));
  auto r = reader(**m);
  if (!r) return std::unexpected(args.invalid(key, r.error()));
  return std::move(*r);
}

struct Common {
  std::shared_ptr<RetrievalState> retrieval;
  std::shared_ptr<OcrWindow> window;  // the six reading-window commands only
};

std::optional<Common> states(CommandRequest& req, const base::Args& args, bool window) {
  auto retrieval = args.state<RetrievalState>("state");
  if (!retrieval) return fail(req, retrieval.error()), std::nullopt;
  Common c{std::move(*retrieval), nullptr};
  if (window) {
    auto w = args.state<OcrWindow>("window");
    if (!w) return fail(req, w.error()), std::nullopt;
    c.window = std::move(*w);
  }
  return c;
}

std::optional<kept_ocr::Bytes> raw_body(const CommandRequest& req) {
  const auto* raw = std::get_if<shell::RawBytes>(&req.payload);
  if (raw == nullptr) return std::nullopt;
  return kept_ocr::Bytes(raw->bytes.begin(), raw->bytes.end());
}
constexpr std::string_view kNotRaw = "expected the page image as raw bytes";

void reply_page_image(CommandRequest& req, const std::expected<kept_ocr::PageImage, IndexError>& image) {
  if (!image) return fail(req, image.error().to_string());
  switch (image->kind) {
    case kept_ocr::PageImage::Kind::Image:
      return void(req.responder.reply(Reply::bytes(bytes_text(image->bytes))));
    case kept_ocr::PageImage::Kind::Skipped:
      return fail(req, "skipped: " + image->reason);
    case kept_ocr::PageImage::Kind::Missing:
      break;
  }
  fail(req, "changed");
}

// ---- the cloud commands' gates

constexpr std::string_view kHeldLiveSession = "held: live_session";
constexpr std::string_view kNotAllowed = "cloud reading is not allowed for this folder";

// Empty when the folder's cloud reading is allowed; otherwise the reply text.
std::optional<std::string> consent_refusal(RetrievalState& state, std::string_view source_id) {
  auto guard = state.store.lock();
  if (!guard) return guard.error();
  auto allowed = (*guard)->cloud_reading_allowed(source_id);
  if (!allowed) return allowed.error().to_string();
  if (!*allowed) return std::string(kNotAllowed);
  return std::nullopt;
}

std::optional<std::string> cloud_refusal(RetrievalState& state, std::string_view source_id) {
  if (state.has_session_pins()) return std::string(kHeldLiveSession);
  return consent_refusal(state, source_id);
}

bool ends_with_pdf(std::string_view path) {
  if (path.size() < 4) return false;
  std::string tail(path.substr(path.size() - 4));
  for (char& c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return tail == ".pdf";
}

std::expected<RetrievalState::EmbedderSlot::Handle, std::string> embedder(RetrievalState& state) {
  return state.embedder_slot.get_or_load();
}

}  // namespace

const kept_ocr::PageImageOps& page_image_ops() {
  static const PageLayoutOps ops;
  return ops;
}

std::optional<std::uint8_t> parse_quarter_turns(std::optional<std::string_view> header) {
  if (!header || header->empty()) return std::nullopt;
  std::string_view v = *header;
  for (char c : v) {
    if (c < '!' || c > '~') return std::nullopt;
  }
  if (v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 255) return std::nullopt;
  }
  if (value > 3) return std::nullopt;
  return static_cast<std::uint8_t>(value);
}

bool parse_strip_lines(std::optional<std::string_view> header) { return header && *header == "1"; }

// ---------------------------------------------------------------- the reading window

void kept_ocr_next(CommandRequest req) {
  base::Args args(req);
  auto s = states(req, args, true);
  if (!s) return;
  auto engine = args.text("engine");
  if (!engine) return fail(req, engine.error());
  // The id is checked before the activity is renewed: a malformed call keeps no window alive.
  if (!kept_ocr::is_safe_item_id(*engine)) return fail(req, "not an OCR engine id");
  s->window->touch();
  base::reply_on_task(std::move(req), [s = *s, engine = std::move(*engine)](CommandRequest& req) {
    if (s.retrieval->has_session_pins() || s.window->low_battery()) return void(req.responder.reply(Reply::null()));
    auto job = kept_ocr::next_job(s.retrieval->store, engine);
    if (!job) return fail(req, job.error().to_string());
    note_checked_version(*s.window);
    req.responder.reply(*job ? Reply::ok(wire::write_ocr_plan(**job)) : Reply::null());
  });
}

void kept_ocr_page_image(CommandRequest req) {
  base::Args args(req);
  auto s = states(req, args, true);
  if (!s) return;
  auto file = record_arg(args, "file", wire::read_ocr_file_arg);
  if (!file) return fail(req, file.error());
  auto has_text = record_arg(args, "hasText", wire::read_flags);
  if (!has_text) return fail(req, has_text.error());
  auto image = record_arg(args, "image", wire::read_image_ref);
  if (!image) return fail(req, image.error());
  s->window->touch();
  base::reply_on_task(std::move(req), [s = *s, file = std::move(*file), flags = std::move(*has_text),
                           image = *image](CommandRequest& req) mutable {
    reply_page_image(req, kept_ocr::page_image(s.retrieval->store, file, std::move(flags), image.index, image.figure));
  });
}

void kept_ocr_page_layout(CommandRequest req) {
  base::Args args(req);
  auto s = states(req, args, true);
  if (!s) return;
  s->window->touch();
  auto bytes = raw_body(req);
  if (!bytes) return fail(req, kNotRaw);
  base::reply_on_task(std::move(req), [bytes = std::move(*bytes)](CommandRequest& req) {
    req.responder.reply(Reply::ok(json::Value(kept_ocr::page_layout(page_image_ops(), bytes))));
  });
}

void kept_ocr_prepared_page(CommandRequest req) {
  base::Args args(req);
  auto s = states(req, args, true);
  if (!s) return;
  s->window->touch();
  auto bytes = raw_body(req);
  if (!bytes) return fail(req, kNotRaw);
  const bool strip = parse_strip_lines(req.headers.get("x-strip-lines"));
  auto turns = parse_quarter_turns(req.headers.get("x-quarter-turns"));
  if (!turns) return fail(req, "x-quarter-turns must be 0-3");
  base::reply_on_task(std::move(req), [bytes = std::move(*bytes), strip, turns = *turns](CommandRequest& req) {
    auto pgm = kept_ocr::prepared_page(page_image_ops(), bytes, strip, turns);
    // An image that can't be prepared is an empty page, not an error: the window skips it.
    req.responder.reply(Reply::bytes(pgm ? bytes_text(*pgm) : std::string()));
  });
}

void kept_ocr_finish(CommandRequest req) {
  base::Args args(req);
  auto s = states(req, args, true);
  if (!s) return;
  auto result = record_arg(args, "result", wire::read_ocr_finish_arg);
  if (!result) return fail(req, result.error());
  s->window->touch();
  if (!kept_ocr::is_safe_item_id(result->engine)) return fail(req, "not an OCR engine id");
  std::uint64_t total = 0;
  for (const auto& p : result->pages) total += p.size();
  if (total > kept_ocr::kMaxFinishTextBytes) return fail(req, "too much text for one file");
  for (const auto& h : result->hard_pages) {
    if (!kept_ocr::is_hard_page_reason(h.reason)) return fail(req, "not a hard-page reason");
  }
  base::reply_on_task(std::move(req), [s = *s, r = std::move(*result)](CommandRequest& req) mutable {
    auto model = embedder(*s.retrieval);
    if (!model) return fail(req, model.error());
    const store::PinnedVersion pinned = s.retrieval->is_session_pinned(r.file.source_id);
    kept_ocr::LocalFindings findings{r.engine, std::move(r.hard_pages), r.low_confidence_pages, r.skipped_pages};
    auto outcome = kept_ocr::finish_local(s.retrieval->store, **model, r.file, std::move(r.pages), findings, pinned);
    if (!outcome) return fail(req, outcome.error().to_string());
    req.responder.reply(Reply::ok(json::Value(kept_ocr::outcome_text(outcome->kind))));
  });
}

void kept_ocr_idle(CommandRequest req) {
  base::Args args(req);
  auto s = states(req, args, true);
  if (!s) return;
  req.responder.reply(Reply::ok(json::Value(ocr_idle(*req.app))));
}

// ---------------------------------------------------------------- cloud reading

void folder_set_cloud_reading(CommandRequest req) {
  base::Args args(req);
  auto s = states(req, args, false);
  if (!s) return;
  auto source = args.text("sourceId");
  if (!source) return fail(req, source.error());
  auto on = args.flag("on");
  if (!on) return fail(req, on.error());
  base::reply_on_task(std::move(req), [s = *s, source = std::move(*source), on = *on](CommandRequest& req) {
    auto guard = s.retrieval->store.lock();
    if (!guard) return fail(req, guard.error());
    auto changed = (*guard)->set_cloud_reading(source, on);
    if (!changed) return fail(req, changed.error().to_string());
    req.responder.reply(Reply::ok(json::Value(*changed)));
  });
}

void kept_cloud_plan(CommandRequest req) {
  base::Args args(req);
  auto s = states(req, args, false);
  if (!s) return;
  auto source = args.text("sourceId");
  if (!source) return fail(req, source.error());
  auto path = args.text("relativePath");
  if (!path) return fail(req, path.error());
  base::reply_on_task(std::move(req), [s = *s, source = std::move(*source), path = std::move(*path)](CommandRequest& req) {
    if (auto refused = cloud_refusal(*s.retrieval, source)) return fail(req, *refused);
    std::optional<store::OcrFileKey> key;
    {
      auto guard = s.retrieval->store.lock();
      if (!guard) return fail(req, guard.error());
      auto found = (*guard)->ocr_content_hash(source, path);
      if (!found) return fail(req, found.error().to_string());
      key = std::move(*found);
    }
    if (!key) return void(req.responder.reply(Reply::null()));
    auto plan = kept_ocr::cloud_plan(s.retrieval->store, *key);
    if (!plan) return fail(req, plan.error().to_string());
    req.responder.reply(*plan ? Reply::ok(wire::write_cloud_plan(**plan)) : Reply::null());
  });
}

void kept_cloud_file(CommandRequest req) {
  base::Args args(req);
  auto s = states(req, args, false);
  if (!s) return;
  auto file = record_arg(args, "file", wire::read_ocr_file_arg);
  if (!file) return fail(req, file.error());
  base::reply_on_task(std::move(req), [s = *s, file = std::move(*file)](CommandRequest& req) {
    if (auto refused = cloud_refusal(*s.retrieval, file.source_id)) return fail(req, *refused);
    if (!ends_with_pdf(file.relative_path)) return fail(req, "not a PDF");
    auto bytes = kept_ocr::resolve_kept_file(s.retrieval->store, file);
    if (!bytes) return fail(req, bytes.error().to_string());
    if (!*bytes) return fail(req, "changed");
    req.responder.reply(Reply::bytes(bytes_text(**bytes)));
  });
}

void kept_cloud_image(CommandRequest req) {
  base::Args args(req);
  auto s = states(req, args, false);
  if (!s) return;
  auto file = record_arg(args, "file", wire::read_ocr_file_arg);
  if (!file) return fail(req, file.error());
  auto has_text = record_arg(args, "hasText", wire::read_flags);
  if (!has_text) return fail(req, has_text.error());
  auto image = record_arg(args, "image", wire::read_image_ref);
  if (!image) return fail(req, image.error());
  base::reply_on_task(std::move(req), [s = *s, file = std::move(*file), flags = std::move(*has_text),
                           image = *image](CommandRequest& req) mutable {
    if (auto refused = cloud_refusal(*s.retrieval, file.source_id)) return fail(req, *refused);
    auto page = kept_ocr::page_image(s.retrieval->store, file, std::move(flags), image.index, image.figure);
    if (page && page->kind == kept_ocr::PageImage::Kind::Image) {
      auto normal = kept_ocr::image_mime(page->bytes);
      if (!normal) return fail(req, "skipped: this page image can't be read");
      return void(req.responder.reply(Reply::bytes(bytes_text(normal->bytes))));
    }
    reply_page_image(req, page);
  });
}

void kept_cloud_finish(CommandRequest req) {
  base::Args args(req);
  auto s = states(req, args, false);
  if (!s) return;
  auto result = record_arg(args, "result", wire::read_cloud_finish_arg);
  if (!result) return fail(req, result.error());
  if (!kept_ocr::is_safe_item_id(result->model_id)) return fail(req, "not a model id");
  const bool pages_ok =
      !result->pages.empty() && std::all_of(result->pages.begin(), result->pages.end(), [](const store::CloudPage& p) {
        return p.page >= 1 && p.page <= kept_ocr::kMaxCloudPage && p.text.size() <= kept_ocr::kMaxCloudPageBytes;
      });
  if (!pages_ok) return fail(req, "not a page Cloud AI read");
  base::reply_on_task(std::move(req), [s = *s, r = std::move(*result)](CommandRequest& req) {
    // Not held by a live session: a read under way may finish. Refused without consent.
    if (auto refused = consent_refusal(*s.retrieval, r.file.source_id)) return fail(req, *refused);
    auto model = embedder(*s.retrieval);
    if (!model) return fail(req, model.error());
    const store::PinnedVersion pinned = s.retrieval->is_session_pinned(r.file.source_id);
    auto outcome = kept_ocr::finish_cloud(s.retrieval->store, **model, r.file, store::CloudPages{r.model_id, r.pages},
                                          pinned);
    if (!outcome) return fail(req, outcome.error().to_string());
    req.responder.reply(Reply::ok(json::Value(kept_ocr::outcome_text(outcome->kind))));
  });
}

}  // namespace velmorrith::desktop::retrieval
