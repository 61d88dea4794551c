// The machine's proxy settings as the usual environment variables give them
// (http_proxy, https_proxy, no_proxy).
#pragma once

#include <string>

struct ProxyServer {
  bool enabled = false;
  std::string scheme;  // of the proxy itself: "http" or "https"
  std::string host;
  int port = 0;
  // The credentials the address carries ("scheme://name:password@host:port"), percent-decoded;
  // empty when it carries none.
  std::string userName;
  std::string password;
};

struct SystemProxySettings {
  ProxyServer http;      // for http:// addresses
  ProxyServer https;     // for https:// addresses
  std::string noProxy;   // hosts that go direct, in the usual list form
  bool autoDiscovery = false;       // no such setting exists here; kept for the log's sake
  bool autoConfig = false;
  std::string autoConfigUrl;
};

// Reads the settings: http_proxy for http, https_proxy (or HTTPS_PROXY) for https,
// no_proxy (or NO_PROXY). A proxy address without a port uses 1080 (443 for an https
// proxy). The credentials an address carries are kept beside its host, never in it.
SystemProxySettings readSystemProxySettings();

// The proxy server for a URL, null for none (direct or listed in no_proxy is left to the
// transfer library, which is given noProxy).
const ProxyServer* proxyServerForUrl(const SystemProxySettings& settings, const std::string& url);
// That server as "scheme://host:port", without credentials; "" for none.
std::string proxyForUrl(const SystemProxySettings& settings, const std::string& url);
