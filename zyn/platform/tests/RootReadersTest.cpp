// The SDK as root reads small files in the console user's home (control files, markers, the
// user's preferences): what the user plants at such a name (a FIFO, a link to root's file, an
// endless file) is refused at once, as a missing file is, and never holds the reader up; the
// user's own regular file is still read.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "compat/platform/tests/planted_links.h"
#include "zyn/platform/factory/ZynLibFactory.h"
#include "zyn/platform/logging/LogLevel.h"
#include "zyn/platform/logging/LogTargetDefault.h"
#include "zyn/platform/os/OSUtils.h"
#include "zyn/platform/os/PropertyList.h"
#include "zyn/platform/os/ZynOSUtils.h"
#include "zyn/platform/tests/PlantedReads.h"
#include "zyn/platform/tests/RecordingTarget.h"
#include "zyn/platform/tests/SdkTestSupport.h"

namespace orvix::zyn {
namespace {

namespace fs = std::filesystem;

// The process is root; the console user is uid 65534, whose home this is.
class RootReadersTest : public test::FactoryLogTest {
 protected:
  void SetUp() override {
    FactoryLogTest::SetUp();
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    ASSERT_TRUE(roots_.PlayedByOtherUser());
  }

  test::ScopedSdkRoots roots_;
};

// Each reader with each plant at the name it reads; the user made the folders on the way.
TEST_F(RootReadersTest, OnlyTheUsersRegularFileIsReadAndNothingWaits) {
  const std::string workflowId = "0123456789abcdef0123456789abcdef01234567";
  struct Reader {
    const char* name;
    std::string path;
    std::string value;
    // Reads as the SDK does and answers whether the value was taken.
    std::function<bool()> takesValue;
    size_t limit = kSmallFileLimit;  // the most the reader takes
  };
  const std::string syncAuthOn =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
      "  <key>SyncAuth</key>\n  <true/>\n</dict>\n</plist>\n";
  const Reader readers[] = {
      {"log-control file", roots_.SdkLogFolder() + "/ZYNClient_app.zynlogcontrolconfig", "{\"level\":\"ERROR\"}",
       [] {
         LogTargetDefault target("ZYN");
         target.ReadLogControlOverride(kLogInfo, "app");
         return target.GetLevel() == kLogError;
       }},
      {"installer workflow id", roots_.Home() + "/Library/Application Support/Orvix/ZUVU/temp_bosk_wid", workflowId,
       [&workflowId] {
         ZynLibFactory::ResetSdk();
         std::string id;
         return ZynOSUtils::GetInstallerWorkflowId(id) == 0 && id == workflowId.substr(0, 38);
       }},
      {"user's preferences file", roots_.Home() + "/Library/Preferences/com.orvix.ZYNPrefs.plist", syncAuthOn,
       [] {
         bool flag = false;
         return OSUtils::ReadSyncAuthPreference(flag) == 0 && flag;
       },
       kPropertyListLimit},
  };
  for (const Reader& reader : readers) {
    for (const test::ReadPlant plant : test::kReadPlants) {
      SCOPED_TRACE(std::string(reader.name) + ": " + test::NameOf(plant));
      const std::string folder = fs::path(reader.path).parent_path();
      ASSERT_TRUE(compat::test::asOtherUser([&] { return fs::create_directories(folder); }));
      ASSERT_TRUE(test::PlantForReader(plant, reader.path, reader.value, roots_.Dir() / "system/value", reader.limit));
      bool taken = false;
      EXPECT_TRUE(test::ReturnsWithoutAWriter([&] { taken = reader.takesValue(); }, reader.path, reader.value));
      EXPECT_EQ(taken, plant == test::ReadPlant::kUsersFile);
      fs::remove_all(roots_.Home() + "/Library");
    }
  }
}

}  // namespace
}  // namespace orvix::zyn
