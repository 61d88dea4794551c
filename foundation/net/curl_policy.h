// The rules every libcurl transfer of the installer follows, in one place for the HTTP client
// and the download engine.
#pragma once

typedef void CURL;

namespace zuvu::net {

// Initialises libcurl once per process; call before making the first handle.
void initCurlOnce();

// Peers, servers and proxies alike, are always verified, with TLS 1.2 or newer.
void applyTlsPolicy(CURL* handle);

}  // namespace zuvu::net
