// The installer's sign-in client as the application core sees it: sign-in configuration and
// sign-in state. The real client lives above this library and is installed through
// CollaboratorFactories.
#pragma once

#include <cstdint>
#include <string>

class UserProfile {
 public:
  virtual ~UserProfile() = default;
  // Chooses the sign-in configuration for an environment: "STG" or "STAGE" stage, "TEST" the
  // test client ids, anything else production.
  virtual void initSignInConfig(const std::string& environment) = 0;
  // True when the user is known to be signed in, or the sign-in SDK holds a device token or
  // a user GUID.
  virtual bool checkIfUserLoggedIn() = 0;
  // Passes the context's proxy user name, password and remember flag to the sign-in SDK.
  virtual void setProxyCredentials() {}
  // With check, probes the content network once and stores the outcome; returns the stored
  // state: 1 reachable (also before the first check), 3 failed.
  virtual int32_t getCDNNetworkState(bool /*check*/) { return 1; }
};
