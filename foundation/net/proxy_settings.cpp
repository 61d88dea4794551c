#include "foundation/net/proxy_settings.h"

#include <cstdlib>

#include "foundation/strings/string_utils.h"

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
  if (size_t at = rest.rfind('@'); at != std::string::npos) {
    const std::string userInfo = rest.substr(0, at);
    rest = rest.substr(at + 1);
    const size_t colon = userInfo.find(':');
    server.userName = userInfo.substr(0, colon);
    server.password = colon == std::string::npos ? std::string() : userInfo.substr(colon + 1);
    // Text that does not decode is taken as written.
    StringUtils::urlDecodeInPlace(server.userName);
    StringUtils::urlDecodeInPlace(server.password);
  }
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

const ProxyServer* proxyServerForUrl(const SystemProxySettings& settings, const std::string& url) {
  const ProxyServer* server = nullptr;
  if (url.rfind("https://", 0) == 0)
    server = &settings.https;
  else if (url.rfind("http://", 0) == 0)
    server = &settings.http;
  return server && server->enabled ? server : nullptr;
}

std::string proxyForUrl(const SystemProxySettings& settings, const std::string& url) {
  const ProxyServer* server = proxyServerForUrl(settings, url);
  return server ? server->scheme + "://" + server->host + ":" + std::to_string(server->port) : std::string();
}
