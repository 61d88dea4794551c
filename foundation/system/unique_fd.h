// The installer's name for the one descriptor owner (compat/platform/owned_fd.h).
#pragma once

#include "compat/platform/owned_fd.h"

namespace zuvu {

using UniqueFd = compat::OwnedFd;

}  // namespace zuvu
