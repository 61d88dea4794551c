#include "telemetry/register_collaborators.h"

#include "app/collaborators/collaborator_factories.h"
#include "telemetry/analytics_framework.h"

namespace telemetry {

void registerCollaborators(app::CollaboratorFactories& factories) {
  factories.boskWorkflowId = [](int kind, bool create) { return getBoskWorkflowId(kind, create); };
}

}  // namespace telemetry
