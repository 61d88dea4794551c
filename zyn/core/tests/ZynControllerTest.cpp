// The controller's request table, construction and teardown, initialisation and background tasks.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "tools/test_http_server/test_http_server.h"
#include "zyn/core/tests/ControllerTestSupport.h"
#include "zyn/platform/config/ZynConstants.h"
#include "zyn/platform/http/HttpRequestMac.h"
#include "zyn/platform/tests/MachineTestSupport.h"
#include "zyn/storage/helper/ZynuHelper.h"
#include "zyn/storage/tests/ZynuToolTestSupport.h"

namespace orvix::zyn {
namespace {

using test::ControllerTest;
using test::Eventually;
using test::ProfileAnswer;

TEST(ZynControllerMapHandlerTest, IdsResultsAndWorkflowMapsFollowTheTableRules) {
  ZynControllerMapHandler table;
  // Ids come from a counter that starts at 1 and rises by one on each call, whether or not a
  // request is then added under that id.
  EXPECT_EQ(table.NextRequestId(), 1u);
  EXPECT_EQ(table.NextRequestId(), 2u);
  // AddRequest returns the stored request object, so the test can later inspect its counters and
  // its list of results.
  auto profile = table.AddRequest<ZynProfileStatusResult>(1, nullptr, nullptr, kRequestSignIn, nullptr, false, {});
  table.AddRequest<AccessTokenStatusResult>(2, nullptr, nullptr, kRequestAccessToken, nullptr, false, {});

  // Ids 0, 3 and 99 were never added: the table answers them with status 7 and a null payload
  // instead of throwing.
  for (RequestId unknown : {0u, 3u, 99u}) {
    const auto answer = table.GetResult<ZynProfileStatusResult>(unknown);
    EXPECT_EQ(answer->status, 7) << unknown;
    EXPECT_EQ(answer->payload, nullptr);
  }
  // A request with no result yet answers status 1. That answer is not counted as a read, so
  // resultReadCount stays 0.
  EXPECT_EQ(table.GetResult<ZynProfileStatusResult>(1)->status, 1);
  EXPECT_EQ(profile->resultReadCount, 0);

  auto first = std::make_shared<ZynProfileStatusResult>(ProfileAnswer(404));
  auto second = std::make_shared<ZynProfileStatusResult>(ProfileAnswer(0, "{}"));
  // AddResult returns the request it stored into. A second result for the same id is appended
  // rather than replacing the first.
  EXPECT_EQ(table.AddResult(1, first), profile);
  table.AddResult(1, second);
  // GetResult hands back the newest result. The older one stays at the front of the request's
  // results list.
  EXPECT_EQ(table.GetResult<ZynProfileStatusResult>(1), second);
  EXPECT_EQ(table.GetResult<ZynProfileStatusResult>(1), second);  // reading does not consume
  // Only reads of a stored result are counted, so two reads give 2.
  EXPECT_EQ(profile->resultReadCount, 2);
  EXPECT_EQ(static_cast<TypedRequest<ZynProfileStatusResult>&>(*profile).results.front(), first);

  // Asking for a result type other than the one the request was registered with throws, and the
  // message text is fixed.
  try {
    table.GetResult<AccessTokenStatusResult>(1);
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "Trying to retrieve Request of invalid ResultType");
  }
  // Adding a profile result to a request registered for AccessTokenStatusResult throws. So does
  // adding any result to an id that was never added.
  EXPECT_THROW(table.AddResult(2, first), std::runtime_error);
  EXPECT_THROW(table.AddResult(7, first), std::runtime_error);

  // A request id with no workflow result maps to an empty string.
  EXPECT_EQ(table.GetLastWorkflowResult(1), "");
  // An empty instance name is not recorded: looking it up still gives 0, the same answer as an
  // unknown name.
  table.SetWorkflowRequest("", 1);
  EXPECT_EQ(table.GetWorkflowRequest(""), 0u);
  table.SetWorkflowRequest("inst", 1);
  // A later SetWorkflowRequest for the same name overwrites the earlier id.
  table.SetWorkflowRequest("inst", 2);
  EXPECT_EQ(table.GetWorkflowRequest("inst"), 2u);
  EXPECT_EQ(table.GetWorkflowRequest("never"), 0u);
}

TEST(ZynControllerMapHandlerTest, JumpPathIsFoundAnywhereInTheUrl) {
  ZynControllerMapHandler table;
  auto request = table.AddRequest<ZynProfileStatusResult>(1, nullptr, nullptr, kRequestSignIn, nullptr, false, {});
  // The path counts only with its trailing slash and may sit anywhere in the URL. "jumps" does not
  // match, and an empty URL lacks the path.
  const std::pair<const char*, bool> cases[] = {{"https://h/keyrix/jump/", false},
                                                {"https://h/keyrix/jump/more?x=1", false},
                                                {"https://h/keyrix/jumps", true},
                                                {"", true}};
  for (const auto& [url, lacks] : cases) EXPECT_EQ(request->LacksJumpPath(url), lacks) << url;
}

TEST_F(ControllerTest, QueuedRequestsRunInIdOrderAfterTheParametersAndLaterOnesAtOnce) {
  // Make builds the controller without applying workflow parameters. Requests issued in this state
  // are queued, not launched.
  Make();
  std::mutex mutex;
  std::vector<RequestId> ran;
  const auto record = [&](RequestId id) {
    std::lock_guard<std::mutex> lock(mutex);
    ran.push_back(id);
  };
  const auto ranCopy = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    return ran;
  };
  // The flow of InitializeProfile is not started: only these requests exist.
  const RequestId a = Access().Issue(kRequestSignIn, record);
  const RequestId b = Access().Issue(kRequestProfileRefresh, record);
  const RequestId c = Access().Issue(kRequestLocalSignout, record);
  EXPECT_EQ(a, 1u);
  EXPECT_EQ(b, 2u);
  EXPECT_EQ(c, 3u);
  // The pause gives a wrongly started run time to show up before the checks that nothing ran.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(ranCopy().empty());
  EXPECT_EQ(Access().Table().FindRequest(a)->launchCount.load(), 0);

  // Applying the parameters launches every queued request exactly once.
  Apply();
  ASSERT_TRUE(Eventually([&] { return ranCopy().size() == 3; }));
  for (RequestId id : {a, b, c}) EXPECT_EQ(Access().Table().FindRequest(id)->launchCount.load(), 1);

  // After the parameters are applied, a new request launches at once and continues the same id
  // sequence.
  const RequestId later = Access().Issue(kRequestSignIn, record);
  EXPECT_EQ(later, 4u);
  ASSERT_TRUE(Eventually([&] { return ranCopy().size() == 4; }));
  EXPECT_EQ(ranCopy().back(), later);

  // A relaunch runs the work again with the same id.
  std::atomic<int32_t> launches{0};
  // The work records the launch count it sees, so the second launch can be told apart from the
  // first.
  const RequestId relaunched = Access().Issue(kRequestSignIn, [&](RequestId id) {
    launches = Access().Table().FindRequest(id)->launchCount.load();
  });
  ASSERT_TRUE(Eventually([&] { return launches.load() == 1; }));
  // LaunchRequest on an existing request runs its work again and raises launchCount to 2 without
  // taking a new id.
  Access().Table().LaunchRequest(Access().Table().FindRequest(relaunched));
  ASSERT_TRUE(Eventually([&] { return launches.load() == 2; }));

  // Refused in the shut-down state: no id is used up.
  Access().SetState(kControllerShutDown);
  // Issue returns 0 in the shut-down state. The next accepted request takes relaunched + 1, which
  // shows the refusal consumed no id.
  EXPECT_EQ(Access().Issue(kRequestSignIn), 0u);
  Access().SetState(kControllerWorkflowParamsApplied);
  EXPECT_EQ(Access().Issue(kRequestSignIn), relaunched + 1);
  // Background runs capture mutex, ran and launches by reference, so the controller is destroyed
  // while those locals are still alive.
  controller_.reset();  // before the locals its runs use
}

TEST_F(ControllerTest, NotifiersFollowTheEnableStateAndTheBoundInterface) {
  Make();
  Apply();
  std::atomic<int> calls{0};
  const RequestNotifier notifier = [&](RequestId) { ++calls; };
  auto entry = std::make_shared<ZynSDKInterface>();
  // This request is tied to entry. Its notifier is meant to run only while that interface object
  // still exists.
  const RequestId bound = Access().Issue(kRequestSignIn, nullptr, notifier, nullptr, true, entry);
  const RequestId plain = Access().Issue(kRequestSignIn, nullptr, notifier);
  auto boundRequest = Access().Table().FindRequest(bound);
  auto plainRequest = Access().Table().FindRequest(plain);

  Access().Invoke(boundRequest, notifier);
  EXPECT_EQ(calls.load(), 1);
  entry.reset();  // the interface is gone: no call, yet counted
  Access().Invoke(boundRequest, notifier);
  EXPECT_EQ(calls.load(), 1);
  // notifyCount counts both invocations, including the one skipped because the interface was gone.
  EXPECT_EQ(boundRequest->notifyCount.load(), 2);

  // With notifyEnabled false, the notifier is neither called nor counted.
  plainRequest->notifyEnabled = false;
  Access().Invoke(plainRequest, notifier);
  EXPECT_EQ(plainRequest->notifyCount.load(), 0);
  plainRequest->notifyEnabled = true;
  // In the shut-down state Invoke also does nothing. The call count stays 1 and the notify count
  // stays 0.
  Access().SetState(kControllerShutDown);
  Access().Invoke(plainRequest, notifier);
  Access().SetState(kControllerWorkflowParamsApplied);
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(plainRequest->notifyCount.load(), 0);

  // A throwing notifier ends the work; the task wrapper catches it and later requests still run.
  const RequestId throwing = Access().Issue(
      kRequestSignIn,
      [&](RequestId id) {
        // The work stores a result and notifies in the same step. The notifier then throws out of
        // that notification.
        Access().Notify(Access().Table().AddResult(id, std::make_shared<ZynProfileStatusResult>(ProfileAnswer(0))));
      },
      [](RequestId) { throw std::runtime_error("application fault"); });
  // The notification is counted before the throw escapes. A request issued afterwards still runs,
  // so the worker survives the exception.
  ASSERT_TRUE(Eventually([&] { return Access().Table().FindRequest(throwing)->notifyCount.load() == 1; }));
  std::atomic<bool> after{false};
  Access().Issue(kRequestSignIn, [&](RequestId) { after = true; });
  EXPECT_TRUE(Eventually([&] { return after.load(); }));
  controller_.reset();
}

TEST_F(ControllerTest, ConstructionReportsTheExternalBrowserSetupAndTheLocalUmidSwitch) {
  for (bool configured : {true, false}) {
    SCOPED_TRACE(configured);
    // Each round starts from the fixture's base config and changes only the external browser flag.
    ZynAppLibConfig config = Config();
    config.extBrowserAuth.configured = configured;
    Make(config);
    // Construction emits exactly one workflow event with code 11. Its error code is 0 when the
    // external browser is configured and 2 when it is not, and it is reported only in the second
    // case.
    const auto events = Events(ControllerEvent::kWorkflow, 11);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].errorCode, configured ? 0 : 2);
    EXPECT_EQ(events[0].report, !configured);
    EXPECT_EQ(ZynController::GetControllerState(), kControllerConstructed);
    controller_.reset();
    // The event list is cleared under its lock so that the next round sees only its own
    // construction event.
    std::lock_guard<std::mutex> lock(eventsMutex_);
    events_.clear();
  }
  // Without the local plist, construction produces no storage events.
  EXPECT_TRUE(StorageEvents().empty());

  // A DisableUMIDLC entry set to 1 in the root's preferences plist makes construction emit one
  // storage event with the codes and description checked below.
  test::WritePlist(roots_.Root() + "/Library/Preferences/com.orvix.ZYN.Config.plist",
             "<key>DisableUMIDLC</key><string>1</string>");
  Make();
  const auto storage = StorageEvents();
  ASSERT_EQ(storage.size(), 1u);
  EXPECT_EQ(storage[0].subCategory, 486);
  EXPECT_EQ(storage[0].statusCode, 21003);
  EXPECT_EQ(storage[0].description, "UMID Disabled using local config");
  EXPECT_EQ(storage[0].last, 0);
}

TEST_F(ControllerTest, HelperToolPathIsTheConfiguredOneOrEmptyWhenNoneIsFound) {
  const std::string folder = roots_.Dir().Path() + "/tools";
  const std::string tool = folder + "/" + kHelperToolRelativePath;
  std::filesystem::create_directories(std::filesystem::path(tool).parent_path());
  // A stub script is written at the relative path the helper expects under the folder.
  std::ofstream(tool) << "#!/bin/sh\n";
  struct Case {
    std::string folder;
    std::string expected;
  } cases[] = {{folder, tool}, {"/nonexistent", ""}, {"", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    ZynAppLibConfig config = Config();
    config.helperToolFolder = c.folder;
    Make(config);
    // The path is read through the factory's shared helper, which the controller set up during
    // Make.
    EXPECT_EQ(ZynLibFactory::GetInstance()->GetZynuHelper()->GetHelperToolPath(), c.expected);
    controller_.reset();
  }
}

TEST_F(ControllerTest, StoredProfileChoiceFollowsTimestampsAndStatuses) {
  // Builds a profile answer whose payload carries the stamp both as its timestamp and inside the
  // user profile JSON, plus an optional cache lifetime.
  const auto stamped = [](int32_t status, int64_t stamp, int64_t lifetime = 0) {
    ZynProfileData data;
    data.userProfile = "{\"stamp\":" + std::to_string(stamp) + "}";
    data.profileTimestamp = stamp;
    data.cacheLifetime = lifetime;
    return ZynProfileStatusResult(status, std::make_shared<GetZynProfileResult>("", data, status));
  };
  struct Case {
    const char* name;
    ZynProfileStatusResult cached;
    ZynProfileStatusResult prefetched;
    int32_t status;
    int64_t stamp;
  } cases[] = {
      {"newer prefetched wins", stamped(0, 10), stamped(402, 11), 402, 11},
      {"equal stamps keep the cached", stamped(0, 10), stamped(0, 10), 0, 10},
      {"older prefetched loses", stamped(407, 10), stamped(0, 9), 407, 10},
      {"cached not a profile answer", stamped(207, 50), stamped(503, 1), 503, 1},
      {"locale reconfigure becomes success", stamped(406, 10), stamped(207, 1), 0, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ZynAppLibConfig config = Config();
    config.startupProfileMode = 1;  // the test runs the read itself
    Make(config);
    script_->cached = [&] { return c.cached; };
    script_->prefetched = [&] { return c.prefetched; };
    Access().LoadStoredProfile();
    const auto latest = Access().Latest();
    EXPECT_EQ(latest.status, c.status);
    ASSERT_NE(latest.payload, nullptr);
    EXPECT_EQ(latest.payload->GetProfileTimestamp(), c.stamp);
    // When the stored lifetime is 0, the refresh interval takes this default.
    EXPECT_EQ(Access().RefreshInterval().load(), 21600000);
    // Only a pending profile is replaced.
    script_->cached = [&] { return stamped(0, 99, 5000); };
    Access().LoadStoredProfile();
    EXPECT_EQ(Access().Latest().payload->GetProfileTimestamp(), c.stamp);
    controller_.reset();
  }
  ZynAppLibConfig config = Config();
  config.startupProfileMode = 1;
  Make(config);
  // A nonzero cache lifetime on the chosen profile becomes the refresh interval, here 1234.
  script_->cached = [&] { return stamped(0, 5, 1234); };
  Access().LoadStoredProfile();
  EXPECT_EQ(Access().RefreshInterval().load(), 1234);
}

TEST_F(ControllerTest, InitializeProfileAfterAFailedInitAnswersWorkflowRequiredAndStartsNothing) {
  // Init status 5 makes controller initialisation fail before InitializeProfile is called.
  script_->initStatus = 5;
  ZynController& controller = Make();
  const auto answer = controller.InitializeProfile(notes_.ProfileReady(), notes_.WorkflowReady(), 5000);
  // After a failed init, the caller gets 401 and the latest profile is 404. Both carry own status
  // 13, and one profile event with status 404 and response kind 2 is emitted.
  EXPECT_EQ(answer.status, 401);
  ASSERT_NE(answer.payload, nullptr);
  EXPECT_EQ(answer.payload->GetOwnStatus(), 13);
  EXPECT_EQ(Access().Latest().status, 404);
  EXPECT_EQ(Access().Latest().payload->GetOwnStatus(), 13);
  const auto events = Events(ControllerEvent::kProfile, 2);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].status, 404);
  EXPECT_EQ(events[0].responseKind, 2);
  EXPECT_FALSE(Access().LogPostingStarted());
  // Nothing is issued in this case, so the id counter still stands at 1 and log posting never
  // starts.
  EXPECT_EQ(Access().Table().PeekNextRequestId(), 1u);  // no initial request
}

TEST_F(ControllerTest, InitializeProfileWaitsForTheStoredProfileOnlyWithinItsLimit) {
  // No stored profile: the read answers 207 and so does InitializeProfile.
  {
    ZynController& controller = Make();
    const auto answer = controller.InitializeProfile(notes_.ProfileReady(), notes_.WorkflowReady(), 5000);
    // With no stored profile the read answers 207, InitializeProfile returns that same answer, and
    // log posting starts.
    EXPECT_EQ(answer.status, 207);
    EXPECT_EQ(answer.payload->GetOwnStatus(), 207);
    EXPECT_TRUE(Access().LogPostingStarted());
    controller_.reset();
  }
  // Limit 0: the pending profile answers while the read still runs.
  std::atomic<bool> release{false};
  // This read blocks until released, so a limit of 0 has to return before the read completes.
  script_->cached = [&] {
    Eventually([&] { return release.load(); });
    return ProfileAnswer(0, "{\"authId\":\"u\"}");
  };
  ZynController& controller = Make();
  const auto answer = controller.InitializeProfile(notes_.ProfileReady(), notes_.WorkflowReady(), 0);
  // Status 1 is the pending profile. The read is released before teardown so its thread can
  // finish.
  EXPECT_EQ(answer.status, 1);
  release = true;
  controller_.reset();
}

TEST(ZynControllerLocaleTest, OnlyLowerUnderscoreUpperFiveCharacterLocalesPass) {
  // Only a five-character lowercase, underscore, uppercase form such as fr_FR is kept. Every other
  // input, including the empty string, yields en_US.
  const std::pair<const char*, const char*> cases[] = {
      {"fr_FR", "fr_FR"}, {"EN_US", "en_US"}, {"en_us", "en_US"}, {"en-US", "en_US"},
      {"en_USA", "en_US"}, {"", "en_US"},     {"e1_US", "en_US"}, {"de_DE", "de_DE"}};
  for (const auto& [given, used] : cases) {
    // The output starts with a different value so each case shows that it is always written.
    std::string out = "unchanged";
    ZynControllerTestAccess::ValidateLocale(given, out);
    EXPECT_EQ(out, used) << given;
  }
}

TEST_F(ControllerTest, RecurringCheckStartsOnceAndFetchesFlagsAtOnceThenEverySixHours) {
  // The fake clock drives the check's timer, so hours pass without real waiting.
  compat::FakeClock& clock = UseFakeClock();
  Make();
  Apply();
  Access().StartCheck();
  // The second StartCheck does not start another check: only one fetch follows.
  Access().StartCheck();
  ASSERT_TRUE(Eventually([&] { return flagFetches_.load() == 1; }));
  clock.advance(std::chrono::hours(5));
  // The real pause gives a wrongly early second fetch time to happen after five clock hours.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(flagFetches_.load(), 1);
  clock.advance(std::chrono::hours(1));
  ASSERT_TRUE(Eventually([&] { return flagFetches_.load() == 2; }));
  EXPECT_TRUE(Access().CheckStarted());
  // The check's thread waits on the fake clock, so it must stop before the clock is destroyed.
  controller_.reset();  // before the clock goes
}

TEST_F(ControllerTest, LockOrdersHoldWhileParametersAndStateChecksRace) {
  ZynController& controller = Make();
  // Sign-in state 3 is set before the race so that every CheckAuthState call sees the same
  // starting state.
  Access().SignInState() = 3;
  Access().StartCheck();
  std::atomic<bool> stop{false};
  std::atomic<int> rounds{0};
  std::thread checks([&] {
    // The rounds condition guarantees at least one check even if all 30 applies finish before the
    // thread starts.
    while (!stop || rounds == 0) {
      Access().CheckAuthState(4, 3600);
      ++rounds;
    }
  });
  // Thirty parameter applies race the state checks. The test passes only if neither side blocks
  // the other and the last trigger, 4, is kept.
  for (int i = 0; i < 30; ++i) controller.ApplyWorkflowParams({"en_US", "App", "1.0"}, true);
  stop = true;
  checks.join();
  EXPECT_EQ(Access().CheckTrigger(), 4);
}

TEST_F(ControllerTest, DestructorReturnsWhileTasksAndABlockedRequestRun) {
  test_http::TestHttpServer server;
  test_http::Reply slow = test_http::reply(200, "late");
  slow.delayMs = 60000;  // cancelled by the shutdown long before
  server.setReply("/slow", slow);
  ASSERT_TRUE(server.start());
  std::atomic<bool> fetching{false};
  std::atomic<int32_t> httpStatus{-1};
  // The workflow fetch blocks on a slow HTTP reply, so a task is still running when the controller
  // is destroyed.
  script_->latest = [&](const WorkflowResult*, int32_t, int32_t) {
    fetching = true;
    internal::HttpRestResponseData response;
    auto request = internal::HttpRestConnectorForGet(server.url() + "/slow", {}, {}, "", false);
    httpStatus = request->Execute(response, 120, 0);
    return test::Fetched(102, 9);
  };
  // The stored-profile read lasts until the shutdown begins.
  script_->cached = [] {
    // The stored-profile read stays in progress until the controller enters the shut-down state.
    Eventually([] { return ZynController::GetControllerState() == kControllerShutDown; });
    return ProfileAnswer(207, "", "", 207);
  };
  ZynController& controller = Make();
  controller.InitializeProfile(notes_.ProfileReady(), notes_.WorkflowReady(), 0);
  Apply(true);
  ASSERT_TRUE(Eventually([&] { return fetching.load(); }));
  // This starts a state check alongside the blocked fetch and the pending read before teardown
  // begins.
  Access().CheckAuthState(4, 1);
  controller_.reset();
  // Status 7 from Execute shows that the shutdown ended the slow GET instead of waiting out its
  // delay.
  EXPECT_EQ(httpStatus.load(), 7);  // cancelled
  server.stop();
}

// A run that ends within the pause after a new device token: the controller's shutdown writes the
// announcement and waits for it before it returns, instead of leaving it to the process's exit,
// after the statics its writer logs through. On the test clock the pause never ends by itself.
TEST_F(ControllerTest, ShutdownWritesThePendingAnnouncementBeforeItReturns) {
  // On the fake clock the pause after the identity update never ends on its own, so only the
  // shutdown can write the announcement.
  UseFakeClock();
  const test::ZynuToolPlace tool(roots_);
  // Whatever the outcome, no writer outlives the test.
  struct Finish {
    // The destructor runs even when an assertion returns early, so the notification writer is
    // always finished.
    ~Finish() { internal::ZynuHelper::FinishNotifications(); }
  } finish;
  Make();
  auto helper = ZynLibFactory::GetInstance()->GetZynuHelper();
  ASSERT_NE(helper, nullptr);
  std::string answer = "{}";
  // The device token changes while no tool is present, which schedules the announcement behind the
  // pause.
  helper->UpdateIdentity("DT", "D1", true, answer);  // no tool: the announcement is still made
  helper.reset();
  // The status file is still empty, so the announcement has not been written yet.
  ASSERT_EQ(test::ReadAll(tool.StatusFile()), "");  // still in its pause
  controller_.reset();
  // Destroying the controller writes the announcement before returning, so the file now holds
  // NEWDT.
  EXPECT_EQ(test::ReadAll(tool.StatusFile()), "NEWDT");
}

}  // namespace
}  // namespace orvix::zyn
