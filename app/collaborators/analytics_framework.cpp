/*
 * Fetches the stored workflow id through the registry's boskWorkflowId entry, or the plain entry
 * when that one was emptied.
 */
#include "app/collaborators/analytics_framework.h"

#include "app/collaborators/collaborator_factories.h"

std::string AnalyticsFramework::getBoskWorkflowId(int kind, bool create) {
  const auto& entry = app::collaboratorFactories().boskWorkflowId;
  return entry ? entry(kind, create) : app::plainCollaboratorFactories().boskWorkflowId(kind, create);
}
