// Runs one segment validation or one extraction, so that a comparison script can time it as
// a process beside openssl and unzip on the same files.
//   zip_validation_tool sign <file> <segmentSize> <validationInfo>
//   zip_validation_tool validate <file> <validationInfo>
//   zip_validation_tool extract <archive> <destination>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "foundation/validation/sha256_validator.h"
#include "foundation/validation/validator_factory.h"
#include "foundation/zip/unzip_handler.h"

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "sign" && argc == 5) {
    SHA256Validator validator;
    return validator.createSignatureFile(argv[2], argv[4], static_cast<uint32_t>(std::atol(argv[3]))) ? 0 : 1;
  }
  if (command == "validate" && argc == 4) {
    ValidatorFactory factory;
    std::unique_ptr<ValidatorBase> validator = factory.createFromPath(argv[3]);
    return validator && validator->isAssetValid(argv[2]) ? 0 : 1;
  }
  if (command == "extract" && argc == 4) {
    UnzipHandler handler;
    return handler.extractZip(argv[2], argv[3], false, -1) ? 0 : 1;
  }
  std::fprintf(stderr, "usage: %s sign|validate|extract ...\n", argv[0]);
  return 2;
}
