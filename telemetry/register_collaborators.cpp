/*
 * Fills the registry's factory slots; each Ingest, VODWrapper and LctWorkflowHandler factory
 * returns a new instance on every call.
 */
#include "telemetry/register_collaborators.h"

#include "app/collaborators/collaborator_factories.h"
#include "telemetry/analytics_framework.h"
#include "telemetry/ingest.h"
#include "telemetry/lct_workflow_handler.h"
#include "telemetry/vod_wrapper.h"

namespace telemetry {

void registerCollaborators(app::CollaboratorFactories& factories) {
  // Passes kind and create to getBoskWorkflowId unchanged.
  factories.boskWorkflowId = [](int kind, bool create) { return getBoskWorkflowId(kind, create); };
  factories.ingest = [] { return std::unique_ptr<::Ingest>(new Ingest); };
  factories.vodWrapper = [] { return std::unique_ptr<::VODWrapper>(new VODWrapper); };
  factories.lctWorkflowHandler = [] { return std::unique_ptr<::LctWorkflowHandler>(new LctWorkflowHandler); };
}

}  // namespace telemetry
