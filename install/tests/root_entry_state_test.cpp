// The root entry points besides the installer: the privileged helper tool (its daemon, and
// --install as blessing runs it), the install helper, and the other programs of ours that root
// runs (the package engine, the sign-in SDK's storage tool, the log collector). Each is started
// as root the way an ordinary user hands it on through pkexec from a shell (umask 000, the
// termination signals blocked and ignored, a 64 KiB file-size limit, a small stack limit, and
// the scheduling of a background job: handed_state.h) and sets root's own state first; the
// tests' build reports it (ROOT_STATE_TEST_REPORT). Needs root (as CI runs).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "compat/platform/settings.h"
#include "compat/xpc/xpc.h"
#include "foundation/system/unique_fd.h"
#include "compat/platform/tests/handed_state.h"
#include "foundation/tests/support/process_watch.h"
#include "foundation/tests/support/scratch_dir.h"
#include "install/helper_tool/helper_tool_protocol.h"
#include "install/tests/channel_test_support.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kChannel = "5B0F8FAD-D9CB-469F-A165-70867728950E";

std::string built(const std::string& relative) { return std::string(std::getenv("TEST_BINARY_DIR")) + "/" + relative; }

// How an entry point ends once it has reported.
enum class End {
  kBySignal,     // it serves or waits: a termination signal ends it
  kWithSuccess,  // --install ends once its daemon serves
  kAnyhow,       // a tool started with no request ends as it will
};

struct Entry {
  const char* name;
  std::string program;            // below the tools' folder
  std::vector<std::string> args;  // after the program
  End end;
};

class RootEntryStateTest : public testing::TestWithParam<Entry> {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "root entry points run as root";
    root_ = dir_.sub("root");
    fs::create_directories(root_);
    output_ = dir_.sub("output");
  }
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    // The daemon --install left serving.
    const int fd = compat::xpc::connectTo(socket());
    std::string ignored;
    if (fd >= 0 && compat::xpc::sendFrame(fd, "<action><actionType>shutdown</actionType></action>"))
      compat::xpc::receiveFrame(fd, ignored, 10000);
    if (fd >= 0) ::close(fd);
    testwatch::eventually([&] { return !fs::exists(socket()); });
  }
  std::string socket() const {
    const std::string path = compat::xpc::servicePath(install::helper_tool::kLabel);
    return root_ + path.substr(compat::Settings::instance().systemRoot().size());
  }

  ScratchDir dir_;
  std::string root_, output_;
  pid_t pid_ = -1;
  channeltest::ChannelFolders channels_;
};

TEST_P(RootEntryStateTest, SetsRootsOwnStateFirstAndEndsByATerminationSignal) {
  const Entry& entry = GetParam();
  std::vector<std::string> argv{built("tools/bin/" + entry.program)};
  argv.insert(argv.end(), entry.args.begin(), entry.args.end());
  channels_.add(kChannel);
  if (entry.program == install::helper_tool::kLabel && socket().size() >= 100) GTEST_SKIP() << "socket path too long";
  zuvu::UniqueFd out(::open(output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  pid_ = handed::start(argv,
                       {"COMPAT_SYSTEM_ROOT=" + root_, "COMPAT_TOOLS_DIR=" + dir_.sub("tools"),
                        "ROOT_STATE_TEST_REPORT=1"},
                       out.get());
  ASSERT_GT(pid_, 0);
  std::string report;
  handed::patiently([&] { return !(report = handed::report(handed::readText(output_))).empty() || handed::ended(pid_); });
  report = handed::report(handed::readText(output_));
  ASSERT_FALSE(report.empty()) << handed::readText(output_);
  const handed::State state = handed::parse(report);
  EXPECT_EQ(state.umask, "0022") << report;
  EXPECT_EQ(state.blocked & handed::terminationBits(), 0u) << report;
  EXPECT_EQ(state.ignored & handed::terminationBits(), 0u) << report;
  EXPECT_EQ(state.fileSize, "unlimited") << report;
  EXPECT_EQ(state.coreSize, "0") << report;
  EXPECT_EQ(handed::schedulingDepartures(state), "") << report;
  EXPECT_NE(state.threadStack, "") << report;

  int status = 0;
  if (entry.end != End::kBySignal) {
    ASSERT_EQ(::waitpid(pid_, &status, 0), pid_);
    pid_ = -1;
    if (entry.end == End::kWithSuccess) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << handed::readText(output_);
    }
    return;
  }
  // Every thread it runs has root's scheduling, not only the one that reported.
  for (const pid_t tid : handed::threads(pid_)) {
    const handed::State thread = handed::of(pid_, tid);
    if (thread.found) {
      EXPECT_EQ(handed::schedulingDepartures(thread), "") << "thread " << tid;
    }
  }
  // A termination signal now ends it, as its default does.
  ASSERT_EQ(::kill(pid_, SIGTERM), 0);
  ASSERT_TRUE(testwatch::eventually([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }));
  pid_ = -1;
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
}

// Started with standard output and error on the user's pipe, full and never read: an entry point
// that ends by itself still ends (what it writes there is dropped), rather than hold in its
// first write.
class RootEntryFullPipeTest : public RootEntryStateTest {};

TEST_P(RootEntryFullPipeTest, EndsThoughItsOutputIsAFullPipeNobodyReads) {
  const Entry& entry = GetParam();
  std::vector<std::string> argv{built("tools/bin/" + entry.program)};
  argv.insert(argv.end(), entry.args.begin(), entry.args.end());
  if (entry.program == install::helper_tool::kLabel && socket().size() >= 100) GTEST_SKIP() << "socket path too long";
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  zuvu::UniqueFd held(fds[0]), full(fds[1]);
  // Filled without blocking, then handed over as a blocking pipe, as the user's shell hands it.
  const int flags = ::fcntl(full.get(), F_GETFL);
  ASSERT_EQ(::fcntl(full.get(), F_SETFL, flags | O_NONBLOCK), 0);
  const std::string chunk(4096, 'x');
  while (::write(full.get(), chunk.data(), chunk.size()) > 0) {
  }
  while (::write(full.get(), chunk.data(), 1) > 0) {
  }
  ASSERT_EQ(::fcntl(full.get(), F_SETFL, flags), 0);
  pid_ = handed::start(argv,
                       {"COMPAT_SYSTEM_ROOT=" + root_, "COMPAT_TOOLS_DIR=" + dir_.sub("tools"),
                        "ROOT_STATE_TEST_REPORT=1"},
                       full.get());
  ASSERT_GT(pid_, 0);
  full.reset();
  int status = 0;
  ASSERT_TRUE(testwatch::eventually([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }))
      << "held writing to the full pipe";
  pid_ = -1;
  if (entry.end == End::kWithSuccess) {
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
}

std::vector<Entry> entries() {
  return {Entry{"TheHelperToolsDaemon", install::helper_tool::kLabel, {"--serve", "--idle-ms=-1"}, End::kBySignal},
          Entry{"TheHelperToolsInstall", install::helper_tool::kLabel, {"--install"}, End::kWithSuccess},
          Entry{"TheInstallHelper", "Dizev Udororazu", {std::string("--pipename=") + kChannel}, End::kBySignal},
          Entry{"ThePackageEngine", "skarn_setup", {}, End::kAnyhow},
          Entry{"TheStorageTool", "ZYNU", {}, End::kAnyhow},
          Entry{"TheLogCollector", "Zaz Erizodada ruve", {}, End::kAnyhow}};
}

// Those that end by themselves: a termination signal would end one held in a write anyway.
std::vector<Entry> entriesEndingByThemselves() {
  std::vector<Entry> ending;
  for (const Entry& entry : entries())
    if (entry.end != End::kBySignal) ending.push_back(entry);
  return ending;
}

std::string entryName(const testing::TestParamInfo<Entry>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(EachEntryEndingByItself, RootEntryFullPipeTest, testing::ValuesIn(entriesEndingByThemselves()),
                         entryName);

INSTANTIATE_TEST_SUITE_P(EachEntry, RootEntryStateTest, testing::ValuesIn(entries()), entryName);

}  // namespace
