/*
 * Forwards mediator calls to process-wide singletons and the application context. Each call looks
 * up its target at call time; when the target is absent, it does nothing or returns an empty
 * value.
 */
#include "ui/view_mediator/mediator_services.h"

#include "app/collaborators/ingest.h"
#include "app/collaborators/vod_wrapper.h"
#include "app/context/app_log.h"
#include "app/context/application_context.h"
#include "app/workflow/workflow_manager.h"
#include "foundation/strings/string_utils.h"

namespace ui {

ApplicationContext* context() { return ApplicationContext::peekInstance(); }

WorkflowManager* workflow() {
  ApplicationContext* ctx = context();
  return ctx ? ctx->workflowManager.get() : nullptr;
}

void sendAnalytics(const std::string& contextGuid, const std::string& subcategory, const std::string& type,
                   const std::string& subtype, const std::string& value,
                   const std::map<std::string, std::string>& extra) {
  if (Ingest* ingest = Ingest::getInstance())
    ingest->sendAnalyticsEvent(contextGuid, subcategory, type, subtype, value, extra);
}

// Empty when no Ingest instance exists.
std::string workflowName() {
  Ingest* ingest = Ingest::getInstance();
  return ingest ? ingest->getWorkflowName() : std::string();
}

void sendServiceEvent(const std::string& eventName) {
  if (VODWrapper* vod = VODWrapper::getInstance()) vod->sendServiceEvent("", eventName);
}

void setUIAction(int action) {
  if (WorkflowManager* wm = workflow()) wm->setCurrentUIAction(action);
}

void setWorkflowState(int state) {
  if (WorkflowManager* wm = workflow()) wm->setCurrentState(state);
}

// Both placeholder forms are replaced, "{appName}" first and then "{0}". For example, "Install
// {0}" with "X" gives "Install X".
std::string withProductName(std::string text, const std::string& productName) {
  StringUtils::replaceAll(text, "{appName}", productName);
  StringUtils::replaceAll(text, "{0}", productName);
  return text;
}

}  // namespace ui
