#include "velmorrith/platform/dialog.hpp"

namespace velmorrith::platform::dialog {

namespace {

class HeadlessDialogs final : public Dialogs {
 public:
  std::expected<std::optional<std::filesystem::path>, std::string> save_file(const std::string&) override {
    return std::unexpected(std::string("no file dialog is available in this session"));
  }
};

}  // namespace

std::shared_ptr<Dialogs> headless_dialogs() { return std::make_shared<HeadlessDialogs>(); }

}  // namespace velmorrith::platform::dialog
