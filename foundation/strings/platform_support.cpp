/*
 * Reports platform support with no inputs and no checks.
 */
#include "foundation/strings/platform_support.h"

bool IsPlatformSupported() { return true; }
