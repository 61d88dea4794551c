// The messaging client's data that the page bridge reads.
// The real one lives above this library and is installed through CollaboratorFactories.
#pragma once

#include <string>

class MessagingClientData {
 public:
  virtual ~MessagingClientData() = default;
  // Stores the user's consent ("userConsentFromSurface") and returns the whole object as
  // compact JSON text; empty without a real implementation.
  virtual std::string setUserConsentFromSurface(bool /*consent*/) { return {}; }
};
