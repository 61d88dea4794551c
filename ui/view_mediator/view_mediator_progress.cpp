// Folding of the progress reports into the page's one "updateProgress" message.
#include <algorithm>

#include "app/collaborators/survey_manager.h"
#include "app/context/app_log.h"
#include "app/context/application_context.h"
#include "app/workflow/workflow_manager.h"
#include "app/workflow/workflow_state.h"
#include "foundation/strings/string_utils.h"
#include "ui/view_mediator/mediator_services.h"
#include "ui/view_mediator/page_json.h"
#include "ui/view_mediator/page_messages.h"
#include "ui/view_mediator/view_mediator_ui.h"

namespace ui {
namespace {

const char* const kModule = "ViewMediatorUI";
const char* const kTitle = "lui.installation.title";
const char* const kProductTitle = "lui.installation.title.product";
const char* const kPackagesDescription = "lui.installation.desc.packages";
const char* const kProductDescription = "lui.installation.desc.product";

// Until this many seconds of progress have passed no remaining time is estimated.
constexpr int32_t kEstimateAfterSeconds = 30;
// Percent from which the installation counts as nearly complete.
constexpr float kNearlyComplete = 90.0f;

// 0 without a workflow manager; computeProgress compares each new result against this value from
// the previous report.
int32_t lastOverallProgress() {
  WorkflowManager* wm = workflow();
  return wm ? wm->getProgressData().overallProgress : 0;
}

}  // namespace

// Each share is clamped to what the earlier ones left, so the three add up to at most 100 and
// earlier shares win: (60, 50, 20) gives olu 60, async 40, product 0.
void ViewMediatorUI::setShares(int32_t olu, int32_t async, int32_t product) {
  oluWeight_ = std::clamp(olu, 0, 100);
  asyncWeight_ = std::clamp(async, 0, 100 - oluWeight_);
  productWeight_ = std::clamp(product, 0, 100 - oluWeight_ - asyncWeight_);
}

// Maps one phase report onto the overall percentage. With shares olu 20, async 30 and product 50,
// an async report of 50 gives 20 + 15 = 35, a product report of 40 gives 50*40/100 + 50 = 70, and
// a product report of exactly 100 gives 100.
float ViewMediatorUI::computeProgress(int32_t kind, int32_t value, Json::Value& data) {
  const float olu = static_cast<float>(oluWeight_);
  const float async = static_cast<float>(asyncWeight_);
  const float product = static_cast<float>(productWeight_);
  const float v = static_cast<float>(value);
  const int32_t last = lastOverallProgress();
  data["slowDownProgress"] = false;
  data["isToastTimerNeeded"] = false;
  data["progressTitle"] = kTitle;

  float result = 0;
  switch (kind) {
    case kProgressOlu:
      result = v * olu / 100;
      data["progressDescription"] = "lui.installation.desc.lud";
      data["isToastTimerNeeded"] = value <= 99;
      break;
    case kProgressVCRedistInit:
      result = olu;
      data["slowDownProgress"] = true;
      data["isToastTimerNeeded"] = value <= 99;
      // Posted on every VC redistributable report, while the result stays at the olu share.
      postToPage("vcRedistInstallationStart", "");
      break;
    case kProgressOdsInit:
      result = olu + 10;
      data["progressDescription"] = kPackagesDescription;
      data["slowDownProgress"] = true;
      break;
    case kProgressAsync:
      result = olu + v * async / 100;
      data["progressDescription"] = kPackagesDescription;
      break;
    case kProgressProduct:
      result = value == 100 ? 100.0f : product * v / 100 + (olu + async);
      data["progressDescription"] = kProductDescription;
      data["progressTitle"] = kProductTitle;
      data["isToastTimerNeeded"] = true;
      break;
    case kProgressProductExtract:
      // Adds 15 to the last overall percentage capped at 84, so the result is at most 99: a last
      // value of 70 gives 85.
      result = static_cast<float>(std::min(last, 84) + 15);
      data["progressDescription"] = kProductDescription;
      data["progressTitle"] = kProductTitle;
      data["slowDownProgress"] = true;
      break;
    default:
      // An unknown kind logs an error and reports 0.
      qevLog(kModule, zuvu::LOG_LEVEL_ERROR, nullptr, "Progress Type undefined");
      break;
  }

  // The shares add up to at most 100, but a phase's own offset (the packages' +10) or a
  // reported value above 100 would still carry past it.
  result = std::clamp(result, 0.0f, 100.0f);
  // A result below the last stored percentage sets slowDownProgress.
  if (result < static_cast<float>(last)) data["slowDownProgress"] = true;

  if (result >= kNearlyComplete) {
    ApplicationContext* ctx = context();
    data["progressDescription"] = "lui.installation.desc.complete";
    if (ctx && ctx->configXml.isInAppInstaller()) data["progressTitle"] = kProductTitle;
    const bool surveyAvailable = ctx && ctx->surveyManager && !ctx->surveyManager->isSurveyUnavailable();
    // The toast appears at most once per object. It shows only while a survey is available and the
    // result is from 90 up to, but not including, 100.
    if (!installCompleteToastShown_ && surveyAvailable && result < 100) {
      postToPage("showInstallCompleteToast", "");
      sendAnalytics("", "UserSignals:LUD-Installed", "render", "toast", std::to_string(static_cast<int32_t>(result)));
      installCompleteToastShown_ = true;
    }
  }
  return result;
}

void ViewMediatorUI::updateProgress(int32_t kind, int32_t value) {
  WorkflowManager* wm = workflow();
  float p = 0;
  {
    // One report at a time: the estimate, the stored minutes and the workflow's last overall
    // percentage must come from the same report.
    std::lock_guard<std::mutex> lock(mutex_);
    const int64_t now = nowSeconds();
    // The clock starts at the first report.
    if (progressStartTime_ == 0) progressStartTime_ = now;
    Json::Value data(Json::objectValue);
    p = computeProgress(kind, value, data);

    // Seconds spent in dialogs are left out of the elapsed time.
    const int32_t elapsed = static_cast<int32_t>(now - progressStartTime_ - dialogSeconds_);
    int32_t reportMin = 0;
    int32_t reportMax = 0;
    // For the first 30 seconds the description is the init text and both minute counts are 0.
    // After that, the counts stay 0 until p reaches a fifth of the olu share.
    if (elapsed <= kEstimateAfterSeconds) {
      data["progressDescription"] = "lui.installation.desc.init";
    } else if (p >= 0.2f * static_cast<float>(oluWeight_)) {
      // Remaining seconds scale with the rate so far, plus 60. With p = 50 and elapsed = 120,
      // remaining = 50*120/50 + 60 = 180 and m = int(180*1.1/60*0.5) = 1, which gives 2 to 4
      // minutes. When p is 0 the fixed large value is used.
      float remaining = p > 0 ? (100 - p) * static_cast<float>(elapsed) / p : 6000000.0f;
      remaining += 60;
      const auto m = static_cast<int32_t>(remaining * 1.1f / 60 * 0.5f);
      // The stored bounds only move down, so a later, slower estimate never raises the minutes
      // shown.
      if (2 * m <= minutesLeftMin_) minutesLeftMin_ = 2 * m;
      if (2 * m + 2 <= minutesLeftMax_) minutesLeftMax_ = 2 * m + 2;
      reportMin = minutesLeftMin_;
      reportMax = minutesLeftMax_;
    }

    std::string progressText;
    StringUtils::doubleToString(p, progressText);
    data["progress"] = progressText;
    // Each report also marks the main screen as current.
    if (wm) wm->setCurrentScreen(MAIN_SCREEN);
    data["minutesLeftMin"] = std::to_string(reportMin);
    data["minutesLeftMax"] = std::to_string(reportMax);
    postToPage(msg::kUpdateProgress, compactJson(data));
    qevLog(kModule, zuvu::LOG_LEVEL_INFO, nullptr, "updateProgress Msg send with progress : %s", progressText.c_str());

    if (wm) {
      ProgressData progress = wm->getProgressData();
      // The truncated percentage stored here is the value the next report compares against.
      progress.overallProgress = static_cast<int32_t>(p);
      progress.minutesLeftMin = reportMin;
      progress.minutesLeftMax = reportMax;
      wm->setProgressData(progress);
    }
  }
  // Both wait (for the main thread, for the pipe): never under the lock, which the main
  // thread takes when the user answers a dialog.
  host_->setDockTileProgress(static_cast<int32_t>(p));
  if (wm) wm->syncProgressData();
}

}  // namespace ui
