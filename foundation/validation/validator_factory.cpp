/*
 * Turns a validationInfo XML document into a validator that is ready to use. Both entry points
 * parse the document once, only to read the text of the algorithm element. They pass that name to
 * createFromType to pick the concrete class, then give the same path or text to the new validator
 * so it loads its own data. Any failure along the way yields null. A warning is logged when the
 * type is unknown or the validator rejects its data.
 */
#include "foundation/validation/validator_factory.h"

#include "foundation/log/log_levels.h"
#include "foundation/validation/md5_validator.h"
#include "foundation/validation/sha256_validator.h"
#include "foundation/validation/validation_log.h"
#include "foundation/xml/xml_parser.h"

namespace {

constexpr const char* kModule = "ValidatorFactory";
constexpr const char* kQueryAlgorithm = "//validationInfo/algorithm";

}  // namespace

ValidatorFactory::~ValidatorFactory() = default;

std::unique_ptr<ValidatorBase> ValidatorFactory::createFromPath(const std::string& path) {
  XMLParser parser;
  std::string algorithm;
  // A failed load and a missing algorithm element are alike: both return null without a log line
  // from this method.
  if (!parser.initWithXMLPath(path) || !parser.stringValueForXQuery(kQueryAlgorithm, algorithm)) return nullptr;
  std::unique_ptr<ValidatorBase> validator = createFromType(algorithm);
  // An unknown type has already given null and its own warning, so it passes straight through
  // here.
  if (validator && !validator->initializeFromFile(path)) {
    zuvu::validation::log(kModule, "createFromPath", zuvu::LOG_LEVEL_WARN, "Validator could not be initialized");
    return nullptr;
  }
  return validator;
}

std::unique_ptr<ValidatorBase> ValidatorFactory::createFromString(const std::string& xmlText) {
  XMLParser parser;
  std::string algorithm;
  if (!parser.initWithXMLString(xmlText) || !parser.stringValueForXQuery(kQueryAlgorithm, algorithm)) return nullptr;
  std::unique_ptr<ValidatorBase> validator = createFromType(algorithm);
  if (validator && !validator->initializeFromString(xmlText)) {
    zuvu::validation::log(kModule, "createFromString", zuvu::LOG_LEVEL_WARN, "Validator could not be initialized");
    return nullptr;
  }
  return validator;
}

std::unique_ptr<ValidatorBase> ValidatorFactory::createFromType(const std::string& name) {
  zuvu::validation::log(kModule, "", zuvu::LOG_LEVEL_INFO, "createFromType Validator type is %s", name.c_str());
  if (name == "TYPE1") return std::make_unique<MD5Validator>();
  if (name == "TYPE2") return std::make_unique<SHA256Validator>();
  zuvu::validation::log(kModule, "createFromType", zuvu::LOG_LEVEL_WARN, "Validator type (%s) is not defined",
                        name.c_str());
  return nullptr;
}
