// The program as the update tests run it: the same start-up and commands, with the updater
// pointed at hosts the test serves on loopback, a key made when the test runs and a private
// installer folder. Built for the tests only; the shipped program has none of these switches.
#include <string>
#include <vector>

#include "account/updater.hpp"
#include "app/run_app.hpp"
#include "app/setup.hpp"
#include "transport_switches.hpp"
#include "velmorrith/egress/fetch.hpp"

int main(int argc, char** argv) {
  using namespace velmorrith;
  std::vector<std::string> rest;
  desktop::account::Overrides o;
  egress::TransportSettings transport;
  for (int i = 0; i < argc; ++i) {
    const std::string a = argv[i];
    const auto value = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
    if (desktop::test_program::take_transport_switch(a, value, transport)) continue;
    if (a == "--test-feed-host") {
      o.hosts.update_host = value();
    } else if (a == "--test-download-host") {
      o.hosts.download_host = value();
    } else if (a == "--test-update-key") {
      o.public_key = value();
    } else if (a == "--test-installer-folder") {
      o.installer_folder = value();
    } else {
      rest.push_back(a);
    }
  }
  o.endpoint_template = "https://" + o.hosts.update_host + "/desktop/{{target}}/{{arch}}/{{current_version}}";
  desktop::app::SetupOptions environment;
  environment.transport = std::move(transport);
  environment.updater = std::move(o);
  desktop::app::end_process(desktop::app::run_app(rest, std::move(environment)));
}
