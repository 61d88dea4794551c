#include <gtest/gtest.h>
#include <sys/file.h>

#include <json/reader.h>
#include <json/value.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "compat/keychain/keychain.h"
#include "compat/platform/clock.h"
#include "compat/platform/tests/planted_links.h"
#include "zyn/platform/config/SdkConfigContext.h"
#include "zyn/platform/config/ZynConstants.h"
#include "zyn/platform/factory/ZynLibFactory.h"
#include "zyn/platform/os/OSUtils.h"
#include "zyn/storage/helper/ZynuHelper.h"
#include "zyn/storage/runtime/InMemoryStorage.h"
#include "zyn/storage/tests/StorageTestSupport.h"
#include "zyn/storage/tests/ZynuToolTestSupport.h"

namespace orvix::zyn {
namespace {

namespace fs = std::filesystem;
using internal::ZynuHelper;
using internal::ZynuHelperRequest;
using test::ReadAll;
using test::ScopedEnv;
using test::WriteAll;
using namespace std::chrono_literals;

// Waits (real time: another process does the work) until `done` holds.
template <typename Done>
bool Eventually(Done done) {
  // Polls up to 500 times with 20 ms sleeps, about 10 s of real time, then checks once more so a
  // condition that turns true during the last sleep still counts.
  for (int i = 0; i < 500; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

// "<folder>/" followed by a lower-case UUID in the 8-4-4-4-12 grouping.
bool IsRequestPath(const std::string& path, const std::string& folder) {
  // rfind at position 0 only matches at the start, so this is a prefix test: folder "/t" accepts
  // "/t/..." but not "/tx/...".
  if (path.rfind(folder + "/", 0) != 0) return false;
  const std::string name = path.substr(folder.size() + 1);
  // 36 characters is 32 hex digits plus four dashes.
  if (name.size() != 36) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    // Dashes sit at offsets 8, 13, 18 and 23, after groups of 8, 4, 4 and 4; every other character
    // must be a hex digit that is not upper case, so "a" passes and "A" fails.
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? name[i] != '-' : !std::isxdigit(static_cast<unsigned char>(name[i])) || std::isupper(name[i])) {
      return false;
    }
  }
  return true;
}

std::vector<std::string> FilesIn(const std::string& folder) {
  std::vector<std::string> names;
  // Collects bare file names, not full paths; directory_iterator throws if the folder is missing.
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  return names;
}

class ZynuHelperTest : public test::StorageTest {
 protected:
  void SetUp() override {
    StorageTest::SetUp();
    // Resetting before GetInstance makes this test's instance the one created with caller name
    // "App1.0", whatever earlier tests created.
    ZynuHelper::ResetInstance();
    helper_ = ZynuHelper::GetInstance("App1.0");
  }
  void TearDown() override {
    // Releases this test's reference before the process-wide instance is reset for the next test.
    helper_.reset();
    ZynuHelper::ResetInstance();
    StorageTest::TearDown();
  }

  std::string TempFolder() const { return tool_.TempFolder(); }
  std::string ToolPath() const { return tool_.ToolPath(); }
  std::string StatusFile() const { return tool_.StatusFile(); }
  void PlaceStandIn() { tool_.PlaceStandIn(); }
  void PlaceScript(const std::string& body) { tool_.PlaceScript(body); }
  std::vector<Json::Value> Recorded() const { return tool_.Recorded(); }

  // Built from `roots_`, so the tool's place and the request folder follow this test's roots.
  test::ZynuToolPlace tool_{roots_};
  std::shared_ptr<ZynuHelper> helper_;
};

TEST_F(ZynuHelperTest, SignOutDocumentIsExact) {
  ZynuHelperRequest request("signout");
  request.userGuid = "u1";
  const std::string path = helper_->BuildRequestDocument(request);
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(ReadAll(path),
            "<ZYNUInfo>\n"
            "    <mode>signout</mode>\n"
            "    <source>zyn</source>\n"
            "    <profileinfo>\n"
            "        <userguid>u1</userguid>\n"
            "    </profileinfo>\n"
            "</ZYNUInfo>\n");
  // A file of its own, named by a new UUID, readable by the user only.
  EXPECT_TRUE(IsRequestPath(path, TempFolder())) << path;
  // 0600 gives read and write to the owner only.
  EXPECT_EQ(test::ModeOf(path), 0600u);
  // Building the same request again yields another path, so two requests never share a file.
  EXPECT_NE(helper_->BuildRequestDocument(request), path);
}

TEST_F(ZynuHelperTest, DocumentsOfTheOtherModes) {
  ZynuHelperRequest save("savetostorage");
  // The characters &, < and > are checked for escaping: they come out as &amp;, &lt; and &gt;.
  save.resourceName = "svc & <co>";
  save.key = "acct";
  EXPECT_EQ(ReadAll(helper_->BuildRequestDocument(save)),
            "<ZYNUInfo>\n    <mode>savetostorage</mode>\n    <source>zyn</source>\n"
            "    <resourcename>svc &amp; &lt;co&gt;</resourcename>\n    <key>acct</key>\n    <data></data>\n"
            "</ZYNUInfo>\n");
  ZynuHelperRequest proxy("proxycredentials");
  proxy.proxyUserName = "user";
  // Quotes are left as they are in element text, unlike &, < and >.
  proxy.proxyPassword = "p\"w'd";
  EXPECT_EQ(ReadAll(helper_->BuildRequestDocument(proxy)),
            "<ZYNUInfo>\n    <mode>proxycredentials</mode>\n    <source>zyn</source>\n"
            "    <proxyusername>user</proxyusername>\n    <proxypassword>p\"w'd</proxypassword>\n</ZYNUInfo>\n");
  // This mode writes an empty resourcename element when none is set, and has no data element.
  ZynuHelperRequest get("deleteitemfromstorage");
  get.key = "k";
  EXPECT_EQ(ReadAll(helper_->BuildRequestDocument(get)),
            "<ZYNUInfo>\n    <mode>deleteitemfromstorage</mode>\n    <source>zyn</source>\n"
            "    <resourcename></resourcename>\n    <key>k</key>\n</ZYNUInfo>\n");

  const size_t before = FilesIn(TempFolder()).size();
  // An unknown mode yields an empty path; comparing the folder's file count before and after shows
  // no file was left behind.
  EXPECT_EQ(helper_->BuildRequestDocument(ZynuHelperRequest("xyz")), "");
  EXPECT_EQ(FilesIn(TempFolder()).size(), before);
}

TEST_F(ZynuHelperTest, IdentityProfileGainsTheDeviceTokenOnlyWhenItLacksOne) {
  struct Case {
    const char* profile;
    std::string sent;
  };
  // A profile that parses as a JSON object gains refresh_token = the device token only when that
  // key is missing or empty, and is then written compactly ("{ "b" : 1 }" becomes {"b":1,...}).
  // "null" becomes an object holding just the token. An object that already has a token is sent as
  // it stands, and so are text that is not JSON, an array and an empty string.
  const Case cases[] = {
      {R"({"refresh_token":"RT", "b" : 1})", R"({"refresh_token":"RT", "b" : 1})"},
      {R"({ "b" : 1 })", R"({"b":1,"refresh_token":"DT"})"},
      {R"({"refresh_token":""})", R"({"refresh_token":"DT"})"},
      {"null", R"({"refresh_token":"DT"})"},
      {"not json", "not json"},
      {"[1, 2]", "[1, 2]"},
      {"", ""},
  };
  for (const Case& c : cases) {
    ZynuHelperRequest request("newdevicetoken");
    request.deviceToken = "DT";
    request.deviceId = "D1";
    request.userProfile = c.profile;
    const std::string document = ReadAll(helper_->BuildRequestDocument(request));
    const std::string expected =
        "<ZYNUInfo>\n    <mode>newdevicetoken</mode>\n    <source>zyn</source>\n    <profileinfo>\n"
        "        <devicetoken>DT</devicetoken>\n        <deviceid>D1</deviceid>\n"
        "        <userprofile>" +
        c.sent + "</userprofile>\n    </profileinfo>\n</ZYNUInfo>\n";
    EXPECT_EQ(document, expected) << c.profile;
  }
}

TEST_F(ZynuHelperTest, RequestFolderIsMadePrivateWhenMissing) {
  // The first request goes to the default request folder.
  const std::string path = helper_->WriteRequestFile("first");
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(ReadAll(path), "first");
  // TMPDIR names a chain of folders that does not exist yet; the helper creates all of it and the
  // last folder ends up at mode 0700.
  ScopedEnv missing("TMPDIR", roots_.Dir() / "made/for/requests/");
  const std::string made = helper_->WriteRequestFile("second");
  ASSERT_FALSE(made.empty());
  EXPECT_EQ(test::ModeOf(roots_.Dir() / "made/for/requests"), 0700u);
  // TMPDIR now names the file just written as if it were a folder, so the write must fail and
  // return "".
  ScopedEnv blocked("TMPDIR", roots_.Dir() / "made/for/requests/" + fs::path(made).filename().string() + "/");
  EXPECT_EQ(helper_->WriteRequestFile("third"), "");  // a file where the folder should be
}

// As root, requests never go into a folder another user owns or can write, where that user
// could swap a request before the tool reads it; nor through a link the user planted.
TEST_F(ZynuHelperTest, AsRootRequestsStayOutOfOtherUsersFolders) {
  // The chown to 65534 below needs root, and the checks concern a helper running as root.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  ASSERT_EQ(::chmod(roots_.Dir().Path().c_str(), 0755), 0);
  const std::string users = roots_.Dir() / "users";
  const std::string open = roots_.Dir() / "open";
  const std::string outside = roots_.Dir() / "outside";
  fs::create_directories(users);
  fs::create_directories(open);
  fs::create_directories(outside);
  // `users` belongs to uid 65534, `open` is writable by anyone, and the home's tmp is a link to
  // `outside`; each of the three must be refused.
  ASSERT_EQ(::chown(users.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
  ASSERT_TRUE(compat::test::makeOtherUsersHome(roots_.Home()));
  ASSERT_TRUE(compat::test::plantLink(outside, roots_.Home() + "/tmp"));
  for (const std::string& folder : {users, open, roots_.Home() + "/tmp"}) {
    ScopedEnv tmpDir("TMPDIR", folder + "/");
    EXPECT_EQ(helper_->WriteRequestFile("secret"), "") << folder;
  }
  // The refused writes left nothing in any of the three folders, including the link's target.
  EXPECT_TRUE(fs::is_empty(users));
  EXPECT_TRUE(fs::is_empty(open));
  EXPECT_TRUE(fs::is_empty(outside));
}

TEST_F(ZynuHelperTest, ArgumentAndToolFailures) {
  // An empty user guid is refused with 5 before any request file is written.
  EXPECT_EQ(helper_->SignOut(""), 5);
  EXPECT_TRUE(FilesIn(TempFolder()).empty());

  // No tool anywhere: 505 for a launch, 4 for a storage command, which leaves its value alone.
  EXPECT_EQ(helper_->SignOut("u1"), 505);
  std::string value = "untouched";
  EXPECT_EQ(helper_->GetItemFromStorage("svc", "acct", value), 4);
  EXPECT_EQ(value, "untouched");
  // With no tool found, the tool path stays empty.
  EXPECT_EQ(helper_->GetHelperToolPath(), "");

  // A known path without a tool file: 503 (storage commands: 4).
  helper_->SetHelperToolPath(roots_.Dir() / "no/tool");
  EXPECT_EQ(helper_->SetProxyCredentials("user", "secret"), 503);
  EXPECT_EQ(helper_->SaveToStorage("svc", "acct", "data"), 4);
  // Nothing that carries a secret stays behind for a tool that never ran.
  EXPECT_TRUE(FilesIn(TempFolder()).empty());

  int status = 4;
  std::string output;
  // Each call returns 5, the same code an empty user guid gave, while the tool path still names a
  // missing tool.
  EXPECT_EQ(helper_->RunHelperTool("", "", status, output, nullptr, true, false), 5);
  EXPECT_EQ(helper_->RunHelperTool("--signout", "", status, output, nullptr, false, true), 5);

  // GetInstance hands back the existing instance; a later caller name does not replace "App1.0".
  EXPECT_EQ(ZynuHelper::GetInstance("Other2.0"), helper_);
  EXPECT_EQ(helper_->GetCallerName(), "App1.0");
}

TEST_F(ZynuHelperTest, LaunchedCommandsReachTheToolWithTheirRequest) {
  PlaceStandIn();
  EXPECT_EQ(helper_->GetHelperToolPath(), ToolPath());
  EXPECT_EQ(helper_->SignOut("u1"), 0);
  EXPECT_EQ(helper_->SetProxyCredentials("user", "secret"), 0);
  // The launching calls may return before the tool has recorded its run, so the records are polled
  // for.
  ASSERT_TRUE(Eventually([&] { return Recorded().size() == 2; }));
  std::vector<Json::Value> records = Recorded();
  // Two tools run at once: their order is not fixed.
  if (records[0]["argv"][1].asString() != "--signout") std::swap(records[0], records[1]);

  const Json::Value& signOut = records[0];
  // Three arguments, in order: the caller, the mode flag and the request file path.
  ASSERT_EQ(signOut["argv"].size(), 3u);
  EXPECT_EQ(signOut["argv"][0].asString(), "--caller=App1.0");
  EXPECT_EQ(signOut["argv"][1].asString(), "--signout");
  const std::string fileArgument = signOut["argv"][2].asString();
  // A prefix test; substr(11) then drops the 11 characters of "--filepath=".
  EXPECT_EQ(fileArgument.rfind("--filepath=", 0), 0u);
  EXPECT_TRUE(IsRequestPath(fileArgument.substr(11), TempFolder())) << fileArgument;
  // Each launch got a request file of its own.
  EXPECT_NE(signOut["argv"][2], records[1]["argv"][2]);
  EXPECT_NE(signOut["request"].asString().find("<userguid>u1</userguid>"), std::string::npos);
  EXPECT_EQ(records[1]["argv"][1].asString(), "--proxycredentials");
  EXPECT_NE(records[1]["request"].asString().find("<proxypassword>secret</proxypassword>"), std::string::npos);
  // The tool took its requests away.
  EXPECT_TRUE(Eventually([&] { return FilesIn(TempFolder()).empty(); }));
}

TEST_F(ZynuHelperTest, StorageCommandsKeepItemsThroughTheTool) {
  PlaceStandIn();
  std::string value = "untouched";
  // 8 before anything is saved: the item is absent.
  EXPECT_EQ(helper_->GetItemFromStorage("svc", "acct", value), 8);
  EXPECT_EQ(helper_->SaveToStorage("svc", "acct", "first & <value>"), 0);
  EXPECT_EQ(helper_->SaveToStorage("svc", "acct", "second"), 0);
  // The second save replaced the first, so only "second" is read back.
  EXPECT_EQ(helper_->GetItemFromStorage("svc", "acct", value), 0);
  EXPECT_EQ(value, "second");

  // The tool kept it in the user's keychain.
  compat::keychain::Query query;
  query.service = "svc";
  query.account = "acct";
  std::vector<compat::keychain::Match> matches;
  ASSERT_EQ(compat::keychain::copyMatching(query, matches), 0);
  EXPECT_EQ(matches.at(0).data, "second");

  EXPECT_EQ(helper_->DeleteItemFromStorage("svc", "acct"), 0);
  // Deleting an item that is no longer there gives the same 8 as reading a missing one.
  EXPECT_EQ(helper_->DeleteItemFromStorage("svc", "acct"), 8);
  // The client took away every request it waited for.
  EXPECT_TRUE(FilesIn(TempFolder()).empty());
}

TEST_F(ZynuHelperTest, StorageAnswerWithPairsAndToolThatNeverEnds) {
  // The script prints one line cut by the separator: a leading 1, then the value, then a name and
  // its data. The helper returns the leading field, stores the next one in `value` and returns the
  // rest as pairs.
  PlaceScript(
      "printf '1@KeyChainSeparator@value@KeyChainSeparator@name@KeyChainSeparator@data@KeyChainSeparator@\\n'");
  std::string value;
  ZynuHelper::Pairs pairs;
  EXPECT_EQ(helper_->GetItemFromStorage("svc", "acct", value, &pairs), 1);
  EXPECT_EQ(value, "value");
  EXPECT_EQ(pairs, (ZynuHelper::Pairs{{"name", "data"}}));
  EXPECT_TRUE(FilesIn(TempFolder()).empty());  // removed by the client after the run

  PlaceStandIn();
  ScopedEnv hang("ZYNU_STANDIN_HANG", "1");
  ScopedEnv limit(internal::kHelperToolTimeoutSetting, "1");
  value = "untouched";
  EXPECT_EQ(helper_->GetItemFromStorage("svc", "acct", value), 4);
  EXPECT_EQ(value, "untouched");
}

TEST_F(ZynuHelperTest, NotificationFileTakesTheWholeWordUnderItsLock) {
  // The word already there is longer than "NEWDT"; reading back exactly "NEWDT" shows the file was
  // cut to the new word, not partly overwritten.
  WriteAll(StatusFile(), "KEYRIX_ACTIVE");
  EXPECT_TRUE(helper_->WriteNotificationFile("NEWDT"));
  EXPECT_EQ(ReadAll(StatusFile()), "NEWDT");

  {
    compat::FakeClock clock;  // the lock's pauses pass at once
    compat::ScopedClock scoped(&clock);
    // Another holder has the file's lock, so the write gives up, returns false and leaves the
    // previous word.
    test::ForeignLock held(StatusFile(), true);
    ASSERT_TRUE(held.Held());
    EXPECT_FALSE(helper_->WriteNotificationFile("KEYRIX_ACTIVE"));
    EXPECT_EQ(ReadAll(StatusFile()), "NEWDT");
  }

  fs::remove(StatusFile());
  // The count is taken before the write, which runs apart from this thread, to show after
  // FinishNotifications that the writer holds no reference any more.
  const long owners = helper_.use_count();
  // The file was removed first, so only this write can make the word appear.
  EXPECT_EQ(helper_->TriggerUpdateKeyrixStatus(), 0);
  EXPECT_TRUE(Eventually([&] { return ReadAll(StatusFile()) == "KEYRIX_ACTIVE"; }));
  // The writer logs its result after the write: the SDK's shutdown waits for it, after which it
  // holds the helper no more and never logs into a process that is ending.
  ZynuHelper::FinishNotifications();
  EXPECT_EQ(helper_.use_count(), owners);
}

TEST_F(ZynuHelperTest, FactoryHandsOutAndResetsTheProcessWideComponents) {
  ZynuHelper::ResetInstance();
  helper_.reset();
  // The caller name is built from the app config: "AppA" and "2.5" give "AppA2.5".
  ZynLibFactory::GetInstance()->SetAppConfig(
      std::make_unique<SdkConfigContext>("cid", "secret", "scope", "AppA", "2.5", "1.0.0", "MAC", "14.2.1", 5));
  std::shared_ptr<ZynuHelper> helper = ZynLibFactory::GetInstance()->GetZynuHelper();
  EXPECT_EQ(helper->GetCallerName(), "AppA2.5");
  helper->SetHelperToolPath("/kept/path");

  InMemoryStorage* store = ZynLibFactory::GetInstance()->GetRuntimeStore();
  store->SetUserGuid("DT");
  store->SetCachedGuid("G");

  // The reset clears the runtime store in place, so the same pointer comes back; the helper, by
  // contrast, is replaced by a fresh one with no caller name and no tool path.
  ZynLibFactory::ResetSdk();
  EXPECT_EQ(store->GetUserGuid(), "");
  EXPECT_EQ(store->GetCachedGuid(), "");
  EXPECT_EQ(ZynLibFactory::GetInstance()->GetRuntimeStore(), store);
  std::shared_ptr<ZynuHelper> fresh = ZynLibFactory::GetInstance()->GetZynuHelper();
  EXPECT_NE(fresh, helper);
  EXPECT_EQ(fresh->GetCallerName(), "");  // no configuration after the reset
  EXPECT_EQ(fresh->GetHelperToolPath(), "");
}

}  // namespace
}  // namespace orvix::zyn
