#include "app/main/installer_main.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>

#include "app/tests/loopback_listener.h"
#include "app/tests/preinit_test_support.h"
#include "app/workflow/workflow_manager.h"
#include "compat/platform/clock.h"
#include "foundation/files/file_utils.h"
#include "foundation/process/spawn.h"
#include "compat/platform/tests/handed_state.h"
#include "foundation/tests/support/log_key.h"
#include "foundation/tests/support/process_watch.h"
#include "foundation/tests/support/users_listener.h"
#include "foundation/threads/sysv_semaphore.h"
#include "foundation/strings/base64.h"
#include "foundation/strings/string_utils.h"

namespace {

// The temporary folder of the run: the machine's, or the test's system root's.
std::string tmpFolder() {
  std::string folder;
  FileUtils::getFolderPath(folder_type::kTmp, folder);
  return folder;
}

using namespace apptest;

std::string base64(const std::string& text) {
  std::string out;
  utilEncodeDataInBase64(reinterpret_cast<const unsigned char*>(text.data()), static_cast<int32_t>(text.size()), out);
  return out;
}

class InstallerMainTest : public StartupTest {
 protected:
  // The built installer in the bundle, run from its attached image at `volume`, as the context
  // of a normal run knows it; the image's path.
  std::string attachRelaunchableInstaller(const std::string& volume) {
    std::filesystem::copy_file(testBinaryDir() + "/installer/Install", bundle_ + "/Contents/MacOS/Install");
    const std::string image =
        runFromImage("Lumora_Installer.dmg", productDetailsPlist(base64("{}")), "Lumora Installer");
    ApplicationContext* context = ApplicationContext::getInstance();
    context->mountedVolumePath = volume;
    context->installerDmgPath = image;
    context->installerMode = kInstallerModeNormal;
    return image;
  }
  // Runs the entry with these options; stdout receives what it printed.
  int run(std::vector<std::string> options, std::string* stdoutText = nullptr) {
    recorder_.clear();
    zuvu::LogTargetRegistry::instance().addTarget(&recorder_);
    std::vector<std::string> args{"installer"};
    args.insert(args.end(), options.begin(), options.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    testing::internal::CaptureStdout();
    const int code = installerMain(static_cast<int>(argv.size()), argv.data());
    const std::string out = testing::internal::GetCapturedStdout();
    if (stdoutText) *stdoutText = out;
    return code;
  }
  // The log file, made before the run with a key that no set a killed process left behind
  // holds: a run that joined such a set would leave it behind at its end.
  void prepareLogFile() {
    std::filesystem::create_directories(std::filesystem::path(logFilePath()).parent_path());
    logkey::giveTheLogAFreeKey(logFilePath());
  }
  // Nothing of the run's locks is left: the log file's set and the sets keyed below the root.
  void expectNoSetsLeft() {
    const int logSet = logkey::semSetFor(logFilePath());
    EXPECT_EQ(logSet, -1) << "the log's set, with " << semctl(logSet, 0, GETVAL) << " users, last changed by "
                          << semctl(logSet, 0, GETPID);
    EXPECT_EQ(ZUVUUtils::sysv::removeMachineKeyedSets(), 0);
  }
  std::vector<std::string> serviceEvents() {
    std::lock_guard<std::mutex> lock(recorded().mutex);
    return recorded().serviceEvents;
  }
  std::string installedApplication() {
    std::string path;
    FileUtils::getFolderPath(folder_type::kDazuzUdurodApp, path);
    return path + "/OLU/Lumora.app/Contents/MacOS/Lumora";
  }
};

TEST_F(InstallerMainTest, APreInitializationFailureEndsWith701) {
  writeText(scratch_.sub("dist/packages/ApplicationInfo.xml"), "<application/>");
  writeText(scratch_.sub("dist/resources/OrvixQIR.dylib"), "");
  setBundleConfig({{"sapCode", "KQRT"}});
  std::string out;
  EXPECT_EQ(run({"--mode=silent"}, &out), 701);
  EXPECT_EQ(out, "Starting installer...\nPlease run in admin mode. Quitting.\n");
  const auto errors = recorded().eventsOf("bosk-init-failure");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].subcategory, "Boot Strap");
  EXPECT_EQ(errors[0].subtype, "binary");
  EXPECT_EQ(errors[0].errorCode, 701);
  EXPECT_EQ(errors[0].errorType, "qev");
  EXPECT_EQ(errors[0].errorDescription, "preinitialize-failed");
  EXPECT_EQ(serviceEvents(), std::vector<std::string>{"bosk-init-failure"});
  Line line;
  ASSERT_TRUE(recorder_.find("Inside main. Pre-Initialize failed. Exiting application.", &line));
  EXPECT_EQ(line.level, zuvu::LOG_LEVEL_ERROR);
  EXPECT_EQ(line.module, "Main");
  EXPECT_FALSE(recorder_.find("Application ended with"));
  EXPECT_TRUE(recorder_.find("Workflow end. Version: 2.14.0.57"));
  EXPECT_EQ(ApplicationContext::peekInstance(), nullptr);
}

TEST_F(InstallerMainTest, ExtractionWritesTheParametersOrSaysThereAreNone) {
  const std::string output = scratch_.sub("out/params.json");
  const std::string image = scratch_.write("keep.dmg", "image");
  std::string out;
  // Extraction wins over clean-up.
  EXPECT_EQ(run({"--extractEmbeddedData", "--outputPath=" + output, "--parentPID=-1", "--volumeName=/x",
                 "--deleteDmgPath=" + image},
                &out),
            0);
  EXPECT_EQ(out, "Embedded data not found.");
  EXPECT_FALSE(FileUtils::fileExists(output));
  EXPECT_TRUE(FileUtils::fileExists(image));
  EXPECT_TRUE(recorder_.find("Inside main. Application ended with 0"));

  const std::string json = R"({"sapcode":"KQRT"})";
  runFromImage("with.dmg", productDetailsPlist(base64(json)), "With");
  writeText(output, "old text that is longer");
  EXPECT_EQ(run({"--extractEmbeddedData=ignored", "--outputPath=" + output}, &out), 0);
  EXPECT_EQ(out, "");
  EXPECT_EQ(readText(output), json);
}

TEST_F(InstallerMainTest, ExtractionWithoutAnOutputPathRunsTheInstaller) {
  EXPECT_EQ(run({"--extractEmbeddedData"}), 0);
  EXPECT_EQ(serviceEvents(), (std::vector<std::string>{"bosk-launch", "bosk-workflow-start"}));
  const auto started = recorded().eventsOf("bosk-workflow-start");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].value, "no");
  EXPECT_TRUE(recorder_.find("Application initialized successfully."));
}

TEST_F(InstallerMainTest, CleanUpDeletesTheImageAndTheRelaunchFolder) {
  std::string guid;
  StringUtils::createGUID(guid);
  const std::string relaunch = tmpFolder() + "/" + guid;
  const std::string bundle = relaunch + "/Lumora Installer.app";
  makeBundle(bundle);
  app::setMainBundlePathForTesting(bundle);
  const std::string image = scratch_.write("Lumora_Installer.dmg", "image");
  EXPECT_EQ(run({"--parentPID=-1", "--volumeName=/Volumes/Lumora", "--deleteDmgPath=" + image}), 0);
  EXPECT_FALSE(FileUtils::fileExists(image));
  EXPECT_FALSE(FileUtils::fileExists(relaunch));
  EXPECT_TRUE(recorder_.find("Invoking auto delete of installer dmg file"));
  EXPECT_TRUE(recorder_.find("Successfully deleted installer dmg file"));
  EXPECT_TRUE(recorder_.find("Inside main. Application ended with 0"));
  EXPECT_TRUE(serviceEvents().empty());
}

// Counts the clean-up's waits, each a second of it; at the `at`th, `act` runs (ends a process the
// copy may wait for, so that even a copy that waits for the wrong one ends).
class WaitCountingClock : public compat::FakeClock {
 public:
  WaitCountingClock(int at, std::function<void()> act) : at_(at), act_(std::move(act)) {}
  void sleepFor(std::chrono::nanoseconds d) override {
    FakeClock::sleepFor(d);
    if (++waits_ == at_) act_();
  }
  int waits() const { return waits_; }

 private:
  int waits_ = 0;
  const int at_;
  const std::function<void()> act_;
};

// The copy waits for the process that relaunched it, its parent, while that runs, and goes on
// once it ends. Played by a parent that starts the copy and waits; the copy ends its parent at
// its third wait, as the installer ends while the copy waits.
TEST_F(InstallerMainTest, CleanUpWaitsForTheParentToEnd) {
  prepareLogFile();
  int result[2];
  ASSERT_EQ(::pipe(result), 0);
  const pid_t parent = ::fork();
  ASSERT_GE(parent, 0);
  if (parent == 0) {
    if (::fork() == 0) {
      const pid_t relauncher = ::getppid();
      WaitCountingClock clock(3, [relauncher] { ::kill(relauncher, SIGKILL); });
      compat::ScopedClock scoped(&clock);
      const int report[2] = {run({"--parentPID=" + std::to_string(relauncher), "--volumeName=/Volumes/Lumora/"}),
                             clock.waits()};
      ::_exit(::write(result[1], report, sizeof report) == sizeof report ? 0 : 1);
    }
    for (;;) ::pause();
  }
  ::close(result[1]);
  int report[2] = {-1, -1};
  EXPECT_EQ(::read(result[0], report, sizeof report), static_cast<ssize_t>(sizeof report));
  ::close(result[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(parent, &status, 0), parent);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(report[0], 0);
  // It waited until its parent ended.
  EXPECT_GE(report[1], 3);
}

// Once the process that relaunched the copy has ended, its number may be taken by another: another
// user's process (one root cannot signal) or any of root's. The copy waits for neither; were it
// waiting, the process at the number ends at its tenth wait.
TEST_F(InstallerMainTest, CleanUpWaitsForNoOtherProcessAtItsParentsNumber) {
  if (::geteuid() != 0) GTEST_SKIP() << "another user's process is played as root";
  prepareLogFile();
  const struct {
    const char* name;
    uid_t uid;
  } cases[] = {{"another user's process", 65534}, {"a process of root's", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t standing = ::fork();
    ASSERT_GE(standing, 0);
    if (standing == 0) {
      ::close(ready[0]);
      if (::setresgid(c.uid, c.uid, c.uid) != 0 || ::setresuid(c.uid, c.uid, c.uid) != 0) ::_exit(1);
      const char one = 1;
      if (::write(ready[1], &one, 1) != 1) ::_exit(1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char one = 0;
    ASSERT_EQ(::read(ready[0], &one, 1), 1);
    ::close(ready[0]);
    WaitCountingClock clock(10, [standing] {
      ::kill(standing, SIGKILL);
      ::waitpid(standing, nullptr, 0);
    });
    {
      compat::ScopedClock scoped(&clock);
      EXPECT_EQ(run({"--parentPID=" + std::to_string(standing), "--volumeName=/Volumes/Lumora/"}), 0);
    }
    EXPECT_EQ(clock.waits(), 0);
    if (clock.waits() < 10) {
      ::kill(standing, SIGKILL);
      ::waitpid(standing, nullptr, 0);
    }
  }
}

TEST_F(InstallerMainTest, OnlyARegularDiskImageFileIsDeleted) {
  const std::string target = scratch_.write("target.dmg", "image");
  const std::string link = scratch_.sub("link.dmg");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  const std::string folder = scratch_.sub("folder.dmg");
  std::filesystem::create_directories(folder + "/inside");
  const std::string other = scratch_.write("notes.txt", "text");
  for (const std::string& path : {std::string(), scratch_.sub("missing.dmg"), link, folder, other}) {
    CallbackCapture capture;
    deleteInstallerDmg(path);
    EXPECT_TRUE(capture.contains("Invalid installer dmg location : " + path, zuvu::LOG_LEVEL_WARN)) << path;
    EXPECT_FALSE(capture.contains("Successfully deleted")) << path;
  }
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_TRUE(FileUtils::fileExists(target));
  EXPECT_TRUE(FileUtils::fileExists(folder + "/inside"));
  EXPECT_TRUE(FileUtils::fileExists(other));
}

TEST_F(InstallerMainTest, OnlyARelaunchFolderIsDeleted) {
  // The bundle in an ordinary folder.
  deleteTempAppFolder();
  EXPECT_TRUE(FileUtils::fileExists(bundle_));

  // A GUID-named link in the temporary folder that points at a real folder.
  std::string guid;
  StringUtils::createGUID(guid);
  const std::string link = tmpFolder() + "/" + guid;
  ASSERT_EQ(::symlink(scratch_.sub("dist").c_str(), link.c_str()), 0);
  app::setMainBundlePathForTesting(link + "/Lumora Installer.app");
  deleteTempAppFolder();
  EXPECT_TRUE(FileUtils::fileExists(bundle_));
  ::unlink(link.c_str());

  // A GUID-named folder one level too deep.
  const std::string deep = scratch_.sub(guid);
  makeBundle(deep + "/Lumora Installer.app");
  app::setMainBundlePathForTesting(deep + "/Lumora Installer.app");
  deleteTempAppFolder();
  EXPECT_TRUE(FileUtils::fileExists(deep));
}

TEST_F(InstallerMainTest, AnInstalledApplicationIsLaunchedUnlessTestedOrUpdated) {
  writeText(installedApplication(), "");
  EXPECT_EQ(run({}), 0);
  EXPECT_EQ(recorded().launches, std::vector<std::string>{"0001"});
  EXPECT_EQ(serviceEvents(), (std::vector<std::string>{"bosk-launch", "bosk-bexil-launch"}));
  const auto launch = recorded().eventsOf("bosk-bexil-launch");
  ASSERT_EQ(launch.size(), 2u);
  EXPECT_EQ(launch[0].type, "check");
  EXPECT_EQ(launch[0].value, "yes");
  EXPECT_EQ(launch[1].type, "launch");
  EXPECT_EQ(launch[1].subtype, "bexil");
  EXPECT_FALSE(recorder_.find("Initializing the application"));

  for (const auto& config : {std::map<std::string, std::string>{{"sapCode", "TEST"}},
                             std::map<std::string, std::string>{{"updateLUD", "true"}}}) {
    setBundleConfig(config);
    recorded().clear();
    EXPECT_EQ(run({}), 0);
    EXPECT_TRUE(recorded().launches.empty());
    const auto started = recorded().eventsOf("bosk-workflow-start");
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].value, "yes");
  }
}

// The hand-over to an installed application is the parent's: the elevated child, root for
// whoever drives its parent, goes on to its own start (here its gateway fails) instead.
TEST_F(InstallerMainTest, TheElevatedChildNeverLaunchesTheInstalledApplication) {
  writeText(installedApplication(), "");
  EXPECT_EQ(run({"--pipename=p"}), 1);
  EXPECT_TRUE(recorded().launches.empty());
  EXPECT_TRUE(recorded().eventsOf("bosk-bexil-launch").empty());
  EXPECT_TRUE(recorder_.find("Failed to initialize message gateway."));
}

TEST_F(InstallerMainTest, AChildWhoseGatewayFailsEndsWith1) {
  EXPECT_EQ(run({"--pipename=p"}), 1);
  const auto launch = recorded().eventsOf("bosk-launch");
  ASSERT_EQ(launch.size(), 1u);
  EXPECT_EQ(launch[0].value, "child");
  EXPECT_TRUE(serviceEvents().empty());
  EXPECT_TRUE(recorded().eventsOf("bosk-workflow-start").empty());
  EXPECT_TRUE(recorder_.find("Failed to initialize message gateway."));
  EXPECT_TRUE(recorder_.find("Inside main. Application ended with 1"));
}

// The built executable, started from a bundle on an attached disk image.
TEST_F(InstallerMainTest, TheExecutableExtractsItsParametersFromItsOwnImage) {
  const std::string executable = testBinaryDir() + "/installer/Install";
  ASSERT_TRUE(FileUtils::fileExists(executable));
  std::filesystem::copy_file(executable, bundle_ + "/Contents/MacOS/Install");
  const std::string json = R"({"sapcode":"KQRT","environment":"stage"})";
  runFromImage("Lumora_Installer.dmg", productDetailsPlist(base64(json)), "Lumora Installer");

  const std::string output = scratch_.sub("params.json");
  std::string stdoutText;
  int status = -1;
  const std::vector<std::string> env{"COMPAT_SYSTEM_ROOT=" + root_, "COMPAT_HOME_ROOT=" + home_,
                                     "COMPAT_TOOLS_DIR=" + compat::Settings::instance().toolsDir(),
                                     // The SDKs' services stay on the loopback interface.
                                     "TELVOR_SERVICE_BASE_URL=http://127.0.0.1:9",
                                     "ZYN_SERVICE_BASE_URL=http://127.0.0.1:9"};
  ASSERT_TRUE(zuvu::proc::runCapture(zuvu::proc::RunAs::kRoot, {root_ + "/Volumes/Lumora Installer/Lumora Installer.app/Contents/MacOS/Install",
                                      "--extractEmbeddedData", "--outputPath=" + output},
                                     stdoutText, status, env));
  EXPECT_EQ(status, 0) << stdoutText;
  const std::string log = readText(logFilePath());
  EXPECT_EQ(readText(output), json) << stdoutText << log;
  EXPECT_NE(log.find("Inside main. Application ended with 0"), std::string::npos);
  EXPECT_NE(log.find("Workflow end. Version: 2.14.0.57"), std::string::npos);
}

// A termination signal ends the executable the way a confirmed quit does instead of at once:
// what it waits for stops, the end lines are written and no System V set of the run is left
// behind (the log's lock and the machine-wide locks). Here the executable waits, as the
// relaunched copy does, for a parent that never ends.
TEST_F(InstallerMainTest, ATerminationSignalEndsTheRunWithItsEndLinesAndNoSetsLeft) {
  std::filesystem::copy_file(testBinaryDir() + "/installer/Install", bundle_ + "/Contents/MacOS/Install");
  runFromImage("Lumora_Installer.dmg", productDetailsPlist(base64(R"({"sapcode":"KQRT"})")), "Lumora Installer");
  const pid_t parent = zuvu::proc::spawnWith({"/usr/bin/sleep", "600"}, zuvu::proc::SpawnOptions(zuvu::proc::RunAs::kRoot));
  ASSERT_GT(parent, 0);
  zuvu::proc::SpawnOptions options(zuvu::proc::RunAs::kRoot);
  options.extraEnv = {"COMPAT_SYSTEM_ROOT=" + root_, "COMPAT_HOME_ROOT=" + home_,
                      "COMPAT_TOOLS_DIR=" + compat::Settings::instance().toolsDir(),
                      // Every service stays on the loopback interface, where nothing answers.
                      "QEV_SERVICE_BASE_URL=http://127.0.0.1:9", "TELVOR_SERVICE_BASE_URL=http://127.0.0.1:9",
                      "ZYN_SERVICE_BASE_URL=http://127.0.0.1:9"};
  const pid_t pid = zuvu::proc::spawnWith({root_ + "/Volumes/Lumora Installer/Lumora Installer.app/Contents/MacOS/Install",
                                           "--parentPID=" + std::to_string(parent), "--volumeName=/Volumes/Nowhere"},
                                          options);
  ASSERT_GT(pid, 0);
  // Signalled once the log runs (the handlers are in place before it starts).
  bool started = false;
  for (int i = 0; i < 1200 && !started; ++i) {
    started = readText(logFilePath()).find("Workflow start") != std::string::npos;
    if (!started) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(started);
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  int status = -1;
  bool signaled = true;
  ASSERT_TRUE(zuvu::proc::waitStatus(pid, status, signaled));
  ::kill(parent, SIGKILL);
  zuvu::proc::waitExit(parent);
  const std::string log = readText(logFilePath());
  EXPECT_FALSE(signaled) << "ended by the signal itself\n" << log;
  EXPECT_EQ(status, 0) << log;
  // Told in the log once it runs; a signal that comes before it, once the run has started.
  EXPECT_TRUE(log.find("Received signal 15") != std::string::npos ||
              log.find("Quitting: a termination signal came while starting.") != std::string::npos)
      << log;
  EXPECT_NE(log.find("Inside main. Application ended with 0"), std::string::npos) << log;
  EXPECT_NE(log.find("Workflow end. Version: 2.14.0.57"), std::string::npos) << log;
  expectNoSetsLeft();
}

// ---- Termination signals, each at a moment of its own, to the built executable ----

// The executable started from its bundle on an attached image, with every service on the
// loopback interface; it is watched from outside, as an operator with a shell would.
class SignalTest : public InstallerMainTest {
 protected:
  void SetUp() override {
    InstallerMainTest::SetUp();
    std::filesystem::copy_file(testBinaryDir() + "/installer/Install", bundle_ + "/Contents/MacOS/Install");
    // Packages beside the bundle: only such a run may be silent.
    writeText(scratch_.sub("dist/packages/ApplicationInfo.xml"), "<application/>");
    writeText(scratch_.sub("dist/resources/OrvixQIR.dylib"), "");
  }
  void TearDown() override {
    for (pid_t pid : running_) {
      ::kill(pid, SIGKILL);
      zuvu::proc::waitExit(pid);
    }
    InstallerMainTest::TearDown();
  }

  std::string executable() const {
    return root_ + "/Volumes/Lumora Installer/Lumora Installer.app/Contents/MacOS/Install";
  }
  // Starts the executable (after the programs in front, such as nohup) with these options;
  // what it prints goes to a file of the test.
  pid_t start(const std::vector<std::string>& options, const std::vector<std::string>& extraEnv = {},
              const std::vector<std::string>& front = {}) {
    runFromImage("Lumora_Installer.dmg", productDetailsPlist(base64(R"({"sapcode":"KQRT"})")), "Lumora Installer");
    if (onTheVolume_) onTheVolume_(root_ + "/Volumes/Lumora Installer");
    prepareLogFile();
    std::vector<std::string> argv = front;
    argv.push_back(executable());
    argv.insert(argv.end(), options.begin(), options.end());
    zuvu::proc::SpawnOptions spawnOptions(zuvu::proc::RunAs::kRoot);
    spawnOptions.extraEnv = {"COMPAT_SYSTEM_ROOT=" + root_, "COMPAT_HOME_ROOT=" + home_,
                             "COMPAT_TOOLS_DIR=" + compat::Settings::instance().toolsDir(),
                             "QEV_SERVICE_BASE_URL=" + serviceBase_, "TELVOR_SERVICE_BASE_URL=" + serviceBase_,
                             "ZYN_SERVICE_BASE_URL=" + serviceBase_};
    spawnOptions.extraEnv.insert(spawnOptions.extraEnv.end(), extraEnv.begin(), extraEnv.end());
    output_ = scratch_.sub("output.txt");
    const int out = ::open(output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    spawnOptions.stdoutFd = out;
    spawnOptions.stderrFd = out;
    const pid_t pid = handedOn_ || !startsAsRootOnly_ ? handed::start(argv, spawnOptions.extraEnv, out, handedOn_)
                                                    : zuvu::proc::spawnWith(argv, spawnOptions);
    ::close(out);
    if (pid > 0) running_.push_back(pid);
    return pid;
  }
  // Waits until the process handles signal itself: from then on it is the installer's own
  // handler that sees the signal (the earliest moment there is).
  static bool catches(pid_t pid, int signal) {
    return eventually([&] { return signalMask(pid, "SigCgt:") & (1ull << (signal - 1)); });
  }
  static unsigned long long signalMask(pid_t pid, const std::string& field) {
    const std::string status = readText("/proc/" + std::to_string(pid) + "/status");
    const size_t at = status.find(field);
    return at == std::string::npos ? 0 : std::stoull(status.substr(at + field.size()), nullptr, 16);
  }
  bool logShows(const std::string& text) {
    return eventually([&] { return readText(logFilePath()).find(text) != std::string::npos; });
  }
  // Polls cond every 20 ms for at most two minutes: a bound for a process that hangs, never an
  // order of events.
  template <typename Cond>
  static bool eventually(Cond cond) {
    for (int i = 0; i < 6000; ++i) {
      if (cond()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return cond();
  }
  // How the process ended: its exit status, or the signal that ended it; false when it still
  // ran after two minutes (it is then killed).
  bool ended(pid_t pid, int& status, bool& signaled) {
    int raw = 0;
    const bool done = eventually([&] { return ::waitpid(pid, &raw, WNOHANG) == pid; });
    if (!done) return false;
    running_.erase(std::remove(running_.begin(), running_.end(), pid), running_.end());
    signaled = WIFSIGNALED(raw);
    status = signaled ? WTERMSIG(raw) : WEXITSTATUS(raw);
    return true;
  }
  // The end lines of a run that ended with code, and no System V set of it left behind.
  void expectEndLines(int code) {
    const std::string log = readText(logFilePath());
    EXPECT_NE(log.find("Inside main. Application ended with " + std::to_string(code)), std::string::npos) << log;
    EXPECT_NE(log.find("Workflow end. Version: 2.14.0.57"), std::string::npos) << log;
    expectNoSetsLeft();
  }

  // A silent run whose services take the connection and never answer, once it handles SIGTERM;
  // -1 when it could not start.
  pid_t startAgainstAMuteService() {
    if (!mute_.open()) return -1;
    serviceBase_ = "http://127.0.0.1:" + std::to_string(mute_.port);
    const pid_t pid = start({"--mode=silent"});
    return pid > 0 && catches(pid, SIGTERM) ? pid : -1;
  }

  // Changes the attached volume (its folder given) before the executable starts from it.
  std::function<void(const std::string&)> onTheVolume_;
  // Started as an ordinary user hands it on through pkexec, in that user's state (handed_state.h).
  bool handedOn_ = false;
  // False: started from where another user can change it, which the one starter refuses as root.
  bool startsAsRootOnly_ = true;
  // Nothing listens there: every request fails at once.
  std::string serviceBase_ = "http://127.0.0.1:9";
  LoopbackListener mute_;
  std::string output_;
  std::vector<pid_t> running_;
};

// A signal during the start-up of a silent run, from the moment the handlers are in place, is
// the confirmed quit of the workflow: its code 215, as a signal later in the run.
class SilentStartSignalTest : public SignalTest, public testing::WithParamInterface<int> {};

TEST_P(SilentStartSignalTest, EndsTheRunWithTheQuitsCode) {
  const int signal = GetParam();
  const pid_t pid = start({"--mode=silent"});
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(catches(pid, signal));
  ASSERT_EQ(::kill(pid, signal), 0);
  int status = -1;
  bool signaled = true;
  ASSERT_TRUE(ended(pid, status, signaled)) << readText(logFilePath());
  EXPECT_FALSE(signaled) << readText(output_);
  EXPECT_EQ(status, 215) << readText(output_) << readText(logFilePath());
  expectEndLines(215);
}

INSTANTIATE_TEST_SUITE_P(EachSignal, SilentStartSignalTest, testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const testing::TestParamInfo<int>& info) { return std::string(sigabbrev_np(info.param)); });

// An administrator's silent run whose packages another user can change (an ordinary user, 65534,
// owns their folder): root does not install them, and with no display for the windowed
// installation that follows, the run says both on its error output and ends.
TEST_F(SignalTest, ARootSilentRunSaysWhyItStopsWhenAnotherUserCanChangeThePackages) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root refuses another user's packages";
  onTheVolume_ = [](const std::string& volume) {
    ASSERT_EQ(::chown((volume + "/packages").c_str(), 65534, 65534), 0);
  };
  const pid_t pid = start({"--mode=silent"}, {"DISPLAY=", "WAYLAND_DISPLAY="});
  ASSERT_GT(pid, 0);
  int status = -1;
  bool signaled = true;
  ASSERT_TRUE(ended(pid, status, signaled)) << readText(logFilePath());
  EXPECT_FALSE(signaled);
  EXPECT_NE(status, 0);
  const std::string said = readText(output_);
  EXPECT_NE(said.find("can be changed by another user: a root installation does not install them"),
            std::string::npos) << said;
  EXPECT_NE(said.find("No display: the windowed installation cannot be shown."), std::string::npos) << said;
}

// An administrator's windowed run from a folder another user owns (65534 owns the volume's
// folder that holds the bundle and its packages): root shows no page of theirs. The run says why
// on its error output and ends with 1 before it looks for a display.
TEST_F(SignalTest, ARootWindowedRunFromAFolderOfAnotherUsersSaysWhyAndEnds) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root refuses another user's resources";
  std::filesystem::copy(APP_TEST_UI_BUNDLE_DIR "/Contents/Resources", bundle_ + "/Contents/Resources",
                        std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
  onTheVolume_ = [](const std::string& volume) { ASSERT_EQ(::chown(volume.c_str(), 65534, 65534), 0); };
  startsAsRootOnly_ = false;
  const pid_t pid = start({}, {"DISPLAY=", "WAYLAND_DISPLAY="});
  ASSERT_GT(pid, 0);
  int status = -1;
  bool signaled = true;
  ASSERT_TRUE(ended(pid, status, signaled)) << readText(logFilePath());
  EXPECT_FALSE(signaled);
  EXPECT_EQ(status, 1);
  const std::string said = readText(output_);
  EXPECT_NE(said.find("The window's resources in " + root_ + "/Volumes/Lumora Installer/Lumora Installer.app/Contents/"
                      "Resources can be changed by another user: a root installation does not show them."),
            std::string::npos)
      << said;
  EXPECT_EQ(said.find("No display"), std::string::npos) << said;
}

// An administrator's windowed run where another user (65534) is at the console, owns what the
// window's toolkit would read (the X authority file, a FIFO here; the home, whose settings name a
// module), or stands where the display would be reached: the user's own abstract socket of a
// display number no server has, the user's server by TCP, or a settings manager of the user's
// on the tests' display. Root opens no display of theirs: the run says why on its error output
// and in the log, with advice that names the cause, ends with 1, and reaches none of the user's
// sockets; the FIFO hangs nothing.
enum class UsersPart { kNothing, kAbstractSocket, kTcpServer, kSettingsManager };

struct RootDisplayCase {
  const char* name;
  std::vector<std::string> env;  // "@" stands for the user's folder, "#" for the user's display number
  std::string reason;
  bool logged;  // the log of a run with another user at the console is in that user's home
  std::vector<std::string> options = {};
  bool packages = true;  // beside the installer; without them a silent run is a windowed one
  std::string advice = "Run the installer as the user at the console";
  UsersPart part = UsersPart::kNothing;
};

void PrintTo(const RootDisplayCase& c, std::ostream* os) { *os << c.name; }

class RootDisplayTest : public SignalTest, public testing::WithParamInterface<RootDisplayCase> {
 protected:
  // A bound socket of the user's to be, and the display number it stands for; -1 when none is free.
  static int userSocket(UsersPart part, int& number) {
    for (number = 4100; number < 4200; ++number) {
      if (part == UsersPart::kAbstractSocket) {
        const std::string name = "/tmp/.X11-unix/X" + std::to_string(number);
        struct stat st {};
        if (::lstat(name.c_str(), &st) == 0) continue;
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path + 1, name.data(), name.size());
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address),
                   static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())) == 0)
          return fd;
        ::close(fd);
      } else {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(6000 + number));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
        ::close(fd);
      }
    }
    return -1;
  }

  // A display of the test's own, served by a root X server that takes local connections of any
  // user: the user's settings there reach no window of another test's on the tests' display.
  // Its name (":N"), or "" when it did not start; `server` is its pid, to end with SIGTERM so
  // that it takes its socket and lock file with it.
  std::string startOwnDisplay(pid_t& server) {
    int named[2];
    if (::pipe(named) != 0) return "";
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(named[0]);
      const std::string fd = std::to_string(named[1]);
      ::execl("/usr/bin/Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0", "640x480x24",
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(named[1]);
    std::string number;
    char c = 0;
    while (pid > 0 && ::read(named[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(named[0]);
    server = pid;
    return pid > 0 && !number.empty() ? ":" + number : "";
  }

  // A settings manager of the user's on `display`, publishing a module of theirs; its pid, or -1.
  pid_t startSettingsManager(const std::string& user, const std::string& shown) {
    int ready[2];
    if (::pipe(ready) != 0) return -1;
    const std::string program = testBinaryDir() + "/tools/bin/settings_manager";
    const std::string module = "Gtk/Modules=" + user + "/module.so";
    const std::string display = "DISPLAY=" + shown;
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(ready[1], 1);
      char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(module.c_str()), nullptr};
      char* envp[] = {const_cast<char*>(display.c_str()), nullptr};
      if (::setgroups(0, nullptr) == 0 && ::setresgid(65534, 65534, 65534) == 0 && ::setresuid(65534, 65534, 65534) == 0)
        ::execve(argv[0], argv, envp);
      ::_exit(127);
    }
    ::close(ready[1]);
    char said[6] = {};
    const bool up = pid > 0 && ::read(ready[0], said, 5) == 5 && std::string(said) == "ready";
    ::close(ready[0]);
    if (pid > 0) running_.push_back(pid);
    return up ? pid : -1;
  }
};

TEST_P(RootDisplayTest, AWindowedRunOpensNoDisplayAnotherUserReaches) {
  if (::geteuid() != 0) GTEST_SKIP() << "the rule is root's";
  const RootDisplayCase& c = GetParam();
  const char* display = std::getenv("DISPLAY");
  if (c.part == UsersPart::kSettingsManager && (!display || display[0] != ':'))
    GTEST_SKIP() << "needs a local display";
  const std::string user = scratch_.sub("user");
  std::filesystem::create_directories(user);
  ASSERT_EQ(::mkfifo((user + "/Xauthority").c_str(), 0600), 0);
  writeText(user + "/.config/gtk-3.0/settings.ini", "[Settings]\ngtk-modules=" + user + "/module.so\n");
  for (const char* mine : {"", "/Xauthority", "/.config", "/.config/gtk-3.0", "/.config/gtk-3.0/settings.ini"})
    ASSERT_EQ(::chown((user + mine).c_str(), 65534, 65534), 0);
  std::unique_ptr<UsersListener> listener;
  int number = -1;
  std::string ownDisplay;
  struct OwnServer {
    pid_t pid = -1;
    ~OwnServer() {
      if (pid <= 0) return;
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  } ownServer;
  if (c.part == UsersPart::kAbstractSocket || c.part == UsersPart::kTcpServer) {
    listener = std::make_unique<UsersListener>(userSocket(c.part, number));
    ASSERT_TRUE(listener->ready());
  }
  if (c.part == UsersPart::kSettingsManager) {
    // The scratch folder is root's alone: the user reaches only its own folder in it.
    ASSERT_EQ(::chmod(scratch_.path().c_str(), 0711), 0);
    ownDisplay = startOwnDisplay(ownServer.pid);
    ASSERT_FALSE(ownDisplay.empty());
    ASSERT_GT(startSettingsManager(user, ownDisplay), 0);
  }
  if (c.part != UsersPart::kNothing)
    // Past the console and the environment, the window's resources are looked at before the display.
    std::filesystem::copy(APP_TEST_UI_BUNDLE_DIR "/Contents/Resources", bundle_ + "/Contents/Resources",
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
  const auto placed = [&user, number](std::string text) {
    for (size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at + user.size()))
      text.replace(at, 1, user);
    for (size_t at = text.find('#'); at != std::string::npos; at = text.find('#', at + 1))
      text.replace(at, 1, std::to_string(number));
    return text;
  };
  std::vector<std::string> env;
  for (const std::string& entry : c.env) env.push_back(placed(entry));
  if (!ownDisplay.empty()) env.push_back("DISPLAY=" + ownDisplay);
  if (!c.packages)
    onTheVolume_ = [](const std::string& volume) { std::filesystem::remove_all(volume + "/packages"); };
  const pid_t pid = start(c.options, env);
  ASSERT_GT(pid, 0);
  int status = -1;
  bool signaled = true;
  ASSERT_TRUE(ended(pid, status, signaled)) << "it hung\n" << readText(logFilePath());
  EXPECT_FALSE(signaled);
  EXPECT_EQ(status, 1);
  const std::string reason = placed(c.reason);
  const std::string said = readText(output_);
  EXPECT_NE(said.find("The windowed installation does not run as root here: " + reason + ". "), std::string::npos)
      << said;
  EXPECT_NE(said.find(c.advice), std::string::npos) << said;
  EXPECT_EQ(said.find("No display"), std::string::npos) << said;
  if (c.logged) {
    const std::string log = readText(logFilePath());
    EXPECT_NE(log.find("Not opening the display as root: " + reason), std::string::npos) << log;
    EXPECT_NE(log.find("Inside main. Application ended with 1"), std::string::npos) << log;
  }
  if (listener) {
    EXPECT_FALSE(listener->reached()) << "the run connected to the user's socket";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RootDisplayTest,
    testing::Values(
        RootDisplayCase{"AnotherUserAtTheConsole", {"COMPAT_CONSOLE_USER=nobody", "XAUTHORITY=@/Xauthority"},
                        "the user at the console is nobody, not root", false},
        RootDisplayCase{"AConsoleUserNobodyKnows", {"COMPAT_CONSOLE_USER=no-such-user-at-the-console"},
                        "the user at the console is not known", true},
        RootDisplayCase{"TheUsersAuthorityFile", {"COMPAT_CONSOLE_USER=root", "XAUTHORITY=@/Xauthority"},
                        "XAUTHORITY (@/Xauthority) can be changed by another user", true, {}, true,
                        "with root's own home and X authority file"},
        RootDisplayCase{"TheUsersHome", {"COMPAT_CONSOLE_USER=root", "HOME=@"}, "HOME (@) can be changed by another user",
                        true, {}, true, "with root's own home and X authority file"},
        RootDisplayCase{"SilentWithoutPackagesAndAnotherUserAtTheConsole",
                        {"COMPAT_CONSOLE_USER=nobody", "XAUTHORITY=@/Xauthority"},
                        "the user at the console is nobody, not root", false, {"--mode=silent"}, false},
        RootDisplayCase{"TheUsersAbstractSocket", {"COMPAT_CONSOLE_USER=root", "DISPLAY=:#"},
                        "the display's socket (/tmp/.X11-unix/X#) is not root's alone", true, {}, true,
                        "on a display that root's own X server serves", UsersPart::kAbstractSocket},
        RootDisplayCase{"TheUsersServerByTcp", {"COMPAT_CONSOLE_USER=root", "DISPLAY=127.0.0.1:#"},
                        "DISPLAY (127.0.0.1:#) is not a display of this machine's by its socket", true, {}, true,
                        "on a display that root's own X server serves", UsersPart::kTcpServer},
        RootDisplayCase{"TheUsersSettingsManager", {"COMPAT_CONSOLE_USER=root"},
                        "the display's settings (_XSETTINGS_S0) are published by a client that is not root's", true,
                        {}, true, "on a display that root's own X server serves", UsersPart::kSettingsManager}),
    [](const testing::TestParamInfo<RootDisplayCase>& info) { return std::string(info.param.name); });

// A signal ignored by whoever started the installer (nohup) stays ignored: the run goes on, and
// a signal it handles still ends it as a quit.
TEST_F(SignalTest, ASignalIgnoredAtStartStaysIgnored) {
  const pid_t pid = start({"--mode=silent"}, {}, {"/usr/bin/nohup"});
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(catches(pid, SIGTERM));
  ASSERT_TRUE(logShows("Workflow start"));
  EXPECT_EQ(signalMask(pid, "SigCgt:") & (1ull << (SIGHUP - 1)), 0u);
  EXPECT_NE(signalMask(pid, "SigIgn:") & (1ull << (SIGHUP - 1)), 0u);
  ASSERT_EQ(::kill(pid, SIGHUP), 0);
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  int status = -1;
  bool signaled = true;
  ASSERT_TRUE(ended(pid, status, signaled));
  EXPECT_FALSE(signaled) << readText(output_);
  EXPECT_EQ(status, 215);
  const std::string log = readText(logFilePath());
  EXPECT_EQ(log.find("Received signal 1 "), std::string::npos) << log;
  expectEndLines(215);
}

// Run as root by an ordinary user through pkexec from a shell with umask 000, the termination
// signals blocked and ignored, a 64 KiB file-size limit, a small stack limit and a background
// job's scheduling (as the elevated child on the road where pkexec runs the installer itself):
// the run sets root's own state first, in every thread, so its threads get a full stack and a
// termination signal still ends it as a quit.
TEST_F(SignalTest, ARunHandedOnByAUserSetsRootsOwnStateFirst) {
  handedOn_ = true;
  const pid_t pid = start({"--mode=silent"}, {"ROOT_STATE_TEST_REPORT=1"});
  ASSERT_GT(pid, 0);
  const auto started = [&] { return readText(logFilePath()).find("Workflow start") != std::string::npos; };
  handed::patiently([&] { return started() || handed::ended(pid); });
  ASSERT_TRUE(started()) << readText(output_);
  const handed::State state = handed::of(pid);
  EXPECT_EQ(state.umask, "0022");
  EXPECT_EQ(state.blocked & handed::terminationBits(), 0u);
  EXPECT_EQ(state.ignored & handed::terminationBits(), 0u);
  EXPECT_EQ(state.fileSize, "unlimited");
  EXPECT_EQ(state.coreSize, "0");
  const std::string report = handed::report(readText(output_));
  EXPECT_NE(handed::parse(report).threadStack, "") << readText(output_);
  EXPECT_EQ(handed::schedulingDepartures(handed::parse(report)), "") << report;
  for (const pid_t tid : handed::threads(pid)) {
    const handed::State thread = handed::of(pid, tid);
    if (thread.found) {
      EXPECT_EQ(handed::schedulingDepartures(thread), "") << "thread " << tid;
    }
  }
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  int status = -1;
  bool signaled = true;
  ASSERT_TRUE(ended(pid, status, signaled));
  EXPECT_FALSE(signaled) << readText(output_);
  EXPECT_EQ(status, 215) << readText(output_);
}

// While the process ends by itself (the telemetry waits for a service that takes the connection
// and never answers), a second signal still ends it at once, as the signal's default would: the
// first of two signals sent together hastens the exit, the second ends it. The two arrive
// together while the process is stopped: sent one after the other to a running process, the
// first could end it before the second was sent (the sender may lose the processor between the
// two), and the process would end by itself.
TEST_F(SignalTest, ASecondSignalEndsTheProcessAtOnceWhileItsExitWaits) {
  const pid_t pid = startAgainstAMuteService();
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(logShows("Inside main. Application ended with")) << readText(logFilePath());
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  ASSERT_TRUE(eventually([&] { return readText("/proc/" + std::to_string(pid) + "/stat").find(") T ") !=
                                      std::string::npos; }));
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  ASSERT_EQ(::kill(pid, SIGINT), 0);
  ASSERT_EQ(::kill(pid, SIGCONT), 0);
  int status = -1;
  bool signaled = false;
  ASSERT_TRUE(ended(pid, status, signaled));
  EXPECT_TRUE(signaled) << "ended by itself with " << status << "\n" << readText(logFilePath());
  EXPECT_TRUE(status == SIGINT || status == SIGTERM) << status;
}

// As the run ends, its telemetry waits for a service that takes the connection and never answers
// (one exchange may take 30 s). A first signal once the run is ending, or the signal that quit
// it, ends that wait: the process ends by itself well before one exchange's time-out, and the
// events it did not send stay stored for the next run.
class ExitSignalTest : public SignalTest, public testing::WithParamInterface<const char*> {
 protected:
  // The bytes the telemetry keeps stored in its data folder below the home.
  std::uintmax_t storedEventBytes() const {
    std::uintmax_t bytes = 0;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(home_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
      if (it->path().string().find("/Application Support/com.orvix.telvor/") != std::string::npos &&
          it->is_regular_file(ec))
        bytes += it->file_size(ec);
    return bytes;
  }
};

TEST_P(ExitSignalTest, EndsTheTelemetrysWaitAtOnce) {
  const pid_t pid = startAgainstAMuteService();
  ASSERT_GT(pid, 0);
  const std::string moment = GetParam();
  if (!moment.empty()) {
    ASSERT_TRUE(logShows(moment)) << readText(logFilePath());
  }
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  ASSERT_TRUE(logShows("Inside main. Application ended with")) << readText(logFilePath());
  const auto ending = std::chrono::steady_clock::now();
  int status = -1;
  bool signaled = true;
  ASSERT_TRUE(ended(pid, status, signaled)) << readText(logFilePath());
  // A bound, not a measure: the exit did not wait for the service.
  EXPECT_LT(std::chrono::steady_clock::now() - ending, std::chrono::seconds(20)) << readText(logFilePath());
  EXPECT_FALSE(signaled) << readText(output_);
  const std::string log = readText(logFilePath());
  if (!moment.empty()) {
    EXPECT_NE(log.find("Received signal 15 (Terminated) while ending."), std::string::npos) << log;
  }
  expectEndLines(status);
  EXPECT_GT(storedEventBytes(), 0u);
}

// A signal in the exit; the signal that quit the run as it started.
INSTANTIATE_TEST_SUITE_P(Moments, ExitSignalTest, testing::Values("Inside main. Application ended with", ""),
                         [](const testing::TestParamInfo<const char*>& info) {
                           return std::string(*info.param ? "InTheExit" : "ThatQuitTheRun");
                         });

// A signal right after a windowed start, before the window's loop runs, ends the run as a quit
// does: the workflow quits and the window goes. Once the window exists it takes the toolkit
// about 0.3 s to come up; a signal then used to leave it on its first screen for good.
class WindowedStartSignalTest : public SignalTest, public testing::WithParamInterface<const char*> {};

TEST_P(WindowedStartSignalTest, EndsTheRunAsAQuit) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display";
#if defined(__SANITIZE_THREAD__)
  // The toolkit is not built for ThreadSanitizer, which reports races and lock misuse inside it
  // (its event fds, the engine's threads); the silent runs take the same way from the signal to
  // the workflow's quit under the tool.
  GTEST_SKIP() << "the window's toolkit under ThreadSanitizer";
#endif
  std::filesystem::copy(APP_TEST_UI_BUNDLE_DIR "/Contents/Resources", bundle_ + "/Contents/Resources",
                        std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
  // The toolkit's own leaks at exit are not the installer's.
  // Root at the console, whoever is at this machine's: root opens no display of another user's.
  const pid_t pid = start({}, {"LSAN_OPTIONS=suppressions=" APP_TEST_UI_LEAKS_FILE ":print_suppressions=0",
                               "COMPAT_CONSOLE_USER=root"});
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(catches(pid, SIGTERM));
  const std::string moment = GetParam();
  if (!moment.empty()) {
    ASSERT_TRUE(logShows(moment));
  }
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  int status = -1;
  bool signaled = true;
  ASSERT_TRUE(ended(pid, status, signaled)) << "the window stayed\n" << readText(logFilePath());
  EXPECT_FALSE(signaled) << readText(output_);
  EXPECT_EQ(status, 0) << readText(output_) << readText(logFilePath());
  const std::string log = readText(logFilePath());
  EXPECT_NE(log.find("Executing UI action: 6"), std::string::npos) << log;
  EXPECT_NE(log.find("Performing operations for state: TERMINATE_BOSK"), std::string::npos) << log;
  expectEndLines(0);
}

// As soon as the handlers are in place; once the window's mediator exists and the toolkit starts.
INSTANTIATE_TEST_SUITE_P(Moments, WindowedStartSignalTest,
                         testing::Values("", "Application initialized successfully."),
                         [](const testing::TestParamInfo<const char*>& info) {
                           return std::string(*info.param ? "OnceTheWindowIsMade" : "AsSoonAsHandled");
                         });

// The bundle on its attached image copies itself into a new folder under /tmp and starts the
// copy's executable in clean-up mode; once the process that relaunched it has ended, the copy
// detaches the volume, deletes the disk image and removes its own folder.
TEST_F(InstallerMainTest, TheRelaunchedCopyDetachesTheImageOnceItsParentEnds) {
  const std::string volume = root_ + "/Volumes/Lumora Installer";
  const std::string image = attachRelaunchableInstaller(volume);
  ApplicationContext* context = ApplicationContext::peekInstance();
  // The relaunching process: it ends right after the start, as the installer does.
  const pid_t parent = ::fork();
  ASSERT_GE(parent, 0);
  if (parent == 0) {
    context->workflowManager->relaunchFromTempLocation();
    ::_exit(0);
  }
  EXPECT_EQ(zuvu::proc::waitExit(parent), 0);
  // The copy looks for its parent once a second. It logs the deletion after it is done, so the
  // wait lasts until the line is there as well.
  const auto deletionLogged = [&] {
    return readText(logFilePath()).find("Successfully deleted installer dmg file") != std::string::npos;
  };
  bool cleaned = false;
  for (int i = 0; i < 600 && !(cleaned && deletionLogged()); ++i) {
    cleaned = !FileUtils::fileExists(image) && !FileUtils::fileExists(volume + "/Lumora Installer.app");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(cleaned) << readText(logFilePath());
  EXPECT_TRUE(deletionLogged()) << readText(logFilePath());
  ApplicationContext::destroyInstance();
}

// The relaunched copy's clean-up has something to undo from its first instant: its own folder
// under /tmp. A signal that reaches it before its handlers are in place (the copy stops itself
// there, so the signal surely comes first) is still the quit of its clean-up (it starts with the
// signals held): it detaches the volume, deletes the image and removes its folder, and ends with
// 0, never 143.
TEST_F(InstallerMainTest, TheRelaunchedCopyCleansUpOnASignalFromItsFirstInstant) {
  const std::string volume = root_ + "/Volumes/Lumora Installer";
  const std::string image = attachRelaunchableInstaller(volume);
  ApplicationContext* context = ApplicationContext::peekInstance();
  // The relaunching process stays: the copy waits for it, so only the signal ends that wait.
  ASSERT_EQ(::setenv("INSTALLER_TEST_STOP_BEFORE_HANDLERS", "1", 1), 0);
  const pid_t parent = ::fork();
  ASSERT_GE(parent, 0);
  if (parent == 0) {
    context->workflowManager->relaunchFromTempLocation();
    for (;;) ::pause();
  }
  ::unsetenv("INSTALLER_TEST_STOP_BEFORE_HANDLERS");
  // The copy, signalled while it is stopped before its handlers and then let go on (the bound is
  // for a copy that never starts).
  std::string copied;
  pid_t copy = -1;
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (copy < 0 && std::chrono::steady_clock::now() < giveUp) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const std::string stat = readText(entry.path().string() + "/stat");
      const size_t close = stat.rfind(')');
      if (close == std::string::npos || std::atoi(stat.c_str() + close + 4) != parent) continue;
      std::error_code ec;
      const std::string exe = std::filesystem::read_symlink(entry.path() / "exe", ec).string();
      const std::string executable = "/Contents/MacOS/Install";
      if (exe.rfind(tmpFolder() + "/", 0) != 0 || exe.size() < executable.size() ||
          exe.compare(exe.size() - executable.size(), executable.size(), executable) != 0)
        continue;
      copy = std::atoi(entry.path().filename().c_str());
      // Stopped before its handlers: the signal surely comes first.
      if (testwatch::stateOf(copy) != 'T') {
        copy = -1;
        continue;
      }
      copied = exe;
      ASSERT_EQ(::kill(copy, SIGTERM), 0);
      ASSERT_EQ(::kill(copy, SIGCONT), 0);
      break;
    }
  }
  const auto endParent = [&] {
    ::kill(parent, SIGKILL);
    zuvu::proc::waitExit(parent);
  };
  if (copy <= 0) endParent();
  ASSERT_GT(copy, 0) << "the copy never ran";
  // Gone, or a child its parent has not reaped yet (the bound is for a copy that hangs).
  const auto running = [&] {
    const std::string stat = readText("/proc/" + std::to_string(copy) + "/stat");
    const size_t close = stat.rfind(')');
    return close != std::string::npos && stat.compare(close + 2, 1, "Z") != 0;
  };
  while (running() && std::chrono::steady_clock::now() < giveUp + std::chrono::minutes(2))
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  endParent();
  EXPECT_FALSE(running()) << "the copy still runs";
  // The GUID folder the copy ran from: "<tmp>/<GUID>/Lumora Installer.app/Contents/MacOS/Install".
  const std::string folder = copied.substr(0, copied.find('/', tmpFolder().size() + 1));
  EXPECT_FALSE(FileUtils::fileExists(folder)) << folder;
  EXPECT_FALSE(FileUtils::fileExists(image));
  const std::string log = readText(logFilePath());
  EXPECT_TRUE(log.find("Received signal 15") != std::string::npos ||
              log.find("Quitting: a termination signal came while starting.") != std::string::npos)
      << log;
  EXPECT_NE(log.find("Inside main. Application ended with 0"), std::string::npos) << log;
  std::filesystem::remove_all(folder);
  ApplicationContext::destroyInstance();
}

}  // namespace
