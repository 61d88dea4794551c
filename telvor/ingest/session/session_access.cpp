#include "telvor/ingest/session/session_access.h"

#include <atomic>
#include <system_error>

#include "telvor/core/json/utils.h"
#include "telvor/core/logging/log.h"
#include "telvor/core/types/errors.h"
#include "telvor/ingest/service/config/session_config.h"

namespace telvor {
namespace {

constexpr const char* kModule = "session";

// Stands in while no session exists: nothing goes online and nothing is sent.
class NoSession final : public SessionAccess {
 public:
  std::string getSessionGuid() override {
    note(__func__);
    return {};
  }
  AttributeMap getSessionAttributes() override { return {}; }
  void setSharedCommonAttributes(AttributeMap) override { note(__func__); }
  AttributeMap getSharedCommonAttributes() override { return {}; }
  AttributeMap makeCommonAttributes(const std::string& commonData) override { return json::toStringMap(commonData); }
  service::config::ingest::Config getIngestConfig(const std::string&) override {
    return service::config::ingest::defaultConfig();
  }
  void setIdentityEnvironment(Environment) override {}
  int authConsentState(Consent) override { return 1; }
  State onlinePipelineState() override { return State::SaveOnly; }
  State allowedPipelineState() override { return State::SaveOnly; }
  std::shared_ptr<transfer::TransferEngine> getTransferEngine() override {
    note(__func__);
    throw std::system_error(make_error_code(telvor_error::precondition_failed), "no session");
  }

 private:
  static void note(const char* operation) {
    TELVOR_LOG_FN(warn, kModule, operation, "no session; %s does nothing", operation);
  }
};

NoSession gNoSession;
std::atomic<SessionAccess*> gSession{nullptr};

}  // namespace

std::vector<uint64_t> SessionAccess::retryIntervals() {
  // Reads the built-in list rather than any live configuration; a session implementation may
  // override this.
  return service::config::session::defaultConfig().reserved.error.retryInterval;
}

SessionAccess& sessionAccess() {
  // The acquire load pairs with the release store in setSessionAccess, so a caller that sees the
  // pointer also sees the session's construction.
  SessionAccess* session = gSession.load(std::memory_order_acquire);
  return session ? *session : gNoSession;
}

void setSessionAccess(SessionAccess* session) { gSession.store(session, std::memory_order_release); }

}  // namespace telvor
