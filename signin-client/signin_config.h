// The sign-in values of each environment: the identity and browser-delegation hosts, the
// secrets and client ids the installer presents, and its scopes.
#pragma once

#include <string>

namespace signin_client {

// The installer's client ids: the native one (towards the sign-in SDK and the organisations
// request) and the web one (browser-delegated sign-in), with those of the TEST environment.
inline constexpr const char* kNativeClientId = "LumoraInstaller_v1_0";
inline constexpr const char* kTestNativeClientId = "XxfybkMzbruyqft_okcf";
inline constexpr const char* kWebClientId = "DhrqihDmbpxwfpbXls_b6_7";
inline constexpr const char* kTestWebClientId = "DbfpcoQjxlobtopNlp_whgi";

// The seven sign-in scopes, in the order the identity service expects them.
inline constexpr const char* kSignInScopes =
    "openid,OrvixID,lumora_family,lumora_family_sdk,read_organizations,lumora_private,additional_info.account_type";
// The browser-delegated sign-in also asks to exchange the code for a device token.
inline constexpr const char* kWebScopePrefix = "allow_ac_dt_exchange,";

// The settings that replace the built-in secrets, one per environment class ("STAGE", "TEST",
// "PROD"): QEV_SIGNIN_<class>_CREDENTIAL (the SDK's client secret) and
// QEV_SIGNIN_<class>_WEB_SECRET (the web client's secret). Neither value is ever logged.
std::string credentialSettingName(const std::string& environmentClass);
std::string webSecretSettingName(const std::string& environmentClass);

struct SignInConfig {
  std::string identityHost;    // base URL of the identity service, no trailing slash
  std::string delegationHost;  // base URL of its browser-delegation service
  std::string credentialGuid;  // secret
  std::string webClientSecret; // secret
  bool testClientIds = false;  // the TEST environment's native and web client ids apply
};

// The values for an environment name, compared exactly: "STG" and "STAGE" stage, "TEST" stage
// hosts with the TEST secrets and client ids, anything else production. Hosts come from
// app::ServiceHosts, secrets from their settings or the built-in values.
SignInConfig signInConfigFor(const std::string& environment);

}  // namespace signin_client
