// Per-thread error details, their filter and the three status maps.
#include <gtest/gtest.h>

#include <thread>

#include "zyn/platform/services/ErrorDetails.h"
#include "zyn/platform/services/SystemParameters.h"
#include "zyn/platform/services/ZynContextManager.h"

namespace orvix::zyn {
namespace {

class ErrorDetailsStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { ClearStoredErrorDetails(); }
  void TearDown() override {
    ClearStoredErrorDetails();
    ClearSystemParameters();
  }
  ZynContextManager* manager_ = ZynContextManager::GetInstance();
  uint64_t self_ = GetCurrentThreadHandle();
};

TEST(StatusMapTest, HttpStatusesMapToTheirOwnCodeOrTheCatchAll) {
  const struct {
    int64_t status;
    int32_t code;
  } cases[] = {{404, 10404}, {204, 10204}, {400, 10400}, {418, 10418}, {421, 10421}, {426, 10426},
               {428, 10428}, {429, 10429}, {431, 10431}, {500, 10500}, {508, 10508}, {510, 10510},
               {511, 10511}, {200, 8000},  {419, 8000},  {420, 8000},  {427, 8000},  {430, 8000},
               {509, 8000},  {512, 8000},  {70000, 8000}, {0, 8000}};
  for (const auto& c : cases) EXPECT_EQ(MapHttpStatusToZynErrorCode(c.status), c.code) << c.status;
}

TEST(StatusMapTest, InternalStatusTableHoldsAllEntriesAndItsExceptions) {
  const struct {
    int32_t code;
    int32_t mapped;
  } cases[] = {{2, 15000},      {1001, 15002},  {2004, 12027},  {3004, 12133},  {3011, 12140},  {3013, 12141},
               {4000, 109},     {4001, 12047},  {4003, 106},    {4012, 12058},  {5010, 12006},  {6001, 13002},
               {6003, 13003},   {7005, 13010},  {7017, 13022},  {8000, 12127},  {8018, 12076},  {8028, 12010},
               {8062, 12118},   {8083, 14015},  {9005, 12006},  {9019, 12128},  {10000, 20000}, {10404, 20404},
               {10511, 20511},  {3012, -1},     {3015, -1},     {6002, -1},     {0, -1},        {1, -1},
               {8084, -1},      {10419, -1},    {10509, -1},    {12345, -1},    {-1, -1}};
  for (const auto& c : cases) EXPECT_EQ(MapInternalStatusToZynErrorCode(c.code), c.mapped) << c.code;

  int entries = 0;
  for (int32_t code = -100; code < 20000; ++code) entries += MapInternalStatusToZynErrorCode(code) != -1;
  EXPECT_EQ(entries, 237);
  // Every output of the HTTP map in the 10000s is in the table.
  for (int64_t status = 0; status < 1000; ++status) {
    const int32_t http = MapHttpStatusToZynErrorCode(status);
    EXPECT_EQ(MapInternalStatusToZynErrorCode(http), http == 8000 ? 12127 : http + 10000) << status;
  }
}

TEST(StatusMapTest, DetailsFallBackToCategoryThenMachineKind) {
  EXPECT_EQ(MapStatusToZynErrorCode({2, 7005, 1, ""}), 13010);
  EXPECT_EQ(MapStatusToZynErrorCode({2, 12345, 1, ""}), 13000);
  EXPECT_EQ(MapStatusToZynErrorCode({1, -1, 1, ""}), 12000);
  EXPECT_EQ(MapStatusToZynErrorCode({4, -1, 1, ""}), 15000);
  const ErrorDetail placeholder = GetFirstErrorDetail({});
  EXPECT_EQ(placeholder, (ErrorDetail{0, -1, 4294967295, ""}));
  EXPECT_EQ(MapStatusToZynErrorCode(placeholder, false), 10000);
  EXPECT_EQ(MapStatusToZynErrorCode(placeholder, true), 18000);
  EXPECT_EQ(MapStatusToZynErrorCode({5, -1, 1, ""}, true), 18000);
}

TEST(AppendTest, IgnoredRawCodesAreDroppedAndUnknownCodesTakeTheCategoryCode) {
  ErrorDetailList list;
  for (int64_t ignored : {0, -25300, -25299}) {
    EXPECT_FALSE(IsRecordableErrorCode(ignored));
    AppendKeychainErrorDetail(list, 2, ignored);
    AppendUrlErrorDetail(list, 1, ignored, "x");
    AppendHttpErrorDetail(list, 1, 10404, ignored, "x");
  }
  EXPECT_TRUE(list.empty());
  EXPECT_FALSE(HasAnyErrorDetail(list));

  AppendKeychainErrorDetail(list, 2, 987654321);  // unknown to the platform table
  AppendUrlErrorDetail(list, 1, 987654321, "u");
  AppendUrlErrorDetail(list, 4, 987654321, "");
  AppendUrlErrorDetail(list, 3, 987654321, "");
  AppendErrorDetail(list, 1, 0);  // unfiltered
  ASSERT_EQ(list.size(), 5u);
  EXPECT_EQ(list[0], (ErrorDetail{2, 1, 987654321, ""}));
  EXPECT_EQ(list[1], (ErrorDetail{1, 0, 987654321, "u"}));
  EXPECT_EQ(list[2].code, 2);
  EXPECT_EQ(list[3].code, -1);
  EXPECT_EQ(list[4], (ErrorDetail{1, 0, 4294967295, ""}));
  EXPECT_TRUE(HasAnyErrorDetail(list));
  EXPECT_EQ(GetFirstErrorDetail(list), list[0]);
}

TEST_F(ErrorDetailsStoreTest, EmptyListsNeverReplaceAndLaterListsDo) {
  const ErrorDetailList first = {{1, 10404, 404, "a"}};
  StoreNetworkErrorDetails(self_, first);
  StoreNetworkErrorDetails(self_, {});
  StoreStorageErrorDetails(self_, {});
  EXPECT_EQ(GetNetworkErrorDetails(self_, true), first);
  EXPECT_FALSE(manager_->HasErrorDetails(self_, 2));

  const ErrorDetailList second = {{1, 10500, 500, "b"}, {1, 10502, 502, "c"}};
  StoreNetworkErrorDetails(self_, second);
  EXPECT_EQ(GetNetworkErrorDetails(self_, true), second);
}

TEST_F(ErrorDetailsStoreTest, ReadingWithoutKeepErasesOnlyThatThreadsCategoriesZeroToFour) {
  for (int32_t category = 0; category <= 5; ++category) {
    manager_->SetErrorDetails(self_, category, {{category, 1, 1, ""}});
  }
  const uint64_t other = self_ + 1;
  manager_->SetErrorDetails(other, 1, {{1, 1, 1, ""}});

  EXPECT_EQ(manager_->GetErrorDetails(self_, 2, false), (ErrorDetailList{{2, 1, 1, ""}}));
  for (int32_t category = 0; category <= 4; ++category) EXPECT_FALSE(manager_->HasErrorDetails(self_, category));
  EXPECT_TRUE(manager_->HasErrorDetails(self_, 5));
  EXPECT_TRUE(manager_->HasErrorDetails(other, 1));
}

TEST_F(ErrorDetailsStoreTest, ThreadListIsTheFirstCategoryHeld) {
  EXPECT_TRUE(GetErrorDetailsForThread(self_, false).empty());
  StoreErrorDetailsCategory4(self_, {{4, 2, 7, ""}});
  StoreStorageErrorDetails(self_, {{2, 1, 5, ""}});
  EXPECT_EQ(GetErrorDetailsForThread(self_, true), (ErrorDetailList{{2, 1, 5, ""}}));
  manager_->SetErrorDetails(self_, 3, {{3, 3, 3, ""}});
  EXPECT_EQ(GetErrorDetailsForThread(self_, false), (ErrorDetailList{{2, 1, 5, ""}}));
  EXPECT_TRUE(GetErrorDetailsForThread(self_, true).empty());  // keep false erased 3 and 4 too
}

TEST_F(ErrorDetailsStoreTest, ThreadsKeepTheirOwnLists) {
  std::vector<std::thread> threads;
  std::vector<int> ok(8, 0);  // one element per thread (a vector<bool> would share words)
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([i, &ok] {
      const uint64_t me = GetCurrentThreadHandle();
      for (int round = 0; round < 200; ++round) {
        const ErrorDetailList mine = {{1, i, round, std::to_string(i)}};
        StoreNetworkErrorDetails(me, mine);
        if (GetNetworkErrorDetails(me, round % 2 == 0) != mine) return;
      }
      ok[i] = 1;
    });
  }
  for (auto& thread : threads) thread.join();
  for (int i = 0; i < 8; ++i) EXPECT_EQ(ok[i], 1) << i;
}

TEST_F(ErrorDetailsStoreTest, SystemParametersKeepTheLastSetAndItsSource) {
  EXPECT_TRUE(GetSystemParameterFlag("IsVM", true));
  EXPECT_EQ(GetSystemParameterText("VMHypervisorName", "none"), "none");
  SetSystemParameterFlag("", true, "x");
  SystemParameter parameter;
  EXPECT_FALSE(manager_->GetSystemParameter("", parameter));

  SetSystemParameterFlag(kParamIsExtBrowserAuthConfigured, true, "ZynController");
  ASSERT_TRUE(manager_->GetSystemParameter(kParamIsExtBrowserAuthConfigured, parameter));
  EXPECT_TRUE(parameter.flag);
  EXPECT_EQ(parameter.source, "ZynController");
  EXPECT_TRUE(GetSystemParameterFlag(kParamIsExtBrowserAuthConfigured, false));

  SetSystemParameterText(kParamIsExtBrowserAuthConfigured, "t", "Other");
  EXPECT_FALSE(GetSystemParameterFlag(kParamIsExtBrowserAuthConfigured, true));
  EXPECT_EQ(GetSystemParameterText(kParamIsExtBrowserAuthConfigured, ""), "t");
}

}  // namespace
}  // namespace orvix::zyn
