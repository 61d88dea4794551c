// Whether the installer runs on a platform it supports.
#pragma once

// Always true: every OS the installer starts on is supported.
bool IsPlatformSupported();
