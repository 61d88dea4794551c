// How the application core makes the managers of the subsystems above it: one factory per
// manager, set by those subsystems before the application context is created. Each factory
// defaults to a plain implementation that does nothing and says so in the log.
#pragma once

#include <functional>
#include <memory>
#include <string>

class AssetDownloader;
class AsyncProductInstallManager;
class CompatibilityCheck;
class HelperToolCommunicator;
class Ingest;
class InstallHelperInterface;
class LctWorkflowHandler;
class LUDManager;
class MessageGateway;
class MessagingClientData;
class OnboardingCarouselManager;
class OtherInstallerHandler;
class ProductInstallManager;
class SurveyManager;
class UserProfile;
class VODWrapper;
class ViewMediatorBase;
class VivuzoZiduzezHelper;

namespace app {

template <typename T>
using Factory = std::function<std::unique_ptr<T>()>;

struct CollaboratorFactories {
  Factory<UserProfile> userProfile;
  Factory<MessageGateway> messageGateway;
  Factory<SurveyManager> surveyManager;
  Factory<CompatibilityCheck> compatibilityCheck;
  Factory<AsyncProductInstallManager> asyncProductInstallManager;
  Factory<VivuzoZiduzezHelper> vivuzoZiduzezHelper;
  Factory<LUDManager> ludManager;
  Factory<ProductInstallManager> productInstallManager;
  Factory<OnboardingCarouselManager> onboardingCarouselManager;
  Factory<MessagingClientData> messagingClientData;
  Factory<OtherInstallerHandler> otherInstallerHandler;
  Factory<LctWorkflowHandler> lctWorkflowHandler;
  // The windowed mediator, built with the process arguments.
  std::function<std::unique_ptr<ViewMediatorBase>(int argc, char** argv)> viewMediatorUI;
  // The silent mediator of the child and of a silent parent.
  Factory<ViewMediatorBase> viewMediatorSilent;
  // Loads the page translations of a locale into the windowed mediator.
  std::function<void(ViewMediatorBase& mediator, const std::string& locale)> loadTranslations;
  Factory<Ingest> ingest;
  Factory<VODWrapper> vodWrapper;
  // Made where they are used (the hand-over states); real ones may hand out a shared instance.
  Factory<AssetDownloader> assetDownloader;
  Factory<InstallHelperInterface> installHelperInterface;
  Factory<HelperToolCommunicator> helperToolCommunicator;
  // AnalyticsFramework::getBoskWorkflowId: the stored workflow id of a kind.
  std::function<std::string(int kind, bool create)> boskWorkflowId;
};

// The process-wide registry, filled with the plain implementations until a subsystem sets
// its entries (before the application context is created). Each component above the
// application core offers one `registerCollaborators(app::CollaboratorFactories&)` that sets
// its entries; the installer executable calls them all at start-up.
CollaboratorFactories& collaboratorFactories();
// The plain implementations; no entry is empty.
const CollaboratorFactories& plainCollaboratorFactories();
// Puts every entry of the registry back to its plain implementation.
void resetCollaboratorFactories();

// Makes an object with the registry's entry, or the plain one when the entry was emptied.
template <typename T>
std::unique_ptr<T> create(Factory<T> CollaboratorFactories::*entry) {
  const Factory<T>& factory = collaboratorFactories().*entry;
  return factory ? factory() : (plainCollaboratorFactories().*entry)();
}

}  // namespace app
