/*
 * Tests the C function interface on the SessionTest fixture, which captures log records and gives
 * a test the instances the session made through fake() and made(). Each call is judged by its
 * return code and by the records it leaves. A rejected argument writes one "api" line and one
 * "exception" line from module "utils". A call that passes its checks writes a Begin/End pair
 * first. Handles are looked up in the session's registry, so foreign addresses and handles from
 * before telvor_exit give 14.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <new>
#include <string>
#include <system_error>

#include "session_test_support.h"
#include "telvor/core/tests/capture_counts.h"
#include "telvor/service/api/api_support.h"
#include "telvor/service/api/telvor.h"

namespace telvor {
namespace {

using test::FakeInstance;

class ApiTest : public test::SessionTest {};

constexpr const char* kGuid = "0b6c5d8e-guid";

// Starts with no error callback and expects code 0; if the start fails the handle stays nullptr. A
// null data argument reaches the instance as "{}", as ArgumentsReachTheInstance shows.
telvor_ingest_handle startInstance(const char* guid = kGuid, const char* data = nullptr) {
  telvor_ingest_handle handle = nullptr;
  EXPECT_EQ(telvor_ingest_start(guid, data, nullptr, &handle), 0);
  return handle;
}

// Each case breaks one precondition: a null or empty GUID, a null project, an empty key or value,
// a null handle or out pointer, or common data that is empty, an array or a number. The data cases
// give 2 instead of 4, and the expected lines show that some calls print a null handle as 0.
TEST_F(ApiTest, FailedChecksWriteOneApiLineAndNoTracePair) {
  const telvor_ingest_handle good = startInstance();
  struct Case {
    std::function<int()> call;
    int code;
    std::string line;
  };
  telvor_ingest_handle out = nullptr;
  const Case cases[] = {
      {[] { return telvor_setIngestConfig(nullptr, 0, "p", "k", 0, 0, 0); }, 4, "setIngestConfig: configGuid=(nullptr)"},
      {[] { return telvor_setIngestConfig("", 0, "p", "k", 0, 0, 0); }, 4, "setIngestConfig: configGuid="},
      {[] { return telvor_setIngestConfig("g", 0, nullptr, "k", 0, 0, 0); }, 4, "setIngestConfig: project=(nullptr)"},
      {[] { return telvor_setIngestConfig("g", 0, "p", "", 0, 0, 0); }, 4, "setIngestConfig: apiKey="},
      {[&] { return telvor_ingest_start(nullptr, nullptr, nullptr, &out); }, 4, "ingest start for config=(nullptr)"},
      {[] { return telvor_ingest_start("g", nullptr, nullptr, nullptr); }, 4, "ingest start for pInstance=nullptr"},
      {[&] { return telvor_ingest_start("g", "[]", nullptr, &out); }, 2, "ingest start for commonData=[]"},
      {[&] { return telvor_ingest_start("g", "3", nullptr, &out); }, 2, "ingest start for commonData=3"},
      {[&] { return telvor_ingest_start("g", "", nullptr, &out); }, 2, "ingest start for commonData="},
      {[] { return telvor_ingest_addCommonAttribute(nullptr, "k", "v"); }, 4, "add common attribute for instance=0"},
      {[&] { return telvor_ingest_addCommonAttribute(good, nullptr, "v"); }, 4, "add common attribute for key=(nullptr)"},
      {[&] { return telvor_ingest_addCommonAttribute(good, "k", ""); }, 4, "add common attribute for value="},
      {[] { return telvor_ingest_submitEvent(nullptr, "{}", 1, 0, 0); }, 4, "submitEvent for instance=(nullptr)"},
      {[&] { return telvor_ingest_submitEvent(good, nullptr, 1, 0, 0); }, 4, "submitEvent with json=(nullptr)"},
      {[] { return telvor_ingest_flush(nullptr, nullptr, nullptr); }, 4, "flush for instance=0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // Only records after the count taken before the call are kept, so earlier cases' lines are not
    // counted again.
    const size_t before = log().records().size();
    EXPECT_EQ(c.call(), c.code);
    const std::vector<test::Record> all = log().records();
    const std::vector<test::Record> written(all.begin() + static_cast<long>(before), all.end());
    // The session's task engine logs from its own threads meanwhile: the call's own lines are
    // told by their module, not by their place.
    std::vector<std::string> api;
    std::vector<std::string> failures;
    for (const test::Record& r : written) {
      if (r.module == "api") {
        // rfind at position 0 is a prefix test: no "Begin " line means the check failed before the
        // trace pair was written.
        EXPECT_NE(r.message.rfind("Begin ", 0), 0u) << r.message;
        api.push_back(r.message);
      }
      if (r.module == "utils" && r.message.rfind("exception ", 0) == 0) failures.push_back(r.message);
    }
    EXPECT_EQ(api, std::vector<std::string>{c.line});
    // Code 2 pairs with invalid_json; every other case here pairs with invalid_argument (4).
    const std::string exception = c.code == 2 ? "exception invalid_json telvor_error:2"
                                              : "exception invalid_argument telvor_error:4";
    EXPECT_EQ(failures, std::vector<std::string>{exception});
  }
  // Every case that passes &out fails, so out still holds its initial nullptr.
  EXPECT_EQ(out, nullptr);  // a failed start leaves the out parameter alone
}

TEST_F(ApiTest, UnknownHandleGivesNotFoundAfterTheTracePair) {
  startInstance();
  int foreign = 0;
  // A local's address passes the null check but was never registered, so hasIngestInstance finds
  // no match.
  const auto handle = reinterpret_cast<telvor_ingest_handle>(&foreign);
  EXPECT_EQ(telvor_ingest_addCommonAttribute(handle, "k", "v"), 14);
  const std::string text = "add common attribute for instance=" + test::addressText(&foreign) + " key=k val=v";
  std::vector<std::string> tail;
  for (const test::Record& r : log().records())
    if (r.module == "api" || r.module == "utils") tail.push_back(r.message);
  // The last three api/utils records are compared: the lookup fails only after the Begin/End pair
  // is written, so the not-found exception comes third.
  ASSERT_GE(tail.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(tail.end() - 3, tail.end()),
            (std::vector<std::string>{"Begin " + text, "End " + text,
                                      "exception ingest_instance_not_found telvor_error:14"}));
  EXPECT_EQ(telvor_ingest_submitEvent(handle, "{}", 1, 0, 0), 14);
  EXPECT_EQ(telvor_ingest_flush(handle, nullptr, nullptr), 14);
}

// A std::system_error gives 1. std::bad_alloc gives 28 and writes no error record. A thrown int
// gives 1 and writes an "unknown exception" error.
TEST_F(ApiTest, FailuresOfOtherCategoriesAndExhaustedMemory) {
  const telvor_ingest_handle handle = startInstance();
  FakeInstance* instance = fake(handle);
  instance->throwOnSubmit = [] { throw std::system_error(std::make_error_code(std::errc::io_error)); };
  EXPECT_EQ(telvor_ingest_submitEvent(handle, "{}", 1, 0, 0), 1);
  EXPECT_TRUE(log().find("exception "));
  instance->throwOnSubmit = [] { throw std::bad_alloc(); };
  const size_t errors = log().count(static_cast<int>(LogLevel::error));
  EXPECT_EQ(telvor_ingest_submitEvent(handle, "{}", 1, 0, 0), 28);
  EXPECT_EQ(log().count(static_cast<int>(LogLevel::error)), errors);
  instance->throwOnSubmit = [] { throw 5; };
  EXPECT_EQ(telvor_ingest_submitEvent(handle, "{}", 1, 0, 0), 1);
  EXPECT_TRUE(log().has("unknown exception", LogLevel::error));
}

TEST_F(ApiTest, ArgumentsReachTheInstance) {
  const telvor_ingest_handle handle = startInstance();
  FakeInstance* instance = fake(handle);
  EXPECT_EQ(instance->commonData, "{}");
  // An empty json string is accepted, unlike a null one; the api line logs it as empty, while the
  // fake records {}.
  EXPECT_EQ(telvor_ingest_submitEvent(handle, "", 7, 0, 3), 0);
  EXPECT_EQ(telvor_ingest_addCommonAttribute(handle, "a", "b"), 0);
  EXPECT_EQ(telvor_ingest_flush(handle, nullptr, nullptr), 0);
  EXPECT_EQ(instance->calls(), (std::vector<std::string>{"submitEvent  103 {}", "addCommonAttribute a=b", "flush"}));
  EXPECT_TRUE(log().find("submitEvent for instance=" + test::addressText(instance) + " json= batch=7 auth=0 validate=3"));
}

// Passed as the second start's callback. A registered GUID ignores the callback, so any call here
// fails the test.
void neverCalled(int) { ADD_FAILURE() << "the second start's callback was used"; }

TEST_F(ApiTest, SameGuidSameHandleUntilExit) {
  telvor_ingest_handle first = nullptr;
  telvor_ingest_handle second = nullptr;
  ASSERT_EQ(telvor_ingest_start(kGuid, R"({"a":"1"})", nullptr, &first), 0);
  ASSERT_EQ(telvor_ingest_start(kGuid, R"({"a":"2"})", &neverCalled, &second), 0);
  EXPECT_EQ(first, second);
  ASSERT_EQ(made().size(), 1u);
  EXPECT_EQ(made()[0]->commonData, R"({"a":"1"})");
  // The instance keeps the first start's null callback, not neverCalled.
  EXPECT_EQ(made()[0]->errorCallback, nullptr);

  // After telvor_exit the old handle is no longer registered. Its calls give 14, and the next
  // start makes a second instance under a new handle.
  EXPECT_EQ(telvor_exit(), 0);
  EXPECT_EQ(telvor_ingest_flush(first, nullptr, nullptr), 14);
  EXPECT_EQ(telvor_ingest_submitEvent(first, "{}", 1, 0, 0), 14);
  const telvor_ingest_handle again = startInstance();
  EXPECT_EQ(made().size(), 2u);
  EXPECT_NE(again, first);
  EXPECT_EQ(telvor_ingest_submitEvent(again, "{}", 1, 0, 0), 0);
}

// telvor_exit still writes its trace pair but creates no session. The first call that needs a
// session, telvor_online, logs the initialization.
TEST_F(ApiTest, ExitFirstCreatesNoSession) {
  EXPECT_EQ(telvor_exit(), 0);
  EXPECT_TRUE(log().find("Begin exit"));
  EXPECT_TRUE(log().find("End exit"));
  EXPECT_FALSE(log().find("initialize session"));
  EXPECT_EQ(telvor_online(), 0);
  EXPECT_TRUE(log().find("initialize session"));
}

TEST_F(ApiTest, SetupReachesTheSessionAndHidesTheKey) {
  // The stored setup keeps the key in full, but the log shows it only as ***, and no record
  // contains it.
  EXPECT_EQ(telvor_setIngestConfig("g1", 1, "proj", "secret-key", 1, 2, 2), 0);
  const service::config::ingest::Config config = Session::instance().getIngestConfig("g1");
  EXPECT_EQ(config.setup.ingest.project, "proj");
  EXPECT_EQ(config.setup.ingest.apiKey, "secret-key");
  EXPECT_EQ(config.setup.ingest.environment, Environment::stage);
  EXPECT_EQ(config.setup.ingest.sourceType, SourceType::component);
  EXPECT_EQ(config.setup.ingest.sourceCategory, SourceCategory::WEB);
  EXPECT_EQ(config.setup.ingest.consent, Consent::false_);
  EXPECT_TRUE(log().find("Begin setIngestConfig: configGuid=g1 project=proj apiKey=***"));
  EXPECT_FALSE(log().find("secret-key"));
}

// Maps the integer that authConsentState returns: 0 to opt-out, 2 to opt-in, and 1 or an
// out-of-range value such as 5 to unknown.
TEST(ConsentToAuthError, MapsTheOutcome) {
  EXPECT_EQ(consentToAuthError(0), telvor_error::auth_optout);
  EXPECT_EQ(consentToAuthError(1), telvor_error::auth_unknown);
  EXPECT_EQ(consentToAuthError(2), telvor_error::auth_optin);
  EXPECT_EQ(consentToAuthError(5), telvor_error::auth_unknown);
}

// Without an installed maker the session's plain instance answers, so the interface works
// before the ingest engine is linked in.
std::atomic<telvor_ingest_handle> gFlushed{nullptr};
std::atomic<void*> gFlushContext{nullptr};
// Atomics because the callback runs on another thread while the test polls. The context is stored
// before the handle, so once gFlushed is non-null the context is already there to read.
void onFlushed(telvor_ingest_handle instance, int code, void* context) {
  EXPECT_EQ(code, 0);
  gFlushContext = context;
  gFlushed = instance;
}

TEST_F(ApiTest, PlainInstanceAnswersAsynchronousFlush) {
  // An empty factory restores the session's default maker. gFlushed is reset because it outlives
  // each test.
  Session::setInstanceFactory(nullptr);
  gFlushed = nullptr;
  const telvor_ingest_handle handle = startInstance("g", R"({"a":"b"})");
  int context = 0;
  EXPECT_EQ(telvor_ingest_flush(handle, &onFlushed, &context), 0);
  // The flush returns 0 at once and its callback comes later, so the test waits for it.
  EXPECT_TRUE(test::waitUntil([] { return gFlushed.load() != nullptr; }));
  EXPECT_EQ(gFlushed.load(), handle);
  EXPECT_EQ(gFlushContext.load(), &context);
}

}  // namespace
}  // namespace telvor
