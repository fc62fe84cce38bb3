/*
 * Serves two ways of reading kept files: a window that asks for the next job, fetches its page
 * images and hands back text, and a cloud route for a file the caller names. No job is remembered
 * between commands; the file's key travels with each call that needs it. The window commands other
 * than idle renew the window's activity through `touch`, while the cloud commands that work on a
 * file first pass a consent gate. Both routes end in a finish that obtains the embedder, notes
 * whether the folder is pinned, and only then hands the text to the store.
 */
#include "retrieval/kept_ocr.hpp"

#include <atomic>
#include <functional>
#include <stop_token>

#include "base/args.hpp"
#include "base/command.hpp"
#include "retrieval/ocr_window.hpp"
#include "retrieval/retrieval.hpp"
#include "retrieval/retrieval_state.hpp"
#include "velmorrith/doc-extract/extract.hpp"
#include "velmorrith/doc-extract/page_layout.hpp"
#include "velmorrith/support/error.hpp"
#include "velmorrith/support/try.hpp"
#include "wire/wire_ocr.hpp"

namespace velmorrith::desktop::retrieval {

namespace shell = platform::shell;
using shell::CommandRequest;
using shell::Reply;
using store::IndexError;

namespace {

// Adapts the byte spans of the `PageImageOps` interface to the string views of `page_layout`. It
// has no fields and its methods are const, so one instance serves every caller.
class PageLayoutOps final : public kept_ocr::PageImageOps {
 public:
  std::expected<kept_ocr::PageLayout, std::string> page_layout(std::span<const std::uint8_t> image,
                                                               std::uint64_t max_pixels) const override {
    // A detector error goes back unchanged; otherwise the result is stored whole as the grid.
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
  // Borrows the image's bytes, so the view must not outlive the span's owner. The size is passed
  // along because image data may contain zero bytes.
  static std::string_view view(std::span<const std::uint8_t> b) {
    return {reinterpret_cast<const char*>(b.data()), b.size()};
  }
};

using base::Answer;
using Retrieval = std::shared_ptr<RetrievalState>;
using Window = std::shared_ptr<OcrWindow>;

using base::refused;

// The shell's own wording, so a refusal from here reads the same as one from there.
constexpr std::string_view kShuttingDown = platform::shell::kShuttingDownText;

// The document reads of a reading-window command give up once the program stops (the page
// being planned or rendered is cut short, as at its deadline), so a quit never waits for them.
class StopCutsReads {
 public:
  explicit StopCutsReads(const shell::App& app) : stop_(app.stop_token()), scope_(stop_) {}
  [[nodiscard]] bool stopped() const { return stop_.stop_requested(); }

 private:
  // Must stay declared before `scope_`: members are initialised in declaration order, and the
  // scope is built from this token. An instance has to be a named local that lives through the
  // read; a temporary would end its scope at once.
  std::stop_token stop_;
  doc_extract::CancelScope scope_;
};

// Copies by iterator range, so zero bytes inside an image do not cut it short.
std::string bytes_text(const kept_ocr::Bytes& b) { return std::string(b.begin(), b.end()); }

// A record argument read with `reader`; the command layer's argument errors.
template <class Reader>
auto record(std::string_view key, Reader reader) {
  // The return type is taken from the reader's own result, so one template serves every record
  // type. The reader is captured by value because the lambda runs after `record` has returned.
  return base::param([key, reader](const base::Args& args)
                         -> std::expected<typename decltype(reader(std::declval<const json::Value&>()))::value_type,
                                          std::string> {
    auto m = args.member(key);
    VEL_TRY(m);
    // An absent key and a value the reader rejects are told apart: the first is reported as
    // missing, the second as invalid together with the reader's message.
    if (*m == nullptr) return std::unexpected(args.missing(key));
    auto r = reader(**m);
    if (!r) return std::unexpected(args.invalid(key, r.error()));
    return std::move(*r);
  });
}

auto retrieval_state() { return base::state<RetrievalState>("state"); }
// The six reading-window commands take the window's state after the retrieval's.
auto window_state() { return base::state<OcrWindow>("window"); }

std::optional<kept_ocr::Bytes> raw_body(const CommandRequest& req) {
  const auto* raw = std::get_if<shell::RawBytes>(&req.payload);
  // Any other kind of payload gives no value. An empty raw body does give one, an empty byte
  // vector, and goes on to the image operations.
  if (raw == nullptr) return std::nullopt;
  return kept_ocr::Bytes(raw->bytes.begin(), raw->bytes.end());
}
constexpr std::string_view kNotRaw = "expected the page image as raw bytes";

// Gives each outcome of a page render its reply, for the window and for the cloud route alike. A
// store error becomes its text first, so the switch sees only finished renders.
Answer page_image_reply(const std::expected<kept_ocr::PageImage, IndexError>& image) {
  VEL_TRY(image, support::as_text);
  switch (image->kind) {
    case kept_ocr::PageImage::Kind::Image:
      return Reply::bytes(bytes_text(image->bytes));
    case kept_ocr::PageImage::Kind::Skipped:
      // The prefix sets a page that was passed over apart from a changed file: the reason "too
      // large" is sent as "skipped: too large".
      return std::unexpected("skipped: " + image->reason);
    case kept_ocr::PageImage::Kind::Missing:
      // Leaves the switch for the "changed" reply below.
      break;
  }
  return refused("changed");
}

// ---- the cloud commands' gates

constexpr std::string_view kHeldLiveSession = "held: live_session";
constexpr std::string_view kNotAllowed = "cloud reading is not allowed for this folder";

// Empty when the folder's cloud reading is allowed; otherwise the reply text.
std::optional<std::string> consent_refusal(RetrievalState& state, std::string_view source_id) {
  // Every failure refuses: a lock or store error returns its text just as a missing consent does.
  // The lock ends with this function, so the caller's later store work takes it anew.
  auto guard = state.store.lock();
  if (!guard) return guard.error();
  auto allowed = (*guard)->cloud_reading_allowed(source_id);
  if (!allowed) return allowed.error().to_string();
  if (!*allowed) return std::string(kNotAllowed);
  return std::nullopt;
}

std::optional<std::string> cloud_refusal(RetrievalState& state, std::string_view source_id) {
  // Asked first, so when both reasons apply the reply names the session, and the store is not
  // locked for it.
  if (state.has_session_pins()) return std::string(kHeldLiveSession);
  return consent_refusal(state, source_id);
}

bool ends_with_pdf(std::string_view path) {
  // Needed before the `substr` below: for "pdf" the unsigned 3 - 4 would wrap to a huge position
  // and `substr` would throw.
  if (path.size() < 4) return false;
  std::string tail(path.substr(path.size() - 4));
  // The cast to unsigned char matters for names outside ASCII: `std::tolower` is undefined for the
  // negative values such bytes can have. "Scan.PDF" gives ".pdf" and matches.
  for (char& c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return tail == ".pdf";
}

// Both finish commands get their model here, with the program's stop token passed along. An error
// ends the command before any text reaches the store.
std::expected<RetrievalState::EmbedderSlot::Handle, std::string> embedder(RetrievalState& state, shell::App& app) {
  return embedder_for_work(state, app.stop_token());
}

}  // namespace

const kept_ocr::PageImageOps& page_image_ops() {
  // Built on the first call, once even when threads race, and valid for the rest of the program,
  // so callers may keep the reference.
  static const PageLayoutOps ops;
  return ops;
}

// A missing or empty header gives no value rather than 0, so the caller has to state the rotation.
// "2", "+2" and "02" all give 2; "4", "-1" and "1 " give nothing.
std::optional<std::uint8_t> parse_quarter_turns(std::optional<std::string_view> header) {
  if (!header || header->empty()) return std::nullopt;
  std::string_view v = *header;
  for (char c : v) {
    if (c < '!' || c > '~') return std::nullopt;
  }
  // Strips one sign only: "++1" still holds a "+" and fails in the digit loop, while a lone "+" is
  // caught as empty on the next line.
  if (v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Tested after each digit, so `value` never passes 255 * 10 + 9 = 2559 and cannot overflow
    // however long the header is. "256" stops here at its third digit.
    if (value > 255) return std::nullopt;
  }
  // Numbers from 4 to 255 parse but are not quarter turns; they are refused, not reduced modulo 4.
  if (value > 3) return std::nullopt;
  return static_cast<std::uint8_t>(value);
}

// Anything else, such as "true", "01" or a missing header, means no stripping.
bool parse_strip_lines(std::optional<std::string_view> header) { return header && *header == "1"; }

// ---------------------------------------------------------------- the reading window

void kept_ocr_next(CommandRequest req) {
  base::on_task(std::move(req), base::args(retrieval_state(), window_state(), base::text("engine")),
                [](CommandRequest& req, const Retrieval& retrieval, const Window& window,
                   const std::string& engine) -> Answer {
                  // The id is checked before the activity is renewed: a malformed call keeps no window alive.
                  if (!kept_ocr::is_safe_item_id(engine)) return refused("not an OCR engine id");
                  // Comes before the checks for a stop and a hold, so a window that polls while
                  // its work is held still counts as active.
                  window->touch();
                  if (req.app->stopping()) return refused(kShuttingDown);
                  // By the table in held_for.hpp, a live session and a low battery hold back
                  // reading. The reply is the same null as for an empty queue, so the window
                  // cannot tell the two apart from it.
                  if (folder_hold(*retrieval, [&window] { return window->low_battery(); }, FolderWork::reading) != kHoldNone) {
                    return Reply::null();
                  }
                  // Must be in place before `next_job`, whose document reads it is there to cut
                  // short.
                  const StopCutsReads cut(*req.app);
                  VEL_ASSIGN_OR_RETURN(auto job,
                                       kept_ocr::next_job(retrieval->store, engine, req.app->stop_token(),
                                                          &retrieval->extraction),
                                       support::as_text);
                  // Reached whether or not a job was found, but not after an error.
                  note_checked_version(*window);
                  return job ? Reply::ok(wire::write_ocr_plan(*job)) : Reply::null();
                });
}

void kept_ocr_page_image(CommandRequest req) {
  base::on_task(std::move(req),
                base::args(retrieval_state(), window_state(), record("file", wire::read_ocr_file_arg),
                           record("hasText", wire::read_flags), record("image", wire::read_image_ref)),
                [](CommandRequest& req, const Retrieval& retrieval, const Window& window, const auto& file,
                   auto flags, const auto& image) -> Answer {
                  window->touch();
                  if (req.app->stopping()) return refused(kShuttingDown);
                  const StopCutsReads cut(*req.app);
                  // The file, its text flags and the image reference all come from the caller on
                  // each request; nothing from the plan is kept here.
                  auto rendered = kept_ocr::page_image(retrieval->store, file, std::move(flags), image.index, image.figure,
                                                       &retrieval->extraction);
                  // A render cut short by the stop is no finding about the page.
                  if (cut.stopped()) return refused(kShuttingDown);
                  return page_image_reply(rendered);
                });
}

void kept_ocr_page_layout(CommandRequest req) {
  // Works on the posted image alone. The retrieval state is taken but left unnamed, and neither
  // the store nor a hold is consulted.
  base::on_task(std::move(req), base::args(retrieval_state(), window_state()),
                [](CommandRequest& req, const Retrieval&, const Window& window) -> Answer {
                  window->touch();
                  auto bytes = raw_body(req);
                  if (!bytes) return refused(kNotRaw);
                  return Reply::ok(json::Value(kept_ocr::page_layout(page_image_ops(), *bytes)));
                });
}

void kept_ocr_prepared_page(CommandRequest req) {
  base::on_task(std::move(req), base::args(retrieval_state(), window_state()),
                [](CommandRequest& req, const Retrieval&, const Window& window) -> Answer {
                  window->touch();
                  auto bytes = raw_body(req);
                  if (!bytes) return refused(kNotRaw);
                  // The two headers are treated differently: an unknown strip value quietly means
                  // no stripping, while a missing or malformed turn count refuses the command.
                  const bool strip = parse_strip_lines(req.headers.get("x-strip-lines"));
                  auto turns = parse_quarter_turns(req.headers.get("x-quarter-turns"));
                  if (!turns) return refused("x-quarter-turns must be 0-3");
                  auto pgm = kept_ocr::prepared_page(page_image_ops(), *bytes, strip, *turns);
                  // An image that can't be prepared is an empty page, not an error: the window skips it.
                  return Reply::bytes(pgm ? bytes_text(*pgm) : std::string());
                });
}

void kept_ocr_finish(CommandRequest req) {
  base::on_task(std::move(req), base::args(retrieval_state(), window_state(), record("result", wire::read_ocr_finish_arg)),
                [](CommandRequest& req, const Retrieval& retrieval, const Window& window, auto r) -> Answer {
                  window->touch();
                  if (!kept_ocr::is_safe_item_id(r.engine)) return refused("not an OCR engine id");
                  // The limit applies to the whole file, not to a page: pages of 10, 0 and 25
                  // bytes count as 35. A total exactly at the limit passes.
                  std::uint64_t total = 0;
                  for (const auto& p : r.pages) total += p.size();
                  if (total > kept_ocr::kMaxFinishTextBytes) return refused("too much text for one file");
                  // One unknown reason refuses the whole result, so no part of it is stored. These
                  // checks all precede the embedder, and a malformed call never asks for the
                  // model.
                  for (const auto& h : r.hard_pages) {
                    if (!kept_ocr::is_hard_page_reason(h.reason)) return refused("not a hard-page reason");
                  }
                  VEL_ASSIGN_OR_RETURN(auto model, embedder(*retrieval, *req.app));
                  // Read after the embedder is at hand, so a session that began during that wait
                  // is still seen.
                  const store::PinnedVersion pinned = retrieval->is_session_pinned(r.file.source_id);
                  // The hard pages are moved out only now, after the loop above has read them; the
                  // page texts are moved in the call below, so `r` must not be used for either
                  // afterwards.
                  kept_ocr::LocalFindings findings{r.engine, std::move(r.hard_pages), r.low_confidence_pages, r.skipped_pages};
                  VEL_ASSIGN_OR_RETURN(
                      auto outcome,
                      kept_ocr::finish_local(retrieval->store, *model, r.file, std::move(r.pages), findings, pinned),
                      support::as_text);
                  // Each kind of outcome travels as an ordinary reply; only a real error takes the
                  // error path.
                  return Reply::ok(json::Value(kept_ocr::outcome_text(outcome.kind)));
                });
}

void kept_ocr_idle(CommandRequest req) {
  // Uses `now` instead of `on_task`, and unlike the other five window commands does not call
  // `touch` itself.
  base::now(std::move(req), base::args(retrieval_state(), window_state()),
            [](CommandRequest& req, const Retrieval&, const Window&) { return ocr_idle(*req.app); });
}

// ---------------------------------------------------------------- cloud reading

void folder_set_cloud_reading(CommandRequest req) {
  base::on_task(std::move(req), base::args(retrieval_state(), base::text("sourceId"), base::flag("on")),
                [](CommandRequest&, const Retrieval& retrieval, const std::string& source, bool on) -> Answer {
                  // No session gate here: consent can be given or withdrawn while a live session
                  // runs.
                  auto guard = retrieval->store.lock();
                  VEL_TRY(guard);
                  VEL_ASSIGN_OR_RETURN(auto changed, (*guard)->set_cloud_reading(source, on), support::as_text);
                  return Reply::ok(json::Value(changed));
                });
}

void kept_cloud_plan(CommandRequest req) {
  base::on_task(std::move(req), base::args(retrieval_state(), base::text("sourceId"), base::text("relativePath")),
                [](CommandRequest&, const Retrieval& retrieval, const std::string& source, const std::string& path) -> Answer {
                  if (auto why = cloud_refusal(*retrieval, source)) return std::unexpected(std::move(*why));
                  // Declared outside the block so that the store lock is released before planning,
                  // which is given the store itself and may read the file.
                  std::optional<store::OcrFileKey> key;
                  {
                    auto guard = retrieval->store.lock();
                    VEL_TRY(guard);
                    VEL_ASSIGN_OR_RETURN(auto found, (*guard)->ocr_content_hash(source, path), support::as_text);
                    key = std::move(found);
                  }
                  // A path without a stored content hash answers null, and so does a file without
                  // a plan below; the caller sees one reply for both.
                  if (!key) return Reply::null();
                  VEL_ASSIGN_OR_RETURN(auto plan, kept_ocr::cloud_plan(retrieval->store, *key, &retrieval->extraction),
                                       support::as_text);
                  return plan ? Reply::ok(wire::write_cloud_plan(*plan)) : Reply::null();
                });
}

void kept_cloud_file(CommandRequest req) {
  base::on_task(std::move(req), base::args(retrieval_state(), record("file", wire::read_ocr_file_arg)),
                [](CommandRequest&, const Retrieval& retrieval, const auto& file) -> Answer {
                  if (auto why = cloud_refusal(*retrieval, file.source_id)) return std::unexpected(std::move(*why));
                  // Judged by the name alone, before the file is read.
                  if (!ends_with_pdf(file.relative_path)) return refused("not a PDF");
                  VEL_ASSIGN_OR_RETURN(auto bytes, kept_ocr::resolve_kept_file(retrieval->store, file),
                                       support::as_text);
                  // The file could not be matched to the given key, which is not a store error;
                  // the caller gets the same word as for a missing page image.
                  if (!bytes) return refused("changed");
                  return Reply::bytes(bytes_text(*bytes));
                });
}

void kept_cloud_image(CommandRequest req) {
  base::on_task(std::move(req),
                base::args(retrieval_state(), record("file", wire::read_ocr_file_arg), record("hasText", wire::read_flags),
                           record("image", wire::read_image_ref)),
                [](CommandRequest&, const Retrieval& retrieval, const auto& file, auto flags, const auto& image) -> Answer {
                  if (auto why = cloud_refusal(*retrieval, file.source_id)) return std::unexpected(std::move(*why));
                  auto page = kept_ocr::page_image(retrieval->store, file, std::move(flags), image.index, image.figure,
                                                   &retrieval->extraction);
                  // Only a rendered image is converted. An error, a skipped page and a missing one
                  // fall through to `page_image_reply`, so both routes use the same texts.
                  if (page && page->kind == kept_ocr::PageImage::Kind::Image) {
                    auto normal = kept_ocr::image_mime(page->bytes);
                    if (!normal) return refused("skipped: this page image can't be read");
                    // Sends the bytes that `image_mime` returned, not the rendered ones.
                    return Reply::bytes(bytes_text(normal->bytes));
                  }
                  return page_image_reply(page);
                });
}

void kept_cloud_finish(CommandRequest req) {
  base::on_task(std::move(req), base::args(retrieval_state(), record("result", wire::read_cloud_finish_arg)),
                [](CommandRequest& req, const Retrieval& retrieval, const auto& r) -> Answer {
                  if (!kept_ocr::is_safe_item_id(r.model_id)) return refused("not a model id");
                  // The emptiness test is needed because `all_of` is true for an empty range,
                  // which would let a result without pages through.
                  const bool pages_ok = !r.pages.empty() &&
                                        std::all_of(r.pages.begin(), r.pages.end(), [](const store::CloudPage& p) {
                                          // Pages count from 1, so 0 is refused and
                                          // `kMaxCloudPage` itself is accepted. The text limit is
                                          // per page, where the local finish limits the sum.
                                          return p.page >= 1 && p.page <= kept_ocr::kMaxCloudPage &&
                                                 p.text.size() <= kept_ocr::kMaxCloudPageBytes;
                                        });
                  if (!pages_ok) return refused("not a page Cloud AI read");
                  // Not held by a live session: a read under way may finish. Refused without consent.
                  if (auto why = consent_refusal(*retrieval, r.file.source_id)) return std::unexpected(std::move(*why));
                  // Asked for only after consent, so a refused folder never waits for the model.
                  VEL_ASSIGN_OR_RETURN(auto model, embedder(*retrieval, *req.app));
                  const store::PinnedVersion pinned = retrieval->is_session_pinned(r.file.source_id);
                  // `r` is const here, so the pages are copied into `CloudPages` instead of moved
                  // as in the local finish.
                  VEL_ASSIGN_OR_RETURN(auto outcome,
                                       kept_ocr::finish_cloud(retrieval->store, *model, r.file,
                                                              store::CloudPages{r.model_id, r.pages}, pinned),
                                       support::as_text);
                  return Reply::ok(json::Value(kept_ocr::outcome_text(outcome.kind)));
                });
}

}  // namespace velmorrith::desktop::retrieval
