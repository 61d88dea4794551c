// The JSON object that initialises the page's messaging client: which application it runs
// in, for which user and in which language. Built once, from the state of that moment.
#pragma once

#include <mutex>
#include <string>

#include <json/value.h>

#include "app/collaborators/messaging_client_data.h"

namespace ui {

class MessagingClientData : public ::MessagingClientData {
 public:
  // Reads the locale, the signed-in user's access token and the environment once.
  MessagingClientData();
  ~MessagingClientData() override;

  // Sets "userConsentFromSurface" ("true"/"false", kept for later calls) and returns the
  // whole object as compact JSON text ending in a line feed.
  std::string setUserConsentFromSurface(bool consent) override;

 private:
  std::mutex mutex_;
  Json::Value data_;
};

}  // namespace ui
