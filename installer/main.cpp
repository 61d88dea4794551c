// The installer executable: every component above the application core installs its
// collaborators in the registry before the application context exists, then the entry runs.
#include "app/collaborators/collaborator_factories.h"
#include "app/main/installer_main.h"

namespace {

// One call per component that implements collaborators of the application core, in the order
// of building; a later one replaces the entries an earlier one set. Each component's
// registration has the shape `void registerCollaborators(app::CollaboratorFactories&)`:
//   install::registerCollaborators(factories);        (install/)
//   ui::registerCollaborators(factories);             (ui/)
//   signin_client::registerCollaborators(factories);  (signin-client/)
//   telemetry::registerCollaborators(factories);      (telemetry/)
// None of those components is built yet, so every entry keeps its plain implementation.
void registerComponentCollaborators(app::CollaboratorFactories& factories) { static_cast<void>(factories); }

}  // namespace

int main(int argc, char** argv) {
  registerComponentCollaborators(app::collaboratorFactories());
  return installerMain(argc, argv);
}
