/*
 * Tests the process helpers of ProcessUtils: launching with and without a wait, de-elevated
 * launches as the console user, passing arguments to the open tool, killing by name and listing
 * running programs with their bundle names. Small shell scripts made by makeScript and renamed
 * copies of sleep serve as the programs; Sleeper starts such a copy and waits until its exec shows
 * in /proc so lookups by name or path see it. Settings is a shared singleton that tests change
 * freely, so TearDown resets it after each test. Tests that record a termination signal reset it
 * themselves before checking, so later tests start clean.
 */
#include "foundation/process/process_utils.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <grp.h>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <sstream>
#include <thread>
#include <unistd.h>

#include "compat/platform/clock.h"
#include "compat/platform/termination.h"
#include "compat/platform/settings.h"
#include "compat/platform/tests/planted_links.h"
#include "foundation/log/log_levels.h"
#include "foundation/process/spawn.h"
#include "foundation/tests/support/log_capture.h"
#include "foundation/tests/support/process_watch.h"
#include "foundation/tests/support/scratch_dir.h"

namespace fs = std::filesystem;

namespace {

// A missing file reads as an empty string, which callers treat as "not written yet".
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Waits (briefly, for a child that was not waited for) until a file has content.
std::string waitForFile(const std::string& path) {
  // About 5 s in all (500 tries of 10 ms); a file counts as complete only once it ends in a
  // newline, so a half-written one is not returned early. Past the bound, whatever is there is
  // returned.
  for (int i = 0; i < 500; ++i) {
    std::string text = readAll(path);
    if (!text.empty() && text.back() == '\n') return text;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return readAll(path);
}

std::string makeScript(const ScratchDir& dir, const std::string& rel, const std::string& body) {
  const std::string path = dir.write(rel, "#!/bin/sh\n" + body + "\n");
  // Mode 0755, so the script can still be read and run after a launch has dropped to another
  // user's identity.
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  return path;
}

// A copy of sleep(1) under a chosen name, so the process can be found by that name.
std::string copySleep(const std::string& to) {
  fs::create_directories(fs::path(to).parent_path());
  // Overwrites, so a copy left by an earlier run under the same name does not fail the copy.
  fs::copy_file("/bin/sleep", to, fs::copy_options::overwrite_existing);
  fs::permissions(to, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec |
                          fs::perms::group_read | fs::perms::others_read);
  return to;
}

// A program of uid 65534's: started in a child that takes that user's ids before the exec.
pid_t startAsOtherUser(const std::string& exe) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Order matters: groups and gid can only be changed while still uid 0, so setuid comes last.
    // If any step fails the child exits 127 instead of running the program as root. The "30" makes
    // sleep run 30 s.
    if (::setgroups(0, nullptr) == 0 && ::setgid(compat::test::kOtherGid) == 0 && ::setuid(compat::test::kOtherUid) == 0)
      ::execl(exe.c_str(), exe.c_str(), "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

struct Sleeper {
  explicit Sleeper(const std::string& exe, bool otherUsers = false)
      : pid(otherUsers ? startAsOtherUser(exe)
                       : zuvu::proc::spawnWith({exe, "30"}, zuvu::proc::SpawnOptions(zuvu::proc::RunAs::kRoot))) {
    // Until exec has happened the child still runs the test binary's image.
    std::string path;
    // Polls for at most about 2.5 s (500 tries of 5 ms) and then gives up silently; until the exe
    // path matches, the child may still show the test binary's image.
    for (int i = 0; i < 500; ++i) {
      if (ProcessUtils::getProcessExecutablePath(pid, path) && path == exe) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  ~Sleeper() {
    // pid is -1 once endSignal has reaped the child, so a reused pid is never killed.
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      zuvu::proc::waitExit(pid);
    }
  }
  // The signal that ended it; waits for it.
  int endSignal() {
    // Returns the signal number when the child was killed by a signal, else 0. It waits for the
    // end, so a caller must have sent a signal first.
    int status = 0;
    bool signaled = false;
    zuvu::proc::waitStatus(pid, status, signaled);
    pid = -1;
    return signaled ? status : 0;
  }
  pid_t pid;
};

class ProcessUtilsTest : public ::testing::Test {
 protected:
  // Console user, root override and tools folder set by one test would otherwise reach the next.
  void TearDown() override { compat::Settings::instance().reset(); }
  ScratchDir dir;
};

// The empty path and the missing path each get their own code; a folder and a non-executable text
// file both exist but cannot be run, so both give kLaunchNotStarted.
TEST_F(ProcessUtilsTest, LaunchFailuresSetTheirCodes) {
  makeScript(dir, "ok.sh", "exit 0");
  dir.write("plain.txt", "not a program");
  struct Case {
    std::string path;
    int64_t code;
  } cases[] = {{"", kLaunchEmptyPath},
               {dir.sub("missing"), kLaunchNoSuchPath},
               {dir.path(), kLaunchNotStarted},
               {dir.sub("plain.txt"), kLaunchNotStarted}};
  for (const auto& c : cases) {
    int64_t error = 0, status = 99;
    EXPECT_FALSE(ProcessUtils::LaunchProcess(c.path, {}, error, true, status)) << c.path;
    EXPECT_EQ(error, c.code) << c.path;
  }
}

TEST_F(ProcessUtilsTest, WaitGivesExitStatusAndArguments) {
  const std::string out = dir.sub("args.txt");
  // The script writes each argument followed by "|" into the file named by its first argument, so
  // "two words" arriving whole and "$HOME;x" arriving literally show that no shell splits or
  // expands the arguments.
  const std::string script = makeScript(dir, "prog.sh", "printf '%s|' \"$@\" > \"$1\"; exit 7");
  int64_t error = 0, status = -5;
  ASSERT_TRUE(ProcessUtils::LaunchProcess(script, {out, "two words", "$HOME;x"}, error, true, status));
  EXPECT_EQ(status, 7);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(readAll(out), out + "|two words|$HOME;x|");

  status = -5;
  // Without a wait no exit status is known, so status comes back 0 rather than the script's 7.
  ASSERT_TRUE(ProcessUtils::LaunchProcess(script, {dir.sub("later.txt")}, error, false, status));
  EXPECT_EQ(status, 0);
}

// The final true asks to bring the program's window to front. A script has none, so the search
// runs to its 5 s limit; on the fake clock this takes no real time.
TEST_F(ProcessUtilsTest, BringToFrontOfCommandLineProgramGivesUpAfterFiveSeconds) {
  compat::FakeClock fake;
  compat::ScopedClock scoped(&fake);
  LogCapture log;
  const std::string script = makeScript(dir, "quiet.sh", "exit 0");
  const auto before = fake.now();
  int64_t error = 0, status = 0;
  EXPECT_TRUE(ProcessUtils::LaunchProcess(script, {}, error, true, status, true));
  EXPECT_GE(fake.now() - before, std::chrono::seconds(5));
  EXPECT_TRUE(log.contains("Cannot do bringToFront", zuvu::LOG_LEVEL_ERROR));
}

// Once a termination signal was recorded, the search gives up at once; the program itself is
// still waited for.
TEST_F(ProcessUtilsTest, BringToFrontGivesWayToATerminationSignal) {
  compat::FakeClock fake;
  compat::ScopedClock scoped(&fake);
  // Recorded before the launch, so the search sees it from the start; reset right after, so later
  // tests are not affected.
  compat::termination::record(SIGTERM);
  LogCapture log;
  const std::string script = makeScript(dir, "quiet.sh", "exit 3");
  const auto before = fake.now();
  int64_t error = 0, status = 0;
  EXPECT_TRUE(ProcessUtils::LaunchProcess(script, {}, error, true, status, true));
  compat::termination::resetForTesting();
  EXPECT_LT(fake.now() - before, std::chrono::seconds(1));
  EXPECT_EQ(status, 3);
  EXPECT_TRUE(log.contains("Cannot do bringToFront", zuvu::LOG_LEVEL_ERROR));
}

// Root's own program is waited for to its end, but the run's end is its end too: past a
// termination signal it is asked to end, then killed, instead of holding the run (or outliving it).
TEST_F(ProcessUtilsTest, RootsOwnProgramEndsWithTheRun) {
  // "asked" execs sleep, which dies on the SIGTERM it is sent. "killed" ignores TERM and loops, so
  // it only ends by SIGKILL. status here carries the signal number.
  struct Case {
    const char* name;
    const char* body;
    int endedBy;
  } const cases[] = {
      {"asked", "exec sleep 3600", SIGTERM},
      {"killed", "trap '' TERM; while :; do sleep 1; done", SIGKILL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string script = makeScript(dir, std::string(c.name) + ".sh", c.body);
    compat::termination::record(SIGTERM);
    int64_t error = 0, status = -5;
    EXPECT_TRUE(ProcessUtils::LaunchProcess(script, {}, error, true, status));
    compat::termination::resetForTesting();
    EXPECT_EQ(status, c.endedBy);
  }
}

TEST_F(ProcessUtilsTest, DeElevatedWithNobodyAtConsoleLaunchesNothing) {
  const std::string marker = dir.sub("ran");
  const std::string script = makeScript(dir, "mark.sh", "touch \"$1\"");
  // Both count as nobody at the console: no user at all, and a uid-0 "loginwindow" user.
  for (auto user : {std::optional<compat::ConsoleUser>{}, std::optional<compat::ConsoleUser>{{"loginwindow", 0, 0, "/"}}}) {
    compat::Settings::instance().setConsoleUser(user);
    int64_t error = 0, status = 0;
    EXPECT_FALSE(ProcessUtils::launchProcessDeElevated(script, {marker}, error, true, status));
    EXPECT_FALSE(fs::exists(marker));
  }
}

TEST_F(ProcessUtilsTest, DeElevatedChildRunsAsConsoleUserRealAndEffective) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to change identity";
  auto nobody = compat::lookupUser("nobody");
  ASSERT_TRUE(nobody.has_value());
  compat::Settings::instance().setConsoleUser(nobody);
  // 0711, so nobody can reach the script inside the folder without being able to list it.
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  // Exits 0 only if real and effective uid both equal $1, real and effective gid both equal $2,
  // and group 0 is not among the groups, so status 0 proves all five checks.
  const std::string script = makeScript(
      dir, "ids.sh",
      "[ \"$(id -u)\" = \"$1\" ] && [ \"$(id -ru)\" = \"$1\" ] && [ \"$(id -g)\" = \"$2\" ] && "
      "[ \"$(id -rg)\" = \"$2\" ] && ! id -G | tr ' ' '\\n' | grep -qx 0");
  int64_t error = 0, status = -1;
  ASSERT_TRUE(ProcessUtils::launchProcessDeElevated(
      script, {std::to_string(nobody->uid), std::to_string(nobody->gid)}, error, true, status));
  EXPECT_EQ(status, 0);
  EXPECT_EQ(geteuid(), 0u);  // this process keeps its own identity
}

// The user's program that never ends (the user stopped it) holds the launch only until the bound
// passes (on the test clock) or the run ends; the launch then says it did not end, and the
// program is still reaped once it does.
TEST_F(ProcessUtilsTest, DeElevatedWaitOnTheUsersProgramIsBoundedAndGivesWay) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to change identity";
  compat::Settings::instance().setConsoleUser(compat::lookupUser("nobody"));
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  const std::string out = dir.sub("out");
  fs::create_directory(out);
  // Mode 0777 so the script, running as nobody, can write its pid file here.
  fs::permissions(out, fs::perms::all);
  // Writes its own pid and then stops itself, so it never ends without help.
  const std::string stopper = makeScript(dir, "stopper.sh", "echo $$ > \"$1\"\nkill -STOP $$");
  struct Case {
    const char* what;
    bool testClock;
    int64_t boundMs;
    bool giveWayOnceStopped;
  } cases[] = {
      {"the bound passes", true, 60000, false},
      {"the run ends", false, 24LL * 3600 * 1000, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A separate pid file per case, so the first case's stopped pid is not read again.
    const std::string pidFile = out + "/pid" + std::to_string(n++);
    compat::FakeClock fake;
    std::optional<compat::ScopedClock> scoped;
    if (c.testClock) scoped.emplace(&fake);
    const UserProgramWait userWait{c.boundMs,
                                   [&] { return c.giveWayOnceStopped && testwatch::stoppedPid(pidFile) > 0; }};
    bool launched = true;
    int64_t error = 0, status = 0;
    EXPECT_TRUE(testwatch::returnsByItself(
        [&] {
          launched = ProcessUtils::launchProcessDeElevated(stopper, {pidFile}, error, true, status, false, nullptr,
                                                           userWait);
        },
        [&] {
          // Frees a launch that failed to return by itself by killing the stopped script, so the
          // test reports a failure instead of hanging.
          if (const pid_t pid = testwatch::stoppedPid(pidFile); pid > 0) ::kill(pid, SIGKILL);
        }))
        << "waited on the user's program past the bound or the run's end";
    EXPECT_FALSE(launched);
    EXPECT_EQ(error, kLaunchNotEnded);
    pid_t pid = -1;
    ASSERT_TRUE(testwatch::eventually([&] { return (pid = testwatch::stoppedPid(pidFile)) > 0; }));
    ::kill(pid, SIGKILL);
    // stateOf gives '\0' once no process with that pid remains, meaning it was reaped and not left
    // as a zombie.
    EXPECT_TRUE(testwatch::eventually([&] { return testwatch::stateOf(pid) == '\0'; })) << "left as a zombie";
  }
}

// A process of an ordinary user's (a real one, uid 65534) starts the program as itself.
TEST_F(ProcessUtilsTest, DeElevatedFromAnUnelevatedProcessRunsAsItself) {
  if (::geteuid() != 0) GTEST_SKIP() << "plays an ordinary user's process from root";
  std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
  const std::string users = dir.sub("users");
  std::filesystem::create_directory(users);
  // The user owns this folder, so the script running as uid 65534 can create uid.txt in it.
  ASSERT_EQ(::chown(users.c_str(), compat::test::kOtherUid, compat::test::kOtherGid), 0);
  const std::string out = users + "/uid.txt";
  const std::string script = makeScript(dir, "uid.sh", "id -u > \"$1\"");
  EXPECT_TRUE(compat::test::asOtherUser([&] {
    // Cleared so this process is judged by its real ids, which are now the ordinary user's.
    compat::Settings::instance().setRootOverride(std::nullopt);
    compat::Settings::instance().setConsoleUser(compat::lookupUser("nobody"));
    int64_t error = 0, status = -1;
    return ProcessUtils::launchProcessDeElevated(script, {out}, error, true, status);
  }));
  EXPECT_EQ(readAll(out), std::to_string(compat::test::kOtherUid) + "\n");
}

TEST_F(ProcessUtilsTest, DeElevatedLaunchesNothingWhenIdentityCannotBeTaken) {
  // Forced to true so the launch takes root's road and must try to drop to uid -1.
  compat::Settings::instance().setRootOverride(true);
  // (uid_t)-1 is the "unchanged" value of the set*id calls; it must not pass as a drop.
  compat::Settings::instance().setConsoleUser(
      compat::ConsoleUser{"ghost", static_cast<uid_t>(-1), static_cast<gid_t>(-1), "/"});
  LogCapture log;
  const std::string marker = dir.sub("ran");
  const std::string script = makeScript(dir, "mark.sh", "touch \"$1\"");
  int64_t error = 0, status = 0;
  EXPECT_FALSE(ProcessUtils::launchProcessDeElevated(script, {marker}, error, true, status));
  EXPECT_EQ(error, kLaunchNotStarted);
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_TRUE(log.contains("Can not change the effective user ID of process.", zuvu::LOG_LEVEL_WARN));
  EXPECT_TRUE(log.contains("Launching the Process failed.", zuvu::LOG_LEVEL_ERROR));
}

TEST_F(ProcessUtilsTest, OpenApplicationPassesArgumentsToOpenOrToTheApplication) {
  const std::string out = dir.sub("open-args.txt");
  // Writes to a .tmp file and renames it into place, so waitForFile never reads a partial line.
  // The echo adds the newline that waitForFile waits for.
  makeScript(dir, "tools/open", "printf '%s|' \"$@\" > \"" + out + ".tmp\"; echo >> \"" + out +
                                    ".tmp\"; mv \"" + out + ".tmp\" \"" + out + "\"");
  compat::Settings::instance().setToolsDir(dir.sub("tools"));
  struct Case {
    bool pass;
    std::string expected;
  } cases[] = {{false, "-a|/Apps/X.app|-n|\n"}, {true, "-a|/Apps/X.app|--args|-n|\n"}};
  for (const auto& c : cases) {
    fs::remove(out);
    EXPECT_TRUE(ProcessUtils::openApplication("/Apps/X.app", {"-n"}, nullptr, c.pass));
    EXPECT_EQ(waitForFile(out), c.expected);
  }
}

TEST_F(ProcessUtilsTest, KillByNameHitsOnlyTheIntendedOwnerAndFolder) {
  // The pid in the name keeps the match away from any other process on the machine.
  const std::string name = "zkill" + std::to_string(getpid());
  const std::string exe = copySleep(dir.sub("bin/" + name));
  Sleeper target(exe);
  const uid_t me = geteuid();
  const uid_t other = me + 1;
  std::string failed;
  // The calls up to the liveness check must each kill nothing: any name with no folder given, a
  // longer name, another folder, another owner, and the right owner in the wrong folder.
  EXPECT_EQ(ProcessUtils::killProcessesByName(name, failed, "", true), 0);  // anyName without prefix
  EXPECT_EQ(ProcessUtils::killProcessesByName(name + "x", failed), 0);
  EXPECT_EQ(ProcessUtils::killProcessesByName(name, failed, "/elsewhere/"), 0);
  EXPECT_EQ(ProcessUtils::killProcessesByName(name, failed, dir.path(), false, &other), 0);
  // A matching owner does not make a process of another folder fair game.
  EXPECT_EQ(ProcessUtils::killProcessesByName(name, failed, "/elsewhere/", false, &me), 0);
  ASSERT_EQ(::kill(target.pid, 0), 0);
  // Only the right folder together with the right owner kills it, exactly once.
  EXPECT_EQ(ProcessUtils::killProcessesByName(name, failed, dir.path(), false, &me), 1);
  EXPECT_EQ(target.endSignal(), SIGKILL);
  EXPECT_TRUE(failed.empty());
}

TEST_F(ProcessUtilsTest, KillAnyNameBelowPrefix) {
  Sleeper a(copySleep(dir.sub("bin/first")));
  Sleeper b(copySleep(dir.sub("bin/second")));
  // An empty name with any-name set matches every program below the folder, here both copies.
  EXPECT_EQ(ProcessUtils::killProcessesByName("", dir.sub("bin/"), true, nullptr), 2);
  EXPECT_EQ(a.endSignal(), SIGKILL);
  EXPECT_EQ(b.endSignal(), SIGKILL);
}

TEST_F(ProcessUtilsTest, ListNamesLongCommandsByExecutableFileAndApplicationsByBundle) {
  // 28 characters, longer than the kernel's 15-character command name, so the name must come from
  // the executable file itself.
  const std::string longName = "averyveryverylongprocessname";
  Sleeper longOne(copySleep(dir.sub(longName)));
  Sleeper shortOne(copySleep(dir.sub("shorty")));
  const std::string appExe = copySleep(dir.sub("Tool.app/Contents/MacOS/toolexe"));
  dir.write("Tool.app/Contents/Info.plist",
            "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleName</key>"
            "<string>Tool Deluxe</string></dict></plist>");
  Sleeper app(appExe);

  // Seeded with a stale entry to show that listing replaces the vector's contents rather than
  // appending to them.
  std::vector<RunningApplicationInfo> list{{1, "stale", "stale", "stale"}};
  ASSERT_TRUE(ProcessUtils::listRunningApplications(list));
  auto find = [&](pid_t pid) {
    auto it = std::find_if(list.begin(), list.end(), [&](const auto& e) { return e.pid == pid; });
    return it == list.end() ? RunningApplicationInfo{} : *it;
  };
  EXPECT_TRUE(std::none_of(list.begin(), list.end(), [](const auto& e) { return e.executableName == "stale"; }));
  EXPECT_EQ(find(longOne.pid).executableName, longName);
  EXPECT_EQ(find(longOne.pid).executablePath, dir.sub(longName));
  EXPECT_EQ(find(shortOne.pid).executableName, "shorty");
  // A program outside any .app bundle gets its executable name as its bundle name.
  EXPECT_EQ(find(shortOne.pid).bundleName, "shorty");
  const auto entry = find(app.pid);
  EXPECT_EQ(entry.executableName, "toolexe");
  EXPECT_EQ(entry.bundleName, "Tool Deluxe");
  EXPECT_EQ(entry.executablePath, appExe);

  std::string bundleExe;
  EXPECT_TRUE(ProcessUtils::getBundleExecutableForPID(app.pid, bundleExe));
  EXPECT_EQ(bundleExe, appExe);
  // The plain sleep copy has no bundle, so no bundle executable is found.
  EXPECT_FALSE(ProcessUtils::getBundleExecutableForPID(shortOne.pid, bundleExe));
}

std::string plistNaming(const std::string& name, size_t padding = 0) {
  // The padding goes into an XML comment, so it makes the file larger without changing the name it
  // declares.
  return "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleName</key><string>" + name +
         "</string></dict></plist><!--" + std::string(padding, 'x') + "-->";
}

// Root names a user's running program from that program's Info.plist only as far as the user
// could read it: a FIFO there never holds root, a link never leads root to its own file, and a
// file far larger than any Info.plist is not read.
TEST_F(ProcessUtilsTest, RootReadsAUsersRunningBundleOnlyAsThatUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  compat::Settings::instance().setRootOverride(true);
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  // Root's own property list in a root-only folder: what a link of the user's points at.
  ASSERT_EQ(::mkdir(dir.sub("root-only").c_str(), 0700), 0);
  const std::string secretPlist = dir.sub("root-only/Info.plist");
  { std::ofstream(secretPlist) << plistNaming("Root Secret"); }
  ASSERT_EQ(::chmod(secretPlist.c_str(), 0600), 0);

  struct Case {
    const char* name;
    std::function<bool(const std::string& plist)> plant;  // as the user, at the Info.plist's place
    const char* bundleName;
  } cases[] = {
      {"readable", [](const std::string& plist) {
         return compat::test::asOtherUser([&] { return bool(std::ofstream(plist) << plistNaming("Evil Installer")); });
       }, "Evil Installer"},
      {"fifo", [](const std::string& plist) {
         return compat::test::asOtherUser([&] { return ::mkfifo(plist.c_str(), 0644) == 0; });
       }, nullptr},
      {"link to root's file", [&](const std::string& plist) { return compat::test::plantLink(secretPlist, plist); },
       nullptr},
      {"huge", [](const std::string& plist) {
         return compat::test::asOtherUser(
             [&] { return bool(std::ofstream(plist) << plistNaming("Huge Installer", 2u << 20)); });
       }, nullptr},
  };
  int index = 0;
  for (const Case& c : cases) {
    const std::string exeName = "evil" + std::to_string(index++);
    const std::string contents = dir.sub(exeName + ".app/Contents");
    const std::string exe = copySleep(contents + "/MacOS/" + exeName);
    // The user owns Contents, so each plant runs as that user and can create Info.plist there.
    ASSERT_EQ(::chown(contents.c_str(), compat::test::kOtherUid, compat::test::kOtherGid), 0);
    const std::string plist = contents + "/Info.plist";
    ASSERT_TRUE(c.plant(plist)) << c.name;
    // Runs as uid 65534, making it a user's running program from root's point of view.
    Sleeper program(exe, true);
    ASSERT_GT(program.pid, 0);

    // A read that blocks is freed by the watchdog (a writer opens and closes the FIFO), so a
    // broken read fails here instead of hanging.
    auto listing = std::async(std::launch::async, [] {
      std::vector<RunningApplicationInfo> list;
      ProcessUtils::listRunningApplications(list);
      return list;
    });
    const bool returned = listing.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    // Opening the FIFO for writing and closing it again releases a reader blocked on it with end
    // of file; without this, get() would hang.
    if (!returned) ::close(::open(plist.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    const std::vector<RunningApplicationInfo> list = listing.get();
    EXPECT_TRUE(returned) << c.name << ": root blocked on the user's Info.plist";
    const auto entry = std::find_if(list.begin(), list.end(), [&](const auto& e) { return e.pid == program.pid; });
    ASSERT_NE(entry, list.end()) << c.name;
    // In the refused cases the name falls back to the executable's own name, never the name from
    // root's file or the huge one.
    EXPECT_EQ(entry->bundleName, c.bundleName ? c.bundleName : exeName) << c.name;
  }
}

}  // namespace
