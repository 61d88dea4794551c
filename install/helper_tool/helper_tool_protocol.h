// What the installer and its privileged helper tool share: the tool's label (its file name
// and its service name), where blessing puts it and the reply texts.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "compat/platform/settings.h"

namespace install::helper_tool {

inline constexpr const char* kLabel = "com.orvix.bosk.HelperTool";
inline constexpr const char* kSuccess = "Success";
inline constexpr const char* kDefaultReply = "<output><result>Fail</result></output>";
// The one dependency the elevated child's launch carries in ESD mode: the library in the
// "resources" folder beside the installer application, copied to "resources".
inline constexpr const char* kQirFolder = "resources";
inline constexpr const char* kQirLibrary = "OrvixQIR.dylib";
// The family installer's one argument when it is asked to re-bless the tool.
inline constexpr const char* kBlessHelperArgument = "--mode=blessHelper";
// Environment entry with which the tool tells a started process who asked for it. An elevated
// child names its requester to the install helper it starts the same way.
inline constexpr const char* kRequesterUidEnv = compat::kStartedForUidEnv;

// The user this process was started for, from kRequesterUidEnv; none when it is not named, not
// a plain decimal number, or the id that names nobody ((uid_t)-1).
std::optional<uid_t> requesterUid();

// Where blessing installs the tool (below the system root).
std::string installedToolPath();
// The tool inside the installer's bundle ("Contents/Library/LaunchServices/<label>").
std::string bundledToolPath();
// The family installer that re-blesses the tool; empty when the folder is unknown.
std::string familyInstallerPath();

}  // namespace install::helper_tool
