// The process-wide context store: per-thread error details and named system parameters. Low-level
// code (HTTP transport, keychain store) stores what went wrong under (thread, category); the code
// that finally reports the failure reads it back later on the same thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "zyn/platform/services/ErrorDetails.h"

namespace orvix::zyn {

// One named fact about the environment and the component that reported it.
struct SystemParameter {
  bool flag = false;
  int64_t number = 0;
  std::string text;
  std::string source;
};

// Parameter names.
inline constexpr char kParamIsExtBrowserAuthConfigured[] = "IsExtBrowserAuthConfigured";
inline constexpr char kParamIsVM[] = "IsVM";
inline constexpr char kParamVMHypervisorName[] = "VMHypervisorName";
inline constexpr char kParamIsCEFDisabled[] = "IsCEFDisabled";
inline constexpr char kParamIsWebviewDisabled[] = "IsWebviewDisabled";
inline constexpr char kParamDidGetVirtualEnvCrash[] = "DidGetVirtualEnvCrash";
inline constexpr char kParamDidGetPlatformIDCrash[] = "DidGetPlatformIDCrash";

class ZynContextManager {
 public:
  static ZynContextManager* GetInstance();
  static std::shared_ptr<ZynContextManager> GetSharedInstance();

  ZynContextManager() = default;
  ~ZynContextManager();
  ZynContextManager(const ZynContextManager&) = delete;
  ZynContextManager& operator=(const ZynContextManager&) = delete;

  // The text "<thread id>|<category>"; each (thread, category) pair has its own key.
  static std::string MakeErrorDetailsKey(uint64_t threadHandle, int32_t category);

  // Replaces the (thread, category) list with a copy of `details`; an empty list changes nothing.
  void SetErrorDetails(uint64_t threadHandle, int32_t category, const ErrorDetailList& details);
  bool HasErrorDetails(uint64_t threadHandle, int32_t category);
  // A copy of the (thread, category) list; with keep false the thread's lists of categories 0-4
  // are then erased.
  ErrorDetailList GetErrorDetails(uint64_t threadHandle, int32_t category, bool keep);
  // Forgets every list (an SDK reset).
  void ClearErrorDetails();

  // An empty name is ignored.
  void SetSystemParameter(const std::string& name, const SystemParameter& parameter);
  // False for an empty or unknown name.
  bool GetSystemParameter(const std::string& name, SystemParameter& out);
  void ClearSystemParameters();

 private:
  std::mutex errorMutex_;
  // Keyed by the key text itself, so two pairs can never share an entry.
  std::map<std::string, ErrorDetailList> errorDetails_;
  std::mutex parameterMutex_;
  std::map<std::string, SystemParameter> systemParameters_;
};

}  // namespace orvix::zyn
