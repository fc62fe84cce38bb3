#pragma once
// The platform's file dialogs. Only the save dialog so far: given a suggested file name, the
// path the user chose, none when they cancelled, or an error text (also when the chosen
// location is not a file path). A call blocks until the user answers: run it on a blocking
// worker, never on the thread that delivers calls.
//
// Thread safety: implementations may be called from any thread.

#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace velmorrith::platform::dialog {

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  [[nodiscard]] virtual std::expected<std::optional<std::filesystem::path>, std::string> save_file(
      const std::string& suggested_name) = 0;
};

// The headless program has no screen to ask on: every save dialog fails with
// "no file dialog is available in this session".
[[nodiscard]] std::shared_ptr<Dialogs> headless_dialogs();

// The desktop portal's save dialog (org.freedesktop.portal.FileChooser) on the session bus; with
// no bus or no portal answering, "no file dialog is available in this session". A location the
// portal gives that is not a local file fails with "the chosen location is not a file path".
[[nodiscard]] std::shared_ptr<Dialogs> portal_dialogs();

// A recording double: remembers each suggested name and answers from a script (a path, none
// for a cancel, or an error), the last answer repeating.
class RecordingDialogs final : public Dialogs {
 public:
  using Answer = std::expected<std::optional<std::filesystem::path>, std::string>;
  explicit RecordingDialogs(Answer answer) : answer_(std::move(answer)) {}
  Answer save_file(const std::string& suggested_name) override {
    std::lock_guard lock(mutex_);
    asked_.push_back(suggested_name);
    return answer_;
  }
  void answer(Answer a) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(a);
  }
  [[nodiscard]] std::vector<std::string> asked() const {
    std::lock_guard lock(mutex_);
    return asked_;
  }

 private:
  mutable std::mutex mutex_;
  Answer answer_;
  std::vector<std::string> asked_;
};

}  // namespace velmorrith::platform::dialog
