// The installer's server-side feature flags: fetched once per run after sign-in, it keeps
// the log-collector switches, the runtime-redistributable switch, the reference products,
// the highest self-update version that suits this machine and the apps-actions lists.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "foundation/xml/xml_document.h"

class UserProfile;

class FeaturesData {
 public:
  FeaturesData() = default;
  virtual ~FeaturesData() = default;
  FeaturesData(const FeaturesData&) = delete;
  FeaturesData& operator=(const FeaturesData&) = delete;

  // Requests the flags and processes them; true when a body was received and parsed as XML.
  bool fetchFeatureList();
  // Applies every entry of featureResponse; false when it is not XML.
  bool checkFeatureList();
  // Fills actionLists from the entry's data.
  void parseActionLists(const XmlDocument& response, XmlNode entry);
  // Evaluates a self-update entry against this machine; may raise selfUpdateVersion.
  void checkFeatureRules(const XmlDocument& response, XmlNode entry, const XmlStringMap& attributes);
  // Appends the reference products that apply to the product being installed; false for
  // empty or non-XML data.
  bool parseReferenceProductList(const std::string& data);
  // Sets lctErrorCodeList; false for empty or non-JSON data or a missing or empty member.
  bool parseLctErrorCodeList(const std::string& data);
  // The log collector is enabled and its manifest address is known.
  bool isLctEnabled() const;
  // isLctEnabled and code is one of the "|"-separated pieces of lctErrorCodeList.
  bool isErrorCodeInLctList(const std::string& code) const;
  // "Bearer " + the signed-in user's access token; empty without a token.
  static std::string getBearerAuthorizationValue(const UserProfile* profile);

  std::string featureResponse;
  // Action-list id -> (phase -> the phase's serialised actions element).
  std::map<std::string, std::map<std::string, std::string>> actionLists;
  std::string selfUpdateVersion;
  std::string selfUpdateFeatureId;
  std::vector<std::string> refProductList;
  std::string lctErrorCodeList;
  // Manifest address of the log-collector tool.
  std::string lctManifestUrl;
  // The log collector is enabled; cleared when the application information names no
  // manifest address for it.
  bool enableLct = false;
  bool precheckLctConsent = true;
  bool vcRedistHandlingDisable = false;
};
