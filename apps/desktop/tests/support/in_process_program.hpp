#pragma once
// The program set up in this process on a test shell, with its IPC: `opts` as the set-up
// options, the main window made when the set-up did not show it, and the program's run-event
// handler: an exit asked for without a code is held back (closing the last window never ends
// it), and the shell's end runs the program's exit step.
//
//   app::SetupOptions opts{dir / "data", true, {}};
//   opts.dialogs = dialogs;
//   auto s = testing_program::start_in_process(std::move(opts));

#include <memory>
#include <utility>

#include <gtest/gtest.h>

#include "app/app_context.hpp"
#include "app/commands.hpp"
#include "app/setup.hpp"
#include "velmorrith/platform/ipc.hpp"
#include "velmorrith/platform/shell_testing.hpp"
#include "windows/tray.hpp"

namespace velmorrith::desktop::testing_program {

inline std::unique_ptr<platform::shell::TestShell> start_in_process(app::SetupOptions opts) {
  namespace shell = platform::shell;
  shell::Builder b;
  b.invoke_handler(&app::invoke_handler);
  b.setup([opts = std::move(opts)](shell::App& app) { return app::setup_app(app, opts); });
  b.ipc(shell::IpcConfig{});
  // The program's own run-event handler: its exit step ends what a test left running before
  // the shell goes.
  auto s = std::make_unique<shell::TestShell>(
      std::move(b), app::shell_context(std::make_shared<const app::AppContext>(app::build_app_context())),
      &windows::handle_run_event);
  if (!s->app().window_exists("main")) {
    EXPECT_TRUE(s->app().create_window({.label = "main"}));
  }
  return s;
}

}  // namespace velmorrith::desktop::testing_program
