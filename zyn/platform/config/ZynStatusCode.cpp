/*
 * Gives each status number its fixed text for the SDK's error category. It also defines the single
 * category object through which make_error_code turns a ZynStatusCode into a std::error_code.
 */
#include "zyn/platform/config/ZynStatusCode.h"

namespace orvix::zyn {
namespace {

// This text is returned for every number that has no entry in the table.
constexpr char kUnhandledError[] = "Unhandled Error";

// One table row pairs a status number with its text. The number is stored as int32_t, the enum's
// underlying type.
struct StatusText {
  int32_t value;
  const char* text;
};

// Texts exactly as applications have always seen them, spelling included.
constexpr StatusText kStatusTexts[] = {
    {0, "Success"},
    {1, "Profile Result Pending"},
    {2, "Not Configured"},
    {3, "Already Configured"},
    {4, "Not Implemented"},
    {5, "Invalid Param"},
    {6, "Invalid ZYN Config"},
    {7, "Invalid Notification ID"},
    {8, "Invalid Application ID Error"},
    {9, "Invalid Application Version Error"},
    {10, "Invalid Profile Status"},
    {11, "Sign In is not available"},
    {12, "This feature is not available"},
    {101, "Invalid URL"},
    {102, "Network Error"},
    {103, "Proxy Authentication Required"},
    {104, "Unauthorised Server Call"},
    {105, "HTTP Request Cancelled"},
    {106, "HTTP Request Timed Out"},
    {107, "HTTP Failure"},
    {108, "HTTP SSL Failure"},
    {109, "HTTP BAD Request"},
    {206, "Failed To Fetch Principal"},
    {207, "Failed To Fetch Cached ZYN Profile"},
    {214, "Error Fetching Access Token"},
    {218, "Data Not Found : Principal"},
    {219, "Principal Storage Failure"},
    {220, "Error Fetching Access Token : Invalid Device Token"},
    {227, "Access Denied : Get/Save Principal"},
    {229, "Workflow Retrieval Failed"},
    {230, "Failed To Create Request Body"},
    {231, "Error Fetching ZUZU Workflow"},
    {232, "Error Fetching Workflow"},
    {233, "Error Fetching KEYRIX Jump token"},
    {234, "Parsing Error : Workflow JSON"},
    {235, "Invalid Workflow Type In Response"},
    {236, "Parsing Error"},
    {237, "Storage Parse Error"},
    {238, "Storage Access Denied"},
    {239, "Storage Read Error"},
    {240, "Storage Write Error"},
    {241, "Storage Delete Error"},
    {242, "Storage Data Not Found"},
    {243, "Storage Error : Insufficient memory"},
    {244, "Storage Error : Insufficient size"},
    {245, "Storage Error : Data conversion failure"},
    {246, "Storage Error : Data not found"},
    {248, "Cannot fetch with ZYNU nottified token temporarily"},
    {249, "Session Id mismatch"},
    {250, "Failed to load data from storage to memory"},
    {251, "User Clock has been rolled back"},
    {256, "KEYRIX Error : Failed to fetch OTAC External & Internal URL for Authentication"},
    {301, "KEYRIX Error : Access Denied"},
    {302, "KEYRIX Error : Invalid Client"},
    {303, "KEYRIX Error : Invalid Grant"},
    {304, "KEYRIX Error : Unauthorized Client"},
    {305, "KEYRIX Error : Unsupported Response Type"},
    {306, "KEYRIX Error : Invalid Scope"},
    {307, "KEYRIX Error : Unsupported Grant Type"},
    {308, "KEYRIX Error : Bad Request"},
    {309, "KEYRIX Error : TOU has Changed"},
    {310, "KEYRIX Error : Failure in Revoking Device Token"},
    {311, "KEYRIX Error : Terms of use acceptance is not current"},
    {312, "KEYRIX Error : Email Verification Status does not meet required policy"},
    {313, "KEYRIX Error : Some issue with the user account requires attention/action"},
    {314, "KEYRIX Error : Account is currently disabled"},
    {315, "KEYRIX Error : Some issue with the subscription requires attention/action"},
    {316, "KEYRIX Error : No current subscription exists for the user"},
    {317, "KEYRIX Error : Jump url handling required"},
    {318, "KEYRIX Error : Password has recently been changed for the user. Need to sign in again."},
    {319, "KEYRIX Error : Email address needs to be updated in the account."},
    {320, "KEYRIX Error : Age confirmation is pending for the account. Need to Visit manage account to fix this"},
    {321, "KEYRIX Error : This service is not available for non type1 accounts"},
    {322, "KEYRIX Error : Unknown error occured at KEYRIX end"},
    {323, "KEYRIX Error : This service is not available for type1 accounts"},
    {326, "KEYRIX Error : Too many KEYRIX Client Request"},
    {327, "KEYRIX Error : Password has expired and needs to be changed"},
    {328, "KEYRIX Error: The user has multiple Entitlement Only accounts that cannot be resolved automatically"},
    {401, "Workflow Required"},
    {402, "ZYN Profile Expired"},
    {403, "ZYN Profile Unavailable"},
    {404, "Profile Denied"},
    {406, "Profile Locale Reconfigure"},
    {407, "Profile Signin"},
    {408, "Profile Signout"},
    {501, "Internal Error"},
    {502, "Runtime Error"},
    {503, "Generic Failure"},
    {504, "User Aborted"},
};

// Constant-initialised: its state is only its table of virtual operations, so statuses can be
// made from any static constructor.
constinit const ZynStatusCodeCategory gCategory;

}  // namespace

// The category's name; two std::error_code values are equal only when both their numbers and their
// categories match.
const char* ZynStatusCodeCategory::name() const noexcept { return "ZynStatusCode"; }

// A linear scan over the table that returns the first matching row. For example, 322 yields the
// identity service's unknown-error text, while reserved numbers such as 13 or 324, and any
// unlisted value, yield "Unhandled Error".
std::string ZynStatusCodeCategory::message(int value) const {
  for (const StatusText& entry : kStatusTexts) {
    // The C string is copied into the returned std::string.
    if (entry.value == value) return entry.text;
  }
  return kUnhandledError;
}

// Every status refers to this one object, so comparisons work across all statuses the SDK makes.
const std::error_category& ZynStatusCategory() noexcept { return gCategory; }

// Because of the is_error_code_enum specialization, argument-dependent lookup finds this function,
// so assigning a ZynStatusCode to a std::error_code calls it. For example, KeyrixUnknownError
// becomes value 322 in this category, and it is not equal to a 322 from any other category.
std::error_code make_error_code(ZynStatusCode code) noexcept {
  return std::error_code(static_cast<int>(code), gCategory);
}

}  // namespace orvix::zyn
