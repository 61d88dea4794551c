// Handlers of the states from the machine-wide locks to the welcome screen. Each is a hook that
// the installer fills in with the state's work; until then it says so in the log once and leaves
// the state as it is, so the machine keeps stepping.

#include "app/workflow/workflow_manager.h"

void WorkflowManager::processAcquireLocksState() { stateHandlerNotBuilt(__func__); }

void WorkflowManager::processCheckGeneralSystemRequirementsState() { stateHandlerNotBuilt(__func__); }

void WorkflowManager::processCheckForProxyState() { stateHandlerNotBuilt(__func__); }

void WorkflowManager::processNetworkCheckState() { stateHandlerNotBuilt(__func__); }

void WorkflowManager::processCheckAlreadyInstalledProductState() { stateHandlerNotBuilt(__func__); }

void WorkflowManager::processShowWelcomeScreenState() { stateHandlerNotBuilt(__func__); }
