/*
 * Checks the OS helpers of ZynOSUtils and OSUtils against a temporary tree. ScopedSdkRoots
 * supplies the system root and the home folder that the helpers build their paths under. MakeTool
 * puts shell scripts there with the modes the tool checks accept. Most tests go through
 * RunToolProcess, which reads a status and values separated by "@KeyChainSeparator@" from the
 * tool's standard output. The other tests cover string, JSON, path and workflow id helpers. The
 * fixture turns the sandboxed-app flag off after each test, because the notification path test
 * turns it on.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <thread>

#include "zyn/platform/config/ZynConstants.h"
#include "zyn/platform/encoding/JsonText.h"
#include "zyn/platform/factory/ZynLibFactory.h"
#include "zyn/platform/os/OSUtils.h"
#include "zyn/platform/os/ZynOSUtils.h"
#include "zyn/platform/tests/RecordingTarget.h"
#include "zyn/platform/tests/SdkTestSupport.h"

namespace orvix::zyn {
namespace {

namespace fs = std::filesystem;
using test::ReadAll;
using test::WriteAll;

using Pairs = std::vector<std::pair<std::string, std::string>>;

class ZynOSUtilsTest : public test::FactoryLogTest {
 protected:
  void TearDown() override {
    ZynLibFactory::SetSandboxedApp(false);
    FactoryLogTest::TearDown();
  }

  // The maker folder under the test system root; the shared config folder, the helper tool
  // candidates and the test tools all live below it.
  std::string Maker() const { return roots_.Root() + "/Library/Application Support/Orvix/"; }

  // A shell-script tool at `path`, mode 0755, its folders 0755 up to the system root.
  std::string MakeTool(const std::string& path, const std::string& script) {
    fs::create_directories(fs::path(path).parent_path());
    WriteAll(path, "#!/bin/sh\n" + script + "\n");
    ::chmod(path.c_str(), 0755);
    // Walks upward while the path is at least as long as the root, so every folder from the root
    // down to the tool gets 0755; a folder open to writing by others makes RunToolProcess refuse
    // the tool.
    for (fs::path folder = fs::path(path).parent_path(); folder.string().size() >= roots_.Root().size();
         folder = folder.parent_path()) {
      ::chmod(folder.c_str(), 0755);
    }
    return path;
  }

  test::ScopedSdkRoots roots_;
};

TEST_F(ZynOSUtilsTest, SdkVersionPatterns) {
  // Entries are regular expressions separated by commas, and one must match the whole SDK version.
  // "1\\.40" fails where "1.40.*" passes, and a broken entry such as "(" does not spoil a later
  // entry that matches.
  const std::pair<const char*, bool> cases[] = {
      {"1\\.40\\.0\\.10", true}, {"1.40.*", true},           {"1\\.40", false},
      {" 1\\.40\\.0\\.10", false}, {"(,1\\.40\\.0\\.10", true}, {"2\\..*,1\\.4\\d\\..*", true},
      {"", false},               {"1x40x0x10", false}};
  for (const auto& [list, matches] : cases) EXPECT_EQ(ZynOSUtils::MatchesSdkVersionList(list), matches) << list;
}

TEST_F(ZynOSUtilsTest, QueryJoiningReplacementAndJson) {
  EXPECT_EQ(ZynOSUtils::AppendQueryString("https://h/p", "a=1"), "https://h/p?a=1");
  EXPECT_EQ(ZynOSUtils::AppendQueryString("https://h/p?x=2", "a=1"), "https://h/p?x=2&a=1");
  // A bare trailing "?" takes the query without an extra "&"; an empty URL stays empty.
  EXPECT_EQ(ZynOSUtils::AppendQueryString("https://h/p?", "a=1"), "https://h/p?a=1");
  EXPECT_EQ(ZynOSUtils::AppendQueryString("", "a=1"), "");

  std::string text = "x.y.x";
  ZynOSUtils::ReplaceAll(text, "x", "\\.");
  EXPECT_EQ(text, "\\..y.\\.");
  text = "abab";
  // Replaced text is not searched again, so inserting the searched-for string does not loop:
  // "abab" becomes "aabaab".
  ZynOSUtils::ReplaceAll(text, "a", "aa");
  EXPECT_EQ(text, "aabaab");

  Json::Value json(7);
  EXPECT_EQ(ZynOSUtils::ParseJsonText("{\"a\":1}", json), 0);
  EXPECT_EQ(json["a"].asInt(), 1);
  // A parse failure returns 1 and leaves `json` null rather than holding its earlier value.
  EXPECT_EQ(ZynOSUtils::ParseJsonText("{\"a\":", json), 1);
  EXPECT_TRUE(json.isNull());
  // Deeper than the JSON reader's limit: not JSON, never an exception.
  const std::string deep = std::string(2000, '[') + std::string(2000, ']');
  EXPECT_EQ(ZynOSUtils::ParseJsonText(deep, json), 1);
  // The free ParseJsonText answers with a bool and has the same depth limit: 900 levels parse and
  // 2000 do not.
  EXPECT_FALSE(ParseJsonText(deep, json));
  EXPECT_TRUE(ParseJsonText(std::string(900, '[') + std::string(900, ']'), json));
}

TEST_F(ZynOSUtilsTest, SharedConfigurationFolderFiles) {
  const std::string shared = Maker() + "OperatingConfigs";
  std::string folder;
  EXPECT_EQ(ZynOSUtils::GetSharedConfigFolder(folder), 0);
  EXPECT_EQ(folder, shared);
  // Before any configuration file exists, the runtime mode reads as empty and the routing marker
  // as absent.
  EXPECT_EQ(ZynOSUtils::ReadRuntimeMode(), "");
  EXPECT_FALSE(ZynOSUtils::IsKeychainRoutedToHelper());

  fs::create_directories(shared + "/KeychainRouteToZYNU.CONFIG");
  EXPECT_FALSE(ZynOSUtils::IsKeychainRoutedToHelper());  // a folder is no marker
  fs::remove(shared + "/KeychainRouteToZYNU.CONFIG");
  // Only a regular file at the marker's path turns the routing on; its content does not matter, so
  // an empty file is enough.
  WriteAll(shared + "/KeychainRouteToZYNU.CONFIG", "");
  EXPECT_TRUE(ZynOSUtils::IsKeychainRoutedToHelper());

  WriteAll(ZynOSUtils::GetToolkitConfigPath(), "{\"runtimeMode\":\"managed\"}");
  EXPECT_EQ(ZynOSUtils::ReadRuntimeMode(), "managed");
  // A runtimeMode that is not a string reads as empty.
  WriteAll(ZynOSUtils::GetToolkitConfigPath(), "{\"runtimeMode\":{}}");
  EXPECT_EQ(ZynOSUtils::ReadRuntimeMode(), "");

  std::string tool = "stale";
  // With no candidate present, the search returns 1 and empties the output, dropping the stale
  // value.
  EXPECT_EQ(ZynOSUtils::FindHelperToolPath(tool), 1);
  EXPECT_EQ(tool, "");
  const std::string second = MakeTool(Maker() + "ZUVU/Nexlo/Q9/" + kHelperToolRelativePath, "exit 0");
  EXPECT_EQ(ZynOSUtils::FindHelperToolPath(tool), 0);
  EXPECT_EQ(tool, second);
  // Once both candidates exist, this one is returned: the candidates are tried in a fixed order
  // and the first present wins.
  const std::string first = MakeTool(Maker() + "Didiz Ivoredi Redira/Vemm/" + kHelperToolRelativePath, "exit 0");
  EXPECT_EQ(ZynOSUtils::FindHelperToolPath(tool), 0);
  EXPECT_EQ(tool, first);
}

TEST_F(ZynOSUtilsTest, WriteFileReportsFailedWrites) {
  const std::string path = roots_.Dir() / "request.xml";
  EXPECT_EQ(ZynOSUtils::WriteFile("<request/>", path), 0);
  EXPECT_EQ(ReadAll(path), "<request/>");
  // A folder that does not exist makes the open fail, giving 1.
  EXPECT_EQ(ZynOSUtils::WriteFile("x", roots_.Dir() / "missing/request.xml"), 1);
  // The file opens, but no byte fits: a failure, not a success.
  EXPECT_EQ(ZynOSUtils::WriteFile(std::string(8192, 'x'), "/dev/full"), 1);
}

TEST_F(ZynOSUtilsTest, ToolOutputForms) {
  const std::string tool = Maker() + "tool/run";
  struct Case {
    const char* output;
    int status;
    const char* firstValue;
    Pairs pairs;
  };
  // Each case gives the tool's output, then the expected status, first value and pairs; "kept" set
  // before each run shows which forms leave the first value alone.
  const Case cases[] = {
      {"0@KeyChainSeparator@value@KeyChainSeparator@key@KeyChainSeparator@val@KeyChainSeparator@\\n", 0, "value",
       {{"key", "val"}}},
      {"0@KeyChainSeparator@value@KeyChainSeparator@\\n", 0, "value", {}},
      {"25@KeyChainSeparator@short value", 25, "short value", {}},
      {"7 no separator", 7, "kept", {}},
      {"3", 3, "kept", {}},
      {"", 0, "kept", {}},
      {"7@KeyChainSeparator@abc", 7, "abc", {}},
      // Read part by part, the second part has no closing marker and is dropped.
      {"7@KeyChainSeparator@\\nabc", 7, "kept", {}},
      {"1@KeyChainSeparator@value@KeyChainSeparator@name@KeyChainSeparator@data@KeyChainSeparator@\\n", 1, "value",
       {{"name", "data"}}},
      // An empty part fills no slot: the next part goes into the same one.
      {"1@KeyChainSeparator@v@KeyChainSeparator@@KeyChainSeparator@name@KeyChainSeparator@@KeyChainSeparator@data"
       "@KeyChainSeparator@a@KeyChainSeparator@b@KeyChainSeparator@\\n",
       1, "v", {{"name", "data"}, {"a", "b"}}},
  };
  for (const auto& c : cases) {
    MakeTool(tool, std::string("printf '") + c.output + "'");
    // Each case overwrites the -5: empty output sets status 0, and text without a separator sets
    // the status from its leading digits alone.
    int status = -5;
    std::string first = "kept";
    Pairs pairs;
    // The last argument true makes the call wait and capture output; the 0 is the call's own
    // result, apart from the tool's status.
    ASSERT_EQ(OSUtils::RunToolProcess(tool, {}, status, first, &pairs, true), 0) << c.output;
    EXPECT_EQ(status, c.status) << c.output;
    EXPECT_EQ(first, c.firstValue) << c.output;
    EXPECT_EQ(pairs, c.pairs) << c.output;
  }
  // Without a pair list the long form stops after the first value.
  MakeTool(tool, std::string("printf '") + cases[0].output + "'");
  int status = -5;
  std::string first;
  EXPECT_EQ(OSUtils::RunToolProcess(tool, {}, status, first, nullptr, true), 0);
  EXPECT_EQ(first, "value");
}

TEST_F(ZynOSUtilsTest, ToolRunsWithArgvAndDrainsBothOutputs) {
  const std::string tool = Maker() + "tool/run";
  // A megabyte on standard error before the answer: the tool would block on a full pipe if the
  // outputs were read one after the other.
  MakeTool(tool, "head -c 1048576 /dev/zero >&2; printf '%s@KeyChainSeparator@%s' \"$#\" \"$1\"");
  int status = -1;
  std::string first;
  // The arguments reach the tool as separate argv entries, not through a shell: $# is 2 and $1
  // arrives whole, semicolon and all.
  ASSERT_EQ(OSUtils::RunToolProcess(tool, {"two words; rm -rf /", "b"}, status, first, nullptr, true), 0);
  EXPECT_EQ(status, 2);
  EXPECT_EQ(first, "two words; rm -rf /");

  // Without capture the tool runs in its own folder and the call does not wait.
  MakeTool(tool, "sleep 0.2; pwd > ran");
  ASSERT_EQ(OSUtils::RunToolProcess(tool, {}, status, first, nullptr, false), 0);
  const std::string marker = Maker() + "tool/ran";
  // Polls for up to 100 times 50 ms, since the call returned before the tool's 0.2 s sleep ended.
  for (int i = 0; i < 100 && ReadAll(marker).empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The working folder is compared in canonical form, which resolves any link in the temporary
  // root.
  EXPECT_EQ(ReadAll(marker), fs::canonical(Maker() + "tool").string() + "\n");

  // An empty path and a path with no file both return 1 without running anything.
  EXPECT_EQ(OSUtils::RunToolProcess("", {}, status, first, nullptr, true), 1);
  EXPECT_EQ(OSUtils::RunToolProcess(Maker() + "tool/none", {}, status, first, nullptr, true), 1);
}

// The tool gets no descriptor of ours beyond its outputs, even one left open across exec, and a
// signal this process ignores is at its default in the tool.
TEST_F(ZynOSUtilsTest, ToolGetsNoDescriptorAboveTwoAndDefaultSignals) {
  const std::string tool = Maker() + "tool/run";
  const int leaked = ::open("/dev/null", O_RDONLY);  // no close-on-exec
  // Descriptors 0 to 2 are already taken, so this one lies above the range the tool may inherit.
  ASSERT_GE(leaked, 3);
  const auto previous = std::signal(SIGUSR1, SIG_IGN);
  // Field 1: whether the descriptor is open in the tool; field 2: the tool's ignored signals.
  MakeTool(tool, "open=0; [ -e /proc/self/fd/" + std::to_string(leaked) +
                     " ] && open=1; printf '0@KeyChainSeparator@%s@KeyChainSeparator@ignored@KeyChainSeparator@%s"
                     "@KeyChainSeparator@\\n' \"$open\" \"$(grep SigIgn /proc/self/status | cut -f2)\"");
  int status = -1;
  std::string first;
  Pairs pairs;
  ASSERT_EQ(OSUtils::RunToolProcess(tool, {}, status, first, &pairs, true), 0);
  std::signal(SIGUSR1, previous);
  ::close(leaked);
  EXPECT_EQ(first, "0");
  ASSERT_EQ(pairs.size(), 1u);
  // SIGUSR1 is bit 10 of the mask (signal 10, counted from 1).
  const unsigned long long ignored = std::stoull(pairs[0].second, nullptr, 16);
  EXPECT_EQ(ignored & (1ull << (SIGUSR1 - 1)), 0u) << pairs[0].second;
}

TEST_F(ZynOSUtilsTest, WaitingToolThatDoesNotEndIsStopped) {
  const std::string tool = Maker() + "tool/run";
  // exec replaces the shell with sleep, so the process the call started is the one that is still
  // running.
  MakeTool(tool, "echo started > \"$(dirname \"$0\")/started\"; exec sleep 600");
  int status = -5;
  std::string first = "kept";
  // With a 300 ms limit on a waiting call, the tool outlives the limit; the call returns 2 and
  // leaves status and first value as they were.
  EXPECT_EQ(OSUtils::RunToolProcess(tool, {}, status, first, nullptr, true, std::chrono::milliseconds(300)), 2);
  EXPECT_EQ(status, -5);
  EXPECT_EQ(first, "kept");
  // The marker shows the tool did start, so 2 means it was stopped, not that it never ran.
  EXPECT_EQ(ReadAll(Maker() + "tool/started"), "started\n");

  // A tool that ends in time answers as usual.
  MakeTool(tool, "printf '6@KeyChainSeparator@done'");
  EXPECT_EQ(OSUtils::RunToolProcess(tool, {}, status, first, nullptr, true, std::chrono::seconds(30)), 0);
  EXPECT_EQ(status, 6);
  EXPECT_EQ(first, "done");
}

TEST_F(ZynOSUtilsTest, ToolOpenToOthersIsNotRun) {
  const std::string tool = MakeTool(Maker() + "tool/run", "echo ran > \"$(dirname \"$0\")/ran\"");
  const std::string marker = Maker() + "tool/ran";
  int status = 0;
  std::string first;
  ::chmod(tool.c_str(), 0775);
  // Group write permission on the tool file alone is enough for a refusal with 1.
  EXPECT_EQ(OSUtils::RunToolProcess(tool, {}, status, first, nullptr, true), 1);
  ::chmod(tool.c_str(), 0755);
  ::chmod((Maker() + "tool").c_str(), 0777);
  // The same refusal follows when the tool's folder is writable by all.
  EXPECT_EQ(OSUtils::RunToolProcess(tool, {}, status, first, nullptr, true), 1);
  ::chmod((Maker() + "tool").c_str(), 0755);
  // A link from a trusted folder runs the tool it names; one in a folder open to others does not.
  fs::create_symlink(tool, Maker() + "link");
  EXPECT_EQ(OSUtils::RunToolProcess(Maker() + "link", {}, status, first, nullptr, true), 0);
  EXPECT_EQ(ReadAll(marker), "ran\n");
  fs::remove(marker);
  fs::create_directories(Maker() + "open");
  ::chmod((Maker() + "open").c_str(), 0777);
  fs::create_symlink(tool, Maker() + "open/link");
  EXPECT_EQ(OSUtils::RunToolProcess(Maker() + "open/link", {}, status, first, nullptr, true), 1);
  // The folders are walked from "/" without following a link: a tool named through a linked
  // folder is not run, even when both ends are trusted.
  fs::create_directory_symlink(Maker() + "tool", Maker() + "linked");
  EXPECT_EQ(OSUtils::RunToolProcess(Maker() + "linked/run", {}, status, first, nullptr, true), 1);
  // Changing a file's owner needs root, so this case runs only as root; a tool owned by another
  // user is refused.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(tool.c_str(), 65534, 65534), 0);
    EXPECT_EQ(OSUtils::RunToolProcess(tool, {}, status, first, nullptr, true), 1);
  }
  // None of the refused runs executed the script, because the marker removed after the link run
  // never came back.
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(ZynOSUtilsTest, NotificationFilePaths) {
  const std::string userFolder = roots_.Home() + "/Library/Application Support/Orvix";
  std::vector<std::string> paths{"earlier"};
  ASSERT_EQ(ZynOSUtils::GetSharedNotificationFilePaths(paths), 0);
  // The path is appended, so "earlier" stays in front; the call also creates the user folder.
  EXPECT_EQ(paths, (std::vector<std::string>{"earlier", userFolder + "/.orvixlicnotification"}));
  EXPECT_TRUE(fs::is_directory(userFolder));

  ZynLibFactory::SetSandboxedApp(true);
  paths.clear();
  ASSERT_EQ(ZynOSUtils::GetSharedNotificationFilePaths(paths), 0);
  // For a sandboxed app the group container file comes first, followed by the same user folder
  // file as before.
  ASSERT_EQ(paths.size(), 2u);
  EXPECT_EQ(paths[0], roots_.Home() + "/Library/Group Containers/" + kApplicationGroupId +
                          "/licflags/.orvixlicnotificationV2");
  EXPECT_EQ(paths[1], userFolder + "/.orvixlicnotification");

  paths.clear();
  ASSERT_EQ(ZynOSUtils::GetStatusNotificationFilePaths(paths), 0);
  EXPECT_EQ(paths, std::vector<std::string>{userFolder + "/.orvixstatusnotification"});
  std::string path;
  ASSERT_EQ(ZynOSUtils::GetFeatureFlagNotificationFilePath(path), 0);
  EXPECT_EQ(path, userFolder + "/.orvixfeatureflagnotification");
}

TEST_F(ZynOSUtilsTest, InstallerWorkflowId) {
  const std::string file = roots_.Home() + "/Library/Application Support/Orvix/ZUVU/temp_bosk_wid";
  std::string id = "kept";
  // A missing file returns 1 and empties the id.
  EXPECT_EQ(ZynOSUtils::GetInstallerWorkflowId(id), 1);
  EXPECT_EQ(id, "");

  fs::create_directories(fs::path(file).parent_path());
  WriteAll(file, std::string(37, 'a'));
  // ResetSdk makes the next call read the file again; 37 characters are not accepted.
  ZynLibFactory::ResetSdk();
  EXPECT_EQ(ZynOSUtils::GetInstallerWorkflowId(id), 1);

  const std::string forty = "0123456789abcdef0123456789abcdef01234567";
  WriteAll(file, forty);
  EXPECT_EQ(ZynOSUtils::GetInstallerWorkflowId(id), 1);  // loaded once per factory
  ZynLibFactory::ResetSdk();
  EXPECT_EQ(ZynOSUtils::GetInstallerWorkflowId(id), 0);
  // Of the 40 characters, only the first 38 are kept as the id.
  EXPECT_EQ(id, forty.substr(0, 38));
}

// Runs in the death test's child process: after the factory enters its shutdown state, the id is
// refused and GetLUDDataHelper gives nothing. std::_Exit ends the child at once with 0 for that
// outcome, skipping destructors and static teardown.
void WorkflowIdAfterShutdown() {
  ZynLibFactory::EnterShutdownState();
  std::string id;
  const bool refused = ZynOSUtils::GetInstallerWorkflowId(id) == 1 && id.empty() &&
                       !ZynLibFactory::GetInstance()->GetLUDDataHelper();
  std::_Exit(refused ? 0 : 1);
}

TEST_F(ZynOSUtilsTest, NoWorkflowIdWhileShuttingDown) {
  const std::string file = roots_.Home() + "/Library/Application Support/Orvix/ZUVU/temp_bosk_wid";
  fs::create_directories(fs::path(file).parent_path());
  // A valid 40-character file, so a refusal can only come from the shutdown state.
  WriteAll(file, std::string(40, 'w'));
  // The threadsafe style runs the child as a fresh run of the test binary instead of a fork of
  // this process, which may have several threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(WorkflowIdAfterShutdown(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace orvix::zyn
