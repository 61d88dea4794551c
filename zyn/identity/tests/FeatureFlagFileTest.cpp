// The flags document and the encrypted flag file: parsing, the rebuild of the flag map from the
// clients' releases, the file as the standard tools read and write it, and its failures.
#include <gtest/gtest.h>

#include <json/json.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "compat/platform/tests/huge_reads.h"
#include "compat/platform/tests/planted_links.h"
#include "zyn/identity/feature/ZynFeatureManager.h"
#include "zyn/identity/tests/FeatureFlagTestSupport.h"
#include "zyn/platform/config/SdkConfigContext.h"
#include "zyn/platform/encoding/Encodings.h"
#include "zyn/platform/encoding/JsonText.h"
#include "zyn/platform/logging/LogLevel.h"
#include "zyn/platform/services/FeatureFlagValues.h"
#include "zyn/storage/filestore/DataStorageFs.h"

namespace orvix::zyn {
namespace {

namespace fs = std::filesystem;
using internal::ZynFeatureManager;

// Meta values in a flags document travel in this Base64 form, while the rebuilt flag map holds the
// decoded text; the size is narrowed to the encoder's uint32_t length.
std::string B64(const std::string& text) { return Base64Encode(text.data(), static_cast<uint32_t>(text.size())); }

// A JSON object text of exactly `size` bytes.
std::string ObjectOfSize(size_t size) {
  // The head is 8 bytes and the tail 2, so `size` must be at least 10; for 20 the padding is 10
  // 'x' bytes, and the parsed "pad" string is always size - 10 long.
  const std::string head = "{\"pad\":\"";
  const std::string tail = "\"}";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

// Builds on the shared feature-flag fixture, which supplies Manager(), FlagFile(),
// NotificationFile(), the fake clock_, journal_ and the recorded storageEvents_ used below.
class FeatureFlagFileTest : public test::FeatureFlagTest {
 protected:
  // Only the environment and the application id vary between tests: the environment picks the flag
  // file's name, and the application id becomes the third feature client's name.
  void SetConfig(int environment, const std::string& appId = "AppA") {
    ZynLibFactory::GetInstance()->SetAppConfig(std::make_unique<SdkConfigContext>(
        "cid", "secret", "scope", appId, "2.5", "1.0.0", "MAC", "14.2.1", environment));
  }
  // The flag-file events (the cipher's own storage events left out).
  std::vector<StorageEvent> FlagFileEvents() const {
    // Sub-category 801 comes from a failed write and 802 from a failed load, as the tests below
    // show.
    std::vector<StorageEvent> events;
    for (const auto& event : storageEvents_)
      if (event.subCategory == 801 || event.subCategory == 802) events.push_back(event);
    return events;
  }
  std::string Flag(const std::string& name) {
    // The marker also serves as the default, so expectations can tell a flag that is absent from
    // one set to "true".
    std::string value;
    return GetFeatureFlagValue(name, "<absent>", value) ? value : "<absent>";
  }
};

// Non-string features such as 5 and true become the names "5" and "true", and an empty name is
// skipped, as are meta entries with an empty or missing "k". "Other" is not among the client
// names, so it is never applied.
TEST_F(FeatureFlagFileTest, ClientsApplyInOrderAndMetaBeatsFeaturesOfItsRelease) {
  // Makes the third client name Zyn_AppA, so the "Zyn_AppA" client in the document below is
  // applied.
  SetFeatureFlagAppId("AppA");
  auto manager = Manager();
  ASSERT_NE(manager, nullptr);
  ASSERT_TRUE(manager->ParseFlagsText(Document(
      R"("Zyn_AppA":{"releases":[{"meta":[{"k":"Shared","v":")" + B64("app") + R"("}]}]},
         "ZynBaseFeatureClient":{"releases":[
            {"release_name":"r1","features":["A","",5,true,"Shared","Both"],
             "meta":[{"k":"Both","v":")" + B64("meta") + R"("},{"k":"","v":"eA=="},{"v":"eA=="}]},
            {"features":["Later"]}]},
         "Zyn_1_40":{"releases":[{"features":["Lib"],"meta":[{"k":"Shared","v":")" + B64("lib") + R"("}]}]},
         "Other":{"releases":[{"features":["NotMine"]}]})")));
  // Turns the parsed document into the flag map that GetFeatureFlagValue and IsFeatureFlagEnabled
  // answer from.
  ASSERT_TRUE(manager->RebuildFlagMap());
  EXPECT_EQ(Flag("A"), "true");
  EXPECT_EQ(Flag("5"), "true");
  EXPECT_EQ(Flag("true"), "true");
  EXPECT_EQ(Flag(""), "<absent>");
  EXPECT_EQ(Flag("Both"), "meta");   // the meta value, not its Base64 form, after the feature
  // "Shared" is a plain feature in the base client ("true"), library meta "lib", then application
  // meta "app"; the last client applied decides.
  EXPECT_EQ(Flag("Shared"), "app");  // base, library, application: the application wins
  EXPECT_EQ(Flag("Lib"), "true");
  EXPECT_EQ(Flag("Later"), "true");
  EXPECT_EQ(Flag("NotMine"), "<absent>");
}

// Without configuration or a stored id, the application name is just the prefix "Zyn_".
TEST_F(FeatureFlagFileTest, ClientNamesFollowPreferenceConfigurationAndStoredAppId) {
  using Names = std::vector<std::string>;
  EXPECT_EQ(ZynFeatureManager::GetFeatureClientNames(), (Names{"ZynBaseFeatureClient", "Zyn_1_40", "Zyn_"}));
  SetFeatureFlagAppId("Stored");
  EXPECT_EQ(ZynFeatureManager::GetFeatureClientNames()[2], "Zyn_Stored");
  // The configured application id is used over the stored one, and the machine preference
  // OverrideFmClientID replaces the base client name.
  SetConfig(5, "AppA");
  test::WritePlist(MachinePreferences(), "<key>OverrideFmClientID</key><string>X</string>");
  EXPECT_EQ(ZynFeatureManager::GetFeatureClientNames(), (Names{"X", "Zyn_1_40", "Zyn_AppA"}));
}

// In each case, a malformed entry stops the base client at that point: entries before it stay and
// "After" is never applied. The library client still applies, and the rebuild still succeeds. A
// null meta entry is only skipped, so "M" after it is set, while a releases value that is not a
// list applies nothing.
TEST_F(FeatureFlagFileTest, AMalformedClientEndsOnlyItself) {
  auto manager = Manager();
  ASSERT_NE(manager, nullptr);
  const struct {
    const char* baseReleases;  // the base client's "releases"
    std::vector<std::string> set;
  } cases[] = {
      {R"([{"features":["Before"]}, 7, {"features":["After"]}])", {"Before"}},
      {R"([{"features":["Before"],"meta":["text"]}, {"features":["After"]}])", {"Before"}},
      {R"([{"features":["Before"],"meta":[null,{"k":"M","v":"eA=="}]}])", {"Before", "M"}},
      {R"([{"features":["Before",{"x":1}]}])", {"Before"}},
      {R"({"features":["NotAList"]})", {}},
  };
  for (const auto& c : cases) {
    // A new manager per case, so flags from an earlier case cannot satisfy a later case's HasFlag.
    auto fresh = std::make_unique<ZynFeatureManager>();
    ASSERT_TRUE(fresh->ParseFlagsText(Document(std::string(R"("ZynBaseFeatureClient":{"releases":)") +
                                               c.baseReleases + R"(},"Zyn_1_40":{"releases":[{"features":["Lib"]}]})")));
    EXPECT_TRUE(fresh->RebuildFlagMap()) << c.baseReleases;
    EXPECT_TRUE(fresh->IsFlagEnabled("Lib", false)) << c.baseReleases;
    EXPECT_FALSE(fresh->HasFlag("After", false)) << c.baseReleases;
    for (const auto& name : c.set) EXPECT_TRUE(fresh->HasFlag(name, false)) << c.baseReleases << " " << name;
  }
  // No clients: nothing applied, yet a success. Clients that are no object: a failure.
  ASSERT_TRUE(manager->ParseFlagsText(R"({"ttl":5})"));
  // A document without "clients" applies nothing and counts as a success.
  EXPECT_TRUE(manager->RebuildFlagMap());
  ASSERT_TRUE(manager->ParseFlagsText(R"({"clients":[1]})"));
  // A "clients" value that is not an object fails the rebuild.
  EXPECT_FALSE(manager->RebuildFlagMap());
}

// Texts refused before parsing (empty, over the limit, unparseable) keep the earlier document.
// Texts that parse into anything other than a non-empty object reset it to {}. Exactly
// kMaxFlagsTextSize bytes is accepted, and one byte more is refused.
TEST_F(FeatureFlagFileTest, FlagsTextsAreCheckedForSizeAndShape) {
  auto manager = Manager();
  ASSERT_NE(manager, nullptr);
  ASSERT_TRUE(manager->ParseFlagsText(R"({"keep":1})"));
  const struct {
    std::string text;
    bool parsed;
    const char* documentAfter;  // "keep": the document before, "{}": an empty object, "new"
  } cases[] = {
      {"", false, "keep"},
      {ObjectOfSize(ZynFeatureManager::kMaxFlagsTextSize + 1), false, "keep"},
      {R"({"keep":1,"half":)", false, "keep"},  // a failed parse leaves no half-filled document
      {"[1,2]", false, "{}"},
      {"5", false, "{}"},
      {"{}", false, "{}"},
      {"null", false, "{}"},
      {ObjectOfSize(ZynFeatureManager::kMaxFlagsTextSize), true, "new"},
  };
  for (const auto& c : cases) {
    // Each case starts again from {"keep":1}, so "keep" in the table means this document survived.
    ASSERT_TRUE(manager->ParseFlagsText(R"({"keep":1})"));
    EXPECT_EQ(manager->ParseFlagsText(c.text), c.parsed) << c.text.substr(0, 20);
    const Json::Value document = manager->GetDocument();
    const std::string after = c.documentAfter;
    if (after == "keep") {
      // The default stream writer's layout, with tab indentation and " : " between name and value.
      EXPECT_EQ(WriteJsonText(document), "{\n\t\"keep\" : 1\n}") << c.text.substr(0, 20);
    } else if (after == "{}") {
      EXPECT_TRUE(document.isObject() && document.empty()) << c.text.substr(0, 20);
    } else {
      // ObjectOfSize puts size - 10 bytes of padding in "pad".
      EXPECT_EQ(document["pad"].asString().size(), ZynFeatureManager::kMaxFlagsTextSize - 10);
    }
  }
}

// The file decrypts with the standard tool to exactly the writer's text. creationTimestamp 1 is
// replaced by the clock's wall time, an unread member such as "other" survives, the notification
// file gets the word FEATURE_FETCH, and a successful write records no flag-file event.
TEST_F(FeatureFlagFileTest, WrittenFileIsWhatOpensslMakesAndCarriesTheWriteTime) {
  auto manager = Manager();
  ASSERT_NE(manager, nullptr);
  ASSERT_TRUE(manager->ParseFlagsText(R"({"ttl":60,"creationTimestamp":1,"clients":{},"other":[1]})"));
  ASSERT_EQ(manager->WriteFlagsFile(), 0);
  const std::string plain = DecryptWithOpenssl();
  EXPECT_EQ(plain, WriteJsonText(manager->GetDocument()));  // default stream writer
  Json::Value written;
  ASSERT_TRUE(ParseJsonText(plain, written));
  EXPECT_EQ(written["creationTimestamp"].asUInt64(), clock_.WallMs());
  EXPECT_EQ(written["other"][0].asInt(), 1);  // members nobody reads stay
  EXPECT_EQ(test::ReadAll(NotificationFile()), "FEATURE_FETCH");
  EXPECT_TRUE(FlagFileEvents().empty());

  // Written again from the unchanged document loaded from the file: a new stamp.
  fs::remove(NotificationFile());
  // Moves the fake wall clock 5 minutes, so the second stamp must differ from the first.
  clock_.MoveWall(std::chrono::minutes(5));
  // LoadLocalFlags replaces the document from the file, and the write stamps it again with the new
  // time.
  ASSERT_EQ(manager->LoadLocalFlags(), 0);
  ASSERT_EQ(manager->WriteFlagsFile(), 0);
  ASSERT_TRUE(ParseJsonText(DecryptWithOpenssl(), written));
  EXPECT_EQ(written["creationTimestamp"].asUInt64(), clock_.WallMs());
  EXPECT_EQ(test::ReadAll(NotificationFile()), "FEATURE_FETCH");

  // A file another application wrote with the standard tool loads.
  WriteFlagFileWithOpenssl(R"({"clients":{"ZynBaseFeatureClient":{"releases":[{"features":["Tool"]}]}}})");
  ASSERT_EQ(manager->LoadLocalFlags(), 0);
  ASSERT_TRUE(manager->RebuildFlagMap());
  EXPECT_TRUE(IsFeatureFlagEnabled("Tool"));
}

// Environments 1 and 5 share the file ZynFeatureConfig, while 2 uses ZynFeatureConfigStage.
// Without configuration, ZYN_ENVIRONMENT=STG gives environment 2.
TEST_F(FeatureFlagFileTest, FileNameFollowsTheFlagEnvironment) {
  const struct {
    int environment;  // 0: no configuration, the environment setting "STG"
    const char* name;
  } cases[] = {{1, "ZynFeatureConfig"}, {2, "ZynFeatureConfigStage"}, {5, "ZynFeatureConfig"},
               {0, "ZynFeatureConfigStage"}};
  for (const auto& c : cases) {
    ZynLibFactory::ResetSdk();
    // The variable is set only in the unconfigured case and removed after each pass, so it cannot
    // reach later cases or tests.
    if (c.environment != 0) {
      SetConfig(c.environment);
    } else {
      ::setenv("ZYN_ENVIRONMENT", "STG", 1);
    }
    EXPECT_EQ(GetFeatureFlagsEnvironment(), c.environment == 0 ? 2 : c.environment);
    std::string path;
    ASSERT_EQ(ZynFeatureManager::GetFlagsFilePath(path), 0);
    EXPECT_EQ(path, FlagFile(c.name));
    ::unsetenv("ZYN_ENVIRONMENT");
  }
  ZynLibFactory::ResetSdk();
  // With neither configuration nor the variable, the environment is 5.
  EXPECT_EQ(GetFeatureFlagsEnvironment(), 5);
}

TEST_F(FeatureFlagFileTest, NothingIsWrittenWithoutADocument) {
  auto manager = Manager();
  ASSERT_NE(manager, nullptr);
  // A manager made over no file has a null document, and the write refuses it with status 5.
  EXPECT_EQ(manager->WriteFlagsFile(), 5);  // null
  EXPECT_FALSE(manager->ParseFlagsText("[1]"));
  // "[1]" parses but resets the document to {}, which is refused with the same status; nothing
  // reaches disk, and no event is recorded.
  EXPECT_EQ(manager->WriteFlagsFile(), 5);  // the refused text left {}
  EXPECT_FALSE(fs::exists(FlagFile()));
  EXPECT_FALSE(fs::exists(NotificationFile()));
  EXPECT_TRUE(storageEvents_.empty());
}

// As root, in a home played by an ordinary user: a flag file the user made huge (past 4 GiB, a
// hole that costs nothing) is refused unread with a line naming it, before any decoding or
// decryption, and the flags loaded before stay. Under a cap on the address space, so that a
// broken bound fails at once instead of taking the gigabytes.
TEST_F(FeatureFlagFileTest, AFlagFileTheUserMadeHugeIsRefusedUnread) {
  // Needs root so that the flag file can be planted as another user.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  ASSERT_TRUE(roots_.PlayedByOtherUser());
  auto manager = Manager();
  ASSERT_NE(manager, nullptr);
  ASSERT_TRUE(manager->ParseFlagsText(R"({"keep":1})"));
  // The log folder is created as the other user, so the sparse file below is planted by that user.
  ASSERT_TRUE(compat::test::asOtherUser([&] {
    std::error_code error;
    fs::create_directories(roots_.SdkLogFolder(), error);
    return fs::is_directory(roots_.SdkLogFolder());
  }));
  ASSERT_TRUE(compat::test::plantSparseFile(FlagFile(), compat::test::kHugeFileSize));
  const compat::test::ReadWatch watch(FlagFile());
  ASSERT_TRUE(watch.watching());
  // Cleared, so the count below sees only this load's lines.
  journal_->records.clear();
  {
    // The cap covers only the load, and the block lifts it before the checks run.
    const compat::test::AddressSpaceCap cap;
    ASSERT_TRUE(cap.set());
    // The load is refused with status 15, and the document parsed before stays.
    EXPECT_EQ(manager->LoadLocalFlags(), 15);
  }
  EXPECT_FALSE(watch.read());
  EXPECT_EQ(manager->GetDocument().get("keep", 0).asInt(), 1);
  size_t refusals = 0;
  for (const auto& record : journal_->records) {
    // The bool adds 1 for each error line that names the file and its size refusal; exactly one is
    // expected.
    refusals += record.level == kLogError && record.message.find("ZynFeatureConfig: larger than") != std::string::npos;
  }
  EXPECT_EQ(refusals, 1u);
  const auto events = FlagFileEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].description, "SecureStorageStatus:15|");
}

TEST_F(FeatureFlagFileTest, LoadFailuresGiveTheirStatusAndEvent) {
  auto manager = Manager();
  ASSERT_NE(manager, nullptr);
  // Status 8 for a missing file; the table below confirms 8 records no event.
  EXPECT_EQ(manager->LoadLocalFlags(), 8);  // missing: no event
  EXPECT_TRUE(FlagFileEvents().empty());

  ASSERT_TRUE(manager->ParseFlagsText(R"({"keep":1})"));
  const struct {
    const char* label;
    std::string plain;  // encrypted with the tool; "<garbage>" for a file it cannot decrypt
    int status;
  } cases[] = {
      {"undecryptable", "<garbage>", 13},
      {"empty plain text", "", 20},
      {"too long", ObjectOfSize(ZynFeatureManager::kMaxFlagsTextSize + 1), 20},
      {"an array", "[1]", 20},
      {"not json", "{\"a\":", 20},
  };
  for (const auto& c : cases) {
    storageEvents_.clear();
    if (c.plain == "<garbage>") {
      // 17 bytes is not a whole number of 16-byte AES blocks, so the text decodes from Base64 but
      // does not decrypt.
      test::WriteAll(FlagFile(), B64(std::string(17, 'g')));
    } else {
      WriteFlagFileWithOpenssl(c.plain);
    }
    // Each failure records one 802 event with status code 503, error code "-1", store type 1, and
    // the status in its description.
    EXPECT_EQ(manager->LoadLocalFlags(), c.status) << c.label;
    const auto events = FlagFileEvents();
    ASSERT_EQ(events.size(), 1u) << c.label;
    EXPECT_EQ(events[0].subCategory, 802);
    EXPECT_EQ(events[0].statusCode, 503);
    EXPECT_EQ(events[0].description, "SecureStorageStatus:" + std::to_string(c.status) + "|");
    EXPECT_EQ(events[0].errorCode, "-1");
    EXPECT_EQ(events[0].details.storeType, 1);
  }
  // Exactly the limit loads.
  WriteFlagFileWithOpenssl(ObjectOfSize(ZynFeatureManager::kMaxFlagsTextSize));
  EXPECT_EQ(manager->LoadLocalFlags(), 0);

  // A manager made over an unreadable file starts with empty maps.
  test::WriteAll(FlagFile(), "not base64 at all");
  // The constructor's load fails on this file, leaving a null document and no flags.
  ZynFeatureManager unreadable;
  EXPECT_TRUE(unreadable.GetDocument().isNull());
  EXPECT_FALSE(unreadable.HasFlag("pad", false));
}

TEST_F(FeatureFlagFileTest, AFailedWriteKeepsTheOldFileAndAnnouncesNothing) {
  auto manager = Manager();
  ASSERT_NE(manager, nullptr);
  ASSERT_TRUE(manager->ParseFlagsText(R"({"ttl":1})"));
  // A folder where the file should be: the locked write cannot open it.
  fs::create_directories(FlagFile() + "/inside");
  const int status = manager->WriteFlagsFile();
  EXPECT_NE(status, 0);
  EXPECT_TRUE(fs::is_directory(FlagFile()));
  EXPECT_FALSE(fs::exists(NotificationFile()));
  const auto events = FlagFileEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].subCategory, 801);
  EXPECT_EQ(events[0].description, "SecureStorageStatus:" + std::to_string(status) + "|");
  // A failed write carries the OS error number as its error code.
  EXPECT_NE(events[0].errorCode, "-1");  // the OS error number
}

TEST_F(FeatureFlagFileTest, FlagFileEventsMapStatusesToCodes) {
  const struct {
    int status;
    int64_t osError;
    int code;  // -1: no event
    const char* errorCode;
  } cases[] = {{0, 0, -1, ""},     {8, 2, -1, ""},     {3, 0, 246, "-1"},  {5, 0, 5, "-1"},
               {9, 13, 238, "13"}, {11, 0, 251, "-1"}, {12, 0, 503, "-1"}, {17, 0, 503, "-1"},
               {18, 0, 259, "-1"}, {19, 0, 260, "-1"}, {20, 0, 503, "-1"}, {2, 0, 245, "-1"}};
  // The status picks the event code, and a nonzero OS error becomes the error code as text
  // (otherwise "-1"). For example, status 9 with OS error 13 gives code 238 and "13". Statuses 0
  // and 8 record nothing, and osError and last are -1 and 0 in every event.
  for (const auto& c : cases) {
    storageEvents_.clear();
    ReportFlagFileEvent(801, c.status, c.osError, "");
    if (c.code < 0) {
      EXPECT_TRUE(storageEvents_.empty()) << c.status;
      continue;
    }
    ASSERT_EQ(storageEvents_.size(), 1u) << c.status;
    EXPECT_EQ(storageEvents_[0].statusCode, c.code) << c.status;
    EXPECT_EQ(storageEvents_[0].errorCode, c.errorCode) << c.status;
    EXPECT_EQ(storageEvents_[0].osError, -1);
    EXPECT_EQ(storageEvents_[0].last, 0);
  }
}

TEST_F(FeatureFlagFileTest, KeysAreSettingsWithTheShippedDefaults) {
  EXPECT_EQ(GetFeatureFlagApiKey(), "QTXHarborVelund4");
  EXPECT_EQ(GetFeatureFlagFileKey().size(), 32u);
  const std::string shipped = GetFeatureFlagFileKey();
  {
    test::ScopedEnv apiKey(kFeatureFlagApiKeySetting, "other-api-key");
    // Both settings hold only inside this block: the API key override is taken, but a file key
    // that is not exactly 32 bytes falls back to the shipped key.
    test::ScopedEnv fileKey(kFeatureFlagFileKeySetting, std::string(31, 'k'));  // not 32 bytes: ignored
    EXPECT_EQ(GetFeatureFlagApiKey(), "other-api-key");
    EXPECT_EQ(GetFeatureFlagFileKey(), shipped);
  }
  size_t ignored = 0;
  for (const auto& record : journal_->records) {
    // The single error line must give the rejected length and never the key itself.
    if (record.level != kLogError || record.message.find(kFeatureFlagFileKeySetting) == std::string::npos) continue;
    ++ignored;
    EXPECT_NE(record.message.find("31 bytes"), std::string::npos) << record.message;
    EXPECT_EQ(record.message.find(std::string(31, 'k')), std::string::npos) << record.message;
  }
  EXPECT_EQ(ignored, 1u);
  // A 32-byte key is accepted and stays in force for the rest of the test.
  test::ScopedEnv fileKey(kFeatureFlagFileKeySetting, std::string(32, 'k'));
  auto manager = Manager();
  ASSERT_NE(manager, nullptr);
  ASSERT_TRUE(manager->ParseFlagsText(R"({"ttl":1})"));
  ASSERT_EQ(manager->WriteFlagsFile(), 0);
  std::string plain;
  // Decrypts the written file with base64 and openssl AES-256-CBC, using the key as hex and the IV
  // the command passes, proving the write used the configured key.
  ASSERT_TRUE(test::RunCommand("base64 -d '" + FlagFile() + "' | openssl enc -d -aes-256-cbc -K " +
                                   test::HexOf(std::string(32, 'k')) + " -iv " + std::string(32, '0'),
                               plain));
  EXPECT_NE(plain.find("\"ttl\" : 1"), std::string::npos);
}

TEST_F(FeatureFlagFileTest, FileStoreSwitchesComeFromTheFlags) {
  // With no flag file, the store falls back to its built-in configuration and is enabled.
  EXPECT_TRUE(DataStorageFs().IsFileStoreEnabled());  // no flag file: the built-in configuration
  WriteFlagFileWithOpenssl(Document(R"("ZynBaseFeatureClient":{"releases":[{"meta":[
      {"k":"MacFsFeatureConfig","v":")" + B64(R"({"MAC_FS_FULL_ENABLE":"1.*","MAC_FS_OVERRIDE":"1.*"})") +
                                    R"("}]}]})"));
  // The manager the first store asked came up without flags; the reload brings them.
  ASSERT_TRUE(Manager()->UpdateFlagsFromFs());
  DataStorageFs store;
  // With those two settings in the flags, a new store reports the file store disabled and the
  // keychain also used.
  EXPECT_FALSE(store.IsFileStoreEnabled());
  EXPECT_TRUE(store.IsKeychainAlsoUsed());
}

}  // namespace
}  // namespace orvix::zyn
