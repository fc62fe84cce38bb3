#pragma once
// The on-device recognizer's model files as the front end fetches them ahead of a live session:
// the managed download state, its three commands (status, download, cancel), the download
// thread "speech-model" (cancelled and joined by the program's exit step) and the event
// "speech-model:progress". It is the one way the program brings the model: a live start asks
// it (speech_model_now) and never fetches on its own. A failed download is tried again, by
// whoever asks, once kRetryAfter has passed. Files already here are checked against their pins
// on the same thread, told and cancelled as a download is, once a run (speech_model_check_files).
//
// Thread safety: the commands run on command threads and the download on its own thread. The
// status lock is held only to read, change or copy the record; events go out after it is
// released. `busy` admits one download or check at a time, from the decision until the thread
// posted its last status; `cancel` is the running download's or check's own stop, a fresh one for
// each, made and asked for under `worker_mutex`.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "models/models.hpp"
#include "velmorrith/platform/shell.hpp"
#include "velmorrith/support/clock.hpp"
#include "velmorrith/support/mutex.hpp"
#include "velmorrith/transcription/speech_model.hpp"

namespace velmorrith::desktop::models {

inline constexpr std::string_view kSpeechModelProgressEvent = "speech-model:progress";
inline constexpr std::uint64_t kSpeechModelSize = 190'180'941;  // bytes
// What is said of the model when its files are not here and nothing brings them now.
inline constexpr std::string_view kSpeechModelNotHere = "the on-device speech model is not on this computer yet";

enum class SpeechModelPhase : std::uint8_t { missing = 0, downloading = 1, ready = 2, failed = 3, nospace = 4 };

struct SpeechModelStatus {
  std::optional<NoSpace> no_space;  // with phase nospace only
  std::uint64_t size_bytes = kSpeechModelSize;
  std::uint64_t done_bytes = 0;              // never above size_bytes
  SpeechModelPhase status = SpeechModelPhase::missing;
  std::optional<egress::FailureCause> cause;  // with phase failed only: why the download failed
  // With phase downloading only: the thread reads the files here against their pins rather than
  // fetching them. The phase stays downloading for callers that know only the phases.
  bool checking = false;
  friend bool operator==(const SpeechModelStatus&, const SpeechModelStatus&) = default;
};
// {"status", "sizeBytes", "doneBytes", then only when set "noSpace", and "cause" and "message"
// (the failure's wire word and the user's text), and with phase downloading "activity":
// "checking" (the files here read against their pins, nothing fetched) or "downloading"}
[[nodiscard]] std::string write(const SpeechModelStatus& s);

// What the download state uses of the disk and the network; the defaults are the program's.
struct SpeechModelEnvironment {
  using Fetch = std::function<transcription::Result<transcription::speech_model::LocalSpeechModelPaths>(
      const std::filesystem::path& dir, const egress::FetchWatch& watch)>;
  std::function<bool(const std::filesystem::path& dir)> files_present;
  Fetch fetch;
  std::function<std::optional<std::uint64_t>(const std::filesystem::path& dir)> free_space;
  std::shared_ptr<support::Clock> clock;
  // Whether the build pins the model's files; unset counts as pinned.
  std::function<bool()> available;
  // Removes the model's files from `dir`, so a download brings every one of them again (the
  // files here did not load). Unset: nothing is removed.
  std::function<void(const std::filesystem::path& dir)> discard;
  // Whether the files in `dir` are the pinned ones (read whole, in steps that hear `watch`'s
  // cancel and tell it the bytes read), and what stands for their contents without reading
  // them; unset: files here are not checked.
  std::function<transcription::Status(const std::filesystem::path& dir, const egress::FetchWatch& watch)> verify;
  std::function<std::optional<std::string>(const std::filesystem::path& dir)> identity;
};
// The program's: the real disk (its free space read from `models`' disks; null: the machine's),
// the clock, and the model's download reaching its hosts through `transport`; its files, pins
// and hosts are `source`'s (nullopt: the build's).
[[nodiscard]] SpeechModelEnvironment default_speech_model_environment(
    std::shared_ptr<const ModelRegistry> models = nullptr, const egress::TransportSettings& transport = {},
    std::optional<transcription::speech_model::ModelSource> source = std::nullopt);

// Managed state; shared with the download thread.
struct SpeechModelDownload {
  // `program`: the program's stop, which requests `stopping`; empty: only the exit step does.
  explicit SpeechModelDownload(SpeechModelEnvironment environment = default_speech_model_environment(),
                               std::stop_token program = {})
      : env(std::move(environment)), program_stop_(std::move(program), Request{&stopping}) {}

  SpeechModelDownload(const SpeechModelDownload&) = delete;
  SpeechModelDownload& operator=(const SpeechModelDownload&) = delete;
  // Joins a download still running, unless this is that thread dropping the last handle.
  ~SpeechModelDownload();

  support::PoisonableMutex<SpeechModelStatus> status{"speech model status lock"};
  // When the last download failed (on env.clock), while its phase is failed: the next attempt,
  // whoever asks for it, waits until kRetryAfter has passed.
  RetryWait retry;
  std::atomic<bool> busy{false};
  // The program is closing (its stop, or the exit step's speech_model_stop): no download starts,
  // and the running one's `cancel` is requested.
  std::stop_source stopping;
  std::stop_source cancel;  // the user's cancel, or `stopping`, heard by the running one
  const SpeechModelEnvironment env;
  std::mutex worker_mutex;
  std::jthread worker;  // the latest download or check; an earlier one has ended or is ending
  // Set while the thread "speech-model" checks the files here against their pins (with `busy`
  // held, so the check is told and cancelled as a download is).
  std::atomic<bool> checking{false};
  // What the checks learnt, by the identity of the files they read, so files are read whole once
  // a run, not at every start: those that matched their pins, those that did not, and the last
  // that could not be read (with the plain words said of it once). Guarded by verified_mutex.
  std::mutex verified_mutex;
  std::optional<std::string> verified;
  std::optional<std::string> rejected;
  std::optional<std::pair<std::optional<std::string>, std::string>> unreadable;

 private:
  struct Request {
    std::stop_source* source;
    void operator()() const { source->request_stop(); }
  };
  std::stop_callback<Request> program_stop_;  // after `stopping`, which it requests
};

// How long a live start or a prewarm waits for a check it began before it answers with how far
// the check is: a check at full disk speed is over by then; a slow disk's goes on, told.
inline constexpr std::chrono::milliseconds kCheckWaitBudget{500};

// The thread body: the files here removed first when `discard_present` (they did not load), the
// fetch with throttled progress, then the final status.
void download_thread(std::shared_ptr<SpeechModelDownload> state, std::filesystem::path dir,
                     std::shared_ptr<platform::shell::App> app, bool discard_present);

// ---- command bodies
[[nodiscard]] SpeechModelStatus speech_model_state(platform::shell::App& app, SpeechModelDownload& state);
// Null (nothing, or a started download, or one already running that the call joins) or the
// directory's / thread's error text; files here that did not load (speech_model_loaded) are
// removed and fetched again; the plain "not available in this build" text, with no
// download started, when the build has no pins; the last failure's plain text, with nothing
// fetched, while that failure is less than kRetryAfter old.
[[nodiscard]] std::expected<void, std::string> speech_model_download(const std::shared_ptr<platform::shell::App>& app,
                                                                     const std::shared_ptr<SpeechModelDownload>& state);
// What a live start asks before it opens the on-device recognizer: null when the model's files
// are here; otherwise it starts the one download (or joins the one running, whoever began it)
// and answers at once with the plain text of where the model stands: still downloading and how
// far, or why it cannot come now (no room, the last failure, not in this build). Never waits
// for the download.
[[nodiscard]] std::expected<void, std::string> speech_model_now(const std::shared_ptr<platform::shell::App>& app,
                                                                const std::shared_ptr<SpeechModelDownload>& state);
// "the on-device speech model is still downloading (12%, 23 of 190 MB); start the session again
// once it has finished"
[[nodiscard]] std::string still_downloading_text(std::uint64_t done_bytes, std::uint64_t size_bytes);
// "the on-device speech model is being checked (12%, 23 of 190 MB); start the session again once
// it has finished"
[[nodiscard]] std::string still_checking_text(std::uint64_t done_bytes, std::uint64_t size_bytes);
// Files here checked against their pins before the recognizer's library reads them (a file it
// cannot use may end the process inside it), once for as long as they are not replaced. Never
// reads them on the caller's thread: null once a check passed; the plain words of the speech
// model being unusable once one found them wrong (the model then failed "unusable", told in
// "speech-model:progress", the detail in diagnostics); else the check is begun on the thread
// "speech-model" (or the running one joined), waited for up to `wait` (woken by the program's
// stop), and answered as it then stands, with how far it is while it runs. The check is told as a
// download is (phase downloading, its bytes read as done, with the activity "checking" beside)
// and cancelled as one is.
[[nodiscard]] std::expected<void, std::string> speech_model_check_files(
    const std::shared_ptr<platform::shell::App>& app, const std::shared_ptr<SpeechModelDownload>& state,
    const std::filesystem::path& dir, std::chrono::milliseconds wait = std::chrono::milliseconds(0));
// What a live start learnt of the files here: when they did not load, the model is failed with
// the cause "unusable" (told in "speech-model:progress"), so the next download fetches every file
// again; when they loaded after that, it is ready again.
void speech_model_loaded(platform::shell::App& app, SpeechModelDownload& state, bool usable);
// Whether the model stands failed for files here that did not load or match their pins (the
// state that says to download it again).
[[nodiscard]] bool speech_model_marked_unusable(SpeechModelDownload& state);
void speech_model_cancel(SpeechModelDownload& state);
// The exit step: no download starts any more, a running one is cancelled and joined.
void speech_model_stop(SpeechModelDownload& state);

}  // namespace velmorrith::desktop::models
