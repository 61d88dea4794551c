// The download engine's public surface: a process-wide library reference that opens and closes
// the engine log ("DLM.log"), and one file-downloader handle per file whose operations forward
// to that file's FileDownloadManager. Every result is a DleResult (0 success).
#pragma once

#include <cstdint>

namespace zure {

class IDleIntercept;
struct DleErrorInfo;
struct DownloadPreferences;
struct FileDownloadInput;

// Opaque tokens handed to the client.
struct DleLibrary;
struct FileDownloaderHandle;
using DleLibRef = DleLibrary*;
using DleHandle = FileDownloaderHandle*;

// The engine's version, written to its log.
inline constexpr const char* kZureVersion = "6.5.0.13";

// Opens the engine log and writes the start banner; fills an empty slot with a new reference
// (0), or leaves a filled one as it is (30). -3 for a null slot.
int32_t initLibRef(DleLibRef* slot);
// Writes the end banner, closes the engine log and destroys the reference: 0; -3 when the slot
// is null or empty.
int32_t closeLibRef(DleLibRef* slot);

// Creates a handle with an idle manager in an empty slot: 0; -3 without a reference or slot;
// 30 when the slot already holds a handle; -1 when memory is exhausted (slot emptied).
int32_t createFileDownloader(DleLibRef ref, DleHandle* slot);
// Stops and destroys the handle and empties the slot: the stop result (0); -3 for an empty slot.
int32_t closeFileDownloader(DleHandle* slot);

// Registers an intercept for one event kind. 0 (-3 for a null handle).
int32_t addFileDownloaderIntercept(DleHandle handle, int32_t kind, IDleIntercept* intercept);
// Initialises the download of one file: 0; 30 already initialised; -1 invalid input.
int32_t initFileDownloader(DleHandle handle, const FileDownloadInput& input);
// HEAD request: 0 with the remote size and whether several streams can be used; -4; -2.
int32_t getRemoteFileInfo(DleHandle handle, uint64_t& fileSize, bool& rangeSupport);
// New preferences: 0; -4 not initialised; 20 while running.
int32_t setFileDownloaderPreference(DleHandle handle, const DownloadPreferences& preferences);
// Starts the download: 0; -4; 30 not idle; -1 or -2 the set-up failed.
int32_t startFileDownloader(DleHandle handle);
// Pauses: 0; -4; 10 not running.
int32_t pauseFileDownloader(DleHandle handle);
// Resumes: 0 (also when not paused); -4; -2 the ETag check failed; -999 the file changed.
int32_t resumeFileDownloader(DleHandle handle);
// Stops whatever runs; the handle must be initialised again before the next start. 0.
int32_t stopFileDownloader(DleHandle handle);
// Copies the last error record. 0.
int32_t getFileDownloaderError(DleHandle handle, DleErrorInfo& error);

}  // namespace zure
