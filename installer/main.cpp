// The installer executable: every component above the application core installs its
// collaborators in the registry before the application context exists, then the entry runs.
#include <csignal>
#include <cstdlib>

#include "app/collaborators/collaborator_factories.h"
#include "app/main/installer_main.h"
#include "install/register_collaborators.h"
#if INSTALLER_HAS_SIGNIN_CLIENT
#include "signin-client/register_collaborators.h"
#endif
#include "telemetry/register_collaborators.h"
#include "ui/register_collaborators.h"

namespace {

// One call per component that implements collaborators of the application core, in the order
// of building; a later one replaces the entries an earlier one set. Each component's
// registration has the shape `void registerCollaborators(app::CollaboratorFactories&)`:
//   install::registerCollaborators(factories);        (install/)
//   ui::registerCollaborators(factories);             (ui/)
//   signin_client::registerCollaborators(factories);  (signin-client/)
//   telemetry::registerCollaborators(factories);      (telemetry/)
// Entries of components not built yet keep their plain implementation.
void registerComponentCollaborators(app::CollaboratorFactories& factories) {
  install::registerCollaborators(factories);
  ui::registerCollaborators(factories);
#if INSTALLER_HAS_SIGNIN_CLIENT
  signin_client::registerCollaborators(factories);
#endif
  telemetry::registerCollaborators(factories);
}

}  // namespace

int main(int argc, char** argv) {
#ifdef INSTALLER_TEST_HOOKS
  // The tests of a signal that comes before the handlers: the process stops itself before it
  // installs them, and goes on when continued (SIGCONT). Only in the tests' build.
  if (std::getenv("INSTALLER_TEST_STOP_BEFORE_HANDLERS")) ::raise(SIGSTOP);
#endif
  registerComponentCollaborators(app::collaboratorFactories());
  return installerMain(argc, argv);
}
