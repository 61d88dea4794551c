/*
 * Drives the reporting entry points of the storage, platform, identity and workflow layers against
 * a running ingest service, and checks the JSON each event carries on the wire. Each test starts
 * the service, makes its reports, then calls Flush. Flush pushes out the partial batch by moving
 * the test clock and reads back each event's data object. Find picks an event by sub-category and
 * optionally by error description, so a missing event shows a report that was blocked or only
 * counted. The third test moves the clock by the monitor's 900-second pass, which turns counted
 * successes into summary events.
 */
#include <gtest/gtest.h>

#include <map>

#include "zyn/identity/feature/ZynFeatureManager.h"
#include "zyn/identity/keyrix/NetworkEvents.h"
#include "zyn/ingest/IngestReporting.h"
#include "zyn/ingest/tests/IngestTestSupport.h"
#include "zyn/platform/services/StorageEvents.h"

namespace orvix::zyn::internal {
namespace {

using namespace std::chrono_literals;

class ReportingTest : public test::IngestTest {
 protected:
  // Lets the partial batch go and returns the data of every event posted so far.
  std::vector<Json::Value> Flush(size_t batches) {
    // MoveUntilBatches moves the clock in 300 s steps until this many posts exist in total, so
    // callers pass the count of all batches so far, not the count of new ones.
    const std::vector<Json::Value> posted = MoveUntilBatches(batches);
    std::vector<Json::Value> events;
    for (const Json::Value& batch : posted)
      for (const Json::Value& event : batch) events.push_back(event["data"]);
    return events;
  }
  // Returns a pointer into `events`, valid only while that vector lives. An empty description
  // matches any event of the sub-category, and a missing error_desc reads as empty.
  static const Json::Value* Find(const std::vector<Json::Value>& events, const std::string& subCategory,
                                 const std::string& description = "") {
    for (const Json::Value& event : events) {
      if (event["event.subcategory"] == subCategory &&
          (description.empty() || event.get("event.error_desc", "").asString() == description)) {
        return &event;
      }
    }
    return nullptr;
  }
};

TEST_F(ReportingTest, TheLowerLibrariesReportsReachTheWireAsTheirKinds) {
  StartService();
  // Platform and storage layers.
  int32_t level = -1;
  // With a zero code the OS code goes out as "0", while the next call's 241 with an empty OS code
  // goes out as "-1" and an error event.
  zyn::ReportStorageEvent(446, 0, "", "zero", level, StorageEventDetails(1), 0);
  zyn::ReportStorageEvent(446, 241, "", "failed", level, StorageEventDetails(1), 0);
  zyn::ReportStorageEvent(415, 241, "-25300", "blocked", level, StorageEventDetails(1), 0);
  zyn::ReportStorageItemEvent("Password", 4, "-34018", true, "item", StorageEventDetails(2), 0);
  // A successful item read is added to the success counts instead of the queue, so no event of its
  // sub-category arrives in this batch.
  zyn::ReportStorageItemEvent("Password", 2, "0", false, "", StorageEventDetails(2), 0);  // counted only
  zyn::ReportKeychainAccessEvent(1, "-128", true, StorageEventDetails(2), 0);
  zyn::ReportKeychainItemEvent(4, "-50", 451, true, StorageEventDetails(2), 0);
  zyn::ReportFlagFileEvent(802, 6, 0, "flags");
  // Identity layer: a failed answer is an error event; a notice is an info event.
  zyn::ReportKeyrixResponseEvent(101, "client", "a,b", 106, 503, "busy", -1001, "/profile", "dbg", true);
  // A 200 answer with a non-empty note arrives as an info event under PBAFieldNonEmpty.
  zyn::ReportNetworkEvent(110, "client", "a,b", 0, 200, "", 0, "/token", "PBA set");

  // All the events that are sent are expected to fit one batch.
  const auto events = Flush(1);
  const Json::Value* zero = Find(events, "EncryptData", "zero");
  ASSERT_NE(zero, nullptr);
  EXPECT_EQ((*zero)["zyn.os_error_code"], "0");
  // Storage events join the configured scopes with an underscore, while network and workflow
  // events below use a bar.
  EXPECT_EQ((*zero)["user.service_code"], "openid_profile");
  const Json::Value* failed = Find(events, "EncryptData", "failed");
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ((*failed)["zyn.os_error_code"], "-1");
  EXPECT_EQ((*failed)["event.type"], "error");
  // Checked only by absence: a blocked report leaves no trace on the wire.
  EXPECT_EQ(Find(events, "GetUserProfile"), nullptr);  // a default block rule
  const Json::Value* item = Find(events, "DeleteProxyPassword");
  ASSERT_NE(item, nullptr);
  EXPECT_EQ((*item)["event.error_code"], "241");
  EXPECT_EQ((*item)["zyn.os_error_code"], "-34018");
  EXPECT_EQ((*item)["content.type"], "KEYCHAIN");
  EXPECT_EQ(Find(events, "GetProxyPwd"), nullptr);
  const Json::Value* access = Find(events, "StorageCreateAccess");
  ASSERT_NE(access, nullptr);
  EXPECT_EQ((*access)["event.error_desc"], "CREATE");
  EXPECT_EQ((*access)["event.error_code"], "503");
  const Json::Value* keychainItem = Find(events, "ItemCopyMatching");
  ASSERT_NE(keychainItem, nullptr);
  EXPECT_EQ((*keychainItem)["event.error_code"], "241");
  ASSERT_NE(Find(events, "GetFeatureFlags"), nullptr);
  const Json::Value* network = Find(events, "GetKeyrixProfile");
  ASSERT_NE(network, nullptr);
  EXPECT_EQ((*network)["event.type"], "error");
  EXPECT_EQ((*network)["user.service_code"], "a|b");
  // The description is built as HttpResponse:<status> ResponseError: <message>.
  EXPECT_EQ((*network)["event.error_desc"], "HttpResponse:503 ResponseError: busy");
  EXPECT_EQ((*network)["zyn.os_error_code"], "-1001");
  const Json::Value* notice = Find(events, "PBAFieldNonEmpty");
  ASSERT_NE(notice, nullptr);
  EXPECT_EQ((*notice)["event.type"], "info");
}

TEST_F(ReportingTest, WorkflowAndProfileReportsFillTheirFieldsFromTheirArguments) {
  StartService();
  const std::string workflow =
      R"({"id":"signin","instanceId":"i-1","type":"WEB","entryUrl":"https://entry/x","interceptUrl":"https://intercept/",)"
      R"("initialDimensions":{"width":800,"height":600}})";
  // Error code 0 makes this an info event whose os_error_code is "0", although "-5" was passed.
  // The descriptor JSON fills the content fields, and width 800 and height 600 give
  // Init:[800x600].
  ReportWorkflowDescriptorEvent(13, 0, "-5", "ok", workflow, false);
  // Unparsable descriptor JSON still yields an event: the -5 OS code is kept because the error
  // code is nonzero, and the content fields stay empty.
  ReportWorkflowDescriptorEvent(14, 7, "-5", "broken", "{not json", false);
  ReportWorkflowProfileEvent(5, workflow, true, 407, kIngestLevelError, "profile", false);
  // The same profile report with unparsable workflow JSON sends nothing: no Signin event with the
  // description dropped arrives.
  ReportWorkflowProfileEvent(5, "{not json", true, 407, kIngestLevelError, "dropped", false);
  // The comma in a,b becomes a semicolon in error_desc; client id and scopes come from the
  // configuration that StartService set.
  ReportWorkflowEvent(11, 2, "a,b", true, false);
  ReportWorkflowEvent(12, 0, "", false, false);  // counted only
  // Arrives as Signout: 408 goes to content.status and 13 to error_code, and 5 becomes error_type
  // through the same lookup as GetIngestProfileResponseName.
  ReportProfileEvent(4, 408, 13, 5);
  ReportProfileEvent(1, 0, 0, 1);  // a default block rule

  const auto events = Flush(1);
  const Json::Value* descriptor = Find(events, "GetExternalBrowserZuzuWorkflow");
  ASSERT_NE(descriptor, nullptr);
  EXPECT_EQ((*descriptor)["event.type"], "info");
  EXPECT_EQ((*descriptor)["zyn.os_error_code"], "0");
  EXPECT_EQ((*descriptor)["content.name"], "signin");
  EXPECT_EQ((*descriptor)["content.id"], "i-1");
  EXPECT_EQ((*descriptor)["content.category"], "WEB");
  EXPECT_EQ((*descriptor)["content.action"], "https://entry/x");
  EXPECT_EQ((*descriptor)["zyn.destination_url"], "https://intercept/");
  EXPECT_EQ((*descriptor)["content.size"], "Init:[800x600]");
  const Json::Value* broken = Find(events, "GetExternalBrowserJumpWorkflow");
  ASSERT_NE(broken, nullptr);
  EXPECT_EQ((*broken)["zyn.os_error_code"], "-5");
  EXPECT_EQ((*broken)["event.type"], "error");
  EXPECT_EQ((*broken)["content.name"], "");
  const Json::Value* profile = Find(events, "Signin");
  ASSERT_NE(profile, nullptr);
  EXPECT_EQ((*profile)["event.error_code"], "407");
  EXPECT_EQ((*profile)["zyn.os_error_code"], "");
  EXPECT_EQ(Find(events, "Signin", "dropped"), nullptr);
  const Json::Value* plain = Find(events, "WorkflowExtBrowAuthEnabled");
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ((*plain)["event.error_desc"], "a;b");
  EXPECT_EQ((*plain)["source.client_id"], "cid");
  EXPECT_EQ((*plain)["user.service_code"], "openid|profile");
  EXPECT_EQ(Find(events, "WorkflowExtBrowAuthServerDisabled"), nullptr);
  const Json::Value* signout = Find(events, "Signout");
  ASSERT_NE(signout, nullptr);
  EXPECT_EQ((*signout)["content.status"], "408");
  EXPECT_EQ((*signout)["event.error_code"], "13");
  EXPECT_EQ((*signout)["event.error_type"], "RESPONSE_SIGNOUT");
  EXPECT_EQ(Find(events, "GetProfile"), nullptr);
}

TEST_F(ReportingTest, CountedSuccessesBecomeOneSummaryPerSubCategoryAndPeriod) {
  StartService();
  // Five successful answers are only counted; they reach the wire later as one summary.
  for (int i = 0; i < 5; ++i)
    zyn::ReportKeyrixResponseEvent(103, "client", "scope", 0, 200, "", 0, "/revoke", "dbg", false);
  zyn::ReportStorageItemEvent("User DT", 2, "0", false, "", StorageEventDetails(2), 0);  // 410, once
  zyn::ReportStorageItemEvent("Username", 2, "0", false, "", StorageEventDetails(2), 0);
  zyn::ReportStorageItemEvent("Username", 2, "0", false, "", StorageEventDetails(2), 0);
  ReportWorkflowEvent(12, 0, "", false, false);
  // Nothing is posted yet: counted successes wait for the monitor's pass.
  EXPECT_TRUE(Batches().empty());

  // Taken before the clock moves, so the wait below proves the sender has handled the summaries
  // the monitor queued.
  const uint64_t waits = Manager()->SenderWaitCount();
  MoveClock(900s);  // the monitor's pass
  // The monitor's second wait begins only after its pass over the counts.
  AwaitMonitorWaits(2);
  AwaitSenderWaits(waits + 1);
  const auto events = Flush(1);
  const Json::Value* network = Find(events, "RevokeDeviceToken");
  ASSERT_NE(network, nullptr);
  // Five counted calls collapse into one event whose count is 5.
  EXPECT_EQ((*network)["event.count"], "5");
  EXPECT_EQ((*network)["event.type"], "info");
  EXPECT_EQ((*network)["event.error_code"], "0");
  EXPECT_EQ((*network)["event.error_desc"], "HttpResponse:200 ResponseError: ");
  const Json::Value* proxy = Find(events, "GetProxyUsername");
  ASSERT_NE(proxy, nullptr);
  EXPECT_EQ((*proxy)["event.count"], "2");
  EXPECT_EQ((*proxy)["zyn.os_error_code"], "0");
  EXPECT_EQ(Find(events, "GetPrincipal"), nullptr);  // one principal read is not worth a summary
  ASSERT_NE(Find(events, "WorkflowExtBrowAuthServerDisabled"), nullptr);
  // Exactly three summaries: RevokeDeviceToken, GetProxyUsername and the workflow one.
  EXPECT_EQ(events.size(), 3u);

  // A principal read counted twice is summarised; counts taken once are not sent again.
  CountIngestSuccess(410, kIngestCategoryStorage);
  CountIngestSuccess(410, kIngestCategoryStorage);
  AwaitMonitorWaits(2);
  const uint64_t again = Manager()->SenderWaitCount();
  MoveClock(900s);
  AwaitMonitorWaits(3);
  AwaitSenderWaits(again + 1);
  // Flush(2) counts batches from the start, so it waits for just one new batch and returns the
  // events of both.
  const auto later = Flush(2);
  // The first batch's three events plus the one new GetPrincipal summary.
  EXPECT_EQ(later.size(), 4u);
  const Json::Value* principal = Find(later, "GetPrincipal");
  ASSERT_NE(principal, nullptr);
  // The earlier single count did not carry over into this pass: the count is 2, not 3.
  EXPECT_EQ((*principal)["event.count"], "2");
}

}  // namespace
}  // namespace orvix::zyn::internal
