// A root process's log folders in the console user's home while that user swaps a folder for a
// link between the look-up that checked ~/Library/Logs and the making of the folders below it.
// The swap is made deterministic by the test binaries' own mkdirat: the real call, then the
// test's hook, which fires as the look-up reaches "Logs" (its walk already holds ~/Library open).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "app/tests/app_test_support.h"
#include "compat/platform/tests/planted_links.h"
#include "foundation/log/log_target_default.h"
#include "foundation/tests/support/made_entry_hook.h"

namespace {

namespace fs = std::filesystem;
using compat::test::asOtherUser;

class LogFolderSwapTest : public apptest::AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    // Both tests are root's process in the user's home: they say so to the seam.
    compat::Settings::instance().setRootOverride(true);
    // The user reaches their home through the scratch folder.
    ASSERT_EQ(::chmod(scratch_.path().c_str(), 0755), 0);
    userHome_ = scratch_.sub("user-home");
    fs::create_directories(userHome_);
    ASSERT_TRUE(compat::test::makeOtherUsersHome(userHome_));
    ASSERT_TRUE(asOtherUser([&] {
      return ::mkdir((userHome_ + "/Library").c_str(), 0755) == 0 &&
             ::mkdir((userHome_ + "/Library/Logs").c_str(), 0700) == 0;
    }));
    // Root's own folder the link will lead to, shaped like a library so a walk by name goes on.
    rootLibrary_ = scratch_.sub("root-library");
    fs::create_directories(rootLibrary_ + "/Logs");
  }
  void TearDown() override {
    hook_.reset();
    AppTest::TearDown();
  }

  // From now on, once a walk has asked for "Logs": the user moves ~/Library aside and puts a
  // link to root's folder in its place, as a renameat2 exchange loop would at that moment.
  void swapLibraryAfterTheLookUp() {
    hook_.emplace([this](int, const char* name) {
      if (std::string(name) != "Logs" || done_.exchange(true)) return;
      const std::string library = userHome_ + "/Library";
      swapped_ = asOtherUser([&] {
        return ::rename(library.c_str(), (library + ".aside").c_str()) == 0 &&
               ::symlink(rootLibrary_.c_str(), library.c_str()) == 0;
      });
    }, true);
  }

  // Nothing was made in root's folder, and the swap did happen.
  void expectNothingMadeOutsideTheHome() {
    EXPECT_TRUE(swapped_) << "the swap never happened: the look-up did not reach Logs";
    EXPECT_TRUE(compat::test::namesIn(rootLibrary_ + "/Logs").empty());
    EXPECT_EQ(compat::test::namesIn(rootLibrary_), std::vector<std::string>{"Logs"});
  }

  std::string userHome_;
  std::string rootLibrary_;
  std::atomic<bool> swapped_{false};
  std::atomic<bool> done_{false};
  std::optional<test_support::ScopedMadeEntryHook> hook_;
};

// The administrator's silent installation: the installer's own log folders.
TEST_F(LogFolderSwapTest, TheContextsLogFoldersAreNeverMadeThroughASwapAfterTheLookUp) {
  swapLibraryAfterTheLookUp();
  testing::internal::CaptureStderr();
  makeContext();
  destroyContext();
  testing::internal::GetCapturedStderr();
  expectNothingMadeOutsideTheHome();
}

// A log target placed by default (no folder given): the family's folders below the user's logs.
TEST_F(LogFolderSwapTest, ATargetsDefaultFoldersAreNeverMadeThroughASwapAfterTheLookUp) {
  zuvu::LogTargetDefault target("SwapProbe");
  swapLibraryAfterTheLookUp();
  EXPECT_FALSE(target.setLogLocation("SwapProbe.log", nullptr));
  expectNothingMadeOutsideTheHome();
}

}  // namespace
