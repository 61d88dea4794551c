// The installer application's log function and the one way installer components log: the
// process-wide callback pointer with the library tag "QevB".
#pragma once

#include "foundation/log/log_levels.h"
#include "foundation/log/log_sink.h"

// The installer's library tag.
inline constexpr const char* kQevLibraryTag = "QevB";

// The installer application's LogCallback: hands the message to the application context's
// logger (library and module become its third and fourth context strings, the error tag the
// entry's context); drops it while no context is published or the context has no logger.
// Always 0.
int appLogCallback(int level, const char* library, const char* module, const char* context, const char* errorTag,
                   const char* format, ...) ZUVU_PRINTF(6, 7);

// The process-wide callback every installer component logs through; statically appLogCallback.
// Tests may replace it.
extern LogCallback gQevLogCallback;

// Logs one installer line through gQevLogCallback with the tag "QevB" and an empty context;
// a null error tag is passed as empty.
void qevLog(const char* module, int level, const char* errorTag, const char* format, ...) ZUVU_PRINTF(4, 5);
