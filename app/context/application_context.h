// The installer's process-wide object: the modes of the run, the values of the command line
// and the configuration, the temporary folder, the logger and one instance of every
// long-lived manager. Every installer component reaches the managers through it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "app/config/config_xml.h"
#include "app/context/locked_text.h"
#include "foundation/cmdline/command_line_parser.h"

namespace zuvu {
class LogTargetDefault;
class Logger;
}  // namespace zuvu

class AsyncProductInstallManager;
class CompatibilityCheck;
class ConfigGuidHandler;
class FeaturesData;
class LctWorkflowHandler;
class LUDManager;
class MessageGateway;
class MessagingClientData;
class OnboardingCarouselManager;
class OtherInstallerHandler;
class ProductInstallManager;
class ProductsData;
class SurveyManager;
class UserProfile;
class ViewMediatorBase;
class VivuzoZiduzezHelper;
class WorkflowManager;

// The installer's version text.
inline constexpr const char* kInstallerVersion = "2.14.0.57";

// How the installer finds what it installs.
enum InstallerMode : int32_t {
  kInstallerModeNormal = 0,  // packages come from the package service
  kInstallerModeEsd = 1,     // packages lie beside the installer
  kInstallerModeOemEsd = 5,  // ESD with a delayed launch
};

class ApplicationContext {
 public:
  // The process-wide instance, constructed on the first call (from main, before any other
  // thread) and published only once its constructor has returned. Null when asked again
  // while that constructor runs.
  static ApplicationContext* getInstance();
  // The published instance, or null; never constructs one.
  static ApplicationContext* peekInstance();
  // Sets shuttingDown, destroys the instance and clears it; nothing when there is none.
  static void destroyInstance();
  // Whether the run is ending: a termination signal came, or the instance is being (or was)
  // destroyed, and no new one was made since. Any thread, also one that outlives the instance:
  // what a wait on a program of the user's gives way to.
  static bool runEnding();

  // The machine architecture is 1 (Intel) / 2 (Apple silicon, the process runs translated).
  static bool isIntelMachine();
  static bool isAppleSiliconMachine();
  // A copy of the UI locale.
  static std::string getLocale();
  // A copy of the platform name: "macarm64" when the process runs translated, else "mac".
  static std::string getPlatform();

  // Reads the command line, settles the modes and fills the configuration store from its
  // sources in order (bundle XML, embedded parameters or disk-image name, shared file, the
  // option "environment"). False only for a silent run requested by a non-root process.
  bool preInitialize(int argc, char** argv);
  // The family's shared configuration file into the store; true when a property was found.
  bool parseOluConfigXml();
  // The installed core package's version, asked from the installed package-installation
  // library; false when any step fails.
  bool getInstalledApplicationVersion(std::string& version);
  // The decoded context-parameter text of the installer's disk image; false when no value
  // was found or it does not decode.
  bool readEmbeddedData(std::string& text);
  // The Base64 value of the image's "ProductDetails"; false when there is none.
  bool readEmbeddedDataFromDmg(std::string& value);
  // Finds the disk-image file of the volume the installer runs from (the bundle as it would
  // lie in sourcePath when that is not empty); mountPath receives the volume even when the
  // image is then not found.
  bool getSelfDmgPath(const std::string& sourcePath, std::string& imagePath, std::string& mountPath);

  // Creates the view mediator and the install-time managers, and in the child opens the
  // message gateway. False only when the child's gateway cannot be initialised.
  bool initialize(int argc, char** argv);
  // Starts the workflow thread; true when it runs.
  bool startWorkflow();
  // The run's private temporary folder, made on the first call and removed with the context;
  // empty when it could not be made.
  std::string getTempExtractionPath();
  // True when "survey.test" exists in the maker's folder of the user's application support.
  bool isSurveyTestFlagSet() const;
  // Made on the first call and owned by the context.
  MessagingClientData* getMessagingClientData();
  OtherInstallerHandler* getOtherInstallerHandler();
  LctWorkflowHandler* getLctWorkflowHandler();

  // What guards the fields below: the context has no lock of its own. The main thread fills
  // them in preInitialize and initialize before startWorkflow starts the workflow thread (the
  // thread start orders those writes before every later read); after that only the workflow
  // thread writes them (the run's values: session and workflow ids, screen times, proxy
  // credentials, the lazily made collaborators and temporary folder), and other threads read
  // only the values fixed before it started. Exceptions are marked.

  // Stop flag of the workflow loop and the gateway's reader; atomic, any thread.
  std::atomic<bool> shuttingDown{false};
  // Written after the start too, by the gateway's channel thread (the parent's init message and
  // proxy credentials), the workflow thread and the page handler, while every analytics event
  // and request reads them: each has its own lock and is read as a copy.
  LockedText installHelperPipeName;
  LockedText proxyUserName;
  LockedText proxyPassword;
  LockedText selfUpdateVersion;
  LockedText sessionId;
  LockedText kwzWorkflow;
  std::atomic<bool> rememberProxyCredentials{false};
  std::string workflowId;
  std::string boskInstallerWorkflowId;
  bool testWorkflow = false;
  bool cleanupMode = false;
  // Set whenever the screen changes, from whichever thread changes it; atomic.
  std::atomic<int64_t> screenStartTime{0};
  std::string mountedVolumePath;
  std::string installerDmgPath;
  InstallerMode installerMode = kInstallerModeNormal;
  bool silentMode = false;
  bool silentUpdate = false;
  bool updateWorkflow = false;
  bool isAdmin = false;
  bool childProcess = false;
  bool stubMode = false;
  std::string tempExtractionPath;
  bool tempFolderCreated = false;
  std::string locale;
  std::string platformName;
  // Made by the constructor before the context is published; taken away only under the log
  // lock of application_context.cpp, which every log line through the context holds too.
  std::unique_ptr<zuvu::LogTargetDefault> logTarget;
  std::unique_ptr<zuvu::Logger> logger;
  int32_t machineArchitecture = 1;
  CommandLineParser commandLine;
  ConfigXml configXml;
  std::unique_ptr<ConfigGuidHandler> configGuidHandler;
  std::unique_ptr<UserProfile> userProfile;
  std::unique_ptr<MessageGateway> messageGateway;
  std::unique_ptr<WorkflowManager> workflowManager;
  std::unique_ptr<SurveyManager> surveyManager;
  std::unique_ptr<ViewMediatorBase> viewMediator;
  std::unique_ptr<CompatibilityCheck> compatibilityCheck;
  std::unique_ptr<ProductsData> productsData;
  std::unique_ptr<FeaturesData> featuresData;
  std::unique_ptr<AsyncProductInstallManager> asyncProductInstallManager;
  std::unique_ptr<MessagingClientData> messagingClientData;
  std::unique_ptr<VivuzoZiduzezHelper> vivuzoZiduzezHelper;
  std::unique_ptr<LUDManager> ludManager;
  std::unique_ptr<OtherInstallerHandler> otherInstallerHandler;
  std::unique_ptr<OnboardingCarouselManager> onboardingCarouselManager;
  std::unique_ptr<ProductInstallManager> productInstallManager;
  std::unique_ptr<LctWorkflowHandler> lctWorkflowHandler;

 private:
  ApplicationContext();
  ~ApplicationContext();
  ApplicationContext(const ApplicationContext&) = delete;
  ApplicationContext& operator=(const ApplicationContext&) = delete;

  void initLogger();
};

// True in silent mode and in stub mode (no page: error dialogs are skipped).
bool isSilentOrStubMode();
