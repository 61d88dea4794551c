// The outcome of every sign-in SDK operation: a ZynStatusCode number paired with the one
// ZynStatusCodeCategory, i.e. a plain std::error_code. The numbers are public interface:
// applications compare against them, so none may change.
#pragma once

#include <cstdint>
#include <string>
#include <system_error>

namespace orvix::zyn {

enum class ZynStatusCode : int32_t {
  // General.
  Success = 0,
  ProfileResultPending = 1,
  NotConfigured = 2,
  AlreadyConfigured = 3,
  NotImplemented = 4,
  InvalidParam = 5,
  InvalidZynConfig = 6,
  InvalidNotificationId = 7,
  InvalidApplicationId = 8,
  InvalidApplicationVersion = 9,
  InvalidProfileStatus = 10,
  SignInNotAvailable = 11,
  FeatureNotAvailable = 12,
  GeneralReserved13 = 13,  // raised elsewhere; no text of its own
  GeneralReserved14 = 14,  // raised elsewhere; no text of its own
  // Network and HTTP.
  InvalidUrl = 101,
  NetworkError = 102,
  ProxyAuthenticationRequired = 103,
  UnauthorisedServerCall = 104,
  HttpRequestCancelled = 105,
  HttpRequestTimedOut = 106,
  HttpFailure = 107,
  HttpSslFailure = 108,
  HttpBadRequest = 109,
  NetworkReserved110 = 110,  // raised elsewhere; no text of its own
  // Tokens, principal, workflows and storage.
  FailedToFetchPrincipal = 206,
  FailedToFetchCachedProfile = 207,
  ErrorFetchingAccessToken = 214,
  PrincipalNotFound = 218,
  PrincipalStorageFailure = 219,
  AccessTokenInvalidDeviceToken = 220,
  PrincipalAccessDenied = 227,
  WorkflowRetrievalFailed = 229,
  FailedToCreateRequestBody = 230,
  ErrorFetchingZuzuWorkflow = 231,
  ErrorFetchingWorkflow = 232,
  ErrorFetchingKeyrixJumpToken = 233,
  WorkflowJsonParseError = 234,
  InvalidWorkflowType = 235,
  ParsingError = 236,
  StorageParseError = 237,
  StorageAccessDenied = 238,
  StorageReadError = 239,
  StorageWriteError = 240,
  StorageDeleteError = 241,
  StorageDataNotFound = 242,
  StorageInsufficientMemory = 243,
  StorageInsufficientSize = 244,
  StorageDataConversionFailure = 245,
  StorageErrorDataNotFound = 246,
  NotifiedTokenTemporarilyUnusable = 248,
  SessionIdMismatch = 249,
  StorageToMemoryLoadFailed = 250,
  ClockRolledBack = 251,
  KeyrixOtacUrlFetchFailed = 256,
  // Errors reported by the identity service.
  KeyrixAccessDenied = 301,
  KeyrixInvalidClient = 302,
  KeyrixInvalidGrant = 303,
  KeyrixUnauthorizedClient = 304,
  KeyrixUnsupportedResponseType = 305,
  KeyrixInvalidScope = 306,
  KeyrixUnsupportedGrantType = 307,
  KeyrixBadRequest = 308,
  KeyrixTouChanged = 309,
  KeyrixRevokeDeviceTokenFailed = 310,
  KeyrixTermsNotCurrent = 311,
  KeyrixEmailVerificationPolicy = 312,
  KeyrixAccountNeedsAttention = 313,
  KeyrixAccountDisabled = 314,
  KeyrixSubscriptionNeedsAttention = 315,
  KeyrixNoSubscription = 316,
  KeyrixJumpUrlRequired = 317,
  KeyrixPasswordRecentlyChanged = 318,
  KeyrixEmailUpdateRequired = 319,
  KeyrixAgeConfirmationPending = 320,
  KeyrixNotForNonType1 = 321,
  KeyrixUnknownError = 322,
  KeyrixNotForType1 = 323,
  KeyrixReserved324 = 324,  // raised elsewhere; no text of its own
  KeyrixReserved325 = 325,  // raised elsewhere; no text of its own
  KeyrixTooManyRequests = 326,
  KeyrixPasswordExpired = 327,
  KeyrixMultipleEntitlementAccounts = 328,
  // Profile states of the sign-in state machine.
  WorkflowRequired = 401,
  ProfileExpired = 402,
  ProfileUnavailable = 403,
  ProfileDenied = 404,
  ProfileLocaleReconfigure = 406,
  ProfileSignin = 407,
  ProfileSignout = 408,
  // Internal failures.
  InternalError = 501,
  RuntimeError = 502,
  GenericFailure = 503,
  UserAborted = 504,
};

class ZynStatusCodeCategory : public std::error_category {
 public:
  constexpr ZynStatusCodeCategory() noexcept = default;
  // "ZynStatusCode".
  const char* name() const noexcept override;
  // The text of a value; "Unhandled Error" for every value without one.
  std::string message(int value) const override;
};

// The one category instance; usable at any time, also from static constructors.
const std::error_category& ZynStatusCategory() noexcept;

// The only way the SDK builds a status.
std::error_code make_error_code(ZynStatusCode code) noexcept;

}  // namespace orvix::zyn

template <>
struct std::is_error_code_enum<orvix::zyn::ZynStatusCode> : std::true_type {};
