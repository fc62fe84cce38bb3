#pragma once
// The platform's file dialogs: a save dialog and a folder chooser. A call blocks until the user
// answers: run it on a blocking worker, never on the thread that delivers calls.
//
// The save dialog answers the path the user chose, none when they cancelled, or an error text
// (also when the chosen location is not a file path). The folder chooser answers the chosen
// location as the dialog gave it (a file URI or a plain path; `local_path` reads it), none when
// the user cancelled, or an error text.
//
// Thread safety: implementations may be called from any thread; the recording double guards its
// script and its log.

#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmorrith::platform::dialog {

inline constexpr std::string_view kNoFileDialog = "no file dialog is available in this session";
inline constexpr std::string_view kNoFolderPicker = "no folder picker is available";
inline constexpr std::string_view kNotAPath = "URL is not a valid path";

using SaveAnswer = std::expected<std::optional<std::filesystem::path>, std::string>;
using Choice = std::expected<std::optional<std::string>, std::string>;

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  [[nodiscard]] virtual SaveAnswer save_file(const std::string& suggested_name) = 0;
  // A chooser of exactly one folder, every other option at the system's default.
  [[nodiscard]] virtual Choice choose_folder() = 0;
  // Closes every dialog open now and refuses every later one, each answering as cancelled; the
  // program's exit calls it so that no wait outlives it. Thread-safe.
  virtual void close_all() {}
};

// The headless program has no screen to ask on: every save dialog fails with kNoFileDialog and
// every folder chooser with kNoFolderPicker.
[[nodiscard]] std::shared_ptr<Dialogs> headless_dialogs();

// The desktop portal's dialogs (org.freedesktop.portal.FileChooser) on the session bus. With no
// bus or no portal answering, the save dialog fails with kNoFileDialog and the folder chooser
// with kNoFolderPicker. A save location the portal gives that is not a local file fails with
// "the chosen location is not a file path".
[[nodiscard]] std::shared_ptr<Dialogs> portal_dialogs();

// The chosen location as a local path: a "file://" URI with an empty or "localhost" host is
// percent-decoded; an absolute path is taken as it is; anything else (another scheme, a remote
// host, a query or fragment, a bad escape, an embedded NUL) is kNotAPath.
[[nodiscard]] std::expected<std::filesystem::path, std::string> local_path(std::string_view chosen);

// A recording double. The save dialog remembers each suggested name and answers from a script,
// the last answer repeating; the folder chooser answers the queued choices in order (a cancel
// once the queue is empty) and counts its calls.
class RecordingDialogs final : public Dialogs {
 public:
  using Answer = SaveAnswer;
  explicit RecordingDialogs(Answer answer = std::optional<std::filesystem::path>()) : answer_(std::move(answer)) {}
  Answer save_file(const std::string& suggested_name) override {
    std::lock_guard lock(mutex_);
    asked_.push_back(suggested_name);
    return answer_;
  }
  Choice choose_folder() override {
    std::lock_guard lock(mutex_);
    ++folder_calls_;
    if (folders_.empty()) return std::optional<std::string>();
    Choice next = std::move(folders_.front());
    folders_.pop_front();
    return next;
  }
  void answer(Answer a) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(a);
  }
  void push_folder(Choice next) {
    std::lock_guard lock(mutex_);
    folders_.push_back(std::move(next));
  }
  [[nodiscard]] std::vector<std::string> asked() const {
    std::lock_guard lock(mutex_);
    return asked_;
  }
  [[nodiscard]] int folder_calls() const {
    std::lock_guard lock(mutex_);
    return folder_calls_;
  }

 private:
  mutable std::mutex mutex_;
  Answer answer_;                 // guarded by mutex_
  std::vector<std::string> asked_;  // guarded by mutex_
  std::deque<Choice> folders_;    // guarded by mutex_
  int folder_calls_ = 0;          // guarded by mutex_
};

}  // namespace velmorrith::platform::dialog
