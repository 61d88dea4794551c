// The telemetry switch in the console user's home, read by the SDK as root: only the user's own
// regular file switches the service off; a FIFO, a link to root's file or an endless file there
// is refused at once and never holds the start up.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "compat/platform/tests/planted_links.h"
#include "zyn/ingest/tests/IngestTestSupport.h"
#include "zyn/platform/tests/PlantedReads.h"

namespace orvix::zyn::internal {
namespace {

namespace fs = std::filesystem;

// The process is root; the console user is uid 65534, whose home this is.
class IngestSwitchRootTest : public test::IngestTest {
 protected:
  void SetUp() override {
    IngestTest::SetUp();
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    ASSERT_TRUE(roots_.PlayedByOtherUser());
  }
};

TEST_F(IngestSwitchRootTest, OnlyTheUsersRegularFileSwitchesTheServiceOff) {
  const std::string folder = roots_.Home() + "/Library/ZYN";
  const std::string path = folder + "/ZYNClient_Ingest.zynconfig";
  const std::string off = R"({"disableIngestService": true})";
  for (const test::ReadPlant plant : test::kReadPlants) {
    SCOPED_TRACE(test::NameOf(plant));
    // The switch starts on: the user's file says so once, then goes.
    ASSERT_TRUE(compat::test::asOtherUser([&] { return fs::create_directories(folder); }));
    ASSERT_TRUE(test::PlantForReader(test::ReadPlant::kUsersFile, path, R"({"disableIngestService": false})", ""));
    ReadIngestDisableSwitch();
    ASSERT_FALSE(IsIngestServiceDisabled());
    fs::remove(path);

    ASSERT_TRUE(test::PlantForReader(plant, path, off, roots_.Dir() / "system/switch"));
    EXPECT_TRUE(test::ReturnsWithoutAWriter([] { ReadIngestDisableSwitch(); }, path, off));
    EXPECT_EQ(IsIngestServiceDisabled(), plant == test::ReadPlant::kUsersFile);
    fs::remove_all(roots_.Home() + "/Library");
  }
}

}  // namespace
}  // namespace orvix::zyn::internal
