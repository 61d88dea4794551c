// The telemetry SDK's name for the one descriptor owner (compat/platform/owned_fd.h).
#pragma once

#include "compat/platform/owned_fd.h"

namespace telvor::fq {

using FileHandle = compat::OwnedFd;

}  // namespace telvor::fq
