#include <gtest/gtest.h>

#include <thread>

#include "compat/platform/clock.h"
#include "signin-client/tests/signin_test_support.h"
#include "signin-client/zyn_async_api_manager.h"

namespace {

TEST(ZynAsyncAPIManagerTest, EntryLifecycle) {
  ZynAsyncAPIManager table;
  ASSERT_TRUE(table.addElement("GetZUZUURL"));
  EXPECT_TRUE(table.checkEntry("GetZUZUURL"));
  EXPECT_TRUE(table.setData("GetZUZUURL", "first"));
  EXPECT_TRUE(table.setError("GetZUZUURL", sctest::zynStatus(402)));
  // A notifier that answers before the caller waits is not lost.
  EXPECT_TRUE(table.setEvent("GetZUZUURL"));

  // A second registration leaves data, status and the pending signal alone.
  EXPECT_FALSE(table.addElement("GetZUZUURL"));
  EXPECT_EQ(table.getData("GetZUZUURL"), "first");
  EXPECT_EQ(table.getError("GetZUZUURL"), sctest::zynStatus(402));
  EXPECT_EQ(table.waitForAPIEvent("GetZUZUURL", 60000), 0);

  ASSERT_TRUE(table.cleanResponse("GetZUZUURL"));
  EXPECT_FALSE(table.checkEntry("GetZUZUURL"));
  // A late notifier finds nothing to store into.
  EXPECT_FALSE(table.setEvent("GetZUZUURL"));
  EXPECT_FALSE(table.setData("GetZUZUURL", "late"));
  EXPECT_FALSE(table.setError("GetZUZUURL", sctest::zynStatus(0)));
  EXPECT_FALSE(table.cleanResponse("GetZUZUURL"));
  EXPECT_EQ(table.waitForAPIEvent("GetZUZUURL", 10), 2);

  // A fresh entry starts empty and unsignalled.
  ASSERT_TRUE(table.addElement("GetZUZUURL"));
  EXPECT_EQ(table.getData("GetZUZUURL"), "");
  EXPECT_EQ(table.getError("GetZUZUURL").value(), 0);
  // Entries still registered at the end are signalled and freed by the destructor (the leak
  // check of the sanitizer run sees it otherwise).
  ASSERT_TRUE(table.addElement("StoreDeviceToken"));
}

TEST(ZynAsyncAPIManagerTest, WaitEndsBySignalFromAnotherThreadOrByTimeOut) {
  ZynAsyncAPIManager table;
  ASSERT_TRUE(table.addElement("GetKeyrixProfile"));
  std::thread notifier([&] {
    // Store and signal while the caller waits with the table unlocked.
    table.setData("GetKeyrixProfile", "{\"userId\":\"u\"}");
    table.setEvent("GetKeyrixProfile");
  });
  EXPECT_EQ(table.waitForAPIEvent("GetKeyrixProfile", 60000), 0);
  notifier.join();
  EXPECT_EQ(table.getData("GetKeyrixProfile"), "{\"userId\":\"u\"}");

  // No signal: the wait ends with 1 once the (injected) clock passes the time-out.
  sctest::RunningClock clock;
  EXPECT_EQ(table.waitForAPIEvent("GetKeyrixProfile", 200000), 1);
  EXPECT_TRUE(table.cleanResponse("GetKeyrixProfile"));
}

}  // namespace
