// The identity records on their own: the profile and tracking-flag parse, the requests and base
// URLs, the opt-out test, the account allow lists, and the JSON responder with its request
// function over the session's transfer engine.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "identity_test_support.h"
#include "telvor/core/http/status.h"
#include "telvor/core/json/parser.h"
#include "telvor/core/transfer/executor_impl.h"
#include "telvor/core/transfer/get_entity.h"
#include "telvor/service/identity/endpoint_url.h"
#include "telvor/service/keyrix/profile_parser.h"
#include "telvor/service/keyrix/profile_request.h"
#include "telvor/service/quor/tracking_flag.h"

namespace telvor {
namespace {

using service::keyrix::Profile;
using service::keyrix::ProfileParser;
using service::keyrix::ServiceAccount;
using service::quor::TrackingFlag;
using service::quor::TrackingFlagParser;

// Parses text into a fresh Profile through a ProfileParser that writes into it. Given a result
// pointer, the parse outcome goes back to the caller unjudged. Without one, any error fails the
// running test with its message and the text. In both cases the profile is returned as far as it
// was filled.
Profile parseProfile(const std::string& text, std::error_code* result = nullptr) {
  Profile profile;
  const std::error_code parsed = json::parse(text, std::make_shared<ProfileParser>(&profile));
  if (result) {
    *result = parsed;
  } else {
    EXPECT_FALSE(parsed) << parsed.message() << " in " << text;
  }
  return profile;
}

// Field-by-field equality for ServiceAccount, so that parsed account lists can be compared with
// expected ones. All four fields must match.
bool operator==(const ServiceAccount& a, const ServiceAccount& b) {
  return a.ident == b.ident && a.serviceCode == b.serviceCode && a.serviceLevel == b.serviceLevel &&
         a.serviceStatus == b.serviceStatus;
}

// Only top-level members whose name matches exactly, letter case included, and whose value is a
// string fill a field. The repeated "name" keeps its last value, "Second". "Account_Type", the
// member inside "extra", the array element and a top-level "ident" change nothing.
TEST(ProfileParseTest, MembersOfTheExpectedNameAndType) {
  const Profile p = parseProfile(R"({"account_type":"type2","userId":"u@corp.test","name":"First","name":"Second",
      "mrktPerm":"y","mrktPermEmail":"n","email":"e@corp.test","ident":"top-level is not an account",
      "Account_Type":"other","extra":{"account_type":"nested"},"list":["account_type"]})");
  EXPECT_EQ(p.account_type, "type2");
  EXPECT_EQ(p.userId, "u@corp.test");
  EXPECT_EQ(p.name, "Second");
  EXPECT_EQ(p.mrktPerm, "y");
  EXPECT_EQ(p.mrktPermEmail, "n");
  EXPECT_EQ(p.email, "e@corp.test");
  EXPECT_TRUE(p.preferred_languages.empty());
  EXPECT_TRUE(p.serviceAccounts.empty());

  // A member of the right name and the wrong type keeps the field (also a value set earlier).
  for (const char* value : {"7", "null", "true", "{\"a\":1}", "[\"x\"]"}) {
    // The non-string value comes after a string one for the same member, so the field must still
    // hold "kept".
    const Profile q = parseProfile(std::string(R"({"account_type":"kept","account_type":)") + value + "}");
    EXPECT_EQ(q.account_type, "kept") << value;
    // Without an earlier string, the same non-string value leaves the field empty.
    EXPECT_TRUE(parseProfile(std::string(R"({"account_type":)") + value + "}").account_type.empty()) << value;
  }
}

// Each list keeps only elements of its own type: strings for preferred_languages and objects for
// serviceAccounts. A repeated list member appends rather than replaces, so "pt" from the second
// list follows "en", "de" and "es".
TEST(ProfileParseTest, ListsKeepTheirElementsOfTheirType) {
  const Profile p = parseProfile(R"({"preferred_languages":["en",1,null,"de",true,["fr"],{"x":"it"},-2.5,"es"],
      "serviceAccounts":[{},"str",7,null,["a"],{"ident":"i","serviceCode":"c","serviceLevel":"l","serviceStatus":"s",
      "serviceCode":"c2","extra":"x","nested":{"ident":"no"},"arr":[{"ident":"no"}]}],
      "preferred_languages":["pt"]})");
  EXPECT_EQ(p.preferred_languages, (std::vector<std::string>{"en", "de", "es", "pt"}));
  // Of the six account elements only {} and the last object are objects, so two accounts remain.
  ASSERT_EQ(p.serviceAccounts.size(), 2u);
  // An empty object gives an account with all fields empty.
  EXPECT_TRUE(p.serviceAccounts[0] == ServiceAccount{});
  // Within an account, the repeated serviceCode keeps "c2". Unknown members, the nested object's
  // "ident" and the array's objects are ignored.
  EXPECT_TRUE((p.serviceAccounts[1] == ServiceAccount{"i", "c2", "l", "s"}));

  // Two account lists append as well.
  const Profile q = parseProfile(R"({"serviceAccounts":[{"ident":"a"}],"serviceAccounts":[{"ident":"b"}]})");
  // Appending holds for serviceAccounts as well: "a" from the first list, then "b" from the
  // second.
  ASSERT_EQ(q.serviceAccounts.size(), 2u);
  EXPECT_EQ(q.serviceAccounts[1].ident, "b");
}

// Each text must fail within jsonErrorCategory. The empty text expects 1 and trailing content
// after a complete value expects 2. A truncated text is listed as 4. A top-level array, string or
// null expects kExceptionThrown, because they are no object.
TEST(ProfileParseTest, TextsThatAreNoProfile) {
  struct Case {
    const char* text;
    int code;
  } cases[] = {{"", 1}, {"{} {}", 2}, {"{\"a\":", 4}, {"[1]", json::kExceptionThrown}, {"\"s\"", json::kExceptionThrown},
               {"null", json::kExceptionThrown}};
  for (const Case& c : cases) {
    std::error_code result;
    parseProfile(c.text, &result);
    EXPECT_EQ(result.category(), jsonErrorCategory()) << c.text;
    // The 4 in the table is only a marker. A truncated text is accepted with any value of 3 or
    // more.
    if (c.code == 4) {
      EXPECT_GE(result.value(), 3) << c.text;  // the reader's own code for malformed text
    } else {
      EXPECT_EQ(result.value(), c.code) << c.text;
    }
  }
}

// The flag takes the string held by the top-level "tracking_flag" member, and the last one wins.
// isOptOut matches "opt-out" in any letter case, but not with a leading or trailing space or
// without the dash. A non-string value, a differently cased key or a nested member leave the value
// empty and the flag not opted out. Every text here must parse without error.
TEST(TrackingFlagTest, ParseAndOptOut) {
  struct Case {
    const char* text;
    const char* value;
    bool optOut;
  } cases[] = {
      {R"({"tracking_flag":"Opt-out"})", "Opt-out", true},
      {R"({"tracking_flag":"OPT-OUT"})", "OPT-OUT", true},
      {R"({"tracking_flag":"opt-out","other":1})", "opt-out", true},
      {R"({"tracking_flag":"Opt-in"})", "Opt-in", false},
      {R"({"tracking_flag":" Opt-out"})", " Opt-out", false},
      {R"({"tracking_flag":"Opt-out "})", "Opt-out ", false},
      {R"({"tracking_flag":"Optout"})", "Optout", false},
      {R"({"tracking_flag":"Opt-in","tracking_flag":"Opt-out"})", "Opt-out", true},
      {R"({"tracking_flag":true})", "", false},
      {R"({"Tracking_flag":"Opt-out"})", "", false},
      {R"({"data":{"tracking_flag":"Opt-out"}})", "", false},
      {R"({})", "", false},
  };
  for (const Case& c : cases) {
    TrackingFlag flag;
    EXPECT_FALSE(json::parse(c.text, std::make_shared<TrackingFlagParser>(&flag))) << c.text;
    EXPECT_EQ(flag.value, c.value) << c.text;
    EXPECT_EQ(service::quor::isOptOut(flag), c.optOut) << c.text;
  }
}

// Both builders make bodiless GET requests with exactly one header. The profile request appends
// "keyrix/profile" and puts "Bearer " before the token. The flag request appends
// "fetch_user_tracking_flag" and sends the bare token as Access-Token.
TEST(IdentityRequestTest, UrlsHeadersAndNoBody) {
  const http::Request profile = service::keyrix::makeProfileRequest("https://id.test", "abc");
  EXPECT_EQ(profile.verb, http::Verb::GET);
  EXPECT_EQ(profile.url, "https://id.test/keyrix/profile");
  ASSERT_EQ(profile.headers.size(), 1u);
  EXPECT_EQ(profile.headers.at("authorization"), "Bearer abc");
  EXPECT_TRUE(profile.body.empty());
  // A trailing "/" on the base gives the same URL as none, with no doubled slash.
  EXPECT_EQ(service::keyrix::makeProfileRequest("https://id.test/", "abc").url, "https://id.test/keyrix/profile");

  const http::Request flag = service::quor::makeTrackingFlagRequest("http://perm.test/v1/", "abc");
  EXPECT_EQ(flag.verb, http::Verb::GET);
  EXPECT_EQ(flag.url, "http://perm.test/v1/fetch_user_tracking_flag");
  ASSERT_EQ(flag.headers.size(), 1u);
  EXPECT_EQ(flag.headers.at("Access-Token"), "abc");
  EXPECT_TRUE(flag.body.empty());
  // A leading "/" on the path joins without doubling either: "h" and "/p" give "h/p".
  EXPECT_EQ(service::joinUrl("h", "/p"), "h/p");
}

class EndpointTest : public test::IdentityTest {};

TEST_F(EndpointTest, BaseUrlsFromTheConfiguration) {
  editConfig([](service::config::session::Config& c) {
    c.reserved.identity.endpoint = {{Environment::stage, {"id.test", 1}}, {Environment::prod, {"ftp://id.test/x/", 1}}};
    c.reserved.permission.endpoint = {{Environment::prod, {"mid://dle.test", 1}}};
  });
  SessionConfigProvider& provider = session().configProvider();
  EXPECT_EQ(identityEndpointUrl(provider, Environment::stage), "https://id.test");
  EXPECT_EQ(identityEndpointUrl(provider, Environment::prod), "ftp://id.test/x/");
  EXPECT_EQ(permissionEndpointUrl(provider, Environment::prod), "mid://dle.test");
  try {
    permissionEndpointUrl(provider, Environment::stage);
    ADD_FAILURE() << "no entry for stage";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "unordered_map::at: key not found");
  }
  // The lock is free again after the throw.
  EXPECT_EQ(identityEndpointUrl(provider, Environment::stage), "https://id.test");
}

// Type checks ignore letter case, so "Type1" and "TYPE2E" pass, while the empty and unknown types
// are refused. With the built-in lists, type1 accepts any domain and Type3 refuses foreign.test.
TEST_F(EndpointTest, AccountAllowLists) {
  SessionConfigProvider& provider = session().configProvider();
  // The built-in lists.
  EXPECT_TRUE(provider.isAccountTypeAllowed("Type1"));
  EXPECT_TRUE(provider.isAccountTypeAllowed("TYPE2E"));
  EXPECT_FALSE(provider.isAccountTypeAllowed(""));
  EXPECT_FALSE(provider.isAccountTypeAllowed("type4"));
  EXPECT_TRUE(provider.isAccountDomainAllowed("type1", "anything.test"));
  EXPECT_FALSE(provider.isAccountDomainAllowed("Type3", "foreign.test"));

  // After the edit the type keys still match in any letter case. A pattern must match the entire
  // domain, so "xcorp.test" and "corp.test.evil" fail. A type whose pattern list is empty allows
  // no domain at all.
  editConfig([](service::config::session::Config& c) {
    c.reserved.identity.accountTypeDomainAllowList = {
        {"type3", {boost::regex("corp\\.test"), boost::regex("sub\\.corp\\.test")}}, {"type2", {}}};
  });
  EXPECT_TRUE(provider.isAccountDomainAllowed("TYPE3", "corp.test"));
  EXPECT_TRUE(provider.isAccountDomainAllowed("type3", "sub.corp.test"));
  EXPECT_FALSE(provider.isAccountDomainAllowed("type3", "xcorp.test"));  // the whole domain must match
  EXPECT_FALSE(provider.isAccountDomainAllowed("type3", "corp.test.evil"));
  EXPECT_FALSE(provider.isAccountDomainAllowed("type2", "corp.test"));  // an entry without patterns
}

// getEntity over the session's engine, answered by the test's host.
class JsonResponderTest : public test::IdentityTest {
 protected:
  // What the response callback records: how often it ran, the last entity and the last response.
  // It is shared with the callback by pointer, so it outlives get's return.
  struct Heard {
    int calls = 0;
    Profile profile;
    http::Response response;
  };
  // An empty token skips setting an access token on the identity manager. Each test sends its own
  // requests.
  void SetUp() override { start(""); }

  // Sends a profile request through getEntity on an executor over the session's transfer engine.
  // The callback holds heard by shared pointer. The caller keeps the returned handle, and the last
  // test shows that dropping it silences the callback.
  std::shared_ptr<transfer::RequestHandle> get(const std::shared_ptr<Heard>& heard) {
    transfer::ExecutorImpl executor(session().getTransferEngine());
    return transfer::getEntity<Profile, ProfileParser>(
        executor, service::keyrix::makeProfileRequest("https://id.test", "t"),
        [heard](const Profile& profile, const http::Response& response) {
          ++heard->calls;
          heard->profile = profile;
          heard->response = response;
        });
  }
};

// Each case answers its own request and expects the callback to run exactly once, with status,
// body and headers passed through. An object under 200 succeeds. An empty body gives 1 even under
// 204. A top-level array gives kExceptionThrown. A status outside the successes becomes an error
// in the HTTP category whose value is the status itself.
TEST_F(JsonResponderTest, SuccessAndFailures) {
  struct Case {
    uint32_t status;
    const char* body;
    int value;  // 0: success
    const std::error_category& category;
  } cases[] = {
      {200, R"({"account_type":"type1"})", 0, jsonErrorCategory()},
      {200, "", 1, jsonErrorCategory()},
      {204, "", 1, jsonErrorCategory()},
      {200, R"([{"account_type":"type1"}])", json::kExceptionThrown, jsonErrorCategory()},
      {401, R"({"account_type":"type1"})", 401, http::httpErrorCategory()},
      {503, "busy", 503, http::httpErrorCategory()},
  };
  // Each case sends exactly one request, so ++n matches the 1-based count answer uses since start.
  size_t n = 0;
  for (const Case& c : cases) {
    auto heard = std::make_shared<Heard>();
    const auto handle = get(heard);
    answer(++n, c.status, c.body, {{"X-Kind", "k"}});
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    ASSERT_EQ(heard->calls, 1);
    EXPECT_EQ(heard->response.error.value(), c.value);
    if (c.value != 0) {
      EXPECT_EQ(heard->response.error.category(), c.category);
    }
    // Every failure, HTTP or parse, hands the callback a default profile.
    EXPECT_EQ(heard->profile.account_type, c.value == 0 ? "type1" : "");  // a failure hands on an empty entity
    EXPECT_EQ(heard->response.status, static_cast<int>(c.status));
    EXPECT_EQ(heard->response.body, c.body);
    // Header lookup ignores letter case: "X-Kind" is sent and "x-kind" is read.
    EXPECT_EQ(heard->response.getHeader("x-kind"), "k");
    EXPECT_EQ(handle->response.error, heard->response.error);  // the handle keeps the last response
  }
}

TEST_F(JsonResponderTest, TransferFailureRedirectAndDroppedHandle) {
  // A transport failure reported by the host.
  auto failed = std::make_shared<Heard>();
  const auto first = get(failed);
  // The request must have reached the host before the host completes it with code 5 on its
  // context.
  ASSERT_TRUE(test::waitUntil([&] { return host.sent().size() == 1; }));
  telvor_http_onComplete(host.session(), 5, "reset by peer", host.sent()[0].context);
  ASSERT_EQ(failed->calls, 1);
  // Host completion code 5 arrives in the callback's response as the retriable error.
  EXPECT_EQ(failed->response.error, make_error_code(telvor_http_error::retriable));

  // A redirect reaches nobody and says why.
  auto redirected = std::make_shared<Heard>();
  const auto second = get(redirected);
  // A 302 counts as neither success nor failure. No callback runs, and an error line from module
  // "http" names the status and its reason phrase.
  answer(2, 302, "", {{"Location", "https://elsewhere.test/"}});
  EXPECT_EQ(redirected->calls, 0);
  test::Record line;
  ASSERT_TRUE(log().find("was neither success nor failure.", &line, static_cast<int>(LogLevel::error)));
  EXPECT_EQ(line.module, "http");
  EXPECT_EQ(line.message,
            "HTTP status 302 Found was neither success nor failure. We expect redirection to be handled "
            "transparently by the HTTP library");

  // An owner that lets go of its handle hears nothing more.
  auto dropped = std::make_shared<Heard>();
  get(dropped).reset();
  // The third request is answered only after its handle has been reset, so the callback must stay
  // silent.
  answer(3, 200, R"({"account_type":"type1"})");
  EXPECT_EQ(dropped->calls, 0);
}

}  // namespace
}  // namespace telvor
