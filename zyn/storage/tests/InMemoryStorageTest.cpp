/*
 * Checks that InMemoryStorage::GetInstance gives every thread the same object, that ClearUserData
 * empties the user guid and device id but keeps the cached guid, and that Reset empties all three
 * while the instance stays at the same address.
 */
#include <gtest/gtest.h>

#include <future>
#include <vector>

#include "zyn/storage/runtime/InMemoryStorage.h"

namespace orvix::zyn {
namespace {

TEST(InMemoryStorageTest, OneInstanceThatClearsAndResetsInPlace) {
  std::vector<std::future<InMemoryStorage*>> callers;
  // Eight callers run on their own threads, so they may race the singleton's creation; each must
  // still get the pointer fetched below.
  for (int i = 0; i < 8; ++i) callers.push_back(std::async(std::launch::async, &InMemoryStorage::GetInstance));
  InMemoryStorage* store = InMemoryStorage::GetInstance();
  for (auto& caller : callers) EXPECT_EQ(caller.get(), store);

  store->SetUserGuid("DT");
  store->SetDeviceId("D1");
  store->SetCachedGuid("G1");
  store->ClearUserData();
  EXPECT_EQ(store->GetUserGuid(), "");
  EXPECT_EQ(store->GetDeviceId(), "");
  EXPECT_EQ(store->GetCachedGuid(), "G1");

  store->SetUserGuid("DT2");
  store->SetDeviceId("D2");
  EXPECT_TRUE(store->Reset());
  EXPECT_EQ(InMemoryStorage::GetInstance(), store);
  EXPECT_EQ(store->GetUserGuid(), "");
  EXPECT_EQ(store->GetDeviceId(), "");
  EXPECT_EQ(store->GetCachedGuid(), "");
}

}  // namespace
}  // namespace orvix::zyn
