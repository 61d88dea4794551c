// The sign-in client object: configuration per environment, the profile document and the
// user's organisations, the sign-in page URL and the completion of a sign-in through the SDK.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "signin-client/signin_config.h"
#include "signin-client/tests/user_profile_test_support.h"

namespace {

using signin_client::SignInUserProfile;
using uptest::ProfileTest;

// The config tests expect signInConfigFor to hand out exactly these pairs: the stage pair for STG
// and STAGE, the test pair for TEST, and the production pair for any other name.
constexpr const char* kStageCredential = "6a0d3f8e-2c91-47b5-8f4a-e1c69b02d7f3";
constexpr const char* kStageWebSecret = "0d9a6e42-71fc-4e38-a5b9-2f8c6d14e7a0";
constexpr const char* kTestCredential = "f4b82a6c-0e57-4c9d-a318-5b7e0d9c2f61";
constexpr const char* kTestWebSecret = "8b1f4c97-e3a0-4d56-92cf-7a05e1b8d3c6";
constexpr const char* kProdCredential = "c27e9d05-4fb8-4a13-b6e0-9d4a2c7f185e";
constexpr const char* kProdWebSecret = "5e7c0f31-9a4d-4b62-8e15-c3d7a90f4e28";

// Equal to the entryUrl of kSignInWorkflow; getZUZUUrl is expected to keep it unchanged and append
// the state, the marketing flag and the context id, so the two strings must change together.
constexpr const char* kSignInPage = "https://signin.test/zuzu?client=installer";
// Compared as text right after "&state=" in the sign-in page URL, already percent-encoded as the
// client must produce it.
constexpr const char* kEncodedState = "%7B%22ac%22%3A%22LUInstaller%22%2C%22av%22%3A%222.14.0.57%22%7D";
// A profile whose organisation ids are still to be added.
constexpr const char* kProfile =
    R"({"userId":"U1@OrvixID","email":"u1@mail.test","countryCode":"DE","account_type":"Type1",)"
    R"("authId":"auth-1","access_token":"tok-secret-1","serviceAccounts":[{"serviceLevel":"LVL_2",)"
    R"("serviceCode":"code_a"},{"serviceLevel":"LVL_9","serviceCode":"code_b"}],"qevAppendedOrgIds":[]})";
// The second organisation has its members in the other order and no authSrc, so the ident lookup
// cannot depend on member order or on sibling members; the expected ids are org-1 then org-2.
constexpr const char* kOrganizations = R"([{"orgRef":{"ident":"org-1","authSrc":"x"},"orgName":"A"},)"
                                       R"({"orgName":"B","orgRef":{"ident":"org-2"}}])";
// The embedded sign-in workflow as the SDK describes it.
constexpr const char* kSignInWorkflow =
    R"({"id":"zuzu_auth_workflow","type":"EMBEDDED_BROWSER_AUTH_WORKFLOW","version":"1","instanceId":"inst-1",)"
    R"("entryUrl":"https://signin.test/zuzu?client=installer","interceptUrl":"https://signin.test/end"})";

// Sets or clears one environment variable for the rest of a scope, which is how the configuration
// settings reach signInConfigFor in these tests.
class ScopedEnv {
 public:
  ScopedEnv(const std::string& name, const char* value) : name_(name) {
    // A null value unsets the name; an empty string still sets it, which the test below needs to
    // show that an empty setting is ignored.
    if (value)
      ::setenv(name.c_str(), value, 1);
    else
      ::unsetenv(name.c_str());
  }
  // Always unsets on exit, so a variable that existed before the test is removed rather than
  // restored.
  ~ScopedEnv() { ::unsetenv(name_.c_str()); }

 private:
  std::string name_;
};

// The hosts are set on the process-wide ServiceHosts instance and reset at the end; the loop uses
// only EXPECT, so the reset is always reached.
TEST(SignInConfigTest, EnvironmentNameChoosesHostsSecretsAndClientIds) {
  auto& hosts = app::ServiceHosts::instance();
  hosts.setIdentityBaseUrl(true, "https://identity.stage.test");
  hosts.setIdentityBaseUrl(false, "https://identity.prod.test");
  // The stage delegation host carries a trailing slash that the expected config lacks, so
  // signInConfigFor must drop it.
  hosts.setDelegationBaseUrl(true, "https://delegation.stage.test/");
  hosts.setDelegationBaseUrl(false, "https://delegation.prod.test");
  struct Case {
    const char* environment;
    bool stage;
    const char* credential;
    const char* webSecret;
    bool testClientIds;
  };
  // Names match case-sensitively: "test", "stg", "QE" and the empty name all fall back to
  // production. TEST takes the stage hosts but its own secrets and is the only case with test
  // client ids.
  const Case cases[] = {
      {"STG", true, kStageCredential, kStageWebSecret, false},
      {"STAGE", true, kStageCredential, kStageWebSecret, false},
      {"TEST", true, kTestCredential, kTestWebSecret, true},
      {"test", false, kProdCredential, kProdWebSecret, false},
      {"stg", false, kProdCredential, kProdWebSecret, false},
      {"QE", false, kProdCredential, kProdWebSecret, false},
      {"", false, kProdCredential, kProdWebSecret, false},
  };
  for (const Case& c : cases) {
    const signin_client::SignInConfig config = signin_client::signInConfigFor(c.environment);
    EXPECT_EQ(config.identityHost, c.stage ? "https://identity.stage.test" : "https://identity.prod.test")
        << c.environment;
    EXPECT_EQ(config.delegationHost, c.stage ? "https://delegation.stage.test" : "https://delegation.prod.test")
        << c.environment;
    EXPECT_EQ(config.credentialGuid, c.credential) << c.environment;
    EXPECT_EQ(config.webClientSecret, c.webSecret) << c.environment;
    EXPECT_EQ(config.testClientIds, c.testClientIds) << c.environment;
  }
  hosts.reset();
}

// Each setting's variable name comes from the environment it belongs to, so one environment's
// setting must not reach another's config.
TEST(SignInConfigTest, SettingsReplaceTheBuiltInSecretsOfTheirEnvironmentOnly) {
  ScopedEnv credential(signin_client::credentialSettingName("TEST"), "credential-from-setting");
  ScopedEnv secret(signin_client::webSecretSettingName("PROD"), "secret-from-setting");
  ScopedEnv empty(signin_client::webSecretSettingName("TEST"), "");
  const signin_client::SignInConfig test = signin_client::signInConfigFor("TEST");
  EXPECT_EQ(test.credentialGuid, "credential-from-setting");
  EXPECT_EQ(test.webClientSecret, kTestWebSecret);  // an empty setting keeps the built-in value
  const signin_client::SignInConfig prod = signin_client::signInConfigFor("PROD");
  EXPECT_EQ(prod.credentialGuid, kProdCredential);
  EXPECT_EQ(prod.webClientSecret, "secret-from-setting");
  // STAGE has no setting here, so neither the TEST nor the PROD values may leak into it.
  EXPECT_EQ(signin_client::signInConfigFor("STAGE").webClientSecret, kStageWebSecret);
}

// A profile built without initSignInConfig must already use the production client ids.
TEST(SignInConfigTest, NewProfileHasTheProductionClientIdsAndBothScopeLists) {
  SignInUserProfile profile;
  EXPECT_EQ(profile.nativeClientId(), "LumoraInstaller_v1_0");
  EXPECT_EQ(profile.webClientId(), "DhrqihDmbpxwfpbXls_b6_7");
  const std::string scopes = signin_client::kSignInScopes;
  std::vector<std::string> list;
  // Splits on commas: each piece ends at the next comma, and the last one uses npos as length so
  // substr takes the rest. For "a,b": comma=1 gives "a", start becomes 2, comma=npos gives "b" and
  // the loop stops.
  for (size_t start = 0, comma = 0; comma != std::string::npos; start = comma + 1) {
    comma = scopes.find(',', start);
    list.push_back(scopes.substr(start, comma == std::string::npos ? comma : comma - start));
  }
  // Seven scopes in this order; only the positions checked below are fixed by this test.
  ASSERT_EQ(list.size(), 7u);
  EXPECT_EQ(list[0], "openid");
  EXPECT_EQ(list[1], "OrvixID");
  EXPECT_EQ(list[4], "read_organizations");
  EXPECT_EQ(list[6], "additional_info.account_type");
  // The web list is the native list with one extra scope in front.
  EXPECT_EQ(profile.webScopeList(), "allow_ac_dt_exchange," + scopes);
  EXPECT_EQ(profile.getCDNNetworkState(false), 1);
  EXPECT_FALSE(profile.isSignedIn());
}

// The factory is replaced to collect the config of every controller built; each case's new profile
// starts its own wrapper, so seen.back() belongs to the current case.
TEST_F(ProfileTest, SdkStartsWithTheClientIdSecretAndScopesOfTheEnvironment) {
  struct Case {
    const char* environment;
    const char* clientId;
    const char* secret;
    const char* webClientId;
  };
  // Only upper-case TEST switches to the test client ids; lower-case "test" is production.
  const Case cases[] = {
      {"TEST", "XxfybkMzbruyqft_okcf", kTestCredential, "DbfpcoQjxlobtopNlp_whgi"},
      {"STAGE", "LumoraInstaller_v1_0", kStageCredential, "DhrqihDmbpxwfpbXls_b6_7"},
      {"test", "LumoraInstaller_v1_0", kProdCredential, "DhrqihDmbpxwfpbXls_b6_7"},
  };
  std::vector<orvix::zyn::ZynAppLibConfig> seen;
  setZynControllerFactory([&seen](const orvix::zyn::ZynAppLibConfig& config) -> std::unique_ptr<ZynControllerApi> {
    seen.push_back(config);
    return std::make_unique<sctest::ScriptedController>();
  });
  for (const Case& c : cases) {
    SignInUserProfile profile;
    profile.initSignInConfig(c.environment);
    profile.initializeZynWrapper();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().clientId, c.clientId) << c.environment;
    EXPECT_EQ(seen.back().clientSecret, c.secret) << c.environment;
    EXPECT_EQ(seen.back().scope, signin_client::kSignInScopes) << c.environment;
    EXPECT_EQ(profile.nativeClientId(), c.clientId) << c.environment;
    EXPECT_EQ(profile.webClientId(), c.webClientId) << c.environment;
  }
}

TEST_F(ProfileTest, ProfileGetsTheOrganisationsOnceAndIsRewrittenWithThem) {
  // The organisations belong to the installer's own client id, also in the TEST environment.
  profile_->initSignInConfig("TEST");
  // The request count is checked as soon as parseUserProfile returns, so the organisations request
  // is made within the parse, and its answer must be scripted first.
  reply(signin_client::kOrganizationsPath, 200, kOrganizations);
  profile_->parseUserProfile(kProfile);

  const auto requests = requestsTo(signin_client::kOrganizationsPath);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].query, "client_id=LumoraInstaller_v1_0");
  EXPECT_EQ(requests[0].header("X-KEYRIX-ClientId"), "LumoraInstaller_v1_0");
  // The bearer token is the access_token member of the profile just parsed.
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer tok-secret-1");

  EXPECT_TRUE(profile_->isSignedIn());
  EXPECT_EQ(profile_->userId(), "U1@OrvixID");
  // The GUID is the userId cut at its last '@'.
  EXPECT_EQ(profile_->userGuid(), "U1");
  EXPECT_EQ(profile_->email(), "u1@mail.test");
  EXPECT_EQ(profile_->countryCode(), "DE");
  EXPECT_EQ(profile_->accountType(), "Type1");
  EXPECT_EQ(profile_->authId(), "auth-1");
  EXPECT_EQ(profile_->accessToken(), "tok-secret-1");
  // The first service account counts; the LVL_9 entry is ignored.
  EXPECT_EQ(profile_->serviceLevel(), "LVL_2");
  EXPECT_EQ(profile_->serviceCode(), "code_a");
  // The ids are joined by commas with no spaces, in the order of the organisations answer.
  EXPECT_EQ(profile_->orgIds(), "org-1,org-2");
  EXPECT_EQ(profile_->organizationIds(), (std::vector<std::string>{"org-1", "org-2"}));
  // Compact, in the document's own member order, with the ids as an array of strings.
  EXPECT_EQ(profile_->profileJson(),
            R"({"userId":"U1@OrvixID","email":"u1@mail.test","countryCode":"DE","account_type":"Type1",)"
            R"("authId":"auth-1","access_token":"tok-secret-1","serviceAccounts":[{"serviceLevel":"LVL_2",)"
            R"("serviceCode":"code_a"},{"serviceLevel":"LVL_9","serviceCode":"code_b"}],)"
            R"("qevAppendedOrgIds":["org-1","org-2"]})");

  // A later profile without the member gets the ids it already has, with no new request; a
  // member of another kind is replaced by the array.
  profile_->parseUserProfile(R"({"userId":"U2","qevAppendedOrgIds":"none"})");
  // Still one request: the ids are kept on the profile object across parses.
  EXPECT_EQ(requestsTo(signin_client::kOrganizationsPath).size(), 1u);
  // Nothing of the first profile is merged into the second; only the new document's own members
  // plus the ids remain.
  EXPECT_EQ(profile_->profileJson(), R"({"userId":"U2","qevAppendedOrgIds":["org-1","org-2"]})");
  EXPECT_EQ(profile_->userGuid(), "U2");
}

// Every analytics event copies the user's texts on its own thread while the workflow thread
// takes a new profile: each copy is one whole text.
TEST_F(ProfileTest, TheUsersTextsAreReadWhileANewProfileIsTaken) {
  // The second id is longer than a small-string buffer, so a torn copy would show up as a mixed or
  // cut text; both profiles carry ids, so the loop sends no organisations request.
  const std::string first = R"({"userId":"U1","countryCode":"DE","account_type":"Type1","authId":"a",)"
                            R"("qevAppendedOrgIds":["kept"]})";
  const std::string second = R"({"userId":"U2-with-a-name-longer-than-a-small-string","countryCode":"FR",)"
                             R"("account_type":"Type2","authId":"b","qevAppendedOrgIds":["kept"]})";
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop.load()) {
      const std::string id = profile_->userId();
      // Empty is allowed because the reader may run before the first parse finishes.
      EXPECT_TRUE(id.empty() || id == "U1" || id == "U2-with-a-name-longer-than-a-small-string") << id;
      (void)profile_->countryCode();
      (void)profile_->accountType();
      (void)profile_->authId();
      (void)profile_->orgIds();
      (void)profile_->serviceLevel();
    }
  });
  // The last run has i = 299, which is odd, so the second profile is the one left at the end.
  for (int i = 0; i < 300; ++i) profile_->parseUserProfile(i % 2 ? second : first);
  stop = true;
  reader.join();
  EXPECT_EQ(profile_->userId(), "U2-with-a-name-longer-than-a-small-string");
}

// The ids member is non-empty, so no request is made and the text is kept byte for byte, spaces
// included; service level, code and orgIds are expected empty although the document has a service
// account.
TEST_F(ProfileTest, ProfileThatHasOrganisationIdsIsLeftAsItCame) {
  const std::string profile =
      R"({ "userId": "U3", "serviceAccounts": [{"serviceLevel": "LVL_5", "serviceCode": "c"}],)"
      R"( "qevAppendedOrgIds": ["kept"] })";
  profile_->parseUserProfile(profile);
  EXPECT_TRUE(requestsTo(signin_client::kOrganizationsPath).empty());
  EXPECT_EQ(profile_->profileJson(), profile);
  EXPECT_EQ(profile_->serviceLevel(), "");
  EXPECT_EQ(profile_->serviceCode(), "");
  EXPECT_EQ(profile_->orgIds(), "");
  EXPECT_TRUE(profile_->isSignedIn());
}

// A 500 answer still leaves the user signed in and the service fields read; only the ids stay
// empty.
TEST_F(ProfileTest, FailedOrganisationsRequestIsRetriedAtTheNextParseOnly) {
  reply(signin_client::kOrganizationsPath, 500, "{}");
  profile_->parseUserProfile(kProfile);
  EXPECT_TRUE(profile_->isSignedIn());
  EXPECT_TRUE(profile_->organizationIds().empty());
  EXPECT_EQ(profile_->orgIds(), "");
  EXPECT_EQ(profile_->serviceLevel(), "LVL_2");

  // Because the first request failed, the next parse asks again.
  reply(signin_client::kOrganizationsPath, 200, kOrganizations);
  profile_->parseUserProfile(kProfile);
  EXPECT_EQ(profile_->orgIds(), "org-1,org-2");
  // Successful once: never asked again, even when the answer held no organisation.
  profile_->parseUserProfile(kProfile);
  // Two requests: the failed one and the successful one; the third parse sent nothing.
  EXPECT_EQ(requestsTo(signin_client::kOrganizationsPath).size(), 2u);
}

// A profile answer nested without bound, or with a number no double holds, is no profile: only
// its text is kept, and nothing else of it is read.
TEST_F(ProfileTest, ProfileNestedWithoutBoundOrBeyondADoubleIsNoProfile) {
  // 300000 nested arrays, opened and then closed; the parse must give up instead of recursing
  // without bound. The number 1844674407e300 is about 1.84e309, above the largest double (about
  // 1.8e308).
  const std::string deep = R"({"userId":"U6","x":)" + std::string(300000, '[') + std::string(300000, ']') + "}";
  for (const std::string& text : {deep, std::string(R"({"userId":"U7","n":1844674407e300})")}) {
    SCOPED_TRACE(text.substr(0, 20));
    profile_->parseUserProfile(text);
    // Although the text holds a userId, none of it is read.
    EXPECT_EQ(profile_->userId(), "");
    EXPECT_EQ(profile_->profileJson(), text);
  }
  // Neither refused document started an organisations request.
  EXPECT_TRUE(requestsTo(signin_client::kOrganizationsPath).empty());
}

// A 200 answer that is not JSON still counts as answered, so the second parse does not ask again.
TEST_F(ProfileTest, SuccessfulOrganisationsAnswerThatIsNotJsonIsNotAskedAgain) {
  reply(signin_client::kOrganizationsPath, 200, "<html>");
  profile_->parseUserProfile(kProfile);
  profile_->parseUserProfile(kProfile);
  EXPECT_EQ(requestsTo(signin_client::kOrganizationsPath).size(), 1u);
  EXPECT_EQ(profile_->orgIds(), "");
  EXPECT_TRUE(profile_->isSignedIn());
}

// Member names compare without regard to case, as everywhere in the installer's JSON reading.
TEST_F(ProfileTest, ProfileMemberNamesMatchInAnyCase) {
  reply(signin_client::kOrganizationsPath, 200, kOrganizations);
  profile_->parseUserProfile(
      R"({"UserId":"U5@OrvixID","EMAIL":"u5@mail.test","CountryCode":"FR","Account_Type":"Type1","AUTHID":"a5",)"
      R"("Access_Token":"tok-5","ServiceAccounts":[{"ServiceLevel":"LVL_1","SERVICECODE":"c5"}],)"
      R"("QevAppendedOrgIds":"none"})");
  EXPECT_EQ(profile_->userId(), "U5@OrvixID");
  EXPECT_EQ(profile_->userGuid(), "U5");
  EXPECT_EQ(profile_->email(), "u5@mail.test");
  EXPECT_EQ(profile_->countryCode(), "FR");
  EXPECT_EQ(profile_->accountType(), "Type1");
  EXPECT_EQ(profile_->authId(), "a5");
  EXPECT_EQ(profile_->accessToken(), "tok-5");
  EXPECT_EQ(profile_->serviceLevel(), "LVL_1");
  EXPECT_EQ(profile_->serviceCode(), "c5");
  // The ids replace the member of that name whatever its case; no second member is added.
  EXPECT_NE(profile_->profileJson().find(R"("QevAppendedOrgIds":["org-1","org-2"])"), std::string::npos);
  // The member keeps the case it came with; the ids replaced its string value in place.
  EXPECT_EQ(profile_->profileJson().find("qevAppendedOrgIds"), std::string::npos);

  // Of two spellings of one name, the one that sorts last byte-wise counts.
  profile_->parseUserProfile(R"({"userid":"lower","USERID":"upper","qevAppendedOrgIds":["o"]})");
  // "userid" begins with 'u' (0x75), which sorts after 'U' (0x55), so the lower-case spelling
  // wins.
  EXPECT_EQ(profile_->userId(), "lower");
}

// "a@b@c" is cut at the last '@' to "a@b"; without '@' the whole id is kept; a trailing '@' is
// dropped; a leading one leaves nothing.
TEST_F(ProfileTest, UserGuidIsTheUserIdUpToItsLastAtSign) {
  const std::pair<const char*, const char*> cases[] = {
      {"a@b@c", "a@b"}, {"plain", "plain"}, {"abc@", "abc"}, {"@x", ""}, {"", ""}};
  for (const auto& [userId, guid] : cases) {
    // The ids member comes first and is non-empty, so these parses never ask for organisations.
    profile_->parseUserProfile(std::string(R"({"qevAppendedOrgIds":["o"],"userId":")") + userId + "\"}");
    EXPECT_EQ(profile_->userGuid(), guid) << userId;
  }
}

TEST_F(ProfileTest, TextThatIsNoProfileDocumentOnlyKeepsTheText) {
  profile_->parseUserProfile(R"({"userId":"before","qevAppendedOrgIds":["o"]})");
  // A separate profile, so the signed-in state set on profile_ just above cannot hide what these
  // texts do.
  signin_client::SignInUserProfile fresh;
  // Plain text, a JSON array, a JSON string and a cut-off object are all stored as text and
  // nothing more.
  for (const char* text : {"not json", "[1,2]", "\"text\"", "{\"userId\":"}) {
    fresh.parseUserProfile(text);
    EXPECT_EQ(fresh.profileJson(), text);
    EXPECT_FALSE(fresh.isSignedIn()) << text;
    EXPECT_EQ(fresh.userId(), "") << text;
  }
  // Empty text is ignored: the last text stored stays.
  fresh.parseUserProfile("");
  EXPECT_EQ(fresh.profileJson(), "{\"userId\":");
  EXPECT_TRUE(requestsTo(signin_client::kOrganizationsPath).empty());
}

// Idents are taken from objects at the top level or inside arrays of arrays; an ident that is not
// a string gives an empty entry in its place, and objects under another member such as "data" are
// not searched.
TEST(CollectOrganizationIdsTest, TakesEachOrgRefIdentBelowTheTopLevelObjects) {
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {R"([{"orgRef":{"ident":"a"}},{"orgRef":{"ident":"b"}}])", {"a", "b"}},
      {R"([{"orgRef":{"ident":7}},{"orgRef":{"ident":"b"}}])", {"", "b"}},
      {R"([{"orgRef":{"ident":null}}])", {""}},
      {R"({"orgRef":{"ident":"solo"}})", {"solo"}},
      {R"([[{"orgRef":{"ident":"nested"}}]])", {"nested"}},
      {R"([{"other":{"ident":"x"}},{"ident":"y"},{"orgRef":"z"}])", {}},
      {R"({"data":[{"orgRef":{"ident":"deep"}}]})", {}},
      {R"([])", {}},
  };
  for (const auto& [json, expected] : cases) {
    rapidjson::Document document;
    document.Parse(json);
    ASSERT_FALSE(document.HasParseError()) << json;
    std::vector<std::string> ids;
    std::string text;
    SignInUserProfile::collectOrganizationIds(document, "", text, ids);
    EXPECT_EQ(ids, expected) << json;
  }
  SignInUserProfile profile;
  // Returns false only when the answer is not JSON; an empty array is a valid answer.
  EXPECT_FALSE(profile.parseKeyrixOrganizationsAPIResponse("not json"));
  EXPECT_TRUE(profile.parseKeyrixOrganizationsAPIResponse("[]"));
}

TEST_F(ProfileTest, AccountTypeOneIsRecognisedInAnyCase) {
  // Case is ignored, trailing spaces are not.
  const std::pair<const char*, bool> cases[] = {{"TYPE1", true},  {"Type1", true}, {"type1", true},
                                                {"type2", false}, {"", false},     {"TYPE1 ", false}};
  for (const auto& [type, expected] : cases) {
    profile_->parseUserProfile(std::string(R"({"qevAppendedOrgIds":["o"],"account_type":")") + type + "\"}");
    EXPECT_EQ(profile_->isType1Account(), expected) << type;
  }
}

// ---- Through the SDK wrapper ----

class SdkProfileTest : public ProfileTest {
 protected:
  // The SDK started and ready: its first profile callback came.
  void startReadySdk() {
    // A Before fire runs on its own thread and is joined before InitializeProfile returns, so the
    // ready callback has already come when waitForZynReady is called.
    controller_->fires["InitializeProfile"] = {{sctest::Notify::Profile, 1}};
    startSdk();
    ASSERT_TRUE(profile_->waitForZynReady());
  }
  // The SDK answers a sign-in start with the embedded sign-in workflow.
  void scriptSignInWorkflow() {
    // Workflow request 2 fires about 30 ms after StartSignInWorkflow returns, normally while
    // getZUZUUrl is waiting for it.
    controller_->workflows[2] = kSignInWorkflow;
    controller_->fires["StartSignInWorkflow"] = {{sctest::Notify::Workflow, 2, sctest::When::After}};
  }
  // The SDK answers a profile request with this profile (status 0), or fails with 503.
  void scriptProfile(const std::string& profile, int status = 0) {
    // hasResult follows the status, so a failing status yields no result object at all.
    controller_->accessTokens[3] = {status, status == 0, profile};
    controller_->fires["GetKeyrixAccessToken"] = {{sctest::Notify::AccessToken, 3, sctest::When::After}};
  }
  // A completed sign-in continues the waiting request, whose end the profile callback reports.
  void scriptCompletion() { controller_->fires["ContinueRequestAfterWorkflow"] = {{sctest::Notify::Profile, 4}}; }
};

TEST_F(SdkProfileTest, SignInPageUrlGetsTheStateTheMarketingFlagAndTheContextId) {
  startReadySdk();
  scriptSignInWorkflow();
  struct Case {
    const char* contextId;
    const char* type2;
    std::string suffix;
  };
  // An empty context id adds nothing; isContextIDType2 set to true switches the parameter name to
  // dctx_id. The space in "CTX 2" is expected unencoded.
  const Case cases[] = {{"", "false", ""}, {"CTX-1", "false", "&ctx_id=CTX-1"}, {"CTX 2", "true", "&dctx_id=CTX 2"}};
  for (const Case& c : cases) {
    ctx_->configXml.setValue("contextID", c.contextId);
    ctx_->configXml.setValue("isContextIDType2", c.type2);
    // Preset to values that a successful call must overwrite.
    SignInUrlStatus status{-7, "unset"};
    const std::string url = profile_->getZUZUUrl(status);
    EXPECT_EQ(url, std::string(kSignInPage) + "&state=" + kEncodedState + "&force_marketing_permission=true" +
                       c.suffix)
        << c.contextId;
    EXPECT_EQ(status.status, 0);
    // The URL handed out is also kept on the profile.
    EXPECT_EQ(profile_->signInPageUrl(), url);
  }
}

TEST_F(SdkProfileTest, SignInPageOfAUserSignedInAlreadyFillsTheProfileInstead) {
  startReadySdk();
  // Answering the sign-in start with a profile notification of status 0, instead of a workflow,
  // means the user is signed in already; getZUZUUrl then reads the profile through the access
  // token request.
  controller_->profileStatus[5] = 0;
  controller_->fires["StartSignInWorkflow"] = {{sctest::Notify::Profile, 5, sctest::When::After}};
  scriptProfile(R"({"userId":"U9@OrvixID","email":"u9@mail.test","qevAppendedOrgIds":["o"]})");
  SignInUrlStatus status;
  EXPECT_EQ(profile_->getZUZUUrl(status), "");
  EXPECT_EQ(status.status, 1);
  EXPECT_EQ(status.text, "User-Already-SignedIn");
  EXPECT_EQ(profile_->email(), "u9@mail.test");
  EXPECT_EQ(profile_->userGuid(), "U9");
  EXPECT_TRUE(profile_->checkIfUserLoggedIn());

  // When that profile cannot be read the sign-in page fails.
  scriptProfile("", 503);
  // The failing profile read turns the status into -1 but keeps the same text.
  SignInUrlStatus again;
  profile_->getZUZUUrl(again);
  EXPECT_EQ(again.status, -1);
  EXPECT_EQ(again.text, "User-Already-SignedIn");
}

TEST_F(SdkProfileTest, CompletionReportsEachFailureWithTheWrappersDetail) {
  startReadySdk();
  // No token: nothing reaches the SDK.
  EXPECT_EQ(profile_->storeDeviceTokenAndGetUserProfile().reason, "deviceToken-empty");
  EXPECT_EQ(profile_->storeDeviceTokenAndGetUserProfile().status, -1);
  EXPECT_TRUE(callsNamed("ProcessAuthorizationResult").empty());
  EXPECT_TRUE(callsNamed("GetKeyrixAccessToken").empty());

  // A token but no sign-in workflow to complete.
  profile_->deviceToken = "dt-1";
  SignInResult result = profile_->storeDeviceTokenAndGetUserProfile();
  EXPECT_EQ(result.status, -1);
  // The reason joins the failing step and the wrapper's detail with " : ".
  EXPECT_EQ(result.reason, "storeDeviceToken-failed : workflowResult-empty");

  // Completed, but the profile cannot be read.
  scriptSignInWorkflow();
  SignInUrlStatus status;
  profile_->getZUZUUrl(status);
  ASSERT_EQ(status.status, 0);
  scriptCompletion();
  scriptProfile("", 503);
  result = profile_->storeDeviceTokenAndGetUserProfile();
  EXPECT_EQ(result.status, -1);
  // rfind with position 0 only matches at the start, so this is a prefix check; the next line
  // requires some detail after it.
  EXPECT_EQ(result.reason.rfind("getKeyrixUserProfile-failed : ", 0), 0u) << result.reason;
  EXPECT_GT(result.reason.size(), std::string("getKeyrixUserProfile-failed : ").size());
  EXPECT_FALSE(profile_->isSignedIn());
}

TEST_F(SdkProfileTest, LoggedInCheckAsksTheSdkUntilAProfileWasRead) {
  startReadySdk();
  EXPECT_FALSE(profile_->checkIfUserLoggedIn());
  EXPECT_TRUE(callsNamed("GetKeyrixAccessToken").empty());

  // A device token, but the profile cannot be read: signed in all the same, asked again later.
  controller_->deviceTokenPresent = true;
  scriptProfile("", 503);
  // A device token alone counts as logged in even when the profile read fails, and the profile
  // stays unsigned.
  EXPECT_TRUE(profile_->checkIfUserLoggedIn());
  EXPECT_FALSE(profile_->isSignedIn());

  // Only a user GUID: the profile is read and the SDK is not asked any more.
  controller_->deviceTokenPresent = false;
  controller_->userGuid = "GUID-7";
  scriptProfile(R"({"userId":"U7@OrvixID","qevAppendedOrgIds":["o"]})");
  EXPECT_TRUE(profile_->checkIfUserLoggedIn());
  EXPECT_EQ(profile_->userId(), "U7@OrvixID");
  EXPECT_EQ(profile_->userGuid(), "U7");
  // Once a profile was read, a later check returns true without another access token request.
  const size_t asked = callsNamed("GetKeyrixAccessToken").size();
  controller_->userGuid.clear();
  EXPECT_TRUE(profile_->checkIfUserLoggedIn());
  EXPECT_EQ(callsNamed("GetKeyrixAccessToken").size(), asked);
}

TEST_F(SdkProfileTest, ProxyCredentialsGoBetweenTheSdkAndTheContext) {
  startReadySdk();
  // No credentials scripted, so the SDK returns none.
  EXPECT_FALSE(profile_->getProxyCredentials());
  controller_->proxyCredentials = std::make_shared<ZynProxyCredentials>(ZynProxyCredentials{"proxy-user", "pw", true});
  // Reading the credentials also copies the user and password into the context.
  ASSERT_TRUE(profile_->getProxyCredentials());
  EXPECT_EQ(ctx_->proxyUserName, "proxy-user");
  EXPECT_EQ(ctx_->proxyPassword, "pw");
  ctx_->rememberProxyCredentials = true;
  // Sends the context's user, password and remember flag to the SDK as a single call.
  profile_->setProxyCredentials();
  EXPECT_EQ(callsNamed("SetProxyCredentials"), std::vector<std::string>{"SetProxyCredentials:proxy-user|pw|true"});
}

TEST_F(SdkProfileTest, DeviceIdIsAskedOnceAndAgainAfterAFailure) {
  startReadySdk();
  // A failed answer is not kept, so the next call asks again; the first success is kept and later
  // answers are ignored.
  controller_->deviceId = {503, ""};
  EXPECT_EQ(profile_->getDeviceID(), "");
  controller_->deviceId = {0, "device-42"};
  EXPECT_EQ(profile_->getDeviceID(), "device-42");
  controller_->deviceId = {0, "device-other"};
  EXPECT_EQ(profile_->getDeviceID(), "device-42");
}

// A run that quits while the SDK still answers (its first profile answer is late on a slow
// network): the SDK stops, and the answer it waits for ends, while the profile can still be
// reached through the context, so the answer finds its wrapper instead of a profile that is
// going; the run writes its end line.
TEST_F(ProfileTest, AnAnswerWhileTheRunQuitsStillFindsItsWrapper) {
  // An AtShutdown fire waits until the controller's destructor sets shuttingDown_; the destructor
  // then joins it, so the profile callback runs in the middle of destroyInstance.
  controller_->fires["InitializeProfile"] = {{sctest::Notify::Profile, 1, sctest::When::AtShutdown}};
  startSdk();
  // The controller is owned through the context, so this pointer would dangle after
  // destroyInstance.
  controller_ = nullptr;  // it goes with the context
  ApplicationContext::destroyInstance();
  // The log must show the late callback, no missing wrapper, and the workflow's end line.
  const std::string log = recorder_.dump();
  EXPECT_NE(log.find("Inside _ProfileReadyCallback expecting callback after intialize Profile call"),
            std::string::npos) << log;
  EXPECT_EQ(log.find("No wrapper to notify"), std::string::npos) << log;
  EXPECT_NE(log.find("Workflow end."), std::string::npos) << log;
}

}  // namespace
