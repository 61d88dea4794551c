// How the mediators reach the rest of the installer: the application context's managers,
// analytics and the older event channel. Every call copes with a missing context or manager
// (a mediator outlives neither, but tests build mediators alone).
#pragma once

#include <map>
#include <string>

class ApplicationContext;
class WorkflowManager;

namespace ui {

// The published application context, or null.
ApplicationContext* context();
// The context's workflow manager, or null.
WorkflowManager* workflow();

// One analytics event through the process-wide builder.
void sendAnalytics(const std::string& contextGuid, const std::string& subcategory, const std::string& type,
                   const std::string& subtype, const std::string& value,
                   const std::map<std::string, std::string>& extra = {});
// The builder's workflow name of the current workflow kind.
std::string workflowName();
// One service event of the older event channel.
void sendServiceEvent(const std::string& eventName);

// text with the product name in place of its placeholder; the translations write it both as
// "{appName}" and as "{0}", so either is replaced.
std::string withProductName(std::string text, const std::string& productName);

// The workflow's pending UI action, and its state key written directly.
void setUIAction(int action);
void setWorkflowState(int state);

}  // namespace ui
