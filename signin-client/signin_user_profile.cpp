/*
 * Implements the sign-in client object on top of the SDK wrapper it creates. initSignInConfig
 * chooses the environment's hosts, secrets and client ids, which initializeZynWrapper then passes
 * to the wrapper, so it has to run first. Every profile document from the SDK, whether the user
 * was signed in already or has just stored a device token, goes through parseUserProfile. That
 * call fills the user's texts under userTextMutex_, fetches the organisations once and writes
 * their ids back into the stored profile. Requests of its own go through send, each with a fresh
 * HTTP client and the context's proxy credentials.
 */
#include "signin-client/signin_user_profile.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "app/context/app_log.h"
#include "compat/address/address_for_log.h"
#include "app/context/application_context.h"
#include "foundation/json/json_reader.h"
#include "foundation/strings/string_utils.h"
#include "signin-client/signin_config.h"
#include "signin-client/zyn_wrapper.h"

namespace signin_client {
namespace {

using zuvu::json::findMember;
using zuvu::json::memberString;

constexpr const char* kModule = kUserProfileModule;
// Member under which the fetched organisation ids are written back into the profile document; when
// it already has elements, no fetch is made.
constexpr const char* kAppendedOrgIds = "qevAppendedOrgIds";
constexpr int kOrganizationsTimeoutSeconds = 80;
// The installer's name and version, sent with the sign-in page as its state.
constexpr const char* kSignInState = "{\"ac\":\"LUInstaller\",\"av\":\"2.14.0.57\"}";

// True when the member is absent, null, an empty array or object, or neither an array nor an
// object: the profile has no organisation ids added yet.
bool hasNoElements(const rapidjson::Value* member) {
  if (!member) return true;
  if (member->IsArray()) return member->Empty();
  if (member->IsObject()) return member->ObjectEmpty();
  return true;
}

}  // namespace

// Starts with the production client ids, which only initSignInConfig with TEST replaces; the web
// scopes are the sign-in scopes with the device-token exchange scope in front.
SignInUserProfile::SignInUserProfile()
    : nativeClientId_(kNativeClientId),
      scopeList_(kSignInScopes),
      webClientId_(kWebClientId),
      webScopeList_(std::string(kWebScopePrefix) + kSignInScopes) {
  // The object owns its wrapper, created here and destroyed with the object.
  wrapper_ = std::make_unique<ZynWrapper>();
}

SignInUserProfile::~SignInUserProfile() = default;

void SignInUserProfile::stopSignInSdk() {
  if (wrapper_) wrapper_->stopController();
}

// Must run before initializeZynWrapper, which passes nativeClientId_ and credentialGuid_ on to the
// SDK.
void SignInUserProfile::initSignInConfig(const std::string& environment) {
  const SignInConfig config = signInConfigFor(environment);
  identityHost_ = config.identityHost;
  credentialGuid_ = config.credentialGuid;
  delegationHost_ = config.delegationHost;
  webClientSecret_ = config.webClientSecret;
  if (config.testClientIds) {
    nativeClientId_ = kTestNativeClientId;
    webClientId_ = kTestWebClientId;
  }
}

void SignInUserProfile::initializeZynWrapper() {
  wrapper_->initializeZynWrapper(nativeClientId_, credentialGuid_, scopeList_);
}

bool SignInUserProfile::waitForZynReady() {
  const bool ready = wrapper_->waitForZynReadyCB();
  if (ready)
    qevLog(kModule, zuvu::LOG_LEVEL_INFO, nullptr, "ZYN Initialized");
  else
    qevLog(kModule, zuvu::LOG_LEVEL_ERROR, nullptr, "ZYN is not Initialized");
  return ready;
}

bool SignInUserProfile::getProxyCredentials() {
  std::string userName;
  std::string password;
  // Nothing is copied on failure; with no application context the credentials are read but
  // dropped, and true is still returned.
  if (!wrapper_->getProxyCredentials(userName, password)) return false;
  if (ApplicationContext* ctx = ApplicationContext::peekInstance()) {
    ctx->proxyUserName = userName;
    ctx->proxyPassword = password;
  }
  return true;
}

void SignInUserProfile::setProxyCredentials() {
  ApplicationContext* ctx = ApplicationContext::peekInstance();
  // Without a context the wrapper is given empty credentials and told not to remember them.
  const bool stored = ctx ? wrapper_->setProxyCredentials(ctx->proxyUserName, ctx->proxyPassword,
                                                          ctx->rememberProxyCredentials)
                          : wrapper_->setProxyCredentials(std::string(), std::string(), false);
  if (!stored) qevLog(kModule, zuvu::LOG_LEVEL_ERROR, nullptr, "Failed to set ProxyCredentials");
}

std::string SignInUserProfile::getDeviceID() {
  // The SDK is asked only while nothing is cached; the clear makes a failed call leave the cache
  // empty, so the next call asks again.
  if (deviceId_.empty() && !wrapper_->getKeyrixDeviceID(deviceId_)) {
    qevLog(kModule, zuvu::LOG_LEVEL_INFO, nullptr, "Failed to get deviceID");
    deviceId_.clear();
  }
  return deviceId_;
}

bool SignInUserProfile::checkIfUserLoggedIn() {
  // signedIn_ is set only once a profile has been parsed, so after that no SDK call is made here.
  if (signedIn_) return true;
  // Signed in means a device token is present or, failing that, the SDK yields a user guid;
  // getUserGuid is not called when the token is present.
  if (!wrapper_->isDeviceTokenPresent() && !wrapper_->getUserGuid(userGuid_)) return false;
  qevLog(kModule, zuvu::LOG_LEVEL_INFO, nullptr, "Inside checkIfUserLoggedIn, user is logged-in");
  std::string profile;
  std::string errorText;
  if (wrapper_->getKeyrixProfile(profile, errorText))
    parseUserProfile(profile);
  else
    qevLog(kModule, zuvu::LOG_LEVEL_ERROR, nullptr, "Inside checkIfUserLoggedIn, Failed to getKeyrixUserProfile");
  // True even when the profile could not be read; signedIn_ then stays false and the next call
  // asks the SDK again.
  return true;
}

void SignInUserProfile::parseUserProfile(const std::string& profileJson) {
  // An empty text leaves the previous profile and user data untouched.
  if (profileJson.empty()) return;
  profileJson_ = profileJson;
  rapidjson::Document document;
  // A document that is no object carries no profile: only its text is kept.
  if (!zuvu::json::parseDocument(profileJson, document) || !document.IsObject()) return;
  {
    std::lock_guard<std::mutex> lock(userTextMutex_);
    userId_ = memberString(document, "userId");
    email_ = memberString(document, "email");
    countryCode_ = memberString(document, "countryCode");
    accountType_ = memberString(document, "account_type");
    authId_ = memberString(document, "authId");
    accessToken_ = memberString(document, "access_token");
  }
  // The guid is the user id up to its last '@': "a@b@c" gives "a@b", and an id without '@' is
  // taken whole.
  const size_t at = userId_.rfind('@');
  userGuid_ = at == std::string::npos ? userId_ : userId_.substr(0, at);

  // Only a profile without added ids leads to the fetch and the rewrite; one that already carries
  // them keeps its text as given, and orgIdsText_ keeps its previous value.
  if (hasNoElements(findMember(document, kAppendedOrgIds))) {
    // Returns at once when the organisations were fetched already or ids are held; a failed
    // request leaves orgIds_ empty, so nothing is added.
    getKeyrixOrganizations();
    std::string orgIdsText;
    if (!orgIds_.empty()) {
      rapidjson::Document::AllocatorType& allocator = document.GetAllocator();
      rapidjson::Value ids(rapidjson::kArrayType);
      for (const std::string& id : orgIds_) {
        ids.PushBack(rapidjson::Value(id.c_str(), static_cast<rapidjson::SizeType>(id.size()), allocator), allocator);
        // The ids joined by commas, for example ids A and B give "A,B".
        if (!orgIdsText.empty()) orgIdsText += ',';
        orgIdsText += id;
      }
      // A member of another kind (null, a text, an empty object) becomes the array.
      if (rapidjson::Value* member = findMember(document, kAppendedOrgIds))
        *member = ids;  // RapidJSON assignment moves
      else
        document.AddMember(rapidjson::StringRef(kAppendedOrgIds), ids, allocator);
    }
    // Only the first service account supplies the service level and code; without a non-empty
    // array the previous values stay.
    const rapidjson::Value* accounts = findMember(document, "serviceAccounts");
    {
      std::lock_guard<std::mutex> lock(userTextMutex_);
      orgIdsText_ = std::move(orgIdsText);
      if (accounts && accounts->IsArray() && !accounts->Empty()) {
        serviceLevel_ = memberString((*accounts)[0], "serviceLevel");
        serviceCode_ = memberString((*accounts)[0], "serviceCode");
      }
    }
    // The profile text is rewritten in compact form even when no ids were added, so profileJson_
    // can differ in spacing from the SDK's text.
    rapidjson::StringBuffer compact;
    rapidjson::Writer<rapidjson::StringBuffer> writer(compact);
    document.Accept(writer);
    profileJson_.assign(compact.GetString(), compact.GetSize());
  }
  // Reached only for a profile that parsed as an object.
  signedIn_ = true;
}

// The copy is made while the lock is held, so a reader on another thread never sees a string that
// parseUserProfile is halfway through writing.
std::string SignInUserProfile::userText(const std::string& field) const {
  std::lock_guard<std::mutex> lock(userTextMutex_);
  return field;
}

void SignInUserProfile::getKeyrixOrganizations() {
  // Requests are made only until one succeeds; ids already held also stop a request.
  if (organizationsFetched_ || !orgIds_.empty()) return;
  HTTPConnectorRequest request;
  request.method = "GET";
  request.url = identityHost_;
  // The installer's own client id in every environment: the organisations belong to it.
  request.path = std::string(kOrganizationsPath) + "?client_id=" + kNativeClientId;
  request.headers["X-KEYRIX-ClientId"] = kNativeClientId;
  // The token is the access token from the last parsed profile, which parseUserProfile reads
  // before it calls this method.
  request.headers["Authorization"] = "Bearer " + accessToken_;
  request.timeoutSeconds = kOrganizationsTimeoutSeconds;
  HTTPHeaderMap headers;
  std::string body;
  // A failure changes nothing: the next profile parse asks again.
  if (send(request, headers, body) != kHTTPOk) return;
  // Marked as fetched before parsing: an answer that does not parse leaves no ids and is not
  // requested again.
  organizationsFetched_ = true;
  orgIds_.clear();
  {
    std::lock_guard<std::mutex> lock(userTextMutex_);
    orgIdsText_.clear();
  }
  parseKeyrixOrganizationsAPIResponse(body);
}

bool SignInUserProfile::parseKeyrixOrganizationsAPIResponse(const std::string& body) {
  rapidjson::Document document;
  if (!zuvu::json::parseDocument(body, document)) {
    qevLog(kModule, zuvu::LOG_LEVEL_INFO, nullptr, "parseKeyrixOrganizationsAPIResponse: Not able to parse json payload");
    return false;
  }
  std::string scratch;
  // scratch receives the text of values outside any orgRef.ident and is then discarded; ids are
  // appended to orgIds_, which was cleared just before.
  collectOrganizationIds(document, std::string(), scratch, orgIds_);
  return true;
}

// Only ident directly below an orgRef at the root is collected: the path grows by "." and the
// member name, and an array resets it to empty, so each array element is read as a root.
// [{"orgRef":{"ident":"A"}},{"orgRef":{"ident":"B"}}] gives A then B;
// {"x":{"orgRef":{"ident":"C"}}} gives none.
void SignInUserProfile::collectOrganizationIds(const rapidjson::Value& value, const std::string& path,
                                               std::string& text, std::vector<std::string>& ids) {
  if (value.IsNull()) {
    text.clear();
  } else if (value.IsString()) {
    text.assign(value.GetString(), value.GetStringLength());
  } else if (value.IsArray()) {
    for (const rapidjson::Value& element : value.GetArray()) collectOrganizationIds(element, std::string(), text, ids);
  } else if (value.IsObject()) {
    for (const auto& member : value.GetObject()) {
      const std::string memberPath = path + "." + std::string(member.name.GetString(), member.name.GetStringLength());
      if (memberPath == ".orgRef") {
        collectOrganizationIds(member.value, memberPath, text, ids);
      } else if (memberPath == ".orgRef.ident") {
        std::string id;
        // Each ident adds one entry: a string gives its text, while a number, boolean, null or
        // object gives an empty id.
        collectOrganizationIds(member.value, memberPath, id, ids);
        ids.push_back(id);
      }
    }
  }
  // Numbers and booleans leave the text as it was.
}

std::string SignInUserProfile::getZUZUUrl(SignInUrlStatus& status) {
  qevLog(kModule, zuvu::LOG_LEVEL_INFO, nullptr, "Inside getZUZUUrl");
  SignInResult result;
  // On success the SDK's URL gets the installer's parameters and is kept in signInPageUrl_ before
  // it is returned.
  if (wrapper_->getZUZUURL(signInPageUrl_, result)) {
    _appendAdditionalZUZUURLParams(signInPageUrl_);
    status = {0, result.reason};
    return signInPageUrl_;
  }
  qevLog(kModule, zuvu::LOG_LEVEL_ERROR, nullptr, "Failed to getZUZUUrl");
  status = {-1, result.reason};
  if (result.status == 1) {
    // Signed in already: the user's data comes from the SDK instead of a sign-in.
    status.status = 1;
    std::string profile;
    std::string errorText;
    if (wrapper_->getKeyrixProfile(profile, errorText)) {
      parseUserProfile(profile);
    } else {
      qevLog(kModule, zuvu::LOG_LEVEL_ERROR, nullptr, "Inside getZUZUUrl, Failed to getKeyrixUserProfile");
      status.status = -1;
    }
  }
  // signInPageUrl_ is returned whatever the outcome; callers go by status.
  return signInPageUrl_;
}

// Every addition starts with '&', so url must already carry a query; a type-2 context id "abc"
// ends the URL with "&dctx_id=abc".
void SignInUserProfile::_appendAdditionalZUZUURLParams(std::string& url) {
  std::string state = kSignInState;
  StringUtils::urlEncode(state);
  // The state is sent url-encoded, and it is left out if encoding yields nothing.
  if (!state.empty()) url += "&state=" + state;
  url += "&force_marketing_permission=true";
  url += contextIdParameter();
  // The final URL is logged only through addressForLog, at trace level.
  qevLog(kModule, zuvu::LOG_LEVEL_TRACE, nullptr, "Inside _appendAdditionalZUZUURLParams. Final URL:%s",
         compat::addressForLog(url).c_str());
}

// Stores the pending device token, then reads and parses the profile. A reason names the step that
// failed, with the SDK's detail after " : ", for example "storeDeviceToken-failed : " followed by
// the detail.
SignInResult SignInUserProfile::storeDeviceTokenAndGetUserProfile() {
  qevLog(kModule, zuvu::LOG_LEVEL_INFO, nullptr, "Inside storeDeviceTokenAndGetUserProfile");
  // An empty token is refused before the SDK is called.
  if (deviceToken.empty()) return {-1, "deviceToken-empty"};
  SignInResult result;
  std::string detail;
  std::string profile;
  if (!wrapper_->storeDeviceToken(deviceToken, detail)) {
    qevLog(kModule, zuvu::LOG_LEVEL_ERROR, nullptr, "Failed to StoreDevice Token");
    result = {-1, "storeDeviceToken-failed"};
  } else if (!wrapper_->getKeyrixProfile(profile, detail)) {
    qevLog(kModule, zuvu::LOG_LEVEL_ERROR, nullptr, "Failed to getKeyrixUserProfile");
    result = {-1, "getKeyrixUserProfile-failed"};
  } else {
    parseUserProfile(profile);
    return {0, std::string()};
  }
  if (!detail.empty()) result.reason += " : " + detail;
  return result;
}

// Compared after lower-casing, so "TYPE1" and "Type1" match as well.
bool SignInUserProfile::isType1Account() { return StringUtils::toLower(accountType_) == "type1"; }

HTTPConnectorResponse SignInUserProfile::send(const HTTPConnectorRequest& request, HTTPHeaderMap& headers,
                                              std::string& body) {
  // A new client for each request; proxy credentials are applied only when the context has a user
  // name set.
  HTTPConnector connector;
  if (ApplicationContext* ctx = ApplicationContext::peekInstance(); ctx && !ctx->proxyUserName.empty())
    connector.setProxyCredentials(ctx->proxyUserName, ctx->proxyPassword);
  return connector.SendHTTPRequest(request, headers, body);
}

std::string SignInUserProfile::contextIdParameter() {
  ApplicationContext* ctx = ApplicationContext::peekInstance();
  // Empty when there is no context or no context id, so nothing is then added to the sign-in URL.
  if (!ctx) return {};
  const std::string contextId = ctx->configXml.getContextId();
  if (contextId.empty()) return {};
  return (ctx->configXml.isContextIdType2() ? "&dctx_id=" : "&ctx_id=") + contextId;
}

}  // namespace signin_client
