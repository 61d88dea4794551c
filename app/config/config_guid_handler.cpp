#include "app/config/config_guid_handler.h"

#include <json/json.h>

#include <array>
#include <cctype>
#include <chrono>

#include "app/collaborators/ingest.h"
#include "app/config/config_xml.h"
#include "app/context/app_log.h"
#include "app/context/application_context.h"
#include "app/context/termination_request.h"
#include "app/preinit/main_bundle.h"
#include "compat/platform/clock.h"
#include "foundation/files/file_utils.h"
#include "foundation/json/json_nocase.h"
#include "foundation/strings/string_utils.h"
#include "foundation/threads/events.h"

namespace {

constexpr const char* kModule = "ConfigGuidHandler";
constexpr const char* kDeepLinkGroup = "deepLinkParams";
constexpr int kDeepLinkWaitMs = 15000;
// How often a wait for the answer looks for a recorded termination signal.
constexpr int kDeepLinkWaitSliceMs = 100;
constexpr int kDeepLinkTimeoutSeconds = 30;
// The answer is a flat object of a few parameters: a larger one is not an answer.
constexpr uint64_t kDeepLinkMaxBodyBytes = 1u << 20;
constexpr const char* kDeepLinkErrorCode = "720";

namespace table {
constexpr const char* kAlphaNumToInt = "alphaNum_to_int";
constexpr const char* kEnvName = "binary_to_env_name";
constexpr const char* kSvcName = "binary_to_svc_name";
constexpr const char* kBrowserName = "binary_to_browser_names";
}  // namespace table

// Options the installer itself gives the desktop application; a server answer must not
// replace them.
constexpr std::array<const char*, 9> kReservedLaunchOptions = {
    "appletID", "appletVersion", "inputXmlPath", "odsPrelaunched", "helperBridgeName",
    "showwindow", "dims", "pipename", "pid"};

// The ".dmg" ending with a copy number such as " (1)" and the blanks around it.
// Drops a trailing ".dmg" with the blanks and the " (N)" copy number that a browser adds
// before it ("Name_AB12_CD34 (1).dmg" gives "Name_AB12_CD34").
std::string withoutImageNameEnding(const std::string& name) {
  static const std::string kExtension = ".dmg";
  if (name.size() < kExtension.size() || name.compare(name.size() - kExtension.size(), kExtension.size(), kExtension) != 0)
    return name;
  size_t end = name.size() - kExtension.size();
  auto skipBlanks = [&](size_t e) {
    while (e > 0 && std::isspace(static_cast<unsigned char>(name[e - 1]))) --e;
    return e;
  };
  end = skipBlanks(end);
  if (end > 0 && name[end - 1] == ')') {
    size_t open = end - 1;
    while (open > 0 && std::isdigit(static_cast<unsigned char>(name[open - 1]))) --open;
    if (open > 0 && open < end - 1 && name[open - 1] == '(') end = skipBlanks(open - 1);
  }
  return name.substr(0, end);
}

// The low 8 bits of number as "0"/"1", the most significant first.
std::string bitText(int number) {
  std::string bits(8, '0');
  for (int i = 0; i < 8; ++i)
    if (number & (1 << (7 - i))) bits[static_cast<size_t>(i)] = '1';
  return bits;
}

void sendGuidEvent(const std::map<std::string, std::string>& fields) {
  if (Ingest* ingest = Ingest::getInstance()) ingest->sendAnalyticsEvent("", "GuidHandler", "api", "response", "", fields);
}

void sendDeepLinkError(const std::string& subCode, const std::string& description) {
  sendGuidEvent({{"event.error_code", kDeepLinkErrorCode},
                 {"lui.sub_error_code", subCode},
                 {"event.workflow", "Debug"},
                 {"event.error_type", "qev"},
                 {"event.error_desc", description}});
}

}  // namespace

ConfigGuidHandler::ConfigGuidHandler() : httpConnector(std::make_unique<HTTPConnector>()) {}

ConfigGuidHandler::~ConfigGuidHandler() {
  waitForDeeplinkResponse();
  // Nobody waits for the answer any more: its transfer is cut rather than run to its own
  // time-out, and the connector's destructor then waits for its request thread, so that no
  // late answer reaches this handler.
  cutRequest_ = true;
  httpConnector.reset();
  if (deepLinkResponseEvent) DestroyEvent(deepLinkResponseEvent);
  deepLinkResponseEvent = nullptr;
}

bool ConfigGuidHandler::initConfigWithGuid() {
  qevLog(kModule, zuvu::LOG_LEVEL_DEBUG, nullptr, "Inside initConfigWithGuid");
  if (ApplicationContext* context = ApplicationContext::getInstance()) configXml_ = &context->configXml;
  populateContextParamMap();
  if (!extractParamsFromBinaryName()) {
    qevLog(kModule, zuvu::LOG_LEVEL_DEBUG, nullptr, "Could not extraxt params from self path.");
    return false;
  }
  if (!decodeContextParamsFromGuid()) {
    qevLog(kModule, zuvu::LOG_LEVEL_DEBUG, nullptr, "Could not decode context params from extracted guid.");
    return false;
  }
  setConfigXMLParamValues();
  if (!deepLinkGuid.empty() && configXml_) getDeeplinkParamsFromFFC(configXml_->getDeepLinkParamsServiceUrl());
  return true;
}

void ConfigGuidHandler::populateContextParamMap() {
  qevLog(kModule, zuvu::LOG_LEVEL_DEBUG, nullptr, "Inside populateContextParamMap");
  qevLog(kModule, zuvu::LOG_LEVEL_DEBUG, nullptr, "Creating a map from config.json data");
  Json::Value root;
  if (!readConfigJSON(root) || !root.isObject() || root.empty()) return;
  for (auto t = root.begin(); t != root.end(); ++t) {
    if (!t->isObject()) continue;
    auto& entries = contextTables[t.name()];
    for (auto e = t->begin(); e != t->end(); ++e) {
      if (e->isString()) {
        if (!e->asString().empty()) entries[e.name()] = e->asString();
      } else if (e->isInt()) {
        entries[e.name()] = std::to_string(e->asInt());
      }
    }
  }
}

bool ConfigGuidHandler::readConfigJSON(Json::Value& root) {
  qevLog(kModule, zuvu::LOG_LEVEL_DEBUG, nullptr, "Inside readConfigJSON");
  const bool parsed = zuvu::json::parse(app::readBundleResource("config", "json"), root);
  qevLog(kModule, zuvu::LOG_LEVEL_DEBUG, nullptr,
         parsed ? "config.json data parsed successfully" : "Unable to Parse config.json data.");
  return parsed;
}

bool ConfigGuidHandler::extractParamsFromBinaryName() {
  qevLog(kModule, zuvu::LOG_LEVEL_DEBUG, nullptr, "Inside extractParamsFromBinaryName");
  ApplicationContext* context = ApplicationContext::getInstance();
  setBinaryName(context ? context->installerDmgPath : std::string());

  std::vector<std::string> pieces;
  size_t start = 0;
  for (;;) {
    const size_t cut = binaryName.find('_', start);
    pieces.push_back(binaryName.substr(start, cut == std::string::npos ? std::string::npos : cut - start));
    if (cut == std::string::npos) break;
    start = cut + 1;
  }
  if (pieces.size() >= 2) {
    const std::string& last = pieces[pieces.size() - 1];
    const std::string& secondLast = pieces[pieces.size() - 2];
    if (last.size() == 4 && secondLast.size() == 4) {
      contextParamGuid = secondLast;
      deepLinkGuid = last;
    } else if (last.size() == 4) {
      contextParamGuid = last;
    } else if (secondLast.size() == 4) {
      contextParamGuid = secondLast;
    }
  }
  if (deepLinkGuid.empty() && contextParamGuid.empty()) return false;
  qevLog(kModule, zuvu::LOG_LEVEL_DEBUG, nullptr, "Deeplink guid is %s, contextParamGuidis %s", deepLinkGuid.c_str(),
      contextParamGuid.c_str());
  return true;
}

bool ConfigGuidHandler::setBinaryName(const std::string& path) {
  qevLog(kModule, zuvu::LOG_LEVEL_DEBUG, nullptr, "Inside setBinaryName self path: %s", path.c_str());
  FileUtils::getLastPathComponent(path, binaryName);
  qevLog(kModule, zuvu::LOG_LEVEL_DEBUG, nullptr, "binaryName: %s", binaryName.c_str());
  binaryName = withoutImageNameEnding(binaryName);
  qevLog(kModule, zuvu::LOG_LEVEL_DEBUG, nullptr, "binaryName after all operations: %s", binaryName.c_str());
  return true;
}

bool ConfigGuidHandler::decodeContextParamsFromGuid() {
  qevLog(kModule, zuvu::LOG_LEVEL_DEBUG, nullptr, "Inside decodeContextParamsFromGuid");
  if (contextParamGuid.size() != 4) return false;
  const std::string b1 = bitText(alphaNumToInt(contextParamGuid.substr(1, 1)));
  const std::string b3 = bitText(alphaNumToInt(contextParamGuid.substr(3, 1)));
  contextComName = getEnvName(b1.substr(0, 6));
  contextSvcName = getSvcName(b1.substr(6, 2));
  browser = getBrowserName(b3.substr(0, 5));
  if (b3[5] == '0') environment = "STAGE";
  if (b3[6] == '1') detectAndLaunchAllowed = true;
  if (b3[7] == '1') signedOnWeb = true;
  return true;
}

void ConfigGuidHandler::setConfigXMLParamValues() {
  qevLog(kModule, zuvu::LOG_LEVEL_DEBUG, nullptr, "Inside setConfigXMLParamValues");
  if (configXml_) {
    configXml_->setValue("contextComName", contextComName);
    configXml_->setValue("contextSvcName", contextSvcName);
    configXml_->setValue("browser", browser);
    configXml_->setValue("environment", environment);
    configXml_->detectAndLaunchAllowed = detectAndLaunchAllowed;
    configXml_->signedOnWeb = signedOnWeb;
  }
  qevLog(kModule, zuvu::LOG_LEVEL_DEBUG, nullptr,
         "envName: %s, svcName: %s, browser: %s, environment: %s", contextComName.c_str(),
      contextSvcName.c_str(), browser.c_str(), environment.c_str());
}

std::string ConfigGuidHandler::lookUp(const char* tableName, const std::string& key) const {
  const auto t = contextTables.find(tableName);
  if (t == contextTables.end()) return {};
  const auto e = t->second.find(key);
  return e == t->second.end() ? std::string() : e->second;
}

int ConfigGuidHandler::alphaNumToInt(const std::string& character) const {
  if (character.size() == 1 && character[0] >= 'A' && character[0] <= 'Z') {
    const std::string lower(1, static_cast<char>(character[0] - 'A' + 'a'));
    return StringUtils::parseInt(lookUp(table::kAlphaNumToInt, lower)) + 19;
  }
  return StringUtils::parseInt(lookUp(table::kAlphaNumToInt, character));
}

std::string ConfigGuidHandler::getEnvName(const std::string& bits) const { return lookUp(table::kEnvName, bits); }

std::string ConfigGuidHandler::getSvcName(const std::string& bits) const { return lookUp(table::kSvcName, bits); }

std::string ConfigGuidHandler::getBrowserName(const std::string& bits) const {
  return lookUp(table::kBrowserName, bits);
}

// ---- Deep-link parameters ----

void ConfigGuidHandler::getDeeplinkParamsFromFFC(const std::string& url) {
  qevLog(kModule, zuvu::LOG_LEVEL_DEBUG, nullptr, "Inside getDeeplinkParamsFromFFC");
  deepLinkRequest = HTTPConnectorRequest{};
  deepLinkRequest.url = url;
  deepLinkRequest.method = "GET";
  deepLinkRequest.headers["x-orvix-app-id"] = "LumoraInstaller";
  deepLinkRequest.headers["x-orvix-qev-guid"] = deepLinkGuid;
  deepLinkRequest.timeoutSeconds = kDeepLinkTimeoutSeconds;
  deepLinkRequest.maxBodyBytes = kDeepLinkMaxBodyBytes;
  // Cut once the handler stops waiting for the answer, and once the run is ending.
  deepLinkRequest.abandon = [this] { return cutRequest_.load() || app::TerminationRequest::signal() != 0; };

  // Made before the request goes out, so that the completion always finds it.
  if (!deepLinkResponseEvent) deepLinkResponseEvent = CreateEvnt();
  requestOutstanding_ = true;
  const int result = httpConnector->SendHTTPRequestAsync(deepLinkRequest, this, &deeplinkParamResponseCB);
  if (result != 0) {
    requestOutstanding_ = false;
    qevLog(kModule, zuvu::LOG_LEVEL_ERROR, nullptr, "Deeplink get request Failed: %d", result);
    sendDeepLinkError(std::to_string(result), "request-failed");
  }
}

void ConfigGuidHandler::deeplinkParamResponseCB(int result, const HTTPHeaderMap& /*headers*/,
                                                const std::string& body, void* userData) {
  qevLog(kModule, zuvu::LOG_LEVEL_DEBUG, nullptr, "Inside deeplinkParamResponseCB");
  auto* self = static_cast<ConfigGuidHandler*>(userData);
  if (!self) {
    sendDeepLinkError(std::to_string(result), body.empty() ? "response-empty" : body);
    return;
  }
  self->handleDeeplinkResponse(result, body);
}

void ConfigGuidHandler::handleDeeplinkResponse(int result, const std::string& body) {
  if (result == 0 && !body.empty()) {
    qevLog(kModule, zuvu::LOG_LEVEL_INFO, nullptr, "Successfuly fetched deeplink response data.");
    // The parameters become options of the desktop application: only plain names that the
    // installer does not pass itself are kept.
    Json::Value root;
    Json::Value kept(Json::objectValue);
    if (zuvu::json::parse(body, root) && root.isObject()) {
      for (auto it = root.begin(); it != root.end(); ++it) {
        if (isAllowedDeepLinkKey(it.name()))
          kept[it.name()] = *it;
        else
          qevLog(kModule, zuvu::LOG_LEVEL_WARN, nullptr, "Ignoring deeplink param with key: %s", it.name().c_str());
      }
    }
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    if (configXml_) configXml_->setNamedParamsFromJson(kDeepLinkGroup, Json::writeString(writer, kept));
    sendGuidEvent({});
  } else {
    qevLog(kModule, zuvu::LOG_LEVEL_INFO, nullptr, "Deeplink request ended without parameters: %d", result);
    sendDeepLinkError(std::to_string(result), body.empty() ? "response-empty" : body);
  }
  // The group is written before the flag clears and the event is set, so a reader that
  // waited sees it.
  requestOutstanding_ = false;
  SetEvnt(deepLinkResponseEvent);
}

void ConfigGuidHandler::waitForDeeplinkResponse() {
  if (!requestOutstanding_ || !deepLinkResponseEvent) return;
  // Bounded on the test clock and on the real one alike, as a single wait for the event is.
  const auto clockDeadline = compat::clock().now() + std::chrono::milliseconds(kDeepLinkWaitMs);
  const auto realDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDeepLinkWaitMs);
  for (;;) {
    // A run that a signal ends waits for nothing the desktop application would have been given.
    if (app::TerminationRequest::signal() != 0) {
      qevLog(kModule, zuvu::LOG_LEVEL_INFO, nullptr,
             "A termination signal ends the wait for the Deeplink response from FFC.");
      return;
    }
    const int waited = WaitforEvent(deepLinkResponseEvent, kDeepLinkWaitSliceMs);
    if (waited == ZUVU_EVENT_SET) {
      // The event wakes one waiter; pass the wake-up on to any other reader still waiting.
      SetEvnt(deepLinkResponseEvent);
      return;
    }
    if (waited != ZUVU_EVENT_TIMED_OUT || !requestOutstanding_) return;
    if (compat::clock().now() >= clockDeadline || std::chrono::steady_clock::now() >= realDeadline) break;
  }
  qevLog(kModule, zuvu::LOG_LEVEL_INFO, nullptr, "Timeout while waiting for Deeplink response from FFC.");
  // The answer has had its time: the request is cut, so that neither a later reader nor the end
  // of the run waits for it again.
  cutRequest_ = true;
}

bool ConfigGuidHandler::isAllowedDeepLinkKey(const std::string& key) {
  if (key.empty() || key.size() > 64 || !std::isalpha(static_cast<unsigned char>(key[0]))) return false;
  for (char c : key)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-' && c != '.') return false;
  for (const char* reserved : kReservedLaunchOptions)
    if (zuvu::json::equalsNoCase(key, reserved)) return false;
  return true;
}
