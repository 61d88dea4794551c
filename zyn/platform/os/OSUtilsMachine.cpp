// SDK preferences and machine facts. Preferences are property-list files below the system root
// and the home; the firmware's identity comes from compat's machine facts.
#include <unistd.h>

#include <array>
#include <cstdio>
#include <mutex>

#include "compat/platform/machine_facts.h"
#include "compat/platform/paths.h"
#include "compat/platform/settings.h"
#include "zyn/platform/encoding/Encodings.h"
#include "zyn/platform/encoding/HiddenString.h"
#include "zyn/platform/logging/ZynLog.h"
#include "zyn/platform/os/OSUtils.h"
#include "zyn/platform/os/PropertyList.h"
#include "zyn/platform/services/SystemParameters.h"

namespace orvix::zyn::OSUtils {
namespace {

constexpr char kModule[] = "OSUtils";

// Resolved through compat::paths::machine, like the other machine-wide paths here, while the user
// preference file is resolved against the home.
constexpr char kMachinePreferenceFile[] = "/Library/Preferences/com.orvix.ZYN.Config.plist";
constexpr char kAuthInfoFileName[] = "com.orvix.ZYN.AuthInfo.plist";
constexpr char kAuthInfoKey[] = "AuthInfo";
constexpr char kUserPreferenceFile[] = "Library/Preferences/com.orvix.ZYNPrefs.plist";
constexpr char kSyncAuthKey[] = "SyncAuth";
constexpr char kWebKitInfoFile[] = "/System/Library/Frameworks/WebKit.framework/Resources/Info.plist";
constexpr char kPlatformName[] = "MAC";
constexpr char kUnknownMachine[] = "unknown-machine";
constexpr char kPlatformMaker[] = "Apple";

// Digests used in place of a hash that cannot be computed.
constexpr char kSerialFallback[] = "fdaa587852001bad7bf1e81ed275b822d2bc812f4eeeab092da60b7066ab2bfa";
constexpr char kNoConsoleUserFallback[] = "333ff31c5fbf400bfe95c1d53417de88b7eab2abe493c6c6fccdadae88ec166f";

// Indexed by the numeric preference key; slot 0 is a placeholder, so valid keys run from 1 to 12.
constexpr std::array<const char*, 13> kPreferenceKeys = {
    "",
    "EnableExternalBrowserAuth",
    "LoggingBoostFileLimits",
    "DisableWebview2",
    "EnableWebview2",
    "DisableCef",
    "ServerDisableWebview2",
    "ServerDiscontinueCef",
    "EnableSoftVirtualizationModeForVDI",
    "DisableJmpViaExtBrw",
    "OverrideFmClientID",
    "DisableUMIDLC",
    "DisableFeatureFlags"};

constexpr auto kKeyNotFound = HideString("Preference key not found: %s");
constexpr auto kNoTextForm = HideString("Preference value of %s has no text form");
constexpr auto kAuthInfoSource = HideString("AuthInfo from %s: %s");
constexpr auto kAuthInfoMember = HideString("AuthInfo member %s has an unsupported type");
constexpr auto kAuthInfoResult = HideString("AuthInfo read result: %d");

// Key 2 gives LoggingBoostFileLimits, while 0, negative keys and 13 or more give an empty name.
const char* PreferenceKeyName(int key) {
  return key >= 1 && key < static_cast<int>(kPreferenceKeys.size()) ? kPreferenceKeys[key] : "";
}

// The "AuthInfo" dictionary of one property-list file, when it holds one.
bool AuthInfoFrom(const std::string& path, PlistDictionary& out) {
  PlistDictionary file;
  if (!LoadPropertyListDictionary(path, file)) return false;
  auto found = file.find(kAuthInfoKey);
  if (found == file.end() || !found->second.IsDictionary()) return false;
  // Copies the nested dictionary out; the file's other keys are dropped.
  out = std::get<PlistDictionary>(found->second.value);
  return true;
}

// Strings keep their text. Integers, reals and booleans go through IntValue and are narrowed to
// Json::Int, so 2.9 becomes 2 and true becomes 1. Arrays keep only elements with a text form.
// Dictionaries, data and dates are logged and left out.
Json::Value AuthInfoToJson(const PlistDictionary& info) {
  Json::Value json(Json::objectValue);
  for (const auto& [name, member] : info) {
    if (member.IsString()) {
      json[name] = *member.TextForm();
    } else if (member.IsNumber()) {
      json[name] = static_cast<Json::Int>(member.IntValue());
    } else if (member.IsArray()) {
      Json::Value array(Json::arrayValue);
      for (const auto& element : std::get<PlistArray>(member.value)) {
        if (auto text = element.TextForm()) array.append(*text);
      }
      json[name] = array;
    } else {
      ZynLog(kModule, kLogError, nullptr, RevealHiddenString(kAuthInfoMember).c_str(), name.c_str());
    }
  }
  return json;
}

std::optional<std::string> WebKitBundleVersion() {
  PlistDictionary info;
  if (!LoadPropertyListDictionary(compat::paths::machine(kWebKitInfoFile), info)) return std::nullopt;
  // CFBundleVersion is preferred; the info string is used only when the version is absent or
  // empty.
  for (const char* key : {"CFBundleVersion", "CFBundleGetInfoString"}) {
    auto found = info.find(key);
    if (found == info.end()) continue;
    auto text = found->second.TextForm();
    if (text && !text->empty()) return text;
  }
  return std::nullopt;
}

bool ContainsPlatformMaker(const std::string& manufacturer) {
  // Case-sensitive substring match.
  return manufacturer.find(kPlatformMaker) != std::string::npos;
}

}  // namespace

int ReadSdkConfigPreference(int key, std::string& out) {
  out.clear();
  const char* name = PreferenceKeyName(key);
  PlistDictionary preferences;
  const bool loaded = LoadPropertyListDictionary(compat::paths::machine(kMachinePreferenceFile), preferences);
  auto found = preferences.find(name);
  // A missing file or key is not an error: out stays empty and 0 is returned. Only a value with no
  // text form, such as an array or dictionary, returns 1.
  if (!loaded || found == preferences.end()) {
    ZynLog(kModule, kLogInfo, nullptr, RevealHiddenString(kKeyNotFound).c_str(), name);
    return 0;
  }
  auto text = found->second.TextForm();
  if (!text) {
    ZynLog(kModule, kLogError, nullptr, RevealHiddenString(kNoTextForm).c_str(), name);
    return 1;
  }
  out = *text;
  return 0;
}

bool IsSdkConfigPreferenceSet(int key) {
  std::string value;
  // Only text exactly equal to 1 counts: a boolean true, an integer 1 or a real 1.0 all give "1",
  // while YES or 2 do not.
  return ReadSdkConfigPreference(key, value) == 0 && value == "1";
}

bool IsExternalBrowserAuthEnabledByPreference() { return IsSdkConfigPreferenceSet(kPrefEnableExternalBrowserAuth); }

int ReadAuthInfoPreference(Json::Value& out) {
  const std::string local = compat::paths::machine(std::string("/Library/Preferences/") + kAuthInfoFileName);
  // The preferences system keeps an application's any-user, any-host values in a file named
  // after the application id.
  const std::string system = local + ".plist";
  const std::string managed = compat::paths::machine(std::string("/Library/Managed Preferences/") + kAuthInfoFileName);
  int result = 1;
  // Sources are tried in order: local, preferences-system, managed. The first one holding an
  // AuthInfo dictionary wins and the later ones are not read. When none does, out is untouched and
  // 1 is returned.
  for (const std::string& source : {local, system, managed}) {
    PlistDictionary info;
    const bool found = AuthInfoFrom(source, info);
    ZynLog(kModule, kLogInfo, nullptr, RevealHiddenString(kAuthInfoSource).c_str(), source.c_str(),
           found ? "found" : "none");
    if (found) {
      out = AuthInfoToJson(info);
      result = 0;
      break;
    }
  }
  ZynLog(kModule, kLogInfo, nullptr, RevealHiddenString(kAuthInfoResult).c_str(), result);
  return result;
}

int ReadSyncAuthPreference(bool& flag) {
  flag = false;
  PlistDictionary preferences;
  // Read from the home's preference file; a missing file or key, or a value with no truth, returns
  // 1 with flag left false.
  if (!LoadPropertyListDictionary(compat::paths::home(kUserPreferenceFile), preferences)) return 1;
  auto found = preferences.find(kSyncAuthKey);
  if (found == preferences.end()) return 1;
  // A value without a truth (array, dictionary) counts as no preference rather than a failure.
  auto value = found->second.BoolValue();
  if (!value) return 1;
  flag = *value;
  return 0;
}

int GetOSVersionString(std::string& out) {
  const auto& facts = compat::Settings::instance().facts();
  // Twenty bytes hold three numbers and two dots; longer output is truncated by snprintf. Major 1,
  // minor 2, patch 3 give 1.2.3.
  char text[20];
  std::snprintf(text, sizeof(text), "%ld.%ld.%ld", static_cast<long>(facts.osMajor), static_cast<long>(facts.osMinor),
                static_cast<long>(facts.osPatch));
  out = text;
  return 0;
}

int GetWebKitVersion(std::string& out) {
  static std::once_flag once;
  static std::string* answer = nullptr;
  // The plist is read once per process under call_once, so concurrent callers wait for and share
  // the same answer. The string is never freed, so it stays valid for later calls.
  std::call_once(once, [] {
    auto version = WebKitBundleVersion();
    answer = new std::string(version ? "WK-" + *version : "WK-UNKNOWN");
  });
  out = *answer;
  return 0;
}

int GetPlatformName(std::string& out) {
  out = kPlatformName;
  return 0;
}

int GetMachineName(std::string& out) {
  out = kUnknownMachine;
  char name[256] = {};
  // The buffer is zeroed and one byte is held back, so the name stays NUL-terminated even when
  // gethostname truncates. A failure or an empty name leaves out as unknown-machine and returns
  // 255.
  if (::gethostname(name, sizeof(name) - 1) != 0 || name[0] == '\0') return 255;
  out = name;
  return 0;
}

int IsVirtualEnvironment(bool& flag) {
  flag = false;
  // Without machine identity the flag stays false and no system parameters are recorded.
  if (!compat::machine::identityAvailable()) return 0;
  std::string manufacturer = "NA";
  if (auto maker = compat::machine::manufacturer()) manufacturer = *maker;
  if (auto serial = compat::machine::serialNumber()) {
    // A machine counts as virtual only when the manufacturer lacks the platform maker's name and
    // the serial is "0", compared ignoring case. With no serial the flag stays false, but the
    // parameters are still recorded, with the manufacturer defaulting to NA.
    flag = !ContainsPlatformMaker(manufacturer) && EqualsIgnoreCase(*serial, "0");
  }
  SetSystemParameterFlag("IsVM", flag, "IsVirtualEnvironment");
  SetSystemParameterText("VMHypervisorName", manufacturer, "IsVirtualEnvironment");
  return 0;
}

int GetHashedPlatformSerial(std::string& out) {
  // One name for the machine whoever asks: a root-only serial would split it in two.
  auto serial = compat::machine::sharedMachineFact();
  std::string digest;
  // Falls back to the fixed digest when the fact is unavailable or hashing fails; always returns
  // 0.
  out = serial && ComputeDigestHex(kDigestSha256, *serial, digest) ? digest : kSerialFallback;
  return 0;
}

int GetHashedConsoleUserAndSerial(std::string& out) {
  const auto& user = compat::Settings::instance().consoleUser();
  if (!user || user->name.empty()) {
    out = kNoConsoleUserFallback;
    return 0;
  }
  std::string serialHash;
  GetHashedPlatformSerial(serialHash);
  std::string digest;
  // Hashes the user name followed directly by the serial's hex digest; only a digest failure
  // returns 1.
  if (!ComputeDigestHex(kDigestSha256, user->name + serialHash, digest)) return 1;
  out = digest;
  return 0;
}

int GetHashedPlatformUuid(std::string& out, int64_t& errorCode, std::string& errorText) {
  errorCode = 0;
  errorText.clear();
  // Always returns 0: failures show only as errorCode -1 with a text, while out keeps the fixed
  // fallback digest.
  out = kSerialFallback;
  if (!compat::machine::identityAvailable()) return 0;
  auto uuid = compat::machine::hardwareUuid();
  if (!uuid || uuid->empty()) {
    errorCode = -1;
    errorText = "IORegistryEntryCreateCFProperty Failed";
    return 0;
  }
  bool virtualMachine = false;
  IsVirtualEnvironment(virtualMachine);
  std::string digest;
  // The hashed text is the UUID, a dot, and 1 or 0 for the virtual-machine flag, so the same UUID
  // hashes differently inside a VM. Calling IsVirtualEnvironment also records its system
  // parameters.
  if (!ComputeDigestHex(kDigestSha256, *uuid + "." + (virtualMachine ? "1" : "0"), digest)) {
    errorCode = -1;
    errorText = "ComputeDataHash Failed";
    return 0;
  }
  out = digest;
  return 0;
}

namespace {

// UTF-8 check of `length` bytes, or up to the first NUL when `stopAtNul` is set.
bool IsValidUtf8Bytes(const unsigned char* bytes, size_t length, bool stopAtNul) {
  // Decodes each sequence from its lead byte: a byte under 0x80 stands alone, 110xxxxx starts two
  // bytes, 1110xxxx three and 11110xxx four. Any other lead, including a stray continuation byte,
  // fails.
  const unsigned char* end = bytes + length;
  while (bytes < end) {
    const unsigned char lead = *bytes;
    if (lead == 0 && stopAtNul) return true;
    int extra = 0;
    uint32_t code = 0;
    if (lead < 0x80) {
      ++bytes;
      continue;
    } else if ((lead & 0xE0) == 0xC0) {
      extra = 1;
      code = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      extra = 2;
      code = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      extra = 3;
      code = lead & 0x07;
    } else {
      return false;
    }
    // The lead plus its continuation bytes must fit: a two-byte lead as the last byte leaves end -
    // bytes equal to 1 and fails.
    if (end - bytes <= extra) return false;
    for (int i = 1; i <= extra; ++i) {
      if ((bytes[i] & 0xC0) != 0x80) return false;
      code = (code << 6) | (bytes[i] & 0x3F);
    }
    static constexpr uint32_t kSmallest[] = {0, 0x80, 0x800, 0x10000};
    // Rejects overlong forms, values past U+10FFFF and UTF-16 surrogates: C0 80 decodes to 0,
    // below the two-byte minimum of 0x80, and fails.
    if (code < kSmallest[extra] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    bytes += extra + 1;
  }
  return true;
}

}  // namespace

// Stops at the first NUL, so bytes after an embedded NUL are not checked.
bool IsValidUtf8(const std::string& text) {
  return IsValidUtf8Bytes(reinterpret_cast<const unsigned char*>(text.data()), text.size(), true);
}

// Checks every byte; a NUL counts as a valid one-byte character here.
bool IsValidUtf8Text(const std::string& text) {
  return IsValidUtf8Bytes(reinterpret_cast<const unsigned char*>(text.data()), text.size(), false);
}

// Always reports false with success, as does GetPlatformFlagB.
int GetPlatformFlagA(bool& flag) {
  flag = false;
  return 0;
}

int GetPlatformFlagB(bool& flag) {
  flag = false;
  return 0;
}

}  // namespace orvix::zyn::OSUtils
