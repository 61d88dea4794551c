/*
 * Tests the machine-facts layer: preference switches and texts read from property lists, the
 * auth-info and sync-auth reads, OS version and platform texts, the virtual-machine answer, the
 * hashed platform UUID, and the device identifier in its kinds, its cache and its factory and
 * machine-id-list forms. Each fixture test gets its own system root, home and identity files
 * through ScopedSdkRoots and ScopedMachineIdentity. Each also starts with the identifier cache and
 * system parameters cleared, so no answer carries over from an earlier test. Identifiers are
 * checked against SHA-256 hex digests computed here. A forked child recomputes the id under
 * another uid to show that root and an ordinary user get the same name.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "zyn/platform/encoding/Encodings.h"
#include "zyn/platform/factory/ZynLibFactory.h"
#include "zyn/platform/ids/DeviceIdentifier.h"
#include "zyn/platform/ids/UmiInfo.h"
#include "zyn/platform/os/OSUtils.h"
#include "zyn/platform/os/ZynOSUtils.h"
#include "zyn/platform/services/SystemParameters.h"
#include "zyn/platform/tests/MachineTestSupport.h"
#include "zyn/platform/tests/RecordingTarget.h"

namespace orvix::zyn {
namespace {

namespace fs = std::filesystem;
using test::WritePlist;

// Device id expected when no serial can be read; GetHashedPlatformUuid also yields it when the
// UUID is missing.
constexpr char kSerialFallback[] = "fdaa587852001bad7bf1e81ed275b822d2bc812f4eeeab092da60b7066ab2bfa";
// Hash expected when there is no console user; the kind-2 identifier equals it then.
constexpr char kNoConsoleUser[] = "333ff31c5fbf400bfe95c1d53417de88b7eab2abe493c6c6fccdadae88ec166f";

// Wraps the out-parameter form so that expectations can compare against an inline expression.
std::string Sha256(const std::string& text) {
  std::string digest;
  Sha256Hex(text, digest);
  return digest;
}

class MachineFactsTest : public test::FactoryLogTest {
 protected:
  // GetDeviceIdentifier serves cached values until the cache is cleared, so without this clear an
  // earlier test's serial would answer. System parameters such as IsVM are cleared for the same
  // reason.
  void SetUp() override {
    FactoryLogTest::SetUp();
    internal::ClearDeviceIdentifierCache();
    ClearSystemParameters();
  }
  // Clears again before the base teardown, so no id derived from this test's temporary identity
  // files outlives the test.
  void TearDown() override {
    internal::ClearDeviceIdentifierCache();
    FactoryLogTest::TearDown();
  }

  // The machine-wide list that the SDK config preference reads use, placed below the test's system
  // root.
  std::string MachinePreferences() const { return roots_.Root() + "/Library/Preferences/com.orvix.ZYN.Config.plist"; }

  test::ScopedSdkRoots roots_;
  test::ScopedMachineIdentity identity_;
};

// Only certain forms turn a switch on: an integer 1, the string "1" and a plist true do; the
// string "true" and " 1" with its leading space do not. Texts are compared exactly.
TEST_F(MachineFactsTest, PreferenceSwitchesAndTexts) {
  // No file: every switch off, every read succeeds.
  std::string value = "stale";
  // "stale" shows that the out text is overwritten, not kept, when the list is absent; the read
  // still reports 0.
  EXPECT_EQ(OSUtils::ReadSdkConfigPreference(OSUtils::kPrefLoggingBoostFileLimits, value), 0);
  EXPECT_EQ(value, "");
  EXPECT_FALSE(OSUtils::IsExternalBrowserAuthEnabledByPreference());

  WritePlist(MachinePreferences(),
             "<key>EnableExternalBrowserAuth</key><integer>1</integer>"
             "<key>LoggingBoostFileLimits</key><string>true</string>"
             "<key>EnableSoftVirtualizationModeForVDI</key><string> 1</string>"
             "<key>DisableJmpViaExtBrw</key><true/>"
             "<key>OverrideFmClientID</key><integer>42</integer>"
             "<key>DisableUMIDLC</key><array><string>1</string></array>"
             "<key>DisableFeatureFlags</key><string>1</string>");
  EXPECT_TRUE(OSUtils::IsExternalBrowserAuthEnabledByPreference());
  // The string "true" does not count as set.
  EXPECT_FALSE(OSUtils::IsSdkConfigPreferenceSet(OSUtils::kPrefLoggingBoostFileLimits));
  // The value is not trimmed, so " 1" is not "1".
  EXPECT_FALSE(ZynOSUtils::IsSoftVirtualizationModeForVdiEnabled());
  EXPECT_TRUE(ZynOSUtils::IsJumpViaExternalBrowserDisabled());
  // An integer value reads back as its decimal text.
  EXPECT_EQ(ZynOSUtils::GetOverrideFmClientId(), "42");
  EXPECT_TRUE(ZynOSUtils::IsFeatureFlagsDisabledByPreference());
  // The comparison is exact: the stored "1" does not equal "1 ".
  EXPECT_FALSE(ZynOSUtils::PreferenceEquals(OSUtils::kPrefDisableFeatureFlags, "1 "));

  value = "stale";
  // An array has no text form, so the read reports 1 and clears the text; the switch built on it
  // is therefore off.
  EXPECT_EQ(OSUtils::ReadSdkConfigPreference(OSUtils::kPrefDisableUMIDLC, value), 1);  // no text form
  EXPECT_EQ(value, "");
  EXPECT_FALSE(ZynOSUtils::IsUmidLcDisabled());
  EXPECT_EQ(OSUtils::ReadSdkConfigPreference(99, value), 0);  // the empty key is never there
  EXPECT_EQ(value, "");
}

// With only the managed list, its AuthInfo is used; once the local list has one too, the local one
// wins.
TEST_F(MachineFactsTest, AuthInfoComesFromTheFirstSourceThatHasIt) {
  Json::Value info;
  // Neither list exists yet, so the read reports 1.
  EXPECT_EQ(OSUtils::ReadAuthInfoPreference(info), 1);

  const std::string managed = roots_.Root() + "/Library/Managed Preferences/com.orvix.ZYN.AuthInfo.plist";
  WritePlist(managed, "<key>AuthInfo</key><dict><key>source</key><string>managed</string></dict>");
  ASSERT_EQ(OSUtils::ReadAuthInfoPreference(info), 0);
  EXPECT_EQ(info["source"].asString(), "managed");

  WritePlist(roots_.Root() + "/Library/Preferences/com.orvix.ZYN.AuthInfo.plist",
             "<key>AuthInfo</key><dict>"
             "<key>source</key><string>local</string>"
             "<key>tries</key><real>3.7</real>"
             "<key>hosts</key><array><string>a</string><string>b</string></array>"
             "<key>nested</key><dict><key>x</key><string>y</string></dict>"
             "</dict>");
  ASSERT_EQ(OSUtils::ReadAuthInfoPreference(info), 0);
  EXPECT_EQ(info["source"].asString(), "local");
  // The real 3.7 is stored as the integer 3, its fraction dropped.
  EXPECT_EQ(info["tries"], Json::Value(3));
  ASSERT_EQ(info["hosts"].size(), 2u);
  EXPECT_EQ(info["hosts"][1].asString(), "b");
  EXPECT_FALSE(info.isMember("nested"));  // a dictionary member is skipped with an error line
}

// SyncAuth comes from the per-user list in the home; while it is absent the read reports 1 and
// sets the flag false.
TEST_F(MachineFactsTest, SyncAuthAndPlainFacts) {
  bool flag = true;
  EXPECT_EQ(OSUtils::ReadSyncAuthPreference(flag), 1);
  EXPECT_FALSE(flag);
  WritePlist(roots_.Home() + "/Library/Preferences/com.orvix.ZYNPrefs.plist", "<key>SyncAuth</key><true/>");
  EXPECT_EQ(OSUtils::ReadSyncAuthPreference(flag), 0);
  EXPECT_TRUE(flag);

  // The version text is built from these facts, joined by dots: 14, 2, 1 gives "14.2.1".
  compat::Settings::instance().mutableFacts().osMajor = 14;
  compat::Settings::instance().mutableFacts().osMinor = 2;
  compat::Settings::instance().mutableFacts().osPatch = 1;
  std::string text;
  EXPECT_EQ(OSUtils::GetOSVersionString(text), 0);
  EXPECT_EQ(text, "14.2.1");
  EXPECT_EQ(OSUtils::GetPlatformName(text), 0);
  EXPECT_EQ(text, "MAC");
  EXPECT_EQ(OSUtils::GetMachineName(text), 0);
  // The machine name depends on the host, so only its presence is checked.
  EXPECT_FALSE(text.empty());
}

// The version is read once and cached for the process, so the second file's "1" is never seen. If
// an earlier test asked before any file existed, the cached answer is "WK-UNKNOWN".
TEST_F(MachineFactsTest, WebEngineVersionIsReadOncePerProcess) {
  const std::string info = roots_.Root() + "/System/Library/Frameworks/WebKit.framework/Resources/Info.plist";
  WritePlist(info, "<key>CFBundleVersion</key><string>19618.1.15</string>");
  std::string first;
  EXPECT_EQ(OSUtils::GetWebKitVersion(first), 0);
  EXPECT_TRUE(first == "WK-19618.1.15" || first == "WK-UNKNOWN") << first;  // an earlier test may have asked
  WritePlist(info, "<key>CFBundleVersion</key><string>1</string>");
  std::string second;
  OSUtils::GetWebKitVersion(second);
  EXPECT_EQ(second, first);
}

// A machine counts as virtual only when a listed maker comes with the serial "0"; a real serial
// makes even such a maker a physical machine. Each call records IsVM and records the maker as
// VMHypervisorName, whatever the answer.
TEST_F(MachineFactsTest, VirtualMachineAnswerAndHashedUuid) {
  struct Case {
    const char* maker;
    const char* serial;
    bool virtualMachine;
  };
  const Case cases[] = {{"QEMU", "0", true}, {"VMware, Inc.", "0", true}, {"Apple Inc.", "0", false},
                        {"QEMU", "C02XYZ", false}};
  for (const auto& c : cases) {
    identity_.Set("sys_vendor", c.maker);
    identity_.Set("product_serial", c.serial);
    // The flag starts at the opposite of the expected answer, so a call that left it untouched
    // would fail.
    bool flag = !c.virtualMachine;
    EXPECT_EQ(OSUtils::IsVirtualEnvironment(flag), 0);
    EXPECT_EQ(flag, c.virtualMachine) << c.maker << "/" << c.serial;
    EXPECT_EQ(GetSystemParameterFlag("IsVM"), c.virtualMachine);
    EXPECT_EQ(GetSystemParameterText("VMHypervisorName"), c.maker);
  }

  // The hash input is the UUID, a dot and the VM answer as a digit. The loop's last case was not
  // virtual, so ".0" is used; switching to a virtual maker with serial "0" gives ".1".
  identity_.Set("product_uuid", "4c4c4544-0042-3510-8052-b4c04f564433");
  std::string hash;
  // Stale code and error show that both are reset on success.
  int64_t code = 5;
  std::string error = "old";
  EXPECT_EQ(OSUtils::GetHashedPlatformUuid(hash, code, error), 0);
  EXPECT_EQ(hash, Sha256("4c4c4544-0042-3510-8052-b4c04f564433.0"));
  EXPECT_EQ(code, 0);
  EXPECT_EQ(error, "");
  identity_.Set("sys_vendor", "QEMU");
  identity_.Set("product_serial", "0");
  OSUtils::GetHashedPlatformUuid(hash, code, error);
  EXPECT_EQ(hash, Sha256("4c4c4544-0042-3510-8052-b4c04f564433.1"));

  // Without a UUID the call still reports 0, but it gives the serial-fallback hash, code -1 and
  // the registry error text.
  identity_.Remove("product_uuid");
  EXPECT_EQ(OSUtils::GetHashedPlatformUuid(hash, code, error), 0);
  EXPECT_EQ(hash, kSerialFallback);
  EXPECT_EQ(code, -1);
  EXPECT_EQ(error, "IORegistryEntryCreateCFProperty Failed");
}

// Kind 0 is the serial's hash and kind 1 is that hash, a '-' and the hash of "someone" followed by
// it, 64+1+64 = 129 characters. Kind 2 is the second half alone, and an unknown kind such as 5
// falls back to kind 0.
TEST_F(MachineFactsTest, DeviceIdentifierKinds) {
  identity_.Set("product_serial", "C02ABC123");
  const std::string serialHash = Sha256("C02ABC123");
  std::string device, user, vdi, other;
  ASSERT_EQ(internal::GetDeviceIdentifier(0, device), 0);
  ASSERT_EQ(internal::GetDeviceIdentifier(1, user), 0);
  ASSERT_EQ(internal::GetDeviceIdentifier(2, vdi), 0);
  ASSERT_EQ(internal::GetDeviceIdentifier(5, other), 0);

  EXPECT_EQ(device, serialHash);
  // The digest is lowercase hex.
  EXPECT_EQ(device.find_first_not_of("0123456789abcdef"), std::string::npos);
  ASSERT_EQ(user.size(), 129u);
  EXPECT_EQ(user[64], '-');
  EXPECT_EQ(user.substr(0, 64), device);
  EXPECT_EQ(user.substr(65), Sha256("someone" + serialHash));
  EXPECT_EQ(vdi, user.substr(65));
  EXPECT_EQ(other, device);

  // Served from the cache, type 5 included, until the cache is cleared.
  identity_.Set("product_serial", "ANOTHER");
  std::string again;
  // The serial has changed, yet the cached kind-0 and kind-5 answers still come back.
  internal::GetDeviceIdentifier(0, again);
  EXPECT_EQ(again, device);
  internal::GetDeviceIdentifier(5, again);
  EXPECT_EQ(again, device);
  // After the clear, the new serial is read and hashed.
  internal::ClearDeviceIdentifierCache();
  internal::GetDeviceIdentifier(5, again);
  EXPECT_EQ(again, Sha256("ANOTHER"));
}

// The device id as an unprivileged process of this machine computes it; "" when it could not.
std::string DeviceIdAsAnotherUser(uid_t uid) {
  // The pipe carries the child's id back; a failed pipe gives "".
  int fds[2];
  if (::pipe(fds) != 0) return "";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    std::string id;
    // The forked child inherits the parent's cache, which must be cleared so that the id is truly
    // recomputed with the other user's rights.
    internal::ClearDeviceIdentifierCache();
    // The group is switched before the user, since after dropping root the process may no longer
    // change its group. On any failure nothing is written, so the parent reads "".
    if (::setresgid(uid, uid, uid) == 0 && ::setresuid(uid, uid, uid) == 0 &&
        internal::GetDeviceIdentifier(0, id) == 0) {
      (void)!::write(fds[1], id.data(), id.size());
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  // The parent has closed its own write end, so the read loop sees end of file once the child
  // exits; without that close it would never end.
  std::string id;
  char block[256];
  for (ssize_t got; (got = ::read(fds[0], block, sizeof(block))) > 0;) id.append(block, static_cast<size_t>(got));
  ::close(fds[0]);
  // Reaps the child; its exit status is not examined.
  int status = 0;
  ::waitpid(child, &status, 0);
  return id;
}

// One machine has one device id whoever asks, and two machines have two: a serial that only root
// can read (as Linux keeps it) gives way to the machine id, which every user reads.
TEST_F(MachineFactsTest, DeviceIdIsOneNamePerMachineForRootAndUserAlike) {
  // Two machine ids of 32 hex digits, in the form of /etc/machine-id.
  const std::string machineA = "0123456789abcdef0123456789abcdef";
  const std::string machineB = "fedcba9876543210fedcba9876543210";
  identity_.Set("product_serial", "C02ABC123");
  ::chmod((identity_.Folder() + "/product_serial").c_str(), 0400);
  // The serial is mode 0400, which this process can read as owner or as root. Even so, the id
  // below is the machine id's hash, so the choice follows whether every user can read the serial.
  identity_.SetMachineId(machineA);
  std::string id;
  ASSERT_EQ(internal::GetDeviceIdentifier(0, id), 0);
  EXPECT_EQ(id, Sha256(machineA));
  // Only root can switch to uid 65534; the identity folders are opened so that user can reach the
  // files.
  if (::geteuid() == 0) {
    // The identity files are readable by every user, as /etc/machine-id is.
    ::chmod(fs::path(identity_.Folder()).parent_path().c_str(), 0755);
    ::chmod(identity_.Folder().c_str(), 0755);
    EXPECT_EQ(DeviceIdAsAnotherUser(65534), id);
  }

  // Cleared so that the new machine id is read rather than the cached one.
  internal::ClearDeviceIdentifierCache();
  identity_.SetMachineId(machineB);
  std::string other;
  ASSERT_EQ(internal::GetDeviceIdentifier(0, other), 0);
  EXPECT_EQ(other, Sha256(machineB));

  // A serial every user can read names the machine as before.
  internal::ClearDeviceIdentifierCache();
  ::chmod((identity_.Folder() + "/product_serial").c_str(), 0444);
  // At 0444 the serial is readable by all, so it names the machine again.
  ASSERT_EQ(internal::GetDeviceIdentifier(0, id), 0);
  EXPECT_EQ(id, Sha256("C02ABC123"));
}

// With no serial, kind 0 is the fallback constant. With no console user, both the console-user
// hash and kind 2 give the other constant.
TEST_F(MachineFactsTest, FallbacksForUnreadableFacts) {
  identity_.Remove("product_serial");
  std::string id;
  ASSERT_EQ(internal::GetDeviceIdentifier(0, id), 0);
  EXPECT_EQ(id, kSerialFallback);

  roots_.SetConsoleUser(std::nullopt);
  std::string hash;
  EXPECT_EQ(OSUtils::GetHashedConsoleUserAndSerial(hash), 0);
  EXPECT_EQ(hash, kNoConsoleUser);
  ASSERT_EQ(internal::GetDeviceIdentifier(2, id), 0);
  EXPECT_EQ(id, kNoConsoleUser);
}

// Matches reports 0 and true only when the text equals the device id, and 1 and false otherwise.
// An impl bound to no kind matches nothing, not even "", and resets the flag to false.
TEST_F(MachineFactsTest, IdentifierMatching) {
  identity_.Set("product_serial", "C02ABC123");
  internal::DeviceIdentifierForDevice device(new internal::DeviceIdentifierImpl());
  bool matches = false;
  EXPECT_EQ(device.Matches(Sha256("C02ABC123"), matches), 0);
  EXPECT_TRUE(matches);
  EXPECT_EQ(device.Matches("something else", matches), 1);
  EXPECT_FALSE(matches);

  internal::DeviceIdentifierImpl bare;
  matches = true;
  EXPECT_EQ(bare.Matches("", matches), 1);
  EXPECT_FALSE(matches);
}

// The list's text is its version followed by its ids: "u01" and a 64-digit id give 67 characters.
// A second request returns the same list object.
TEST_F(MachineFactsTest, FactoryDeviceIdAndMachineIdList) {
  identity_.Set("product_serial", "C02ABC123");
  auto factory = ZynLibFactory::GetInstance();
  EXPECT_EQ(factory->GetDeviceId(), Sha256("C02ABC123"));
  auto list = factory->GetMachineIdList();
  EXPECT_EQ(list->GetVersion(), "u01");
  EXPECT_EQ(list->GetPrimaryId(), factory->GetDeviceId());
  EXPECT_EQ(list->GetIdListText(), "u01" + factory->GetDeviceId());
  EXPECT_EQ(list->GetIdListText().size(), 67u);
  EXPECT_EQ(factory->GetMachineIdList(), list);

  // The reset forgets the cached ids; the preference switches the list off.
  WritePlist(MachinePreferences(), "<key>DisableUMIDLC</key><integer>1</integer>");
  identity_.Set("product_serial", "NEW");
  ZynLibFactory::ResetSdk();
  factory = ZynLibFactory::GetInstance();
  EXPECT_EQ(factory->GetDeviceId(), Sha256("NEW"));
  EXPECT_TRUE(factory->IsVdiMode());
  list = factory->GetMachineIdList();
  EXPECT_EQ(list->GetVersion(), "");
  EXPECT_EQ(list->GetPrimaryId(), "");
  EXPECT_EQ(list->GetIdListText(), "");
  EXPECT_TRUE(list->GetIds().empty());
}

TEST(Utf8Test, ValidAndInvalidTexts) {
  for (const char* valid : {"", "plain", "caf\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80"}) {
    EXPECT_TRUE(OSUtils::IsValidUtf8(valid)) << valid;
  }
  // Each of these texts is rejected as a whole, even where valid bytes come before the bad one.
  for (const char* invalid : {"\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xff", "a\x80"}) {
    EXPECT_FALSE(OSUtils::IsValidUtf8(invalid));
  }
  EXPECT_TRUE(OSUtils::IsValidUtf8(std::string("ok\0\xff", 4)));  // checked up to the first NUL
}

}  // namespace
}  // namespace orvix::zyn
