#pragma once
// Running an async command's work on a runtime task, so that the delivering thread is free
// again at once and an exception in the work still answers the caller exactly once.

#include <exception>
#include <utility>

#include "velmorrith/platform/shell.hpp"

namespace velmorrith::desktop {

// Runs `work(req)` on a runtime task; `work` replies through the request. What it throws is
// answered as an error.
template <class F>
void reply_on_task(platform::shell::CommandRequest req, F work) {
  auto app = req.app;
  app->runtime().spawn([req = std::move(req), work = std::move(work)]() mutable {
    try {
      work(req);
    } catch (const std::exception& e) {
      req.responder.reply(platform::shell::Reply::error(e.what()));
    } catch (...) {
      req.responder.reply(platform::shell::Reply::error("the command failed unexpectedly"));
    }
  });
}

}  // namespace velmorrith::desktop
