/*
 * Builds, once at construction, the JSON object that configures the page's messaging client, and
 * serialises it each time the user's consent is set.
 */
#include "ui/messaging/messaging_client_data.h"

#include "app/context/application_context.h"
#include "app/features/features_data.h"
#include "ui/view_mediator/mediator_services.h"
#include "ui/view_mediator/page_json.h"

namespace ui {

MessagingClientData::MessagingClientData() : data_(Json::objectValue) {
  ApplicationContext* ctx = context();
  const std::string locale = ApplicationContext::getLocale();
  data_["appid"] = "LumoraInstaller";
  data_["appver"] = kInstallerVersion;
  data_["language"] = locale.substr(0, 2);
  // A locale without a region part ("en") has an empty region.
  data_["region"] = locale.size() > 3 ? locale.substr(3, 2) : std::string();
  data_["clientId"] = "LumoraInstaller_v1_0";
  data_["accessToken"] = FeaturesData::getBearerAuthorizationValue(ctx ? ctx->userProfile.get() : nullptr);
  data_["cookiesEnabled"] = "true";
  data_["appType"] = "desktop";
  // Outside stage the "env" member is left out rather than set.
  if (ctx && ctx->configXml.isStageEnvironment()) data_["env"] = "stage";
}

MessagingClientData::~MessagingClientData() = default;

std::string MessagingClientData::setUserConsentFromSurface(bool consent) {
  // The lock serialises concurrent consent updates together with the serialisation of the whole
  // object.
  std::lock_guard<std::mutex> lock(mutex_);
  data_["userConsentFromSurface"] = consent ? "true" : "false";
  return compactJson(data_);
}

}  // namespace ui
