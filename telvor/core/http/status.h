// HTTP status codes, their names, and the "http_error" category whose values are status codes.
#pragma once

#include <iosfwd>
#include <string>
#include <system_error>

namespace telvor::http {

// An HTTP status code; any int converts to it, the names below are the ones it prints.
enum class Status : int {
  None = 0,
  Continue = 100,
  SwitchingProtocols = 101,
  Ok = 200,
  Created = 201,
  Accepted = 202,
  NonAuthoritativeInformation = 203,
  NoContent = 204,
  ResetContent = 205,
  PartialContent = 206,
  MultiStatus = 207,
  MultipleChoices = 300,
  MovedPermanently = 301,
  Found = 302,
  SeeOther = 303,
  NotModified = 304,
  UseProxy = 305,
  SwitchProxy = 306,
  TemporaryRedirect = 307,
  PermanentRedirect = 308,
  BadRequest = 400,
  Unauthorized = 401,
  PaymentRequired = 402,
  Forbidden = 403,
  NotFound = 404,
  MethodNotAllowed = 405,
  NotAcceptable = 406,
  ProxyAuthenticationRequired = 407,
  RequestTimeout = 408,
  Conflict = 409,
  Gone = 410,
  LengthRequired = 411,
  PreconditionFailed = 412,
  PayloadTooLarge = 413,
  RequestURITooLong = 414,
  UnsupportedMediaType = 415,
  RequestRangeNotSatisfiable = 416,
  ExpectationFailed = 417,
  ImATeapot = 418,
  PreconditionRequired = 428,
  TooManyRequests = 429,
  RequestHeaderFieldsTooLarge = 431,
  InternalServerError = 500,
  NotImplemented = 501,
  BadGateway = 502,
  ServiceUnavailable = 503,
  GatewayTimeout = 504,
  HTTPVersionNotSupported = 505,
  InsufficientStorage = 507,
  NetworkAuthenticationRequired = 511,
  CloudFlareConnectionTimedOut = 522,
};

// The code, a blank and its name ("unknown" for a code without one): "200 Ok".
std::ostream& operator<<(std::ostream& out, Status status);

class HttpErrorCategoryImpl : public std::error_category {
 public:
  // "http_error"
  const char* name() const noexcept override;
  // The status name for 0 and the named codes from 400 up; otherwise
  // "Unrecognized HTTP status code <value>".
  std::string message(int value) const override;
};

// The process-wide "http_error" category.
const std::error_category& httpErrorCategory();

}  // namespace telvor::http
