// The sign-in SDK's widely shared fixed texts. They are compile-time constants, so they exist
// before any SDK code runs (static constructors and exit-time destructors included) and are
// never destroyed under a late log call.
#pragma once

namespace orvix::zyn {

// Separators and plain words.
inline constexpr char kDot[] = ".";
inline constexpr char kDash[] = "-";
inline constexpr char kBlank[] = " ";
inline constexpr char kEmptyJsonObject[] = "{}";
inline constexpr char kYes[] = "yes";
inline constexpr char kNo[] = "no";
inline constexpr char kTrue[] = "true";
inline constexpr char kFalse[] = "false";
inline constexpr char kSuccess[] = "success";
inline constexpr char kFailure[] = "failure";
inline constexpr char kFailed[] = "failed";
inline constexpr char kInitial[] = "initial";
inline constexpr char kSubsequent[] = "subsequent";
inline constexpr char kHeaded[] = "headed";
inline constexpr char kHeadless[] = "headless";
inline constexpr char kAt[] = "@";
inline constexpr char kPipe[] = "|";
inline constexpr char kComma[] = ",";
inline constexpr char kAmpersand[] = "&";
inline constexpr char kEquals[] = "=";
inline constexpr char kQuestionMark[] = "?";
inline constexpr char kOpenParen[] = "(";
inline constexpr char kCloseParen[] = ")";
inline constexpr char kBraceBar[] = "{|}";
inline constexpr char kTripleColon[] = ":::";
inline constexpr char kPart[] = "Part";

// Suffix of a keychain item's key that names its companion item holding the attributes.
inline constexpr char kKeychainAttributesSuffix[] = "{|}ATTRIBUTES";
// Suffix of a file-store item's prefix and key that names its attributes companion.
inline constexpr char kFileStoreAttributesSuffix[] = "_ATTRIBUTES";

// Name of the environment override (variable and file).
inline constexpr char kEnvironmentOverrideName[] = "ZYN_ENVIRONMENT";

// The SDK's lifecycle states.
inline constexpr char kWorkflowState[] = "WORKFLOW_STATE";
inline constexpr char kInitState[] = "INIT_STATE";
inline constexpr char kShutdownState[] = "SHUTDOWN_STATE";

// Logging set-up: the component name of the SDK's log target and logger, the logger's product
// tag and its library tag (the first half of every record's Component field).
inline constexpr char kLogComponentName[] = "ZYN";
inline constexpr char kProductTag[] = "ZYN";
inline constexpr char kLibraryTag[] = "zyn-lib";

// Log file names: prefix + name + ".log"; "default" when the application gives no name.
// The workflow prefix only matters to the log upload, which collects both kinds.
inline constexpr char kLogFilePrefix[] = "ZYNClient_";
inline constexpr char kWorkflowLogFilePrefix[] = "ZYNClientWF_";
inline constexpr char kDefaultLogName[] = "default";
// The file target's name before the application names its file.
inline constexpr char kDefaultLogFileName[] = "ZYNClientDefault.log";
// Per-application log-control file: prefix + application id + this suffix, in the SDK log folder.
inline constexpr char kLogControlFileSuffix[] = ".zynlogcontrolconfig";
// When present in the SDK log folder, the log-control file is not read.
inline constexpr char kLogControlOverwriteFile[] = "OverwriteZynLogControl.config";

// Query parameters the controller carries over from a query string it is given, in this order.
inline constexpr const char* kCarriedQueryParameters[] = {"puser", "hints", "idp_flow", "dc"};

// Shared notification files in the maker's user folder, and the sandboxed copy's name and folder.
inline constexpr char kLicenseNotificationFile[] = ".orvixlicnotification";
inline constexpr char kStatusNotificationFile[] = ".orvixstatusnotification";
inline constexpr char kFeatureFlagNotificationFile[] = ".orvixfeatureflagnotification";
inline constexpr char kLicenseNotificationFileV2[] = ".orvixlicnotificationV2";
inline constexpr char kLicenseFlagsFolder[] = "licflags";

// The application group: the maker's developer identifier, then ".com.orvix.ZYN".
inline constexpr char kApplicationGroupId[] = "QX7RZ4N2VK.com.orvix.ZYN";

// Event words written as the whole content of a shared notification file.
inline constexpr char kEventSignIn[] = "SIGNIN";
inline constexpr char kEventSignOut[] = "SIGNOUT";
inline constexpr char kEventNewDeviceToken[] = "NEWDT";
inline constexpr char kEventPrefetch[] = "PREFETCH";
inline constexpr char kEventKeyrixActive[] = "KEYRIX_ACTIVE";
inline constexpr char kEventProfileRefresh[] = "PROFILE_REFRESH";
inline constexpr char kEventFeatureFetch[] = "FEATURE_FETCH";

// The maker's folder under the user's Application Support folder, and the SDK's folder under
// the maker's machine-wide one.
inline constexpr char kMakerFolderName[] = "Orvix";
inline constexpr char kSdkFolderName[] = "ZYN";

// The SDK's own version.
inline constexpr char kSdkVersion[] = "1.40.0.10";

// The helper tool's executable inside its application bundle.
inline constexpr char kHelperToolRelativePath[] = "ZYNU.app/Contents/MacOS/ZYNU";

}  // namespace orvix::zyn
