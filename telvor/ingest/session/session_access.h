// What an ingest instance and its pipelines need of the process-wide session. The session lives
// in a library above this one and installs itself here when it is created; until then (and
// after it is gone) a plain stand-in answers with the built-in defaults and says so in the log.
#pragma once

#include <memory>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "telvor/core/types/types.h"
#include "telvor/ingest/main/pipeline_state.h"
#include "telvor/ingest/service/config/ingest_config.h"

namespace telvor {

namespace transfer {
class TransferEngine;
}  // namespace transfer

using AttributeMap = std::unordered_map<std::string, std::string>;

class SessionAccess {
 public:
  virtual ~SessionAccess() = default;

  // The session GUID (lower-case 8-4-4-4-12 text).
  virtual std::string getSessionGuid() = 0;
  // Attributes every new instance receives.
  virtual AttributeMap getSessionAttributes() = 0;
  // The common attributes that instances created later inherit.
  virtual void setSharedCommonAttributes(AttributeMap attributes) = 0;
  virtual AttributeMap getSharedCommonAttributes() = 0;
  // The common attributes of a new instance: the string members of `commonData` over the shared
  // ones. Throws std::system_error (telvor_error invalid_json) for text that does not parse.
  virtual AttributeMap makeCommonAttributes(const std::string& commonData) = 0;
  // The configuration registered for the GUID, or the built-in one.
  virtual service::config::ingest::Config getIngestConfig(const std::string& configGuid) = 0;
  // The environment of the identity services; the first value given wins.
  virtual void setIdentityEnvironment(Environment environment) = 0;
  // 0 opted out, 1 not decided, 2 opted in.
  virtual int authConsentState(Consent consent) = 0;
  // On once the session is online, else SaveOnly.
  virtual State onlinePipelineState() = 0;
  // On while the network is reachable, else SaveOnly.
  virtual State allowedPipelineState() = 0;
  // The one transfer engine of the process. Throws std::system_error when it cannot be made.
  virtual std::shared_ptr<transfer::TransferEngine> getTransferEngine() = 0;
  // reserved.error.retryInterval of the session configuration (milliseconds), read under its
  // provider's lock at every call; the built-in list unless the session says otherwise.
  virtual std::vector<uint64_t> retryIntervals();
};

// The installed session, or the stand-in.
SessionAccess& sessionAccess();

// Installs the session (null puts the stand-in back). The caller keeps it alive until it is
// replaced.
void setSessionAccess(SessionAccess* session);

}  // namespace telvor
