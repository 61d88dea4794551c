// The user's identity as the session's consent decision needs it: the environment of the
// identity services and the user's access token, with the three callbacks through which the
// manager passes its news to the session. No operation of the SDK gives it a token, so it never
// has one and fetches nothing.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "telvor/core/types/types.h"
#include "telvor/ingest/event/meta_event.h"

namespace telvor {

namespace service::keyrix {
struct Profile;
}  // namespace service::keyrix

class IdentityManager {
 public:
  using UpdateStateCallback = std::function<void()>;
  using UpdateKeyrixDataCallback = std::function<void(std::shared_ptr<service::keyrix::Profile>)>;
  using LogMetaEventCallback = std::function<void(MetaEvent)>;

  IdentityManager();
  ~IdentityManager();
  IdentityManager(const IdentityManager&) = delete;
  IdentityManager& operator=(const IdentityManager&) = delete;

  // Keeps the first environment it is given.
  void setEnvironment(Environment environment);
  bool isEnvironmentSet() const;
  // True when an access token is held.
  bool hasAccessToken() const;

  // Set by the session right after construction, before anything can be fetched.
  UpdateStateCallback updateStateCallback;
  UpdateKeyrixDataCallback updateKeyrixDataCallback;
  LogMetaEventCallback logMetaEventCallback;

 private:
  mutable std::mutex mutex;
  std::string accessToken;  // never written: the SDK offers no way to set one
  bool environmentSet = false;
  Environment environment = Environment::prod;
};

}  // namespace telvor
