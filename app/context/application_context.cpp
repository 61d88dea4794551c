#include "app/context/application_context.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "app/collaborators/async_product_install_manager.h"
#include "app/collaborators/collaborator_factories.h"
#include "app/collaborators/compatibility_check.h"
#include "app/collaborators/ingest.h"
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
#include "app/config/config_guid_handler.h"
#include "app/context/app_log.h"
#include "app/context/termination_request.h"
#include "app/features/features_data.h"
#include "app/products/products_data.h"
#include "app/workflow/workflow_manager.h"
#include "compat/platform/no_links.h"
#include "compat/platform/owned_fd.h"
#include "compat/platform/settings.h"
#include "foundation/files/file_utils.h"
#include "foundation/log/log_target_default.h"
#include "foundation/log/log_target_registry.h"
#include "foundation/log/logger.h"
#include "foundation/strings/string_utils.h"
#include "foundation/system/os_info.h"

namespace {

constexpr const char* kModule = "ApplicationContext";
constexpr const char* kLogTargetName = "QevB_Logs";
constexpr const char* kLogFileName = "Qev.log";

// The published context, and the one whose logger the log callback writes to: the second
// stays set while the context is torn down, so the managers' last lines are still written.
std::atomic<ApplicationContext*> gInstance{nullptr};
std::atomic<ApplicationContext*> gLogInstance{nullptr};
// While the context is built or torn down nobody gets (or makes) one.
std::atomic<bool> gConstructing{false};
// Set once destroyInstance starts, cleared when a new instance is made (tests make several).
std::atomic<bool> gEnded{false};

// Keeps the library and module names of one message together with its entry, and keeps the
// logger alive while a message is on its way. Recursive: a target may log while it writes.
std::recursive_mutex& logMutex() {
  static std::recursive_mutex mutex;
  return mutex;
}

void logLine(int level, const char* errorTag, const char* format, ...) ZUVU_PRINTF(3, 4);
void logLine(int level, const char* errorTag, const char* format, ...) {
  char message[4096];
  va_list args;
  va_start(args, format);
  std::vsnprintf(message, sizeof message, format, args);
  va_end(args);
  qevLog(kModule, level, errorTag, "%s", message);
}

}  // namespace

int appLogCallback(int level, const char* library, const char* module, const char* /*context*/,
                   const char* errorTag, const char* format, ...) {
  std::lock_guard<std::recursive_mutex> lock(logMutex());
  ApplicationContext* context = gLogInstance.load(std::memory_order_acquire);
  if (!context || !context->logger || !format) return 0;
  context->logger->setLibraryName(library ? library : "");
  context->logger->setModuleName(module ? module : "");
  va_list args;
  va_start(args, format);
  context->logger->vlog(level, errorTag, library, format, args);
  va_end(args);
  return 0;
}

// ---- Lifetime ----

ApplicationContext* ApplicationContext::getInstance() {
  if (ApplicationContext* context = gInstance.load(std::memory_order_acquire)) return context;
  // A manager that asks while the context is being built gets nothing rather than a second
  // context.
  if (gConstructing) return nullptr;
  gConstructing = true;
  gEnded = false;
  auto* context = new ApplicationContext();
  gConstructing = false;
  gLogInstance.store(context, std::memory_order_release);
  gInstance.store(context, std::memory_order_release);
  return context;
}

bool ApplicationContext::runEnding() { return app::TerminationRequest::signal() != 0 || gEnded.load(); }

ApplicationContext* ApplicationContext::peekInstance() { return gInstance.load(std::memory_order_acquire); }

void ApplicationContext::destroyInstance() {
  ApplicationContext* context = gInstance.load(std::memory_order_acquire);
  if (!context) return;
  gEnded = true;
  context->shuttingDown = true;
  // The workflow's threads end while they can still reach the context; after that nobody may
  // reach a context whose members are being destroyed.
  if (context->workflowManager) context->workflowManager->stopThreads();
  // So do the sign-in SDK's notifier runs, which look the profile up through the context.
  if (context->userProfile) context->userProfile->stopSignInSdk();
  gConstructing = true;
  gInstance.store(nullptr, std::memory_order_release);
  delete context;
  gConstructing = false;
}

ApplicationContext::ApplicationContext() {
  isAdmin = compat::Settings::instance().isRoot();
  initLogger();
  int architecture = kOSArchitectureNative;
  GetCurrentOSArchitecture(architecture);
  machineArchitecture = architecture;
  platformName = machineArchitecture == kOSArchitectureTranslated ? "macarm64" : "mac";

  userProfile = app::create(&app::CollaboratorFactories::userProfile);
  messageGateway = app::create(&app::CollaboratorFactories::messageGateway);
  workflowManager = std::make_unique<WorkflowManager>();
  surveyManager = app::create(&app::CollaboratorFactories::surveyManager);
  compatibilityCheck = app::create(&app::CollaboratorFactories::compatibilityCheck);
  productsData = std::make_unique<ProductsData>();
  featuresData = std::make_unique<FeaturesData>();
  asyncProductInstallManager = app::create(&app::CollaboratorFactories::asyncProductInstallManager);
  vivuzoZiduzezHelper = app::create(&app::CollaboratorFactories::vivuzoZiduzezHelper);
  ludManager = app::create(&app::CollaboratorFactories::ludManager);
  configGuidHandler = std::make_unique<ConfigGuidHandler>();
}

void ApplicationContext::initLogger() {
  std::string folder;
  errno = 0;
  const bool found = FileUtils::getFolderPath(folder_type::kUserLogs, folder);
  int error = found ? 0 : errno;
  if (!found) {
    // Only for the message: the folder the look-up was after.
    FileUtils::getHomeDirectory(folder);
    FileUtils::appendPathComponent(folder, "Library");
    FileUtils::appendPathComponent(folder, "Logs");
  }
  FileUtils::appendPathComponent(folder, "Lumora");
  FileUtils::appendPathComponent(folder, "OLU");
  if (found) {
    // One walk from the home, as the log file's own opening: the log folder the look-up checked
    // is never reopened by its name, so a link swapped in since then fails the walk instead of
    // leading it elsewhere.
    constexpr mode_t kLogFoldersMode = 0777;  // less the process's mask
    const compat::OwnedFd made(compat::nolinks::openFolder(folder, true, kLogFoldersMode));
    if (made.get() == -1) error = errno;
  }

  logTarget = std::make_unique<zuvu::LogTargetDefault>(kLogTargetName);
  errno = 0;
  if (!logTarget->setLogLocation(kLogFileName, found ? folder.c_str() : "")) {
    if (error == 0) error = errno;
    std::fprintf(stderr, "The installer log cannot be written in %s (%s); the installer goes on without it.\n",
                 folder.c_str(), error ? compat::nolinks::causeOf(error).c_str() : "it cannot be opened");
  }
  logTarget->setLogLevel(zuvu::LOG_LEVEL_INFO);
  zuvu::LogTargetRegistry::instance().addTarget(logTarget.get());

  logger = std::make_unique<zuvu::Logger>(kLogTargetName, "", isAdmin ? "Admin" : "Setup", "Setup", kModule);
  ZUVUUtils::setLogSink(gQevLogCallback, nullptr);
  logger->info("*********************** Workflow start. Version: %s **************************", kInstallerVersion);

  std::string path;
  FileUtils::createStandardFolder(folder_type::kOrvixUser, path, true);
  FileUtils::createStandardFolder(folder_type::kZuvuUser, path, true);
}

ApplicationContext::~ApplicationContext() {
  // The workflow's threads call the managers below, so they end before any manager goes.
  if (workflowManager) workflowManager->stopThreads();
  // So does the deep-link request thread, which reports its answer as an event: the handler
  // waits for it, so it goes before the event channels.
  configGuidHandler.reset();
  VODWrapper::destroyInstance();
  Ingest::destroyInstance();

  lctWorkflowHandler.reset();
  productsData.reset();
  ludManager.reset();
  asyncProductInstallManager.reset();
  messagingClientData.reset();
  viewMediator.reset();
  onboardingCarouselManager.reset();
  productInstallManager.reset();
  surveyManager.reset();
  compatibilityCheck.reset();
  featuresData.reset();
  vivuzoZiduzezHelper.reset();
  otherInstallerHandler.reset();
  workflowManager.reset();
  messageGateway.reset();
  // The sign-in SDK was stopped in destroyInstance, while its notifier runs could still reach the
  // profile through the context; nothing reaches it through the context now.
  userProfile.reset();

  if (tempFolderCreated && !tempExtractionPath.empty() && FileUtils::fileExists(tempExtractionPath) &&
      !FileUtils::deleteDirectory(tempExtractionPath, true)) {
    logLine(zuvu::LOG_LEVEL_ERROR, nullptr, "Failed to delete directory in temp.");
  }

  std::unique_ptr<zuvu::LogTargetDefault> retiredTarget;
  std::unique_ptr<zuvu::Logger> retiredLogger;
  {
    std::lock_guard<std::recursive_mutex> lock(logMutex());
    if (logger)
      logger->info("*********************** Workflow end. Version: %s **************************", kInstallerVersion);
    retiredTarget = std::move(logTarget);
    retiredLogger = std::move(logger);
    // Nothing may reach the retired logger through the published pointers from here on.
    gInstance.store(nullptr, std::memory_order_release);
    gLogInstance.store(nullptr, std::memory_order_release);
  }
  // Outside the log lock: a thread inside the registry may be waiting for that lock.
  if (retiredTarget) {
    zuvu::LogTargetRegistry::instance().removeTarget(retiredTarget.get());
    retiredTarget.reset();
  }
  retiredLogger.reset();
}

// ---- Small operations ----

bool ApplicationContext::isIntelMachine() {
  ApplicationContext* context = getInstance();
  return context && context->machineArchitecture == kOSArchitectureNative;
}

bool ApplicationContext::isAppleSiliconMachine() {
  ApplicationContext* context = getInstance();
  return context && context->machineArchitecture == kOSArchitectureTranslated;
}

std::string ApplicationContext::getLocale() {
  ApplicationContext* context = getInstance();
  return context ? context->locale : std::string();
}

std::string ApplicationContext::getPlatform() {
  ApplicationContext* context = getInstance();
  return context ? context->platformName : std::string();
}

bool isSilentOrStubMode() {
  ApplicationContext* context = ApplicationContext::getInstance();
  return context && (context->silentMode || context->stubMode);
}

bool ApplicationContext::isSurveyTestFlagSet() const {
  std::string path;
  if (!FileUtils::getFolderPath(folder_type::kOrvixUser, path)) return false;
  FileUtils::appendPathComponent(path, "survey.test");
  return FileUtils::fileExists(path);
}

MessagingClientData* ApplicationContext::getMessagingClientData() {
  if (!messagingClientData) messagingClientData = app::create(&app::CollaboratorFactories::messagingClientData);
  return messagingClientData.get();
}

OtherInstallerHandler* ApplicationContext::getOtherInstallerHandler() {
  if (!otherInstallerHandler) otherInstallerHandler = app::create(&app::CollaboratorFactories::otherInstallerHandler);
  return otherInstallerHandler.get();
}

LctWorkflowHandler* ApplicationContext::getLctWorkflowHandler() {
  if (!lctWorkflowHandler) lctWorkflowHandler = app::create(&app::CollaboratorFactories::lctWorkflowHandler);
  return lctWorkflowHandler.get();
}

std::string ApplicationContext::getTempExtractionPath() {
  if (tempExtractionPath.empty()) {
    tempFolderCreated = true;
    std::string path;
    FileUtils::getFolderPath(folder_type::kTmp, path);
    std::string guid;
    StringUtils::createGUID(guid);
    FileUtils::appendPathComponent(path, guid);
    tempExtractionPath = path;
    // Made here rather than through createDirectory so that the folder is private from the
    // start and a folder someone else prepared under that name is never adopted.
    if (::mkdir(path.c_str(), 0700) != 0) {
      logLine(zuvu::LOG_LEVEL_ERROR, "InitError", "Failed to created directory in temp.");
      return {};
    }
    logLine(zuvu::LOG_LEVEL_DEBUG, nullptr, "Temp Location for extraction is %s", path.c_str());
  } else if (!FileUtils::fileExists(tempExtractionPath)) {
    // A creation that failed is not tried again, and later callers must not take the
    // remembered path for a usable folder.
    return {};
  }
  return tempExtractionPath;
}

// ---- Initialisation and workflow ----

bool ApplicationContext::initialize(int argc, char** argv) {
  logLine(zuvu::LOG_LEVEL_DEBUG, nullptr, "Initializing the application");
  if (!childProcess) userProfile->initSignInConfig(configXml.getEnvironment());

  if (!childProcess && !silentMode && !stubMode) {
    const auto& factories = app::collaboratorFactories();
    const auto& plain = app::plainCollaboratorFactories();
    viewMediator = factories.viewMediatorUI ? factories.viewMediatorUI(argc, argv) : plain.viewMediatorUI(argc, argv);
    if (viewMediator) {
      if (factories.loadTranslations)
        factories.loadTranslations(*viewMediator, locale);
      else
        plain.loadTranslations(*viewMediator, locale);
    }
  } else {
    viewMediator = app::create(&app::CollaboratorFactories::viewMediatorSilent);
  }

  productInstallManager = app::create(&app::CollaboratorFactories::productInstallManager);
  if (configXml.isInAppInstaller())
    onboardingCarouselManager = app::create(&app::CollaboratorFactories::onboardingCarouselManager);

  if (childProcess) {
    if (!messageGateway->InitMessageGateway(commandLine)) {
      logLine(zuvu::LOG_LEVEL_ERROR, "InitError", "Failed to initialize message gateway.");
      return false;
    }
  } else if (isAdmin && silentMode && !silentUpdate) {
    logLine(zuvu::LOG_LEVEL_INFO, nullptr, "Bless helper in Silent Mode if parent is launched as admin");
    messageGateway->blessHelperTool();
  }

  logLine(zuvu::LOG_LEVEL_INFO, nullptr, "Application initialized successfully.");
  return true;
}

bool ApplicationContext::startWorkflow() {
  logLine(zuvu::LOG_LEVEL_DEBUG, nullptr, "Starting workflow");
  const bool started = workflowManager->StartWorkflow();
  if (started)
    logLine(zuvu::LOG_LEVEL_INFO, nullptr, "Workflow started");
  else
    logLine(zuvu::LOG_LEVEL_ERROR, "StartWFError", "Failed to start workflow.");
  return started;
}
