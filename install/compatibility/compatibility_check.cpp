/*
 * Decides which product version the installer offers. It walks the products data's versions in
 * their given order and treats the first available one as the latest. A version that has a
 * compatibility script is judged by running the script's checkCompatibility function on the client
 * info and a hardware summary; that summary may be fetched beforehand on a thread of its own,
 * which the script run joins first. A version without a script is judged by its OS ranges instead.
 * Each outcome is written under two names, one in the event parameters and one in the analytics
 * fields, with accumulating error fields. The walk returns a CompatibilityResult as int32_t and
 * leaves the script's verdict and failing messages in details.
 */
#include "install/compatibility/compatibility_check.h"

#include <json/value.h>
#include <json/writer.h>

#include "app/context/app_log.h"
#include "app/context/application_context.h"
#include "app/products/products_data.h"
#include "app/workflow/installer_error_code.h"
#include "foundation/hardware/hardware_utils.h"
#include "foundation/json/json_nocase.h"
#include "foundation/script/js_utils.h"
#include "foundation/strings/string_utils.h"
#include "foundation/system/os_info.h"

namespace install {

namespace {

// Module name passed with every COMPAT_LOG line.
constexpr const char* kModule = "CompatibilityCheck";
// Script function called with two arguments: the client-info JSON line and the hardware summary.
constexpr const char* kScriptFunction = "checkCompatibility";
// Passed to getErrorSourceName to fill event.error_type on every error entry.
constexpr int kErrorSourceQev = 3;
// error_code for each script outcome other than a pass; the next code marks versions skipped by
// their OS ranges.
constexpr const char* kScriptErrorCode = "706";
constexpr const char* kOsRangeErrorCode = "707";
// Joins error_desc entries: the first form follows ordinary entries, the second follows permissive
// ones.
constexpr const char* kErrorDescSeparator = " {{|}} ";
constexpr const char* kPermissiveSeparator = " | ";

// The two names of each value written here: the older event channel's parameter and the
// analytics field.
struct ReportKey {
  const char* vod;
  const char* analytics;
};
// Per-walk parameters: the first available version, the chosen one, the permissive and blocking
// ones, comma lists of skipped versions, and "true" when a script could not be evaluated.
constexpr ReportKey kLatestApplicable{"latestApplicableVersion", "lui.latest_applicable_version"};
constexpr ReportKey kGettingInstalled{"versionGettingInstalled", "lui.version_getting_installed"};
constexpr ReportKey kPermissive{"versionPermissive", "lui.version_permissive"};
constexpr ReportKey kBlocking{"versionBlocking", "lui.version_blocking"};
constexpr ReportKey kSkippedByScript{"versionsSkippedDueToScript", "lui.versions_skipped_due_to_script"};
constexpr ReportKey kSkippedByOsRange{"versionsSkippedDueToOSRange", "lui.versions_skipped_due_to_os_range"};
constexpr ReportKey kExecutionError{"executionError", "lui.execution_error"};
// Prefixes of the per-version failing-type keys; Report::setFailingParams appends the version.
constexpr const char* kFailingParamsVod = "failingParams_";
constexpr const char* kFailingParamsAnalytics = "lui.failing_params_";

// Analytics-only error fields; the event parameters never receive them.
constexpr const char* kFieldErrorType = "event.error_type";
constexpr const char* kFieldErrorCode = "event.error_code";
constexpr const char* kFieldErrorDesc = "event.error_desc";

using Fields = std::map<std::string, std::string>;

// Every line of the check carries its module.
#define COMPAT_LOG(level, ...) qevLog(kModule, level, nullptr, __VA_ARGS__)

// Writes the value under both of its names.
struct Report {
  // Both maps belong to checkProductCompatibility's caller; Report only refers to them.
  Fields& vod;
  Fields& analytics;

  void set(const ReportKey& key, const std::string& value) {
    // Overwrites, so a later value for the same key replaces the earlier one.
    vod[key.vod] = value;
    analytics[key.analytics] = value;
  }
  void append(const ReportKey& key, const std::string& value) {
    // Concatenates, so the skip lists build up in walk order, e.g. "3.0,2.0,".
    vod[key.vod] += value;
    analytics[key.analytics] += value;
  }
  // The failing types of a version, under keys that carry the version with "_" for ".".
  void setFailingParams(const std::string& version, const std::string& types) {
    // Version "1.2.3" gives the keys "failingParams_1_2_3" and "lui.failing_params_1_2_3".
    std::string suffix = version;
    StringUtils::replaceAll(suffix, ".", "_");
    vod[kFailingParamsVod + suffix] = types;
    analytics[kFailingParamsAnalytics + suffix] = types;
  }
  // The error fields: the newest entry goes in front of the earlier ones.
  void setError(const char* code, const std::string& entry, bool permissive = false) {
    // Type and code are overwritten on each call and so describe the last entry; only the
    // description accumulates.
    analytics[kFieldErrorType] = getErrorSourceName(kErrorSourceQev);
    analytics[kFieldErrorCode] = code;
    // Read through operator[], which creates an empty description on the first call.
    const std::string previous = analytics[kFieldErrorDesc];
    // A permissive entry stands alone when nothing came before it. An ordinary entry always gets
    // its separator, so a first entry "VersionSkippedDueToOSRange:3.0" is stored as
    // "VersionSkippedDueToOSRange:3.0 {{|}} ".
    if (permissive)
      analytics[kFieldErrorDesc] = previous.empty() ? entry : entry + kPermissiveSeparator + previous;
    else
      analytics[kFieldErrorDesc] = entry + kErrorDescSeparator + previous;
  }
};

// Empty indentation makes the writer emit the value on a single line, so the client info passes as
// one line plus its added newline.
std::string compactJson(const Json::Value& value) {
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  return Json::writeString(writer, value);
}

// Null without a context; passed as the logger of the hardware fetch and of the script runner.
zuvu::Logger* installerLogger() {
  ApplicationContext* ctx = ApplicationContext::peekInstance();
  return ctx ? ctx->logger.get() : nullptr;
}

// Null without a context. checkProductCompatibility then sees no versions, and a failing script
// result gets an empty systemRequirementURL.
ProductsData* productsData() {
  ApplicationContext* ctx = ApplicationContext::peekInstance();
  return ctx ? ctx->productsData.get() : nullptr;
}

}  // namespace

// Joins a pending hardware-summary thread, which would otherwise write into this object after it
// is destroyed.
CompatibilityCheck::~CompatibilityCheck() { joinHardwareSummaryThread(); }

void CompatibilityCheck::joinHardwareSummaryThread() {
  // Does nothing when no thread handle is held, e.g. when no thread was started or it was already
  // joined.
  if (hardwareSummaryThread_.hasHandle()) hardwareSummaryThread_.join();
}

// Thread entry: self is the CompatibilityCheck that started it, and the fetch runs synchronously
// into its hardwareSummary_.
void* CompatibilityCheck::hardwareSummaryThreadProc(void* self) {
  ZUVUUtils::setCurrentThreadName("HardwareSummary");
  static_cast<CompatibilityCheck*>(self)->fetchHardwareSummary(false);
  return nullptr;
}

bool CompatibilityCheck::fetchHardwareSummary(bool onThread) {
  if (onThread) {
    // Any earlier thread is joined first, so at most one fetch writes hardwareSummary_ at a time
    // and the member thread can be reused.
    joinHardwareSummaryThread();
    // Success needs both a created thread and a held handle. On false no background fetch is
    // running and the summary stays as it was.
    if (hardwareSummaryThread_.create(&CompatibilityCheck::hardwareSummaryThreadProc, this) &&
        hardwareSummaryThread_.hasHandle())
      return true;
    COMPAT_LOG(zuvu::LOG_LEVEL_WARN, "%s", "failed to create a new Fetch Hardware Summary Workflow thread.");
    return false;
  }
  COMPAT_LOG(zuvu::LOG_LEVEL_INFO, "%s", "Fetching Hardware Summary");
  // A failed fetch is only logged and still returns true; the script then gets whatever the
  // summary holds.
  if (!HardwareUtils::FetchHardwareSummary(hardwareSummary_, installerLogger()))
    COMPAT_LOG(zuvu::LOG_LEVEL_ERROR, "%s", "Failed to get HardwareUtils JSON");
  COMPAT_LOG(zuvu::LOG_LEVEL_INFO, "%s", "Fetching Hardware Summary done");
  return true;
}

ScriptOutcome CompatibilityCheck::runCompatibilityScript(const std::string& script, CompatibilityDetails& details,
                                                         std::string& failingTypes) {
  COMPAT_LOG(zuvu::LOG_LEVEL_TRACE, "%s", "Waiting to executing script for hardware checks");
  // A fetch started with onThread true must finish before hardwareSummary_ is handed to the
  // script; when no thread is held this returns at once.
  joinHardwareSummaryThread();
  // NotEvaluated comes from an empty script, a failed run, output that is not a JSON object, or an
  // unknown checkResult. The caller installs the version anyway and records an execution error.
  if (script.empty()) {
    COMPAT_LOG(zuvu::LOG_LEVEL_WARN, "%s", "Empty compatibilityCheckScript. Skipping check.");
    return ScriptOutcome::NotEvaluated;
  }

  // Client info is {"context":"Qev","locale":<locale>} on one line followed by a newline.
  Json::Value clientInfo(Json::objectValue);
  clientInfo["context"] = "Qev";
  clientInfo["locale"] = ApplicationContext::getLocale();
  const std::string clientInfoJsonString = compactJson(clientInfo) + "\n";
  COMPAT_LOG(zuvu::LOG_LEVEL_INFO, "clientInfoJsonString: %s:", clientInfoJsonString.c_str());

  COMPAT_LOG(zuvu::LOG_LEVEL_TRACE, "%s", "Executing script for hardware checks");
  std::string resultText;
  // The runner gives the script a fresh context without host objects and stops it at its
  // time limit; a stopped script counts as one that failed to run.
  if (!JSUtils::runScriptFunction(script, kScriptFunction, {clientInfoJsonString, hardwareSummary_}, resultText,
                                  installerLogger())) {
    COMPAT_LOG(
        zuvu::LOG_LEVEL_WARN, "%s",
        "Script execution for checking system requirements has failed. Assuming system requirements are satisfied");
    return ScriptOutcome::NotEvaluated;
  }
  COMPAT_LOG(zuvu::LOG_LEVEL_INFO, "Script execution for checking system requirements has succeeded with result: %s.",
             resultText.c_str());

  Json::Value result;
  if (!zuvu::json::parse(resultText, result) || !result.isObject()) return ScriptOutcome::NotEvaluated;
  const std::string checkResult = zuvu::json::getString(result, "checkResult");
  // On "success" neither details nor failingTypes is touched.
  if (checkResult == "success") return ScriptOutcome::Pass;

  ProductsData* products = productsData();
  // The requirements URL is added only to this local result for the log line; nothing from it is
  // returned.
  zuvu::json::setMember(result, "systemRequirementURL",
                        Json::Value(products ? products->getSystemRequirementUrl() : std::string()));
  COMPAT_LOG(zuvu::LOG_LEVEL_INFO, "New json as a result of js execution and sys Requiremnt url: %s.",
             compactJson(result).c_str());

  if (const Json::Value* failingList = zuvu::json::findMember(result, "failingList");
      failingList && failingList->isArray()) {
    // Each entry adds its type to failingTypes, joined by " ," (types "a" and "b" give "a ,b"),
    // and its message to details, in list order.
    for (Json::ArrayIndex i = 0; i < failingList->size(); ++i) {
      const Json::Value& entry = (*failingList)[i];
      if (i > 0) failingTypes += " ,";
      failingTypes += zuvu::json::getString(entry, "type");
      details.failingMessages.push_back(zuvu::json::getString(entry, "message"));
    }
  }

  // A warn sets verdict 0 and a fail sets verdict 1. The failing list is also collected for an
  // unknown checkResult, which still ends as NotEvaluated.
  if (checkResult == "warn") {
    details.scriptVerdict = 0;
    return ScriptOutcome::Warn;
  }
  if (checkResult == "fail") {
    details.scriptVerdict = 1;
    // Only an action of exactly "block" stops the whole walk; any other fail lets the caller try
    // an older version.
    return zuvu::json::getString(result, "action") == "block" ? ScriptOutcome::Block : ScriptOutcome::Fail;
  }
  return ScriptOutcome::NotEvaluated;
}

bool CompatibilityCheck::checkOsRange(const std::vector<std::string>& ranges, const std::string& currentOs,
                                      std::string& minimumOs) {
  // No ranges means no OS restriction, and minimumOs is left unchanged.
  if (ranges.empty()) {
    COMPAT_LOG(zuvu::LOG_LEVEL_INFO, "%s", "No range list to check. So assuming it to satisfy OS Requirements");
    return true;
  }
  // Keeps the lowest lower bound seen in minimumOs, taking the first one when minimumOs is empty.
  auto lowerMinimum = [&minimumOs](const std::string& bound) {
    if (minimumOs.empty() || StringUtils::compareVersionStrings(minimumOs, bound) > 0) {
      minimumOs = bound;
      COMPAT_LOG(zuvu::LOG_LEVEL_DEBUG, "Updating minimumOSVersionRequired to: %s", bound.c_str());
    }
  };
  for (const std::string& range : ranges) {
    COMPAT_LOG(zuvu::LOG_LEVEL_DEBUG, "Checking for Range is: %s", range.c_str());
    if (range.empty()) continue;
    std::vector<std::string> pieces;
    StringUtils::split(pieces, range, "-");
    bool satisfied = false;
    // A range without "-" must equal the current OS under compareVersionStrings, e.g. "11.0"
    // matches only "11.0".
    if (pieces.size() == 1) {
      lowerMinimum(pieces[0]);
      satisfied = StringUtils::compareVersionStrings(currentOs, pieces[0]) == 0;
    } else {
      // Only the first two pieces count. Both bounds are inclusive, and an empty upper bound is
      // open. With ranges "10.15-11.9" and "12.0-13.9", current "12.1" passes the second range;
      // current "10.14" passes neither and leaves minimumOs at "10.15".
      const std::string& lower = pieces[0];
      const std::string& upper = pieces[1];
      if (!lower.empty()) lowerMinimum(lower);
      const bool aboveLower = StringUtils::compareVersionStrings(lower, currentOs) <= 0;
      satisfied = aboveLower && (upper.empty() || StringUtils::compareVersionStrings(currentOs, upper) <= 0);
    }
    if (satisfied) {
      COMPAT_LOG(zuvu::LOG_LEVEL_DEBUG, "Validated Range is: %s", range.c_str());
      // The first satisfied range returns, so minimumOs reflects only the ranges checked before
      // it.
      return true;
    }
  }
  return false;
}

int32_t CompatibilityCheck::checkProductCompatibility(CompatibilityDetails& details, std::string& minimumOs,
                                                      Fields& vodParams, Fields& analyticsFields) {
  OSVersion os;
  std::string currentOs;
  GetCurrentOSVersion(os);
  GetOSVersionStringFromOSVersion(os, currentOs);

  ProductsData* products = productsData();
  const std::vector<std::string> versions = products ? products->getProductVersions() : std::vector<std::string>();
  // No versions, which includes the case without products data, is reported as the latest being
  // compatible, and nothing is written to either map.
  if (versions.empty()) {
    COMPAT_LOG(zuvu::LOG_LEVEL_INFO, "%s", "Product Version List is empty. So returning true for OS Checks ");
    return static_cast<int32_t>(CompatibilityResult::LatestCompatible);
  }

  Report report{vodParams, analyticsFields};
  // Stays true until an available version is rejected by its ranges or by a failing script.
  // kLatestApplicable is therefore written only for the first available version, and a later
  // choice counts as an older version.
  bool latest = true;
  // Records versionGettingInstalled and returns LatestCompatible while no version has been
  // rejected, otherwise OlderVersionCompatible.
  auto chosen = [&](const std::string& version) {
    report.set(kGettingInstalled, version);
    if (latest) {
      COMPAT_LOG(zuvu::LOG_LEVEL_INFO, "Latest product version '%s' can be installed", version.c_str());
      return static_cast<int32_t>(CompatibilityResult::LatestCompatible);
    }
    COMPAT_LOG(zuvu::LOG_LEVEL_INFO, "Previous product version '%s' can be installed", version.c_str());
    return static_cast<int32_t>(CompatibilityResult::OlderVersionCompatible);
  };

  for (const std::string& version : versions) {
    const char* v = version.c_str();
    // products is non-null here because the versions came from it; unavailable versions are
    // skipped without any record.
    if (!products->isVersionAvailable(version)) continue;
    if (latest) report.set(kLatestApplicable, version);

    COMPAT_LOG(zuvu::LOG_LEVEL_DEBUG, "Getting CompatibilityCheckScript for version '%s'", v);
    const std::string script = products->getCompatibilityCheckScript(version);
    if (script.empty()) {
      COMPAT_LOG(zuvu::LOG_LEVEL_INFO, "CompatibilityCheckScript not present for version '%s'. Getting OS Range List.",
                 v);
      std::vector<std::string> ranges;
      products->getOsRange(version, ranges);
      // A fresh minimum for each version; it reaches the caller only for the first rejected
      // version, and only when the current OS is below it.
      std::string minimum;
      if (checkOsRange(ranges, currentOs, minimum)) return chosen(version);

      report.append(kSkippedByOsRange, version + ",");
      report.setError(kOsRangeErrorCode, "VersionSkippedDueToOSRange:" + version);
      if (latest) {
        // Below the lowest lower bound seen, the caller gets that bound as the OS version
        // required. Otherwise no single bound is given, and minimumOs stays as the caller passed
        // it.
        if (StringUtils::compareVersionStrings(currentOs, minimum) < 0) {
          COMPAT_LOG(
              zuvu::LOG_LEVEL_WARN,
              "Current OS '%s' is incompatibile for version '%s'. Minimum required OS is '%s'. Checking previous "
              "versions.",
              currentOs.c_str(), v, minimum.c_str());
          minimumOs = minimum;
        } else {
          COMPAT_LOG(zuvu::LOG_LEVEL_WARN,
                     "Current OS '%s' is incompatibile for version '%s' and it lies in between required OS ranges. "
                     "Checking previous versions.",
                     currentOs.c_str(), v);
        }
        latest = false;
      } else {
        COMPAT_LOG(zuvu::LOG_LEVEL_WARN,
                   "Current OS '%s' is incompatibile for version '%s'. Checking previous versions.", currentOs.c_str(),
                   v);
      }
      continue;
    }

    CompatibilityDetails versionDetails;
    std::string failingTypes;
    switch (runCompatibilityScript(script, versionDetails, failingTypes)) {
      case ScriptOutcome::Pass:
        return chosen(version);
      // A script that could not be evaluated does not hold the version back: it is chosen as if
      // compatible and flagged with executionError and an ExecutionError entry.
      case ScriptOutcome::NotEvaluated:
        COMPAT_LOG(zuvu::LOG_LEVEL_WARN, "%s", "Some error occured while executing script");
        report.set(kExecutionError, "true");
        report.setError(kScriptErrorCode, "ExecutionError:" + version);
        return chosen(version);
      case ScriptOutcome::Warn:
        COMPAT_LOG(zuvu::LOG_LEVEL_WARN,
                   "Current system is permissive compatible for version '%s'. Showing confirmation.", v);
        report.set(kPermissive, version);
        if (!failingTypes.empty()) report.setFailingParams(version, failingTypes);
        report.setError(kScriptErrorCode, "versionPermissive:" + version, true);
        // The permissive version's details replace the caller's, and its error entry is joined
        // with " | ".
        details = versionDetails;
        if (latest) {
          COMPAT_LOG(zuvu::LOG_LEVEL_INFO, "Latest version '%s' can be permissive installed", v);
          return static_cast<int32_t>(CompatibilityResult::LatestPermissive);
        }
        COMPAT_LOG(zuvu::LOG_LEVEL_INFO, "Previous product version '%s' can be permissive installed", v);
        return static_cast<int32_t>(CompatibilityResult::OlderVersionPermissive);
      case ScriptOutcome::Block:
        COMPAT_LOG(zuvu::LOG_LEVEL_WARN, "Current system is incompatibile for version '%s'. Showing error.", v);
        report.set(kBlocking, version);
        report.setFailingParams(version, failingTypes);
        report.setError(kScriptErrorCode, "VersionBlocking:" + version);
        // A blocking script ends the walk with NotCompatible even when older versions remain;
        // details are copied only when the blocked version is the first available.
        if (latest) details = versionDetails;
        return static_cast<int32_t>(CompatibilityResult::NotCompatible);
      case ScriptOutcome::Fail:
      default:
        COMPAT_LOG(zuvu::LOG_LEVEL_WARN,
                   "Current system is incompatibile for version '%s'. Checking previous versions.", v);
        report.append(kSkippedByScript, version + ",");
        report.setFailingParams(version, failingTypes);
        report.setError(kScriptErrorCode, "VersionSkippedDueToScript:" + version);
        // Only the first rejected version's details reach the caller; later script failures only
        // add to the skip list and the failing params.
        if (latest) {
          details = versionDetails;
          latest = false;
        }
        continue;
    }
  }
  // Reached when every available version was rejected or none was available; details then hold the
  // first rejected script's verdict, if any.
  COMPAT_LOG(zuvu::LOG_LEVEL_WARN, "%s", "All the versions are incompatibile. Showing Error.");
  return static_cast<int32_t>(CompatibilityResult::NotCompatible);
}

int32_t CompatibilityCheck::checkProductCompatibility(CompatibilityFailure& failure, std::string& minimumOs,
                                                      Fields& vodParams, Fields& analyticsFields) {
  // Seeds the details from the caller's failure, so when no outcome copies new details the failure
  // comes back unchanged. index carries the script verdict: 0 for warn, 1 for fail.
  CompatibilityDetails details{failure.index, failure.failed};
  const int32_t result = checkProductCompatibility(details, minimumOs, vodParams, analyticsFields);
  failure.index = details.scriptVerdict;
  failure.failed = details.failingMessages;
  return result;
}

}  // namespace install
