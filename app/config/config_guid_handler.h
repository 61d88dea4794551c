// Reads the two codes at the end of the installer's disk-image name: the context-parameter
// code (calling component, service, browser, environment, two flags, decoded through the
// tables of the bundle's config.json) and the deep-link code, whose parameters it fetches in
// the background for the desktop-application launcher.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>

#include "foundation/net/http_connector.h"

struct ZUVU_Event_t;
class ConfigXml;
namespace Json {
class Value;
}

class ConfigGuidHandler {
 public:
  ConfigGuidHandler();
  // Waits (bounded, and not at all once a termination signal is recorded) for an outstanding
  // deep-link answer, then cuts the request and waits for its thread, so that no answer reaches
  // a destroyed handler.
  virtual ~ConfigGuidHandler();
  ConfigGuidHandler(const ConfigGuidHandler&) = delete;
  ConfigGuidHandler& operator=(const ConfigGuidHandler&) = delete;

  // Decodes the codes of the context's disk-image name into the configuration store and
  // sends the deep-link request when there is a deep-link code. False when the name carries
  // no usable code (true also when the request could not be sent).
  bool initConfigWithGuid();
  // Waits until the deep-link answer has been handled, at most 15 s; returns at once when no
  // request is outstanding or a termination signal is recorded. A wait that runs out cuts the
  // request.
  virtual void waitForDeeplinkResponse();

  // Steps of initConfigWithGuid.
  // binaryName = the path's last component without a copy number and ".dmg". Always true.
  bool setBinaryName(const std::string& path);
  // Cuts the context's image name into the two codes; true when at least one was found.
  bool extractParamsFromBinaryName();
  // Decodes a four-character context-parameter code; false for any other length.
  bool decodeContextParamsFromGuid();
  // Fills contextTables from config.json (strings and 32-bit integers).
  void populateContextParamMap();
  // Parses the bundle resource config.json (comments allowed); false when it is not JSON.
  bool readConfigJSON(Json::Value& root);
  // Writes the decoded names and flags into the configuration store.
  void setConfigXMLParamValues();
  // Sends the deep-link request for deepLinkGuid to url.
  void getDeeplinkParamsFromFFC(const std::string& url);

  // Lookups of the coding.
  // The number of a code character: a letter A-Z counts its lower-case entry plus 19.
  int alphaNumToInt(const std::string& character) const;
  std::string getEnvName(const std::string& bits) const;
  std::string getSvcName(const std::string& bits) const;
  std::string getBrowserName(const std::string& bits) const;

  // True when a deep-link key may become an option of the desktop application: a plain name
  // that is not one of the options the installer passes itself.
  static bool isAllowedDeepLinkKey(const std::string& key);

  std::string contextParamGuid;
  std::string deepLinkGuid;
  std::string binaryName;
  std::string contextComName;
  std::string contextSvcName;
  std::string browser;
  std::string environment = "prod";
  bool detectAndLaunchAllowed = false;
  bool signedOnWeb = false;
  std::map<std::string, std::map<std::string, std::string>> contextTables;
  // Reset before the handler's other members go, so that its thread ends first.
  std::unique_ptr<HTTPConnector> httpConnector;
  HTTPConnectorRequest deepLinkRequest;
  ZUVU_Event_t* deepLinkResponseEvent = nullptr;

 private:
  // The completion of the deep-link request, on the connector's thread.
  static void deeplinkParamResponseCB(int result, const HTTPHeaderMap& headers, const std::string& body,
                                      void* userData);
  void handleDeeplinkResponse(int result, const std::string& body);
  std::string lookUp(const char* table, const std::string& key) const;

  // Set while a sent request's answer has not been handled; the event alone cannot tell,
  // because it resets when a wait takes it.
  std::atomic<bool> requestOutstanding_{false};
  // Set once the answer is no longer awaited: the outstanding transfer is abandoned.
  std::atomic<bool> cutRequest_{false};
  ConfigXml* configXml_ = nullptr;
};
