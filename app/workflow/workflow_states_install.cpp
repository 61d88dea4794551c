// Handlers of the states of installation, hand-over and termination. Each is a hook that the
// installer fills in with the state's work; until then it says so in the log once and leaves the
// state as it is, so the machine keeps stepping.

#include "app/workflow/workflow_manager.h"

void WorkflowManager::processDownloadOluApplicationXmlState() { stateHandlerNotBuilt(__func__); }

void WorkflowManager::processDownloadAndLoadQirState() { stateHandlerNotBuilt(__func__); }

void WorkflowManager::StartInstallWorkflow() { stateHandlerNotBuilt(__func__); }

void WorkflowManager::processPostOLUAdminState() { stateHandlerNotBuilt(__func__); }

void WorkflowManager::processPostOluInstallParentState() { stateHandlerNotBuilt(__func__); }

void WorkflowManager::processLaunchOdsState() { stateHandlerNotBuilt(__func__); }

void WorkflowManager::processInstallAsyncProductState() { stateHandlerNotBuilt(__func__); }

void WorkflowManager::processInstallProductState() { stateHandlerNotBuilt(__func__); }

void WorkflowManager::processPostProductInstallState() { stateHandlerNotBuilt(__func__); }

void WorkflowManager::processLaunchLudState() { stateHandlerNotBuilt(__func__); }

void WorkflowManager::processLaunchAlreadyInstalledProductState() { stateHandlerNotBuilt(__func__); }

void WorkflowManager::processTerminateState() { stateHandlerNotBuilt(__func__); }
