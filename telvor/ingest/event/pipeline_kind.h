// The kinds of event pipeline of an ingest instance; each keeps its events in its own folder.
#pragma once

#include <cstdint>

namespace telvor {

enum class PipelineKind : int32_t {
  meta = 0,          // the SDK's own events
  auth_invalid = 1,  // authenticated events that could not be read back
  auth = 2,          // events sent with the user's identity
  anon_invalid = 3,  // anonymous events that could not be read back
  anon = 4,          // events sent without identity
  multi_part = 5,    // the multi-part queue, which is no pipeline of its own
};

// "meta", "auth_invalid", "auth", "anon_invalid", "anon"; "unknown" for any other value.
const char* pipelineKindToString(PipelineKind kind);

}  // namespace telvor
