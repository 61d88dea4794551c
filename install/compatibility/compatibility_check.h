// Decides which version of the requested product this machine can install: walks the
// product's versions from the newest, runs each version's compatibility script (with the
// machine's hardware summary) or tests its OS ranges, and stops at the first version that
// passes, passes with warnings or blocks. Fills the values the workflow reports as events.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "app/collaborators/compatibility_check.h"
#include "foundation/threads/thread.h"

namespace install {

// What one version's script said about the machine.
struct CompatibilityDetails {
  int32_t scriptVerdict = -1;                // -1 no verdict, 0 the script warned, 1 it failed the machine
  std::vector<std::string> failingMessages;  // the "message" of each "failingList" entry, in order
};

// Result of CompatibilityCheck::runCompatibilityScript.
enum class ScriptOutcome : int32_t {
  Pass = 0,          // "checkResult" is "success"
  Warn = 1,          // "checkResult" is "warn"
  NotEvaluated = 2,  // no script, the script did not run, its result is not JSON or an unknown "checkResult"
  Block = 3,         // "checkResult" is "fail" with "action" "block"
  Fail = 5,          // "checkResult" is "fail" with any other "action"
};

// Result of CompatibilityCheck::checkProductCompatibility.
enum class CompatibilityResult : int32_t {
  LatestCompatible = 0,        // the newest available version installs (also without versions)
  NotCompatible = 1,           // a version blocks, or every version was skipped
  OlderVersionCompatible = 2,  // an older version installs
  LatestPermissive = 3,        // the newest available version installs with warnings
  OlderVersionPermissive = 4,  // an older version installs with warnings
};

class CompatibilityCheck : public ::CompatibilityCheck {
 public:
  CompatibilityCheck() = default;
  // Joins the hardware-summary thread.
  ~CompatibilityCheck() override;
  CompatibilityCheck(const CompatibilityCheck&) = delete;
  CompatibilityCheck& operator=(const CompatibilityCheck&) = delete;

  // With onThread: joins the previous hardware-summary thread and starts a new one (true when
  // it started). Without: builds the summary on the calling thread; always true.
  bool fetchHardwareSummary(bool onThread) override;
  // Runs one version's script against the hardware summary (joined first); details and
  // failingTypes (" ,"-joined "type" values) receive what the script reported.
  ScriptOutcome runCompatibilityScript(const std::string& script, CompatibilityDetails& details,
                                       std::string& failingTypes);
  // True when currentOs lies in one of the ranges ("a-b", "a-", "-b" or a single version);
  // the lowest lower bound seen lowers minimumOs.
  bool checkOsRange(const std::vector<std::string>& ranges, const std::string& currentOs, std::string& minimumOs);
  // The whole check (a CompatibilityResult); details receive the verdict and messages of the
  // version that decided, minimumOs the newest version's minimum OS when this one is below it.
  int32_t checkProductCompatibility(CompatibilityDetails& details, std::string& minimumOs,
                                    std::map<std::string, std::string>& vodParams,
                                    std::map<std::string, std::string>& analyticsFields);
  // The workflow's form: the failure record takes the verdict as its index and the messages.
  int32_t checkProductCompatibility(CompatibilityFailure& failure, std::string& minimumOs,
                                    std::map<std::string, std::string>& vodParams,
                                    std::map<std::string, std::string>& analyticsFields) override;

  // The hardware summary JSON of the last fetch; empty before one.
  const std::string& hardwareSummary() const { return hardwareSummary_; }

 private:
  static void* hardwareSummaryThreadProc(void* self);
  void joinHardwareSummaryThread();

  std::string hardwareSummary_;
  ZUVUUtils::Thread hardwareSummaryThread_{false};
};

}  // namespace install
