/*
 * Builds the process-wide registry of manager factories and the fallback objects it starts with.
 * makePlain fills each entry with a factory whose object logs its construction through
 * notAvailable and returns an empty, false or default result. collaboratorFactories holds the copy
 * that subsystems overwrite. plainCollaboratorFactories holds a copy that never changes, and
 * create and resetCollaboratorFactories fall back to it. Some interfaces get the generic
 * PlainManager, which keeps their own default methods. The others get a hand-written class that
 * overrides their methods.
 */
#include "app/collaborators/collaborator_factories.h"

#include "app/collaborators/asset_downloader.h"
#include "app/collaborators/async_product_install_manager.h"
#include "app/collaborators/compatibility_check.h"
#include "app/collaborators/helper_tool_communicator.h"
#include "app/collaborators/ingest.h"
#include "app/collaborators/install_helper_interface.h"
#include "app/collaborators/lct_workflow_handler.h"
#include "app/collaborators/lud_manager.h"
#include "app/collaborators/message_gateway.h"
#include "app/collaborators/messaging_client_data.h"
#include "app/collaborators/onboarding_carousel_manager.h"
#include "app/collaborators/other_installer_handler.h"
#include "app/collaborators/product_install_manager.h"
#include "app/collaborators/survey_manager.h"
#include "app/collaborators/user_profile.h"
#include "app/collaborators/view_mediator_base.h"
#include "app/collaborators/vivuzo_ziduzez_helper.h"
#include "app/collaborators/vod_wrapper.h"
#include "app/context/app_log.h"
#include "app/context/application_context.h"
#include "app/workflow/installer_error_code.h"
#include "app/workflow/workflow_manager.h"

namespace app {
namespace {

// Until the subsystem that owns a manager installs the real one, the plain one keeps the
// installer running and leaves a trace of every call it drops.
void notAvailable(const char* module, const char* operation) {
  qevLog(module, zuvu::LOG_LEVEL_DEBUG, nullptr, "%s: no implementation installed, %s does nothing", module,
         operation);
}

// Makes an interface concrete without overriding anything, so each call runs the interface's own
// default body. The interface therefore needs an accessible default constructor and no pure
// virtual method, or plain<Interface> stops compiling. For example, plain<CompatibilityCheck>
// yields checkProductCompatibility returning 0, and plain<HelperToolCommunicator> yields
// kReBlessHelperUnavailable.
template <typename Interface>
class PlainManager : public Interface {
 public:
  explicit PlainManager(const char* name) { notAvailable(name, "construction"); }
};

// Serves both the windowed and the silent mediator entries, and name_ tells the two apart in the
// log.
class PlainViewMediator : public ViewMediatorBase {
 public:
  // Keeps the pointer, not a copy, so name must outlive the mediator; makePlain passes string
  // literals.
  explicit PlainViewMediator(const char* name) : name_(name) { notAvailable(name_, "construction"); }
  void handleMessageFromView(const std::string&, const std::string&) override {
    notAvailable(name_, "handleMessageFromView");
  }
  void sendMessageToView(const std::string&, const std::string&) override { notAvailable(name_, "sendMessageToView"); }
  void bringApplicationToFront() override { notAvailable(name_, "bringApplicationToFront"); }
  std::string getWindowDimsArgument() override {
    notAvailable(name_, "getWindowDimsArgument");
    return {};
  }
  void setCloseButtonEnabled(bool) override { notAvailable(name_, "setCloseButtonEnabled"); }

 private:
  const char* name_;
};

class PlainSurveyManager : public SurveyManager {
 public:
  PlainSurveyManager() { notAvailable(kName, "construction"); }
  void setSurveyState(int) override { notAvailable(kName, "setSurveyState"); }
  void sendSurveyRenderAnalytics(const std::string&) override { notAvailable(kName, "sendSurveyRenderAnalytics"); }
  void sendSurveyActionAnalytics(const std::string&) override { notAvailable(kName, "sendSurveyActionAnalytics"); }

 private:
  static constexpr const char* kName = "SurveyManager";
};

class PlainOnboardingCarouselManager : public OnboardingCarouselManager {
 public:
  PlainOnboardingCarouselManager() { notAvailable(kName, "construction"); }
  void showOnboarding() override { notAvailable(kName, "showOnboarding"); }
  void sendRenderAnalytics(const std::string&) override { notAvailable(kName, "sendRenderAnalytics"); }
  void sendActionAnalytics(const std::string&) override { notAvailable(kName, "sendActionAnalytics"); }

 private:
  static constexpr const char* kName = "OnboardingCarouselManager";
};

class PlainLctWorkflowHandler : public LctWorkflowHandler {
 public:
  PlainLctWorkflowHandler() { notAvailable(kName, "construction"); }
  void downloadLCT() override { notAvailable(kName, "downloadLCT"); }
  void startLctWorkflow(const std::string&) override { notAvailable(kName, "startLctWorkflow"); }
  void performPostLCtWorkflowActions() override { notAvailable(kName, "performPostLCtWorkflowActions"); }

 private:
  static constexpr const char* kName = "LctWorkflowHandler";
};

class PlainVODWrapper : public VODWrapper {
 public:
  PlainVODWrapper() { notAvailable(kName, "construction"); }
  void sendServiceEvent(const std::string&, const std::string&) override { notAvailable(kName, "sendServiceEvent"); }
  void sendServiceEventWithParams(const std::string&, const std::string&,
                                  const std::map<std::string, std::string>&) override {
    notAvailable(kName, "sendServiceEventWithParams");
  }
  void sendProxyModeEvent() override { notAvailable(kName, "sendProxyModeEvent"); }

 private:
  static constexpr const char* kName = "VODWrapper";
};

class PlainUserProfile : public UserProfile {
 public:
  PlainUserProfile() { notAvailable("UserProfile", "construction"); }
  void initSignInConfig(const std::string&) override { notAvailable("UserProfile", "initSignInConfig"); }
  bool checkIfUserLoggedIn() override {
    notAvailable("UserProfile", "checkIfUserLoggedIn");
    return false;
  }
  void initializeZynWrapper() override { notAvailable("UserProfile", "initializeZynWrapper"); }
  bool waitForZynReady() override {
    notAvailable("UserProfile", "waitForZynReady");
    return false;
  }
  SignInResult storeDeviceTokenAndGetUserProfile() override {
    notAvailable("UserProfile", "storeDeviceTokenAndGetUserProfile");
    // Where the result is more than a bool, the plain profile returns what UserProfile's own
    // implementation gives, so callers see the interface's default values.
    return UserProfile::storeDeviceTokenAndGetUserProfile();
  }
  int32_t pollBrowserDelegationStatus(std::string& code) override {
    notAvailable("UserProfile", "pollBrowserDelegationStatus");
    return UserProfile::pollBrowserDelegationStatus(code);
  }
  bool getProxyCredentials() override {
    notAvailable("UserProfile", "getProxyCredentials");
    return false;
  }
  std::string getZUZUUrl(SignInUrlStatus& status) override {
    notAvailable("UserProfile", "getZUZUUrl");
    return UserProfile::getZUZUUrl(status);
  }
  bool getDeviceTokenFromAuthCode(const std::string&) override {
    notAvailable("UserProfile", "getDeviceTokenFromAuthCode");
    return false;
  }
  bool getWebSSOUrls(std::string&, std::string&) override {
    notAvailable("UserProfile", "getWebSSOUrls");
    return false;
  }
  void setWebSSOStartTime() override { notAvailable("UserProfile", "setWebSSOStartTime"); }
  std::string getWebSSOElapsedSeconds() override {
    notAvailable("UserProfile", "getWebSSOElapsedSeconds");
    return UserProfile::getWebSSOElapsedSeconds();
  }
  void setDelegatedRequestId(const std::string&) override { notAvailable("UserProfile", "setDelegatedRequestId"); }
  bool openInWebSSOBrowser(const std::string&) override {
    notAvailable("UserProfile", "openInWebSSOBrowser");
    return false;
  }
  // Without a sign-in client the configured browser is the one the configuration names.
  std::string getWebSSOBrowser() const override {
    // This is the only method here that does not log. With no context from peekInstance the
    // browser is an empty string.
    ApplicationContext* ctx = ApplicationContext::peekInstance();
    return ctx ? ctx->configXml.getBrowser() : std::string();
  }
};

// Overrides the two methods MessageGateway declares pure, plus sendMessageToOtherViewMediator.
// connectionState, sendPacket and the rest keep the interface defaults, so a plain gateway reports
// 0 (inactive) and sendPacket returns -4.
class PlainMessageGateway : public MessageGateway {
 public:
  PlainMessageGateway() { notAvailable("MessageGateway", "construction"); }
  bool InitMessageGateway(const CommandLineParser&) override {
    notAvailable("MessageGateway", "InitMessageGateway");
    return false;
  }
  void blessHelperTool() override { notAvailable("MessageGateway", "blessHelperTool"); }
  void sendMessageToOtherViewMediator(const std::string&, const std::string&, bool) override {
    notAvailable("MessageGateway", "sendMessageToOtherViewMediator");
  }
};

// Without a package downloader every download gives up at once, and, as the real one does when
// it gives up, raises the download error itself, so the workflow does not retry forever.
class PlainAssetDownloader : public AssetDownloader {
 public:
  PlainAssetDownloader() { notAvailable("AssetDownloader", "construction"); }
  // The path argument is left as the caller passed it.
  bool downloadApplicationsXml(std::string&) override { return giveUp("downloadApplicationsXml"); }
  bool downloadAsset(const std::string&, const std::string&, bool) override { return giveUp("downloadAsset"); }

 private:
  static bool giveUp(const char* operation) {
    notAvailable("AssetDownloader", operation);
    ApplicationContext* ctx = ApplicationContext::peekInstance();
    // kErrorDownload is raised only once a context with a workflow manager exists; before that the
    // failure shows only in the log and the false result.
    if (ctx && ctx->workflowManager) ctx->workflowManager->setWorkflowError(kErrorDownload, false);
    return false;
  }
};

// Overrides sendAnalyticsEvent, which is pure in Ingest, plus the field and user setters.
// sendErrorEvent, initialize and sendQuitEvent keep Ingest's defaults, so initialize returns
// false.
class PlainIngest : public Ingest {
 public:
  PlainIngest() { notAvailable("Ingest", "construction"); }
  bool sendAnalyticsEvent(const std::string&, const std::string&, const std::string&, const std::string&,
                          const std::string&, const std::map<std::string, std::string>&) override {
    notAvailable("Ingest", "sendAnalyticsEvent");
    return false;
  }
  void addCountParams(std::map<std::string, std::string>&) override { notAvailable("Ingest", "addCountParams"); }
  void addErrorParams(std::map<std::string, std::string>&) override { notAvailable("Ingest", "addErrorParams"); }
  void addPageParams(std::map<std::string, std::string>&) override { notAvailable("Ingest", "addPageParams"); }
  std::string getWorkflowName() override {
    notAvailable("Ingest", "getWorkflowName");
    return {};
  }
  void setUserGuid(const std::string&) override { notAvailable("Ingest", "setUserGuid"); }
  void setServiceLevel(const std::string&) override { notAvailable("Ingest", "setServiceLevel"); }
  void setServiceCode(const std::string&) override { notAvailable("Ingest", "setServiceCode"); }
  void setCountryCode(const std::string&) override { notAvailable("Ingest", "setCountryCode"); }
};

template <typename Interface>
Factory<Interface> plain(const char* name) {
  // The lambda captures the name pointer, so name must have static lifetime, as the literals
  // passed below do. Each call of the factory makes a new object.
  return [name] { return std::unique_ptr<Interface>(new PlainManager<Interface>(name)); };
}

// Sets all 21 members of CollaboratorFactories, so no entry of the plain copy is empty and the
// fallback in create can call it without checking.
CollaboratorFactories makePlain() {
  CollaboratorFactories f;
  f.userProfile = [] { return std::unique_ptr<UserProfile>(new PlainUserProfile); };
  f.messageGateway = [] { return std::unique_ptr<MessageGateway>(new PlainMessageGateway); };
  f.surveyManager = [] { return std::unique_ptr<SurveyManager>(new PlainSurveyManager); };
  f.compatibilityCheck = plain<CompatibilityCheck>("CompatibilityCheck");
  f.asyncProductInstallManager = plain<AsyncProductInstallManager>("AsyncProductInstallManager");
  f.vivuzoZiduzezHelper = plain<VivuzoZiduzezHelper>("VivuzoZiduzezHelper");
  f.ludManager = plain<LUDManager>("LUDManager");
  f.productInstallManager = plain<ProductInstallManager>("ProductInstallManager");
  f.onboardingCarouselManager = [] {
    return std::unique_ptr<OnboardingCarouselManager>(new PlainOnboardingCarouselManager);
  };
  f.messagingClientData = plain<MessagingClientData>("MessagingClientData");
  f.otherInstallerHandler = plain<OtherInstallerHandler>("OtherInstallerHandler");
  f.lctWorkflowHandler = [] { return std::unique_ptr<LctWorkflowHandler>(new PlainLctWorkflowHandler); };
  // argc and argv are ignored, and the plain windowed mediator shows nothing.
  f.viewMediatorUI = [](int, char**) {
    return std::unique_ptr<ViewMediatorBase>(new PlainViewMediator("ViewMediatorUI"));
  };
  f.viewMediatorSilent = [] { return std::unique_ptr<ViewMediatorBase>(new PlainViewMediator("ViewMediatorSilent")); };
  // Logs under the module name "ViewMediatorUIMac" and loads no translation.
  f.loadTranslations = [](ViewMediatorBase&, const std::string&) {
    notAvailable("ViewMediatorUIMac", "loadTranslations");
  };
  f.ingest = [] { return std::unique_ptr<Ingest>(new PlainIngest); };
  f.vodWrapper = [] { return std::unique_ptr<VODWrapper>(new PlainVODWrapper); };
  f.assetDownloader = [] { return std::unique_ptr<AssetDownloader>(new PlainAssetDownloader); };
  f.installHelperInterface = plain<InstallHelperInterface>("InstallHelperInterface");
  f.helperToolCommunicator = plain<HelperToolCommunicator>("HelperToolCommunicator");
  // Returns an empty id and stores nothing for any kind or create flag, matching what
  // AnalyticsFramework promises while no store is installed.
  f.boskWorkflowId = [](int, bool) {
    notAvailable("AnalyticsFramework", "getBoskWorkflowId");
    return std::string();
  };
  return f;
}

}  // namespace

// A function-local static built by makePlain on the first call; C++11 makes that first
// initialisation thread-safe. Subsystems assign its entries. An entry later set to an empty
// function makes create and AnalyticsFramework use the plain entry instead.
CollaboratorFactories& collaboratorFactories() {
  static CollaboratorFactories registry = makePlain();
  return registry;
}

const CollaboratorFactories& plainCollaboratorFactories() {
  // A separate const copy that nothing assigns to, so it still holds the plain factories after
  // subsystems have changed the registry.
  static const CollaboratorFactories plainOnes = makePlain();
  return plainOnes;
}

// Copies each std::function of the plain copy over the registry. Objects already made by earlier
// factories are separate unique_ptrs and are not affected.
void resetCollaboratorFactories() { collaboratorFactories() = plainCollaboratorFactories(); }

}  // namespace app
