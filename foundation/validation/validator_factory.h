// Makes the validator that a validationInfo document's algorithm names, loaded with that document.
#pragma once

#include <memory>
#include <string>

class ValidatorBase;

class ValidatorFactory {
 public:
  ValidatorFactory() = default;
  virtual ~ValidatorFactory();

  // A validator initialised from the document file at path; null when it cannot be built.
  virtual std::unique_ptr<ValidatorBase> createFromPath(const std::string& path);
  // A validator initialised from the document text; null when it cannot be built.
  virtual std::unique_ptr<ValidatorBase> createFromString(const std::string& xmlText);
  // An empty validator for "TYPE1" (MD5) or "TYPE2" (SHA-256), exact text; null otherwise.
  virtual std::unique_ptr<ValidatorBase> createFromType(const std::string& name);
};
