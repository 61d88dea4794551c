#include "foundation/net/proxy_settings.h"

#include <cstdlib>

namespace {

std::string env(const char* lower, const char* upper) {
  const char* v = std::getenv(lower);
  if ((!v || !*v) && upper) v = std::getenv(upper);
  return v ? v : "";
}

ProxyServer parseProxy(const std::string& text) {
  ProxyServer server;
  if (text.empty()) return server;
  std::string rest = text;
  server.scheme = "http";
  if (size_t sep = rest.find("://"); sep != std::string::npos) {
    server.scheme = rest.substr(0, sep);
    rest = rest.substr(sep + 3);
  }
  rest = rest.substr(0, rest.find('/'));
  if (size_t at = rest.rfind('@'); at != std::string::npos) rest = rest.substr(at + 1);
  size_t colon = rest.rfind(':');
  bool bracketed = !rest.empty() && rest.front() == '[';
  if (colon != std::string::npos && (!bracketed || rest.find(']') < colon)) {
    server.port = std::atoi(rest.substr(colon + 1).c_str());
    rest = rest.substr(0, colon);
  }
  if (server.port <= 0) server.port = server.scheme == "https" ? 443 : 1080;
  server.host = rest;
  server.enabled = !server.host.empty() && (server.scheme == "http" || server.scheme == "https");
  return server;
}

}  // namespace

SystemProxySettings readSystemProxySettings() {
  SystemProxySettings settings;
  // Only the lower-case http_proxy counts: a CGI program's HTTP_PROXY comes from a request header.
  settings.http = parseProxy(env("http_proxy", nullptr));
  settings.https = parseProxy(env("https_proxy", "HTTPS_PROXY"));
  settings.noProxy = env("no_proxy", "NO_PROXY");
  return settings;
}

std::string proxyForUrl(const SystemProxySettings& settings, const std::string& url) {
  const ProxyServer* server = nullptr;
  if (url.rfind("https://", 0) == 0)
    server = &settings.https;
  else if (url.rfind("http://", 0) == 0)
    server = &settings.http;
  if (!server || !server->enabled) return {};
  return server->scheme + "://" + server->host + ":" + std::to_string(server->port);
}
