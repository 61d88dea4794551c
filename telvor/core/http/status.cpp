/*
 * Gives status codes printable names from one lookup table, used both by the stream operator for
 * Status and by the "http_error" category's messages. The category is a single function-local
 * static, so every error_code built from httpErrorCategory() carries the same category address and
 * compares equal by category.
 */
#include "telvor/core/http/status.h"

#include <ostream>

namespace telvor::http {
namespace {

struct StatusName {
  int code;
  const char* name;
};

// The names as the service logs print them (the 101 spelling included).
constexpr StatusName kStatusNames[] = {
    {0, "None"},
    {100, "Continue"},
    {101, "SwitchingProtocls"},
    {200, "Ok"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "NonAuthoritativeInformation"},
    {204, "NoContent"},
    {205, "ResetContent"},
    {206, "PartialContent"},
    {207, "MultiStatus"},
    {300, "MultipleChoices"},
    {301, "MovedPermanently"},
    {302, "Found"},
    {303, "SeeOther"},
    {304, "NotModified"},
    {305, "UseProxy"},
    {306, "SwitchProxy"},
    {307, "TemporaryRedirect"},
    {308, "PermanentRedirect"},
    {400, "BadRequest"},
    {401, "Unauthorized"},
    {402, "PaymentRequired"},
    {403, "Forbidden"},
    {404, "NotFound"},
    {405, "MethodNotAllowed"},
    {406, "NotAcceptable"},
    {407, "ProxyAuthenticationRequired"},
    {408, "RequestTimeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "LengthRequired"},
    {412, "PreconditionFailed"},
    {413, "PayloadTooLarge"},
    {414, "RequestURITooLong"},
    {415, "UnsupportedMediaType"},
    {416, "RequestRangeNotSatisfiable"},
    {417, "ExpectationFailed"},
    {418, "ImATeapot"},
    {428, "PreconditionRequired"},
    {429, "TooManyRequests"},
    {431, "RequestHeaderFieldsTooLarge"},
    {500, "InternalServerError"},
    {501, "NotImplemented"},
    {502, "BadGateway"},
    {503, "ServiceUnavailable"},
    {504, "GatewayTimeout"},
    {505, "HTTPVersionNotSupported"},
    {507, "InsufficientStorage"},
    {511, "NetworkAuthenticationRequired"},
    {522, "CloudFlareConnectionTimedOut"},
};

// Linear scan of the fixed table; null for a code without an entry, so each caller picks its own
// fallback text.
const char* statusName(int code) {
  for (const StatusName& s : kStatusNames)
    if (s.code == code) return s.name;
  return nullptr;
}

}  // namespace

std::ostream& operator<<(std::ostream& out, Status status) {
  const int code = static_cast<int>(status);
  const char* name = statusName(code);
  // Example: 404 prints "404 NotFound", 299 prints "299 unknown".
  return out << code << ' ' << (name ? name : "unknown");
}

const char* HttpErrorCategoryImpl::name() const noexcept { return "http_error"; }

std::string HttpErrorCategoryImpl::message(int value) const {
  // Codes 1 to 399 never get a name here even when the table has one: 200 gives "Unrecognized HTTP
  // status code 200", while 0 gives "None" and 503 "ServiceUnavailable".
  if (value == 0 || value >= 400)
    if (const char* name = statusName(value)) return name;
  return "Unrecognized HTTP status code " + std::to_string(value);
}

const std::error_category& httpErrorCategory() {
  // Initialized once on the first call, even under concurrent calls; error_code comparisons go by
  // category address, so this one instance must be the one reused.
  static const HttpErrorCategoryImpl category;
  return category;
}

}  // namespace telvor::http
