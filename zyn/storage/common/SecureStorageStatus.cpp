/*
 * Status 7 becomes "SecureStorageStatus:7"; unlisted values are formatted the same way.
 */
#include "zyn/storage/common/SecureStorageStatus.h"

namespace orvix::zyn {

std::string GetSecureStorageStatusString(uint32_t status) { return "SecureStorageStatus:" + std::to_string(status); }

}  // namespace orvix::zyn
