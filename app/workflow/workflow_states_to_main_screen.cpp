// Handlers of the states from sign-in to the main screen. Each is a hook that the installer fills
// in with the state's work; until then it says so in the log once and leaves the state as it is,
// so the machine keeps stepping.

#include "app/workflow/workflow_manager.h"

void WorkflowManager::processStartSigninWorkflowState() { stateHandlerNotBuilt(__func__); }

void WorkflowManager::processSsoPollingState() { stateHandlerNotBuilt(__func__); }

void WorkflowManager::processSigninCompleteState() { stateHandlerNotBuilt(__func__); }

void WorkflowManager::processCheckForPlatformCompatibilityAuthState() { stateHandlerNotBuilt(__func__); }

void WorkflowManager::processCheckProductSystemRequirementsAuthState() { stateHandlerNotBuilt(__func__); }

void WorkflowManager::processShowGdprScreenState() { stateHandlerNotBuilt(__func__); }

void WorkflowManager::processGdprScreenShownState() { stateHandlerNotBuilt(__func__); }

void WorkflowManager::processShowMainScreenState() { stateHandlerNotBuilt(__func__); }
