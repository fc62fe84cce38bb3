#pragma once
// A stand-in of the desktop portal's FileChooser for tests, on the bus of a SecretSession:
// owns "org.freedesktop.portal.Desktop", answers SaveFile and OpenFile with a scripted response
// and records each save dialog's suggested name and each OpenFile request's options. Its own thread runs its own main loop; the destructor stops and joins it.
//
//   auto portal = PortalStandIn::start((*bus)->address(), PortalStandIn::Answer{0, "file:///tmp/x"});

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "velmorrith/support/error.hpp"

namespace velmorrith::platform::dialog::testing {

class PortalStandIn {
 public:
  struct Answer {
    unsigned response = 0;  // 0 chosen, 1 cancelled, 2 failed, kNoAnswer: the dialog stays open
    std::string uri;        // sent as the one "uris" entry when not empty
  };
  [[nodiscard]] static support::Result<std::unique_ptr<PortalStandIn>> start(const std::string& bus_address, Answer answer);
  ~PortalStandIn();
  PortalStandIn(const PortalStandIn&) = delete;
  PortalStandIn& operator=(const PortalStandIn&) = delete;

  static constexpr unsigned kNoAnswer = 99;

  struct FolderRequest {
    std::string title;
    bool directory = false;
    bool multiple = false;
    std::size_t other_options = 0;  // options besides handle_token, directory and multiple
  };

  void answer(Answer a);
  [[nodiscard]] std::vector<FolderRequest> folder_requests() const;
  [[nodiscard]] std::vector<std::string> suggested_names() const;

  struct Impl;

 private:
  PortalStandIn() = default;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmorrith::platform::dialog::testing
