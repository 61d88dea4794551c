// The application's configuration of the sign-in SDK, as the application builds it.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "zyn/identity/keyrix/ZynApiResults.h"

namespace orvix::zyn {

struct ZynAppLibConfig {
  std::string appId;
  std::string appVersion;
  std::string appLocale;
  std::string clientId;
  std::string clientSecret;  // never logged
  std::string scope;
  int32_t environment = 5;   // 1 development, 2 stage, 5 production, 6 the environment setting's
  int32_t runtimeMode = 0;
  int32_t startupProfileMode = 0;  // 1: no stored-profile read at construction
  int32_t resetFlag = 0;           // 1: the SDK entry is made afresh before Init
  bool unusedFlag = true;
  std::pair<std::string, std::string> unusedTexts;
  ZynExternalBrowserAuthInfo extBrowserAuth;
  std::string helperToolFolder;
  bool appSandboxed = false;
  int32_t unusedNumber = 0;
};

}  // namespace orvix::zyn
