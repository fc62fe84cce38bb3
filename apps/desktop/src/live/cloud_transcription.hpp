#pragma once
// Cloud transcription of a live session: the hand-over of the front end's short-lived vendor
// credentials, the table of cloud vendors with their metered providers, and the opening of one
// routed session from a cloud plan (cloud tiers behind failover for the cloud sources, the
// on-device recognizer for the rest).
//
// A credential is a secret: it lives only in its slot until one connection attempt takes it,
// and no error text, event or diagnostics line quotes any part of it.
//
// Thread safety: a CloudCredentialSlot is shared by the bridge, the command that deposits
// credentials and every worker of its vendor; wait_for_credential and provide_credential take
// only its mutex and call `request` with no lock held. Providers are shared and callable from
// any thread; a MeteredCloudSession follows the TranscriptionSession rules.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "live/transcript_bridge.hpp"
#include "velmorrith/support/clock.hpp"
#include "velmorrith/transcription/gemini.hpp"
#include "velmorrith/transcription/openai.hpp"
#include "velmorrith/transcription/transcription.hpp"

namespace velmorrith::platform::shell {
class App;
}

namespace velmorrith::desktop::live {

// ---------------------------------------------------------------------------------------------
// Credential hand-over

// The event a slot emits when a worker needs a credential; payload {"provider":"<vendor>"}.
inline constexpr std::string_view kCloudTokenRequestEvent = "transcript-cloud-token-request-event";

// One credential as the front end hands it over. Secrets: never logged, shown or stored.
struct CloudCredential {
  std::string socket_url;                    // the vendor's secure WebSocket address
  std::optional<std::string> authorization;  // the "Authorization" value, for vendors that need one
};

class CloudCredentialSlot;
std::expected<CloudCredential, std::string> wait_for_credential(CloudCredentialSlot& slot);
void provide_credential(CloudCredentialSlot& slot, std::optional<CloudCredential> credential);
void close_slot(CloudCredentialSlot& slot);

// One vendor's hand-over slot, shared by reference counting.
class CloudCredentialSlot {
 public:
  using Request = std::function<void()>;
  static constexpr auto kTimeout = std::chrono::seconds(10);

  // `request` emits the request event for this slot's vendor; it is called without the lock.
  // Waits run on `clock` (the system clock unless a test drives time).
  explicit CloudCredentialSlot(Request request, std::shared_ptr<support::Clock> clock = support::system_clock());
  // A shared slot whose request emits "transcript-cloud-token-request-event" with
  // {"provider": vendor} through `app`; a failed emit is ignored.
  [[nodiscard]] static std::shared_ptr<CloudCredentialSlot> create(std::shared_ptr<platform::shell::App> app,
                                                                   std::string vendor,
                                                                   std::shared_ptr<support::Clock> clock =
                                                                       support::system_clock());

  [[nodiscard]] std::chrono::nanoseconds timeout() const { return timeout_; }

 private:
  friend std::expected<CloudCredential, std::string> wait_for_credential(CloudCredentialSlot&);
  friend void provide_credential(CloudCredentialSlot&, std::optional<CloudCredential>);
  friend void close_slot(CloudCredentialSlot&);

  // Constant after construction.
  Request request_;
  std::shared_ptr<support::Clock> clock_;
  std::chrono::nanoseconds timeout_ = kTimeout;

  // Guarded by mutex_; every deposit is signalled on deposited_ (all waiters).
  std::mutex mutex_;
  std::condition_variable deposited_;
  std::optional<CloudCredential> pending_;
  bool unavailable_ = false;
  bool closed_ = false;  // the session stopped: no wait starts or goes on
};

// The payload of the request event for `vendor`: {"provider":"<vendor>"}.
[[nodiscard]] std::string cloud_token_request_payload(std::string_view vendor);

// The "Gemini" view of a slot: the socket address of a credential without authorization.
class SlotGeminiCredentials final : public transcription::cloud_stream::GeminiCredentialSource {
 public:
  explicit SlotGeminiCredentials(std::shared_ptr<CloudCredentialSlot> slot) : slot_(std::move(slot)) {}
  // "refused a speech-to-text credential meant for another vendor" for one that carries an
  // authorization; the slot's own errors unchanged.
  [[nodiscard]] std::expected<std::string, std::string> fetch() override;

 private:
  std::shared_ptr<CloudCredentialSlot> slot_;
};

// The "OpenAI" view of a slot: the address and the authorization.
class SlotOpenAiCredentials final : public transcription::openai::OpenAiCredentialSource {
 public:
  explicit SlotOpenAiCredentials(std::shared_ptr<CloudCredentialSlot> slot) : slot_(std::move(slot)) {}
  // "the speech-to-text credential carries no secret" for one without authorization.
  [[nodiscard]] std::expected<transcription::openai::OpenAiCredential, std::string> fetch() override;

 private:
  std::shared_ptr<CloudCredentialSlot> slot_;
};

// Takes one credential out of the slot, emitting the request event when it is empty and waiting
// at most the slot's timeout after the request. Errors: "no speech-to-text credential is
// available" (the front end answered without one during the wait), "no speech-to-text
// credential arrived in time".
[[nodiscard]] std::expected<CloudCredential, std::string> wait_for_credential(CloudCredentialSlot& slot);

// Deposits a credential (replacing one still pending) or, with none, records that the front end
// has none. Wakes every waiter. Never blocks beyond the slot's lock.
void provide_credential(CloudCredentialSlot& slot, std::optional<CloudCredential> credential);

// The session that owns the slot stops: every wait ends at once with "the live session stopped
// before a speech-to-text credential arrived", and so does every later one; a pending credential
// is wiped. Never blocks beyond the slot's lock.
void close_slot(CloudCredentialSlot& slot);

// ---------------------------------------------------------------------------------------------
// Vendors and metering

// How the vendor providers reach the network and keep time; tests point them at a loopback peer.
struct CloudNetworkOptions {
  transcription::cloud_stream::StreamNetwork network;
  std::shared_ptr<support::Clock> clock = support::system_clock();
  std::string gemini_host{transcription::cloud_stream::kGeminiHost};
};


struct CloudVendorRow {
  std::string_view name;
  transcription::ProviderPtr (*make)(std::shared_ptr<CloudCredentialSlot> slot, const CloudNetworkOptions& options);
};

// The cloud vendors the program knows, in order: "gemini", "openai".
[[nodiscard]] std::span<const CloudVendorRow> cloud_vendor_table();

// A vendor session whose billed seconds are added to the vendor's usage total as they grow.
class MeteredCloudSession final : public transcription::TranscriptionSession {
 public:
  MeteredCloudSession(transcription::SessionPtr inner, std::shared_ptr<CloudUsageTotal> usage)
      : inner_(std::move(inner)), usage_(std::move(usage)) {}

  transcription::Status push_audio(AudioSource source, std::span<const float> samples, std::int64_t t_us) override {
    return inner_->push_audio(source, samples, t_us);
  }
  transcription::Status configure(std::vector<transcription::KeyTerm> key_terms) override {
    return inner_->configure(std::move(key_terms));
  }
  transcription::SharedEvents events() override { return inner_->events(); }
  // Meters once, then closes the inner session.
  transcription::Result<transcription::SessionTotals> close() override;
  void set_cloud_allowed(bool allowed) override { inner_->set_cloud_allowed(allowed); }
  // The inner value; its growth since the last call is added to the usage total.
  double audio_seconds() override;
  bool awaiting_service() override { return inner_->awaiting_service(); }

 private:
  transcription::SessionPtr inner_;
  std::shared_ptr<CloudUsageTotal> usage_;
  // Taken before the usage lock, never after it.
  std::mutex last_seen_mutex_;
  double last_seen_ = 0.0;  // seconds already added to usage_; guarded by last_seen_mutex_
};

class MeteredCloudProvider final : public transcription::TranscriptionProvider {
 public:
  MeteredCloudProvider(transcription::ProviderPtr inner, std::shared_ptr<CloudUsageTotal> usage)
      : inner_(std::move(inner)), usage_(std::move(usage)) {}
  transcription::Result<transcription::SessionPtr> start(transcription::SessionSettings settings) override;
  [[nodiscard]] transcription::TierKind tier() const override { return inner_->tier(); }

 private:
  transcription::ProviderPtr inner_;
  std::shared_ptr<CloudUsageTotal> usage_;
};

// ---------------------------------------------------------------------------------------------
// Opening

// (the items found in `set`, the other items), each in the order of `items`.
[[nodiscard]] std::pair<std::vector<AudioSource>, std::vector<AudioSource>> partition_chars(
    std::span<const AudioSource> items, std::span<const AudioSource> set);

// One routed session for the captured `sources`: the plan's cloud sources behind failover over
// the vendor lines (and, when no language is asked for, `local` as the last tier), the others on
// `local` directly. Errors: "failed to open cloud transcription: …", "failed to open local
// transcription session: …", "no transcription source".
[[nodiscard]] std::expected<transcription::SessionPtr, std::string> open_transcription(
    const CloudPlan& plan, transcription::ProviderPtr local, std::span<const AudioSource> sources);

// open_transcription with the cloud tiers already made, one per vendor line in order.
[[nodiscard]] std::expected<transcription::SessionPtr, std::string> open_with_tiers(
    const CloudPlan& plan, std::vector<transcription::ProviderPtr> cloud_tiers, transcription::ProviderPtr local,
    std::span<const AudioSource> sources);

}  // namespace velmorrith::desktop::live
