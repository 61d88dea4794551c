/*
 * Builds the sign-in values of one environment: the environment name picks a set of built-in
 * secrets and whether the stage hosts apply. Each secret is replaced by its environment variable
 * when that variable is set and not empty.
 */
#include "signin-client/signin_config.h"

#include <cstdlib>

#include "app/config/service_hosts.h"

namespace signin_client {
namespace {

// environmentClass forms the names of the two variables that can replace the other two fields.
struct BuiltInSecrets {
  const char* environmentClass;
  const char* credentialGuid;
  const char* webClientSecret;
};

// What the installer ships with; each can be replaced through its setting.
constexpr BuiltInSecrets kStage{"STAGE", "6a0d3f8e-2c91-47b5-8f4a-e1c69b02d7f3",
                                "0d9a6e42-71fc-4e38-a5b9-2f8c6d14e7a0"};
constexpr BuiltInSecrets kTest{"TEST", "f4b82a6c-0e57-4c9d-a318-5b7e0d9c2f61", "8b1f4c97-e3a0-4d56-92cf-7a05e1b8d3c6"};
constexpr BuiltInSecrets kProduction{"PROD", "c27e9d05-4fb8-4a13-b6e0-9d4a2c7f185e",
                                     "5e7c0f31-9a4d-4b62-8e15-c3d7a90f4e28"};

// An unset variable and an empty one both give the built-in value.
std::string setting(const std::string& name, const char* builtIn) {
  const char* value = std::getenv(name.c_str());
  return value && *value ? std::string(value) : std::string(builtIn);
}

}  // namespace

// For example "STAGE" gives QEV_SIGNIN_STAGE_CREDENTIAL.
std::string credentialSettingName(const std::string& environmentClass) {
  return "QEV_SIGNIN_" + environmentClass + "_CREDENTIAL";
}

std::string webSecretSettingName(const std::string& environmentClass) {
  return "QEV_SIGNIN_" + environmentClass + "_WEB_SECRET";
}

SignInConfig signInConfigFor(const std::string& environment) {
  // TEST counts as stage for the hosts but keeps its own secrets; the comparison is exact, so
  // "stage" or "test" in lower case fall to production.
  const bool test = environment == "TEST";
  const bool stage = test || environment == "STG" || environment == "STAGE";
  const BuiltInSecrets& secrets = test ? kTest : stage ? kStage : kProduction;
  const app::ServiceHosts& hosts = app::ServiceHosts::instance();
  SignInConfig config;
  config.identityHost = hosts.identityBaseUrl(stage);
  config.delegationHost = hosts.delegationBaseUrl(stage);
  config.credentialGuid = setting(credentialSettingName(secrets.environmentClass), secrets.credentialGuid);
  config.webClientSecret = setting(webSecretSettingName(secrets.environmentClass), secrets.webClientSecret);
  config.testClientIds = test;
  return config;
}

}  // namespace signin_client
