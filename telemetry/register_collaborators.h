// Installs the telemetry component's implementations in the application core's registry.
#pragma once

namespace app {
struct CollaboratorFactories;
}

namespace telemetry {

// Sets the workflow-id store, the analytics event builder, the older event channel and the log
// collector workflow. Called before the application context exists.
void registerCollaborators(app::CollaboratorFactories& factories);

}  // namespace telemetry
