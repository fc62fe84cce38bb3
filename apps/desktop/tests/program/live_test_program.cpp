// The program as the live-session road test runs it: the same start-up and commands, with the
// on-device recognizer (whose weights this machine lacks) replaced by a scripted tier that
// hears one sentence, the on-device models looked up in a folder the test fills and, when asked,
// fetched from one origin of the test's (no model hub; "none": no origin at all) whose
// certificate authority the test names, and the product's hosts reached through connect-to
// entries the test gives; the cloud speech vendors' hosts, when asked, dialled to one loopback
// port of the test's (their names, certificates and checks stay the vendors'); and, when asked,
// the launch catch-up of the kept folders run sooner after the start. Built for the tests only;
// the shipped program has none of these switches.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "app/run_app.hpp"
#include "live/cloud_transcription.hpp"
#include "live/transcript_bridge.hpp"
#include "models/models.hpp"
#include "support/scripted_tier.hpp"
#include "transport_switches.hpp"
#include "velmorrith/egress/fetch.hpp"

int main(int argc, char** argv) {
  using namespace velmorrith;
  std::vector<std::string> rest;
  std::optional<std::string> sentence;
  std::optional<std::string> dev_base;
  std::optional<std::string> model_origin;
  std::optional<std::uint16_t> cloud_port;
  desktop::app::SetupOptions environment;
  for (int i = 0; i < argc; ++i) {
    const std::string a = argv[i];
    const auto value = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
    if (desktop::test_program::take_transport_switch(a, value, environment.transport)) continue;
    if (a == "--test-scripted-sentence") {
      sentence = value();
    } else if (a == "--test-model-dev-base") {
      dev_base = value();
    } else if (a == "--test-model-origin") {
      model_origin = value();
    } else if (a == "--test-cloud-port") {
      cloud_port = static_cast<std::uint16_t>(std::stoul(value()));
    } else if (a == "--test-launch-catch-up-delay-ms") {
      // The catch-up of the kept folders sooner after the start than its 30 s.
      environment.launch_catch_up_delay = std::chrono::milliseconds(std::stoll(value()));
    } else {
      rest.push_back(a);
    }
  }
  desktop::models::Settings& settings = environment.models;
  if (dev_base) settings.development_base = *dev_base;
  if (model_origin) {
    auto table = desktop::models::built_in_catalogue();
    for (auto& spec : table) spec.base_url = {};
    settings.catalogue = table;
    settings.origins = std::vector<std::string>{};
    if (*model_origin != "none") settings.origins->push_back(*model_origin);
  }
  if (sentence || cloud_port) {
    auto env = desktop::live::program_bridge_environment();
    if (sentence) {
      env.local_tier = [s = *sentence](const std::shared_ptr<platform::shell::App>&, const std::filesystem::path&, bool) -> transcription::ProviderPtr {
        return std::make_shared<desktop::testing_tier::ScriptedTier>(s);
      };
      env.local_model_now = [](platform::shell::App&, const std::filesystem::path&) -> std::expected<void, std::string> {
        return {};
      };
    }
    if (cloud_port) {
      desktop::live::CloudNetworkOptions options;
      options.network.dialer = [port = *cloud_port](std::string_view, std::uint16_t)
          -> std::expected<std::vector<platform::wss::Endpoint>, std::string> {
        return std::vector<platform::wss::Endpoint>{{"127.0.0.1", port}};
      };
      options.network.extra_root_pem = environment.transport.extra_ca_pem;
      env.cloud.network = std::make_shared<const desktop::live::CloudNetworkOptions>(std::move(options));
    }
    environment.bridge = std::move(env);
  }
  const int code = desktop::app::run_app(rest, std::move(environment));
  // The program has ended: a live session still open here was started too late for its exit
  // step to stop it, and its threads outlive the application.
  if (const int left = desktop::testing_tier::ScriptedSession::open_sessions().load(); left != 0) {
    std::fprintf(stderr, "%d live session(s) outlived the program\n", left);
    desktop::app::end_process(70);
  }
  desktop::app::end_process(code);
}
