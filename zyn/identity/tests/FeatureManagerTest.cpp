// The feature-flag manager: its queries, the start-up snapshot, the machine preference that
// switches flags off, freshness and the task rules that need no service.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <thread>

#include "zyn/identity/feature/ZynFeatureManager.h"
#include "zyn/identity/tests/FeatureFlagTestSupport.h"
#include "zyn/platform/services/FeatureFlagValues.h"

namespace orvix::zyn {
namespace {

using internal::ZynFeatureManager;

class FeatureManagerTest : public test::FeatureFlagTest {
 protected:
  // A flag file with these base-client features and meta values (each meta a "k", "v" pair).
  void PlaceFlags(const std::string& releases, const std::string& extra = "") {
    WriteFlagFileWithOpenssl(Document("\"ZynBaseFeatureClient\":{\"releases\":[" + releases + "]}", extra));
  }
};

TEST_F(FeatureManagerTest, OnlyTheExactTextTrueIsOnAndPresentEmptyValuesAreFound) {
  // Base64: dHJ1ZQ== "true", VFJVRQ== "TRUE", IHRydWU= " true", MQ== "1".
  PlaceFlags(R"({"features":["Plain"],"meta":[{"k":"Upper","v":"VFJVRQ=="},{"k":"Blank","v":"IHRydWU="},
                 {"k":"One","v":"MQ=="},{"k":"Meta","v":"dHJ1ZQ=="},{"k":"Empty","v":""}]})");
  ASSERT_NE(Manager(), nullptr);
  const struct {
    const char* name;
    bool enabled;
  } cases[] = {{"Plain", true}, {"Meta", true}, {"Upper", false}, {"Blank", false},
               {"One", false},  {"Empty", false}, {"Absent", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(IsFeatureFlagEnabled(c.name), c.enabled) << c.name;
    EXPECT_EQ(IsFeatureFlagEnabled(c.name, kStartupFlags), c.enabled) << c.name;
  }
  std::string value = "untouched";
  EXPECT_TRUE(GetFeatureFlagValue("Empty", "default", value));
  EXPECT_EQ(value, "");
  EXPECT_FALSE(GetFeatureFlagValue("Absent", "default", value));
  EXPECT_EQ(value, "default");
  EXPECT_TRUE(GetFeatureFlagValue("Blank", "default", value));
  EXPECT_EQ(value, " true");
  // A manager whose flags carry no version gives an empty version.
  EXPECT_EQ(GetFeatureFlagsVersion(), "");
}

TEST_F(FeatureManagerTest, StartupSnapshotIsFrozenAtConstructionAndFlagsAreNeverRemoved) {
  PlaceFlags(R"({"features":["Early"],"meta":[{"k":"FeatureFlagsVersion","v":"My4x"}]})");
  auto manager = Manager();
  ASSERT_NE(manager, nullptr);
  EXPECT_EQ(GetFeatureFlagsVersion(), "3.1");

  // A later answer drops "Early" and brings "Late": the current flags keep both, the snapshot
  // stays as it was taken.
  ASSERT_TRUE(manager->ParseFlagsText(Document(R"("ZynBaseFeatureClient":{"releases":[{"features":["Late"]}]})")));
  ASSERT_TRUE(manager->RebuildFlagMap());
  EXPECT_TRUE(IsFeatureFlagEnabled("Early"));
  EXPECT_TRUE(IsFeatureFlagEnabled("Late"));
  EXPECT_TRUE(IsFeatureFlagEnabled("Early", kStartupFlags));
  EXPECT_FALSE(IsFeatureFlagEnabled("Late", kStartupFlags));
  std::string value;
  EXPECT_FALSE(GetFeatureFlagValue("Late", "d", value, kStartupFlags));
  EXPECT_EQ(value, "d");
}

TEST_F(FeatureManagerTest, WithoutAFileTheSnapshotStaysEmptyForTheManagersLife) {
  auto manager = Manager();
  ASSERT_NE(manager, nullptr);
  EXPECT_TRUE(manager->GetDocument().isNull());
  EXPECT_TRUE(storageEvents_.empty());  // a missing file is no failure
  ASSERT_TRUE(manager->ParseFlagsText(Document(R"("ZynBaseFeatureClient":{"releases":[{"features":["A"]}]})")));
  ASSERT_TRUE(manager->RebuildFlagMap());
  EXPECT_TRUE(IsFeatureFlagEnabled("A"));
  EXPECT_FALSE(IsFeatureFlagEnabled("A", kStartupFlags));
  EXPECT_TRUE(manager->UpdateFlagsFromFs() == false);  // still no file
  EXPECT_FALSE(manager->HasFlag("A", true));
}

TEST_F(FeatureManagerTest, PreferenceSwitchesFlagsOffForTheManagersLife) {
  PlaceFlags(R"({"features":["A"]})");
  test::WritePlist(MachinePreferences(), "<key>DisableFeatureFlags</key><string>1</string>");
  auto manager = Manager();
  ASSERT_NE(manager, nullptr);
  EXPECT_FALSE(manager->IsEnabled());
  EXPECT_TRUE(manager->GetDocument().isNull());  // the file is never read
  EXPECT_FALSE(IsFeatureFlagEnabled("A"));
  std::string value;
  EXPECT_FALSE(GetFeatureFlagValue("A", "off", value));
  EXPECT_EQ(value, "off");
  EXPECT_EQ(manager->FetchFlags(true), internal::kFeatureFetchDisabled);
  EXPECT_FALSE(manager->UpdateFlagsFromFs());
  manager->FetchFlagsAsync(true);  // starts, and ends at once
  manager->StopTasks();
  EXPECT_TRUE(networkEvents_.empty());
  EXPECT_FALSE(IsFeatureFlagEnabled("A"));
}

TEST_F(FeatureManagerTest, WithoutManagerQueriesGiveTheirDefaults) {
  // The shutdown state holds for the rest of a process: checked in a child process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        PlaceFlags(R"({"features":["A"]})");
        ZynLibFactory::EnterShutdownState();
        std::string value;
        const bool found = GetFeatureFlagValue("A", "default", value);
        const bool ok = Manager() == nullptr && !IsFeatureFlagEnabled("A") && !found && value == "default" &&
                        GetFeatureFlagsVersion() == "0.0";
        StopFeatureFlagTasks();
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(FeatureManagerTest, FreshnessFollowsTtlAndCreationTimeWithoutOverflow) {
  auto manager = Manager();
  ASSERT_NE(manager, nullptr);
  EXPECT_FALSE(manager->AreFlagsFresh());  // no document
  const int64_t now = static_cast<int64_t>(clock_.WallMs());
  const int64_t max = std::numeric_limits<int64_t>::max();
  const int64_t min = std::numeric_limits<int64_t>::min();
  const struct {
    std::string members;
    bool fresh;
  } cases[] = {
      {"\"ttl\":3600,\"creationTimestamp\":" + std::to_string(now), true},
      {"\"ttl\":3600,\"creationTimestamp\":" + std::to_string(now - 3600 * 1000), false},  // exactly run out
      {"\"ttl\":3600,\"creationTimestamp\":" + std::to_string(now - 3600 * 1000 + 1), true},
      {"\"creationTimestamp\":" + std::to_string(now + 1), true},  // no ttl: counts 0
      {"\"ttl\":3600", false},                                    // created at 1970
      {"\"ttl\":" + std::to_string(max) + ",\"creationTimestamp\":" + std::to_string(now), true},
      {"\"ttl\":" + std::to_string(max) + ",\"creationTimestamp\":" + std::to_string(max), true},
      {"\"ttl\":" + std::to_string(min) + ",\"creationTimestamp\":" + std::to_string(now), false},
      {"\"ttl\":1,\"creationTimestamp\":" + std::to_string(min), false},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(manager->ParseFlagsText("{" + c.members + "}")) << c.members;
    EXPECT_EQ(manager->AreFlagsFresh(), c.fresh) << c.members;
  }
  // A ttl written as text is no number: the fetch task ends with 16 and fetches nothing.
  ASSERT_TRUE(manager->ParseFlagsText("{\"ttl\":\"3600\",\"creationTimestamp\":" + std::to_string(now) + "}"));
  EXPECT_ANY_THROW(manager->AreFlagsFresh());
  EXPECT_EQ(manager->FetchFlags(false), internal::kFeatureFetchException);
  EXPECT_TRUE(networkEvents_.empty());
}

TEST_F(FeatureManagerTest, FreshFlagsAreReloadedNotFetched) {
  const int64_t now = static_cast<int64_t>(clock_.WallMs());
  PlaceFlags(R"({"features":["A"]})", "\"ttl\":60,\"creationTimestamp\":" + std::to_string(now));
  auto manager = Manager();
  ASSERT_NE(manager, nullptr);
  // Another application rewrote the file meanwhile: the reload takes it in.
  PlaceFlags(R"({"features":["B"]})", "\"ttl\":60,\"creationTimestamp\":" + std::to_string(now));
  EXPECT_EQ(manager->FetchFlags(false), internal::kFeatureFetchReloaded);
  EXPECT_TRUE(IsFeatureFlagEnabled("B"));
  EXPECT_TRUE(networkEvents_.empty());
}

TEST_F(FeatureManagerTest, ReloadsStartAfterStopAndEachWaitsForTheOneBefore) {
  auto manager = Manager();
  ASSERT_NE(manager, nullptr);
  manager->StopTasks();
  PlaceFlags(R"({"features":["A"]})");
  manager->UpdateFeatureFlagsFromFsAsync();
  PlaceFlags(R"({"features":["B"]})");
  manager->UpdateFeatureFlagsFromFsAsync();  // the first reload has ended when this returns
  EXPECT_TRUE(IsFeatureFlagEnabled("A"));
  manager->StopTasks();
  EXPECT_TRUE(IsFeatureFlagEnabled("B"));
  // The watcher's reload reaches the manager too.
  PlaceFlags(R"({"features":["C"]})");
  EXPECT_TRUE(ReloadFeatureFlagsFromFiles());
  manager->StopTasks();
  EXPECT_TRUE(IsFeatureFlagEnabled("C"));
  EXPECT_FALSE(IsFeatureFlagEnabled("C", kStartupFlags));
}

TEST_F(FeatureManagerTest, ReloadsStopsAndQueriesFromManyThreads) {
  PlaceFlags(R"({"features":["A"],"meta":[{"k":"V","v":"MQ=="}]})");
  auto manager = Manager();
  ASSERT_NE(manager, nullptr);
  std::atomic<bool> done{false};
  std::thread reloader([&] {
    for (int i = 0; i < 20; ++i) manager->UpdateFeatureFlagsFromFsAsync();
    done = true;
  });
  std::thread stopper([&] {
    while (!done) manager->StopTasks();
  });
  std::thread reader([&] {
    while (!done) {
      EXPECT_TRUE(IsFeatureFlagEnabled("A"));
      std::string value;
      EXPECT_TRUE(GetFeatureFlagValue("V", "", value));
      EXPECT_EQ(value, "1");
    }
  });
  reloader.join();
  stopper.join();
  reader.join();
  manager->StopTasks();
  EXPECT_TRUE(IsFeatureFlagEnabled("A", kStartupFlags));
}

}  // namespace
}  // namespace orvix::zyn
