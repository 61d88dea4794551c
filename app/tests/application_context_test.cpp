/*
 * Tests the application context singleton below a private root and home. They cover what reaches
 * its log file and the recording target, how it refuses a linked or unreachable log folder, what
 * it makes and removes on disk, and how initialize and destruction drive the collaborators the
 * factory registry builds. Fakes write construction-time calls and destructor names to one shared
 * journal, so order checks compare the journal's sequence directly. Tests that need root fork a
 * child with reduced capabilities or watch the machine's real root with fanotify.
 */
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "foundation/files/file_utils.h"
#include "app/collaborators/async_product_install_manager.h"
#include "app/collaborators/compatibility_check.h"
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
#include "app/tests/app_test_support.h"
#include "compat/platform/tests/planted_links.h"
#include "foundation/log/logger.h"
#include "foundation/system/unique_fd.h"

namespace {

namespace fs = std::filesystem;

// Reads the whole file as bytes. If the file cannot be opened the result is empty, so every search
// against it fails rather than throwing.
std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// What the fakes saw, shared by one test.
struct Journal {
  // Kept in the order recorded, so a test can compare a whole sequence such as the order of
  // destruction.
  std::vector<std::string> calls;
  void add(std::string call) { calls.push_back(std::move(call)); }
  bool has(const std::string& call) const { return std::find(calls.begin(), calls.end(), call) != calls.end(); }
};
// A function-local static shared by every fake, which outlives each test. That is why the
// fixture's SetUp clears it and looping tests clear it for each case.
Journal& journal() {
  static Journal j;
  return j;
}

class FakeUserProfile : public UserProfile {
 public:
  explicit FakeUserProfile(bool signedIn = false) : signedIn_(signedIn) {}
  ~FakeUserProfile() override { journal().add("~UserProfile"); }
  void initSignInConfig(const std::string& environment) override { journal().add("initSignInConfig " + environment); }
  bool checkIfUserLoggedIn() override { return signedIn_; }

 private:
  bool signedIn_;
};

class FakeGateway : public MessageGateway {
 public:
  explicit FakeGateway(bool initResult) : initResult_(initResult) {}
  ~FakeGateway() override { journal().add("~MessageGateway"); }
  // Journals whatever getArgumentValue leaves in pipe for the pipename argument, then returns the
  // configured result so a test can drive the failure branch.
  bool InitMessageGateway(const CommandLineParser& commandLine) override {
    std::string pipe;
    commandLine.getArgumentValue("pipename", pipe);
    journal().add("InitMessageGateway " + pipe);
    return initResult_;
  }
  void blessHelperTool() override { journal().add("blessHelperTool"); }

 private:
  bool initResult_;
};

// A manager whose destruction is journaled under its name.
template <typename Interface>
class Tracked : public Interface {
 public:
  // Interface must be default constructible and have a virtual destructor for this override to
  // compile.
  explicit Tracked(std::string name) : name_(std::move(name)) {}
  ~Tracked() override { journal().add("~" + name_); }

 private:
  std::string name_;
};

template <typename Interface>
app::Factory<Interface> tracked(const char* name) {
  // The lambda captures the name pointer, so the name must outlive the factory; every caller
  // passes a string literal.
  return [name] { return std::unique_ptr<Interface>(new Tracked<Interface>(name)); };
}

class TrackedIngest : public Ingest {
 public:
  ~TrackedIngest() override { journal().add("~Ingest"); }
  // Succeeds without doing anything; the fake exists only to journal its destruction.
  bool sendAnalyticsEvent(const std::string&, const std::string&, const std::string&, const std::string&,
                          const std::string&, const std::map<std::string, std::string>&) override {
    return true;
  }
};

class ApplicationContextTest : public apptest::AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    // Clears entries from an earlier test in the static journal before this test records anything.
    journal().calls.clear();
  }
  // Installs fakes for the gateway (with this init result) and the sign-in client.
  void useFakes(bool gatewayInit = true, bool signedIn = false) {
    auto& f = app::collaboratorFactories();
    // Each factory captures its flag by value, so every context built afterwards gets the same
    // result.
    f.messageGateway = [gatewayInit] { return std::make_unique<FakeGateway>(gatewayInit); };
    f.userProfile = [signedIn] { return std::make_unique<FakeUserProfile>(signedIn); };
    f.viewMediatorUI = [](int argc, char**) {
      // Journals argc so a test can check that initialize passed its argument count through.
      journal().add("ViewMediatorUI " + std::to_string(argc));
      return std::unique_ptr<ViewMediatorBase>(new Tracked<ViewMediatorBase>("ViewMediatorUI"));
    };
    f.viewMediatorSilent = [] {
      journal().add("ViewMediatorSilent");
      return std::unique_ptr<ViewMediatorBase>(new Tracked<ViewMediatorBase>("ViewMediatorSilent"));
    };
    f.loadTranslations = [](ViewMediatorBase&, const std::string& locale) {
      journal().add("loadTranslations " + locale);
    };
    f.onboardingCarouselManager = tracked<OnboardingCarouselManager>("OnboardingCarouselManager");
  }
  bool initialize(ApplicationContext* context) {
    // initialize takes a writable char**, so the program name lives in a local array and argv ends
    // with a null.
    char program[] = "installer";
    char* argv[] = {program, nullptr};
    return context->initialize(1, argv);
  }
};

TEST_F(ApplicationContextTest, LogFileCarriesTheBannersAndDropsConstructionMessages) {
  // This factory runs while the context is being constructed, so its message must reach neither
  // the log file nor the recorder.
  app::collaboratorFactories().surveyManager = [] {
    qevLog("SurveyManager", zuvu::LOG_LEVEL_ERROR, nullptr, "logged while the context is built");
    return std::unique_ptr<SurveyManager>(new Tracked<SurveyManager>("SurveyManager"));
  };
  ApplicationContext* context = makeContext();
  ASSERT_NE(context, nullptr);
  EXPECT_EQ(ApplicationContext::getInstance(), context);
  qevLog("Main", zuvu::LOG_LEVEL_WARN, "Tag", "after %d", 1);
  destroyContext();

  // Read only after destruction, so the end banner has already been written.
  const std::string log = readText(logFilePath());
  EXPECT_NE(log.find("*********************** Workflow start. Version: 2.14.0.57 **************************"),
            std::string::npos);
  EXPECT_NE(log.find("*********************** Workflow end. Version: 2.14.0.57 **************************"),
            std::string::npos);
  EXPECT_NE(log.find("after 1"), std::string::npos);
  EXPECT_EQ(log.find("logged while the context is built"), std::string::npos);
  EXPECT_FALSE(recorder_.find("logged while the context is built"));

  apptest::Line line;
  ASSERT_TRUE(recorder_.find("after 1", &line));
  // The line shows how qevLog's arguments end up: the library name, the module passed, the tag as
  // the error tag, and the level.
  EXPECT_EQ(line.library, "QevB");
  EXPECT_EQ(line.module, "Main");
  EXPECT_EQ(line.errorTag, "Tag");
  EXPECT_EQ(line.level, zuvu::LOG_LEVEL_WARN);
}

TEST_F(ApplicationContextTest, ALinkedLogFolderLeavesTheRunWithoutItsLogFileAndSaysSo) {
  // "Lumora" in the user's log folder leads elsewhere: nothing is made there, the run goes on
  // without its file and says so on standard error.
  const std::string elsewhere = scratch_.sub("elsewhere");
  std::filesystem::create_directories(elsewhere);
  std::filesystem::create_directories(home_ + "/Library/Logs");
  // The link goes from the log folder's parent to a directory outside the home.
  std::filesystem::create_directory_symlink(elsewhere, home_ + "/Library/Logs/Lumora");
  // Standard error is captured only around construction, where the refusal is printed.
  testing::internal::CaptureStderr();
  ApplicationContext* context = makeContext();
  const std::string errors = testing::internal::GetCapturedStderr();
  ASSERT_NE(context, nullptr);
  qevLog("Main", zuvu::LOG_LEVEL_WARN, nullptr, "still logging");
  EXPECT_TRUE(recorder_.find("still logging"));
  destroyContext();
  // The link's target stays empty, so nothing was created through the link.
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
  EXPECT_NE(errors.find("The installer log cannot be written in " + home_ +
                        "/Library/Logs/Lumora/OLU (a symbolic link stands at the name or on its way, refused)"),
            std::string::npos)
      << errors;
}

// Root that may not take the console user's identity (no CAP_SETUID or CAP_SETGID) makes nothing
// in the user's home and says which folder its log could not have and why.
TEST_F(ApplicationContextTest, ARootThatCannotActAsTheUserNamesTheLogFolderAndWhy) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  // Opens the scratch tree so that the other user's home inside it can be reached.
  ASSERT_EQ(::chmod(scratch_.path().c_str(), 0755), 0);
  ASSERT_TRUE(compat::test::makeOtherUsersHome(home_));
  const std::string errors = scratch_.sub("errors");
  // Each capability is dropped in its own child process, so either one alone is shown to be enough
  // to stop the folder from being made.
  for (const int capability : {CAP_SETGID, CAP_SETUID}) {
    SCOPED_TRACE(capability == CAP_SETGID ? "without CAP_SETGID" : "without CAP_SETUID");
    const pid_t pid = ::fork();
    if (pid == 0) {
      __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
      __user_cap_data_struct data[2]{};
      // The error file is truncated in each child, so the parent reads only this case's output.
      const zuvu::UniqueFd out(::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
      // Version 3 uses two data words; both capabilities sit below bit 32, so they are cleared in
      // data[0] only.
      bool ready = ::syscall(SYS_capget, &header, data) == 0;
      data[0].effective &= ~(1u << capability);
      data[0].permitted &= ~(1u << capability);
      // The capability leaves both the effective and permitted sets, so the child cannot get it
      // back. Standard error is then pointed at the file for the parent to read.
      ready = ready && ::syscall(SYS_capset, &header, data) == 0 && ::dup2(out.get(), STDERR_FILENO) != -1;
      ::_exit(ready && makeContext() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // Exit status 0 means the context was still built after the log folder was refused.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::ifstream in(errors);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("The installer log cannot be written in " + home_ +
                        "/Library/Logs/Lumora/OLU (not permitted (without CAP_SETUID and CAP_SETGID root cannot act as "
                        "the place's owner))"),
              std::string::npos)
        << text;
    // Nothing at all appears in the user's home.
    EXPECT_TRUE(compat::test::namesIn(home_).empty());
  }
}

TEST_F(ApplicationContextTest, LoggerContextFollowsAdminState) {
  // With the root override the context counts as admin, and the logger's second context reads
  // "Admin" instead of "Setup".
  compat::Settings::instance().setRootOverride(true);
  ApplicationContext* context = makeContext();
  EXPECT_TRUE(context->isAdmin);
  EXPECT_EQ(context->logger->context2(), "Admin");
  destroyContext();
  compat::Settings::instance().setRootOverride(false);
  context = makeContext();
  EXPECT_FALSE(context->isAdmin);
  EXPECT_EQ(context->logger->context2(), "Setup");
  EXPECT_EQ(context->logger->targetName(), "QevB_Logs");
}

// The download manager logs straight through the context's logger from its own threads while
// the log callback renames the logger's module for each line of the application's: every
// line still carries whole names.
TEST_F(ApplicationContextTest, LinesOfOtherThreadsThroughTheLoggerKeepWholeNames) {
  ApplicationContext* context = makeContext();
  const std::string firstLibrary = context->logger->libraryName();
  const std::string firstModule = context->logger->moduleName();
  const std::string longModule(64, 'M');  // past the short-string buffer: renaming reallocates
  // A second thread logs straight through the logger while the main thread's qevLog calls keep
  // renaming its module.
  std::thread downloads([context] {
    for (int i = 0; i < 500; ++i) context->logger->info("download %d", i);
  });
  // Odd iterations use the long module name and even ones "Main", so every line switches the
  // module name.
  for (int i = 0; i < 500; ++i) qevLog(i % 2 ? longModule.c_str() : "Main", zuvu::LOG_LEVEL_INFO, nullptr, "app %d", i);
  downloads.join();
  int downloadLines = 0;
  for (const apptest::Line& line : recorder_.lines()) {
    // A line written while a rename was under way must still carry one of the whole names, never a
    // mixed or cut-off one.
    EXPECT_TRUE(line.library == firstLibrary || line.library == "QevB") << line.library;
    EXPECT_TRUE(line.module == firstModule || line.module == "Main" || line.module == longModule) << line.module;
    // rfind at position 0 tests for the prefix; the bool adds 0 or 1.
    downloadLines += line.message.rfind("download ", 0) == 0;
  }
  // Every line from the download thread reached the recorder.
  EXPECT_EQ(downloadLines, 500);
}

TEST_F(ApplicationContextTest, MessagesAfterDestructionAreDroppedAndDestroyingTwiceIsHarmless) {
  makeContext();
  destroyContext();
  EXPECT_EQ(ApplicationContext::peekInstance(), nullptr);
  ApplicationContext::destroyInstance();
  // Once no context exists, the callback returns 0 and records nothing.
  EXPECT_EQ(appLogCallback(zuvu::LOG_LEVEL_ERROR, "QevB", "Main", "", "", "dropped"), 0);
  EXPECT_FALSE(recorder_.find("dropped"));
  // A new first call builds a new context.
  EXPECT_NE(ApplicationContext::getInstance(), nullptr);
}

TEST_F(ApplicationContextTest, UserFoldersAreMadeForTheMaker) {
  makeContext();
  for (const char* folder : {"Library/Application Support/Orvix", "Library/Application Support/Orvix/ZUVU"}) {
    struct stat st{};
    // lstat does not follow a link, so the check sees the folder itself.
    ASSERT_EQ(::lstat((home_ + "/" + folder).c_str(), &st), 0) << folder;
    EXPECT_EQ(st.st_mode & 07777, 0755u) << folder;
  }
}

// Sees what this process makes at the machine's real root, outside every configured root: in "/"
// itself and in the maker's folders that may already stand there from another run. Other
// processes' entries are left out (fanotify names the process), so nothing the machine holds or
// another run does decides the verdict.
class RealRootWatch {
 public:
  // Nonblocking, so reading stops once the queued events are drained. FAN_REPORT_FID lets
  // directory creations be reported.
  RealRootWatch() : fd_(::fanotify_init(FAN_CLASS_NOTIF | FAN_REPORT_FID | FAN_NONBLOCK, O_RDONLY | O_CLOEXEC)) {
    ok_ = fd_.valid();
    for (const char* folder : {"/", "/Orvix", "/Orvix/ZUVU"}) {
      // Only folders that exist and are not links are marked. After the first failed mark ok_ is
      // false and no further folder is marked.
      if (ok_ && fs::is_directory(folder) && !fs::is_symlink(folder))
        ok_ = ::fanotify_mark(fd_.get(), FAN_MARK_ADD, FAN_CREATE | FAN_MOVED_TO | FAN_ONDIR, AT_FDCWD, folder) == 0;
    }
  }
  bool ok() const { return ok_; }
  // Entries this process made or moved into the watched folders since the watch began.
  int madeByThisProcess() const {
    int made = 0;
    alignas(fanotify_event_metadata) char buffer[8192];
    // The loop ends when read returns 0 or -1, which in nonblocking mode includes the case where
    // no event is left.
    for (ssize_t n; (n = ::read(fd_.get(), buffer, sizeof buffer)) > 0;) {
      for (auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer); FAN_EVENT_OK(event, n);
           event = FAN_EVENT_NEXT(event, n)) {
        // Events from other processes are skipped, so activity elsewhere on the machine cannot
        // fail the test.
        if (event->pid == ::getpid()) ++made;
      }
    }
    return made;
  }

 private:
  zuvu::UniqueFd fd_;
  bool ok_ = false;
};

// Root's installer process for an ordinary console user (uid 65534) who prepared their home: the
// maker's folders are never made or handed over outside it, nor at the machine's real root.
TEST_F(ApplicationContextTest, ARootProcessMakesNothingOutsideTheConsoleUsersHome) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  // The process is root and plays root.
  compat::Settings::instance().setRootOverride(true);
  // Opens the scratch tree so that the other user's homes inside it can be reached.
  ASSERT_EQ(::chmod(scratch_.path().c_str(), 0755), 0);
  const std::string machineSupport = root_ + "/Library/Application Support";
  fs::create_directories(machineSupport);
  const compat::test::RootOnlyPlace rootOnly(scratch_.sub("root-only"));
  ASSERT_TRUE(rootOnly.ok());
  // Runs the given action as the other user, so Library belongs to that user as it would for a
  // real console user.
  const auto asUser = compat::test::asOtherUser;
  struct Case {
    const char* home;
    std::function<bool(const std::string& library)> plant;
  };
  // Makes Library as the user and plants Application Support in it as a link to target. target is
  // captured by value because the outer lambda returns before the inner one runs.
  const auto linkedSupport = [&](const std::string& target) {
    return [&, target](const std::string& library) {
      return asUser([&] { return ::mkdir(library.c_str(), 0755) == 0; }) &&
             compat::test::plantLink(target, library + "/Application Support");
    };
  };
  // Three homes where the user's Library leads elsewhere: through a link to the machine's support
  // folder, through a link to a root-only place, or as a plain file.
  const Case cases[] = {
      {"support-linked-to-the-machine", linkedSupport(machineSupport)},
      {"support-linked-to-root-only", linkedSupport(rootOnly.folder())},
      {"library-a-plain-file",
       [&](const std::string& library) {
         return asUser([&] { return ::close(::open(library.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644)) == 0; });
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.home);
    const std::string home = scratch_.sub(c.home);
    fs::create_directories(home);
    ASSERT_TRUE(compat::test::makeOtherUsersHome(home));
    ASSERT_TRUE(c.plant(home + "/Library"));
    // The watch starts just before the context is built, so only this construction is counted.
    const RealRootWatch realRoot;
    ASSERT_TRUE(realRoot.ok());
    makeContext();
    destroyContext();
    EXPECT_EQ(realRoot.madeByThisProcess(), 0);
    std::vector<std::string> users;
    // Any entry under the configured root owned by the other user would mean something was made
    // there or handed over to that user.
    for (const auto& entry : fs::recursive_directory_iterator(root_)) {
      struct stat st{};
      if (::lstat(entry.path().c_str(), &st) == 0 && st.st_uid == compat::test::kOtherUid) users.push_back(entry.path());
    }
    EXPECT_TRUE(users.empty()) << users.front();
    EXPECT_TRUE(compat::test::namesIn(machineSupport).empty());
    EXPECT_TRUE(rootOnly.untouched());
  }
}

TEST_F(ApplicationContextTest, ArchitectureAndPlatformName) {
  // When the translated fact is set, the context reports the Apple Silicon values; when it is
  // cleared, it reports the Intel ones.
  compat::Settings::instance().mutableFacts().translated = true;
  ApplicationContext* context = makeContext();
  EXPECT_EQ(context->machineArchitecture, 2);
  EXPECT_EQ(context->platformName, "macarm64");
  EXPECT_TRUE(ApplicationContext::isAppleSiliconMachine());
  EXPECT_FALSE(ApplicationContext::isIntelMachine());
  destroyContext();
  compat::Settings::instance().mutableFacts().translated = false;
  context = makeContext();
  EXPECT_EQ(context->platformName, "mac");
  EXPECT_TRUE(ApplicationContext::isIntelMachine());
  // getLocale is static and reads the locale of the current instance.
  context->locale = "fr_FR";
  EXPECT_EQ(ApplicationContext::getLocale(), "fr_FR");
}

TEST_F(ApplicationContextTest, TempFolderIsMadeOncePrivateAndRemovedAtTheEnd) {
  ApplicationContext* context = makeContext();
  // The first call creates the folder; later calls return the same remembered path.
  const std::string path = context->getTempExtractionPath();
  ASSERT_FALSE(path.empty());
  std::string tmp;
  FileUtils::getFolderPath(folder_type::kTmp, tmp);
  // rfind at position 0 checks that the path starts with the system temporary folder.
  EXPECT_EQ(path.rfind(tmp + "/", 0), 0u);
  EXPECT_EQ(context->getTempExtractionPath(), path);
  EXPECT_TRUE(context->tempFolderCreated);
  struct stat st{};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_TRUE(recorder_.find("Temp Location for extraction is " + path));
  // A file inside the folder shows that removal at destruction takes its contents too.
  std::ofstream(path + "/file") << "x";
  destroyContext();
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(ApplicationContextTest, TempFolderThatIsGoneIsNotHandedOut) {
  ApplicationContext* context = makeContext();
  const std::string first = context->getTempExtractionPath();
  ASSERT_FALSE(first.empty());
  // The folder is still empty here, so remove deletes it.
  fs::remove(first);
  // The remembered folder is not made again, and later callers are told rather than handed
  // a dead path.
  EXPECT_EQ(context->getTempExtractionPath(), "");
  destroyContext();
  // A folder that is already gone is not reported as a failed delete at destruction.
  EXPECT_FALSE(recorder_.find("Failed to delete directory in temp."));
}

TEST_F(ApplicationContextTest, TempFolderIsNotTouchedWhenNeverRequested) {
  ApplicationContext* context = makeContext();
  EXPECT_FALSE(context->tempFolderCreated);
  // The path stays empty until it is first requested, so nothing is created or removed.
  EXPECT_TRUE(context->tempExtractionPath.empty());
}

TEST_F(ApplicationContextTest, CreatingGettersMakeTheirObjectOnce) {
  ApplicationContext* context = makeContext();
  // The member stays null until the getter first creates it.
  EXPECT_EQ(context->messagingClientData, nullptr);
  MessagingClientData* data = context->getMessagingClientData();
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(context->getMessagingClientData(), data);
  OtherInstallerHandler* other = context->getOtherInstallerHandler();
  EXPECT_EQ(context->getOtherInstallerHandler(), other);
  LctWorkflowHandler* lct = context->getLctWorkflowHandler();
  EXPECT_EQ(context->getLctWorkflowHandler(), lct);
}

TEST_F(ApplicationContextTest, SurveyTestFlag) {
  ApplicationContext* context = makeContext();
  EXPECT_FALSE(context->isSurveyTestFlagSet());
  // The flag file is created after construction and the next call sees it, so the answer is not
  // cached.
  scratch_.write("home/Library/Application Support/Orvix/survey.test", "");
  EXPECT_TRUE(context->isSurveyTestFlagSet());
}

TEST_F(ApplicationContextTest, DestructorReleasesManagersInOrder) {
  auto& f = app::collaboratorFactories();
  useFakes();
  // Each collaborator is tracked so that its destruction is journaled under its own name.
  f.lctWorkflowHandler = tracked<LctWorkflowHandler>("LctWorkflowHandler");
  f.ludManager = tracked<LUDManager>("LUDManager");
  f.asyncProductInstallManager = tracked<AsyncProductInstallManager>("AsyncProductInstallManager");
  f.messagingClientData = tracked<MessagingClientData>("MessagingClientData");
  f.productInstallManager = tracked<ProductInstallManager>("ProductInstallManager");
  f.surveyManager = tracked<SurveyManager>("SurveyManager");
  f.compatibilityCheck = tracked<CompatibilityCheck>("CompatibilityCheck");
  f.vivuzoZiduzezHelper = tracked<VivuzoZiduzezHelper>("VivuzoZiduzezHelper");
  f.otherInstallerHandler = tracked<OtherInstallerHandler>("OtherInstallerHandler");
  f.ingest = [] { return std::unique_ptr<Ingest>(new TrackedIngest); };
  f.vodWrapper = tracked<VODWrapper>("VODWrapper");

  ApplicationContext* context = makeContext();
  // An in-app installer run makes initialize build the onboarding manager, so its destruction
  // appears in the expected order.
  context->configXml.setValue("isInAppInstaller", "true");
  ASSERT_TRUE(initialize(context));
  context->getLctWorkflowHandler();
  context->getMessagingClientData();
  context->getOtherInstallerHandler();
  // The two singletons are created here so that destroying the context must release them too.
  Ingest::getInstance();
  VODWrapper::getInstance();
  // Construction and initialize entries are dropped, leaving only destruction in the journal.
  journal().calls.clear();
  destroyContext();
  EXPECT_EQ(journal().calls,
            (std::vector<std::string>{"~VODWrapper", "~Ingest", "~LctWorkflowHandler", "~LUDManager",
                                      "~AsyncProductInstallManager", "~MessagingClientData", "~ViewMediatorUI",
                                      "~OnboardingCarouselManager", "~ProductInstallManager", "~SurveyManager",
                                      "~CompatibilityCheck", "~VivuzoZiduzezHelper", "~OtherInstallerHandler",
                                      "~MessageGateway", "~UserProfile"}));
}

TEST_F(ApplicationContextTest, InitializeInAWindowedParent) {
  useFakes();
  ApplicationContext* context = makeContext();
  // The environment reaches the sign-in client in upper case.
  context->configXml.setEnvironment("stage");
  context->locale = "de_DE";
  ASSERT_TRUE(initialize(context));
  EXPECT_TRUE(journal().has("initSignInConfig STAGE"));
  EXPECT_TRUE(journal().has("ViewMediatorUI 1"));
  EXPECT_TRUE(journal().has("loadTranslations de_DE"));
  // A windowed run never blesses the helper tool.
  EXPECT_FALSE(journal().has("blessHelperTool"));
  EXPECT_NE(context->viewMediator, nullptr);
  EXPECT_NE(context->productInstallManager, nullptr);
  // Without the in-app installer flag, no onboarding manager is built.
  EXPECT_EQ(context->onboardingCarouselManager, nullptr);
  EXPECT_TRUE(recorder_.find("Initializing the application"));
  EXPECT_TRUE(recorder_.find("Application initialized successfully."));
}

TEST_F(ApplicationContextTest, InitializeSilentParentsBlessOnlyAsAdminAndNotForSilentUpdate) {
  struct Case {
    bool admin;
    bool silentUpdate;
    bool blesses;
  };
  // Only an admin silent run that is not a silent update blesses the helper tool.
  for (const Case& c : {Case{true, false, true}, Case{true, true, false}, Case{false, false, false}}) {
    journal().calls.clear();
    useFakes();
    compat::Settings::instance().setRootOverride(c.admin);
    ApplicationContext* context = makeContext();
    context->silentMode = true;
    context->silentUpdate = c.silentUpdate;
    // The flag is set so the test can show that initialize clears it for a silent run.
    context->configXml.setValue("isInAppInstaller", "true");
    ASSERT_TRUE(initialize(context));
    SCOPED_TRACE(std::to_string(c.admin) + std::to_string(c.silentUpdate));
    EXPECT_EQ(journal().has("blessHelperTool"), c.blesses);
    EXPECT_EQ(recorder_.find("Bless helper in Silent Mode if parent is launched as admin"), c.blesses);
    EXPECT_TRUE(journal().has("ViewMediatorSilent"));
    EXPECT_FALSE(journal().has("loadTranslations "));
    // Silent runs are never in-app installers.
    EXPECT_FALSE(context->configXml.isInAppInstaller());
    EXPECT_EQ(context->onboardingCarouselManager, nullptr);
    destroyContext();
  }
}

TEST_F(ApplicationContextTest, InitializeInTheChildOpensTheGateway) {
  for (bool gatewayInit : {true, false}) {
    journal().calls.clear();
    useFakes(gatewayInit);
    ApplicationContext* context = makeContext();
    context->childProcess = true;
    const char* args[] = {"installer", "--pipename=P1"};
    // The child takes its pipe name from the parsed command line.
    ASSERT_TRUE(context->commandLine.parse(2, args));
    // initialize returns whatever the gateway's initialization returns.
    EXPECT_EQ(initialize(context), gatewayInit);
    EXPECT_TRUE(journal().has("InitMessageGateway P1"));
    EXPECT_TRUE(journal().has("ViewMediatorSilent"));
    // The child does not configure sign-in.
    EXPECT_FALSE(journal().has("initSignInConfig "));
    apptest::Line line;
    EXPECT_EQ(recorder_.find("Failed to initialize message gateway.", &line), !gatewayInit);
    if (!gatewayInit) {
      EXPECT_EQ(line.level, zuvu::LOG_LEVEL_ERROR);
      // A gateway failure is logged as an error tagged InitError.
      EXPECT_EQ(line.errorTag, "InitError");
    }
    destroyContext();
  }
}

TEST_F(ApplicationContextTest, PlainCollaboratorsKeepTheInstallerRunning) {
  // No fakes are installed here, so the plain implementations behind the factories are used.
  ApplicationContext* context = makeContext();
  context->silentMode = true;
  ASSERT_TRUE(initialize(context));
  EXPECT_FALSE(context->userProfile->checkIfUserLoggedIn());
  EXPECT_TRUE(recorder_.find("UserProfile: no implementation installed, checkIfUserLoggedIn does nothing"));
  apptest::Line line;
  ASSERT_TRUE(recorder_.find("UserProfile: no implementation installed, initSignInConfig does nothing", &line));
  EXPECT_EQ(line.level, zuvu::LOG_LEVEL_DEBUG);
  // The plain ingest sends nothing and reports failure without stopping the run.
  EXPECT_FALSE(Ingest::getInstance()->sendAnalyticsEvent("", "s", "t", "st", "v", {}));
  EXPECT_NE(VODWrapper::getInstance(), nullptr);
}

TEST_F(ApplicationContextTest, ProductAddressFrontFollowsSignInState) {
  // The flag chooses between two base addresses; the product URL must start with the one that
  // matches the sign-in state.
  app::ServiceHosts::instance().setBaseUrl(app::ServiceClass::Production, true, "http://127.0.0.1:1005");
  app::ServiceHosts::instance().setBaseUrl(app::ServiceClass::Production, false, "http://127.0.0.1:1006");
  for (bool signedIn : {false, true}) {
    useFakes(true, signedIn);
    ApplicationContext* context = makeContext();
    const std::string url = context->configXml.getProductServiceUrl();
    // Signed-out users get the first host with the shorter path; signed-in users get the second
    // host with the products/all path.
    EXPECT_EQ(url.rfind(signedIn ? "http://127.0.0.1:1006/core/v5/products/all?" : "http://127.0.0.1:1005/core/v5/", 0),
              0u)
        << url;
    destroyContext();
  }
}

TEST_F(ApplicationContextTest, CollaboratorsInstalledBeforeCreationAreUsed) {
  // A registry entry emptied by mistake falls back to the plain implementation.
  app::collaboratorFactories().ludManager = nullptr;
  app::collaboratorFactories().compatibilityCheck = tracked<CompatibilityCheck>("CompatibilityCheck");
  ApplicationContext* context = makeContext();
  EXPECT_NE(context->ludManager, nullptr);
  // The dynamic_cast succeeds only if the factory installed before creation built the object.
  EXPECT_NE(dynamic_cast<Tracked<CompatibilityCheck>*>(context->compatibilityCheck.get()), nullptr);
  EXPECT_NE(context->workflowManager, nullptr);
  EXPECT_NE(context->productsData, nullptr);
  EXPECT_NE(context->featuresData, nullptr);
  EXPECT_NE(context->configGuidHandler, nullptr);
  // Without initialize, neither the view mediator nor the product install manager exists.
  EXPECT_EQ(context->viewMediator, nullptr);
  EXPECT_EQ(context->productInstallManager, nullptr);
}

}  // namespace
