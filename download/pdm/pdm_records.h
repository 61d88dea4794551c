// The records that cross the package download manager's facade: the parameters of one
// operation, its status, its error record, the operation types, states and error codes, and
// the client callback.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "download/engine/settings/download_preferences.h"

namespace orvix::PackageDownloadManager {

class IPdmIntercept;

// Kinds of operation (PdmInitParams::operationType).
enum PdmOperationType : int32_t {
  PDM_OPERATION_PACKAGE = 0,             // package by manifest URL, in a new folder under /tmp
  PDM_OPERATION_SINGLE_FILE = 1,         // one file into operationLocation
  PDM_OPERATION_PACKAGE_DATA = 2,        // package whose manifest XML is initiatorData
  PDM_OPERATION_OVERLAPPED_EXTRACT = 3,  // as 2, the ZIP asset unpacked while it downloads
};

// Operation states (PdmStatus::state), single bits.
enum PdmState : int32_t {
  PDM_STATE_PAUSED_WITH_ERROR = 2,      // a retryable failure; waits to be destroyed
  PDM_STATE_FATAL = 4,                  // a failure the user cannot retry
  PDM_STATE_IDLE = 8,                   // constructed or cancelled
  PDM_STATE_RUNNING = 16,               // the manager thread runs
  PDM_STATE_COMPLETED = 32,             // the sequence ran to its end (types 0, 1, 2)
  PDM_STATE_EXTRACTION_FAILED = 64,     // type 3 ended, the overlapped extraction failed
  PDM_STATE_EXTRACTION_COMPLETED = 128, // type 3 ended, the overlapped extraction did not fail
};

// Error codes (PdmErrorInfo::errorCode) besides the engine error types passed through.
enum PdmErrorCode : int32_t {
  PDM_ERROR_NONE = 0,                  // no error
  PDM_ERROR_MANIFEST = -3,             // manifest or validation data unusable
  PDM_ERROR_FILE_EXISTS = -190,        // target exists, or engine file-system/path errors
  PDM_ERROR_DOWNLOAD_OTHER = -210,     // any other engine error type
  PDM_ERROR_SIGNATURE = -220,          // the file failed the code-signature check
  PDM_ERROR_EXECUTION = -230,          // executing the asset failed
};

// Facade results of init and run.
enum PdmResult : int32_t {
  PDM_OK = 0,                  // done
  PDM_RUN_REFUSED = 30,        // running, paused with error or a finished type 3 operation
  PDM_RUN_FAILED = -1,         // no state sequence, or the manager thread did not start
  PDM_INVALID_PARAMS = -10,    // init refused
  PDM_NOT_INITIALISED = -40,   // run before a successful init
};

// Kinds of the client callback.
enum PdmInterceptKind : int32_t {
  PDM_INTERCEPT_STATUS = 0,  // PdmStatus: the progress grew
  PDM_INTERCEPT_ERROR = 1,   // PdmErrorInfo: an error was recorded
};

struct PdmInitParams {
  int32_t operationType = PDM_OPERATION_SINGLE_FILE;
  std::string relativePathPrefix;  // put before relative asset and validation paths
  std::string initiatorUrl;        // manifest URL (type 0) or file URL (type 1)
  std::string headCallUrl;         // type 1: the URL of the size request
  std::string initiatorData;       // types 2 and 3: the manifest XML
  std::string operationLocation;   // the operation's local folder
  std::string targetFileName;      // empty: the last path component of the file URL
  std::string extractionFolder;    // type 3: where the overlapped extraction unpacks
  int32_t extractionMode = -1;     // handed to the ZIP reader of the overlapped extraction
  bool reserved = true;            // not read
  bool validateSignature = true;   // type 1: the file must be signed by the maker
  bool addUserAgentHeader = false; // "User-Agent" on the validation-data download
  IPdmIntercept* intercept = nullptr;
  uint64_t expectedFileSize = 0;   // type 1 single-stream: size for progress; 0 unknown
};

// The parameter record with the preference record that always travels behind it.
struct PdmInitBlock {
  PdmInitParams params;
  zure::DownloadPreferences preferences;
};

struct PdmStatus {
  int32_t progressPercent = -1;  // 0-100, -1 before the first report; only grows
  uint64_t assetSize = 0;        // the package asset's size from the manifest
  int32_t state = PDM_STATE_IDLE;
  uint64_t extractedBytes = 0;   // type 3: bytes unpacked so far
};

struct PdmErrorInfo {
  PdmErrorInfo() = default;
  PdmErrorInfo(int32_t code, bool retryable, std::string chain)
      : errorCode(code), userRetryable(retryable), errorCodeChain(std::move(chain)) {}

  int32_t errorCode = PDM_ERROR_NONE;
  bool userRetryable = true;       // true: paused with error (2); false: fatal (4)
  std::string errorCodeChain;      // "P:x,PS:y,Z:z", newest first
  std::string failedDownloadUrl;   // the URL of a failed download
};

class IPdmIntercept {
 public:
  virtual ~IPdmIntercept() = default;
  // Receives the instance's status (kind 0) or error record (kind 1); the result is ignored.
  // Called on the manager thread with the instance lock held: return quickly.
  virtual int32_t intercept(int32_t* kind, void* record, uint32_t size) = 0;
};

}  // namespace orvix::PackageDownloadManager
