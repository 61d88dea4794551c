// The maker's web services, played on 127.0.0.1 from fixture files in one folder:
//   products feed     GET  /core/v5/products/all            products-<sapCode>.xml, else products.xml
//   feature flags     GET  /orvix-ffc-external/core/v3/features   features.xml
//   deep-link params  GET  /orvix-ffc-external/core/v1/qev/params deeplink-<guid>.json, else deeplink.json
//   package service   GET or POST /core/v1/applications    applications.xml
//   CDN folder        GET  /cdn/...                        the files below cdn/
//   CDN health check  HEAD or GET /OrvixESD/LUD/healthcheck  200 with an empty body until a reply
//                     is scripted for the path; recorded like the scripted paths
// A missing fixture answers 404. A request body above 16 MiB is refused with 413 (one of no
// stated length with 411) as soon as the headers say so, before any of it is read.
// The identity service (/keyrix/...), the delegated sign-in service (/darq/delegation/...),
// the SDK's feature-flag service (/fg/api/v2/feature: status, Etag and 304 as scripted), the
// home content service (/ucs/... and /int/...) and the sign-in pages (/zuzu/...; a test scripts
// them as redirects to the intercept address, GET /intercept..., which answers an empty page)
// answer what the test scripted for the path (GET or POST), 404 with an empty body while
// nothing is; every request to them is recorded. The test drives them through
//   POST /services-control/reply     {"path": P, "status": N, "headers": [[name, value]...], "body": T}
//   GET  /services-control/requests  [{"method", "path", "query", "headers": [[name, value]...], "body"}...]
//   POST /services-control/reset     forgets the scripted answers and the recorded requests
// The telemetry ingest service (POST /ingest) records every request the same way, its body
// unpacked when it came with "Content-Encoding: gzip", and answers 200 with "{}" until a reply
// is scripted for "/ingest"; the scripted status 999 (kDropConnection) closes the connection
// without any answer, as a server that goes away mid-request does.
// While nothing is scripted for them, the identity and delegation paths play the maker's sign-in
// as a small web site (the demo user; see SignInSite below): GET /keyrix/authorize/v3 answers
// a sign-in page whose "Sign in" form posts back and is redirected to the redirect_uri with a
// code (without a redirect_uri, as the installer's embedded sign-in asks, to the intercept
// address: --intercept URL, a loopback address, else /intercept/ on this server, where the
// installer looks below QEV_SERVICE_BASE_URL); the token grants answer JWT-shaped tokens; the profile, organisations and delegation
// paths answer as the installer reads them, and a delegation completes once its external page
// (GET /darq/delegation/browser/v1/external) is visited. Every redirect goes to loopback only.
// With the site, the feature-flag service answers the demo's flags document (a fetch that names
// its Etag in If-None-Match gets 304) and the questionnaire's answers (POST) are taken with 200.
//   POST /services-control/fail-once  {"path": P, "status": N} the next request to P answers N
//                                     with an empty body, once (a scripted reply stays)
//   POST /services-control/stall      {"path": P} every request to P (any path) is recorded and
//                                     held without an answer, as a server that never answers,
//                                     until the reset or the server's stop lets it go (503)
// (tools/services/services_launcher.h wraps them). Usage: services --fixtures DIR [--port N]
// [--no-signin-site] [--intercept URL] (the identity paths then answer 404 until scripted); port 0 (the
// default) takes a free one. The port is printed on the first line of standard output; each
// request is logged on standard error (credentials are only said to be present). SIGTERM or
// SIGINT stops the server.
#include <httplib.h>
#include <json/json.h>
#include <pthread.h>
#include <signal.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tools/standin_support/standin_files.h"

namespace {

namespace fs = std::filesystem;

struct Options {
  std::string fixtures;
  int port = 0;
  bool signInSite = true;
  std::string intercept;  // where the sign-in page returns when a request names no redirect_uri
};

// True for an http(s) address on the loopback interface: the only place the site sends a
// browser, whatever a request asks. A control character (a line break would write headers of
// its own into the redirect) or anything but a port after the host refuses the address.
bool isLoopbackUrl(const std::string& url) {
  if (std::any_of(url.begin(), url.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; })) return false;
  size_t start = 0;
  if (url.rfind("http://", 0) == 0)
    start = 7;
  else if (url.rfind("https://", 0) == 0)
    start = 8;
  else
    return false;
  const size_t end = url.find_first_of("/?#", start);
  const std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  if (authority.find('@') != std::string::npos) return false;
  std::string host, port;
  if (!authority.empty() && authority[0] == '[') {
    const size_t close = authority.find(']');
    if (close == std::string::npos) return false;
    host = authority.substr(1, close - 1);
    port = authority.substr(close + 1);
  } else {
    const size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string::npos) port = authority.substr(colon);
  }
  if (!port.empty() && (port[0] != ':' || port.size() == 1 || port.size() > 6 ||
                        !std::all_of(port.begin() + 1, port.end(), [](unsigned char c) { return std::isdigit(c); })))
    return false;
  return host == "127.0.0.1" || host == "localhost" || host == "::1";
}

bool parseOptions(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--fixtures" && i + 1 < argc)
      options.fixtures = argv[++i];
    else if (arg == "--port" && i + 1 < argc)
      options.port = std::atoi(argv[++i]);
    else if (arg == "--no-signin-site")
      options.signInSite = false;
    else if (arg == "--intercept" && i + 1 < argc)
      options.intercept = argv[++i];
    else
      return false;
  }
  return !options.fixtures.empty() && fs::is_directory(options.fixtures) && options.port >= 0 &&
         options.port < 65536 && (options.intercept.empty() || isLoopbackUrl(options.intercept));
}

// A fixture name taken from a request value: letters, digits, "-", "_" and "." only, so a
// value cannot leave the fixtures folder.
bool isPlainName(const std::string& value) {
  if (value.empty() || value.find("..") != std::string::npos) return false;
  for (char c : value)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.') return false;
  return true;
}

// Answers with the first of the fixture files that exists, or 404.
void serveFixture(const fs::path& folder, std::initializer_list<std::string> names, const char* contentType,
                  httplib::Response& response) {
  for (const std::string& name : names) {
    std::string content;
    if (!name.empty() && standin::readFile((folder / name).string(), content)) {
      response.set_content(content, contentType);
      return;
    }
  }
  response.status = 404;
}

void logRequest(const httplib::Request& request, const httplib::Response& response) {
  // The URL's query only: a form body's fields (tokens, secrets) stay out of the log.
  const size_t mark = request.target.find('?');
  const std::string query = mark == std::string::npos ? std::string() : request.target.substr(mark);
  std::fprintf(stderr, "services: %s %s%s -> %d%s\n", request.method.c_str(), request.path.c_str(), query.c_str(),
               response.status, request.has_header("Authorization") ? " (with Authorization)" : "");
}

bool sameLetter(char x, char y) {
  return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
}

bool findNoCaseIn(const std::string& text, const std::string& needle) {
  return std::search(text.begin(), text.end(), needle.begin(), needle.end(), sameLetter) != text.end();
}

bool equalsIgnoringCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), sameLetter);
}

// The paths of the identity service and of the delegated sign-in service.
const char* const kScriptedPaths[] = {
    "/keyrix/token/v4",         "/keyrix/profile/v1",  "/keyrix/invalidate_token/v1",
    "/keyrix/invalidate_token/v2", "/keyrix/jumptoken/v1", "/keyrix/authorize/v3",
    "/keyrix/logout/v1",        "/darq/delegation/browser/v1/urls", "/darq/delegation/browser/v1/jump_urls",
    "/keyrix/organizations/v2", "/darq/delegation/browser/v1/requests",
    "/fg/api/v2/feature",
    // The sign-in SDK's log-upload service.
    "/dravo/v1",
    // The home content service (onboarding carousel, questionnaire, answers); "*" stands for
    // one path segment (the product code), and a test scripts the whole path.
    "/ucs/v3/users/me/surfaces/ludi/contents/onboarding/context/*",
    "/ucs/v3/users/me/surfaces/ludi/contents/questionnaire/context/*",
    "/int/v1/users/me/surfaces/ludi/context/*/answers",
    // Sign-in pages: scripted as a redirect (302 and "Location") to an intercept address.
    "/zuzu/signin", "/zuzu/type3"};

// True when path is the scripted path pattern, "*" matching one segment of plain characters.
bool matchesScriptedPattern(const std::string& pattern, const std::string& path) {
  size_t p = 0, q = 0;
  while (p < pattern.size() && q < path.size()) {
    if (pattern[p] == '*') {
      const size_t end = path.find('/', q);
      const std::string segment = path.substr(q, end == std::string::npos ? std::string::npos : end - q);
      if (!isPlainName(segment)) return false;
      q += segment.size();
      ++p;
    } else if (pattern[p++] != path[q++]) {
      return false;
    }
  }
  return p == pattern.size() && q == path.size();
}

// The server's route of a scripted path pattern (the library's routes are regular expressions).
std::string scriptedRoute(const std::string& pattern) {
  std::string route;
  for (char c : pattern) {
    if (c == '*')
      route += "[A-Za-z0-9._-]+";
    else if (c == '.')
      route += "\\.";
    else
      route += c;
  }
  return route;
}

// The sign-in SDK's feature-flag service and the entity tag of the demo's flags.
constexpr const char* kFeatureFlagPath = "/fg/api/v2/feature";
constexpr const char* kDemoFlagsTag = "\"demo-flags-1\"";
// The home content service's answers to the questionnaire.
constexpr const char* kAnswersPattern = "/int/v1/users/me/surfaces/ludi/context/*/answers";
// The largest request body taken in; the sign-in SDK's log uploads and the telemetry batches
// stay far below it.
constexpr size_t kMaxBodyBytes = 16u << 20;

// The refusal of a request whose headers announce a body above kMaxBodyBytes (413), or one of
// no stated length (411), which could grow past it; 0 for a request taken in.
int bodyRefusal(const httplib::Request& request) {
  if (findNoCaseIn(request.get_header_value("Transfer-Encoding"), "chunked")) return 411;
  if (!request.has_header("Content-Length")) return 0;
  const std::string length = request.get_header_value("Content-Length");
  if (length.empty() || length.size() > 12 ||
      !std::all_of(length.begin(), length.end(), [](unsigned char c) { return std::isdigit(c); }))
    return 413;
  return std::stoull(length) > kMaxBodyBytes ? 413 : 0;
}

// The telemetry ingest service's path, and the scripted status that drops the connection.
constexpr const char* kIngestPath = "/ingest";
// The package CDN's health check: reachable unless a test scripts otherwise.
constexpr const char* kHealthCheckPath = "/OrvixESD/LUD/healthcheck";
constexpr int kDropConnection = 999;

// The gzip body unpacked; the body as it came when it is not gzip (the HTTP library may have
// unpacked it already) or does not unpack.
std::string gunzipped(const std::string& body) {
  if (body.size() < 2 || static_cast<unsigned char>(body[0]) != 0x1f || static_cast<unsigned char>(body[1]) != 0x8b)
    return body;
  z_stream stream{};
  if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) return body;
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
  stream.avail_in = static_cast<uInt>(body.size());
  std::string out;
  char buffer[16384];
  int status = Z_OK;
  while (status == Z_OK) {
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof(buffer);
    status = inflate(&stream, Z_NO_FLUSH);
    out.append(buffer, sizeof(buffer) - stream.avail_out);
    if (status == Z_BUF_ERROR && stream.avail_in == 0) break;
  }
  inflateEnd(&stream);
  return status == Z_STREAM_END ? out : body;
}

// Shuts the server's end of the connection from the client's port down, so the client gets no
// answer at all. The HTTP library does not hand out its sockets; they are found by their peer.
void dropConnection(int remotePort) {
  DIR* folder = ::opendir("/proc/self/fd");
  if (!folder) return;
  while (const dirent* entry = ::readdir(folder)) {
    const int fd = std::atoi(entry->d_name);
    if (fd <= 2) continue;
    sockaddr_in peer{};
    socklen_t length = sizeof(peer);
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0 && peer.sin_family == AF_INET &&
        ntohs(peer.sin_port) == remotePort && ntohl(peer.sin_addr.s_addr) == INADDR_LOOPBACK)
      ::shutdown(fd, SHUT_RDWR);
  }
  ::closedir(folder);
}


// ---- The demo sign-in site ----

// Standard base64 with padding, as the sign-in SDK's token reader decodes it.
std::string base64(const std::string& in) {
  static const char* const kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                       static_cast<unsigned char>(in[i + 2]);
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], kAlphabet[v & 63]};
  }
  if (i + 1 == in.size()) {
    const unsigned v = static_cast<unsigned char>(in[i]) << 16;
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    const unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], '='};
  }
  return out;
}

std::string compactJson(const Json::Value& value) {
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  return Json::writeString(writer, value);
}

std::string htmlEscaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// The demo user's sign-in: codes, tokens and browser delegations of one server's life.
class SignInSite {
 public:
  // The identity and delegation paths the site answers; false for any other path.
  bool answer(const httplib::Request& request, httplib::Response& response) {
    const std::string& path = request.path;
    if (path == "/keyrix/authorize/v3") return authorize(request, response);
    if (path == "/keyrix/token/v4") return token(request, response);
    if (path == "/keyrix/profile/v1") return json(profile(), response);
    if (path == "/keyrix/organizations/v2") return organizations(response);
    if (path == "/keyrix/logout/v1" || path == "/keyrix/invalidate_token/v1" || path == "/keyrix/invalidate_token/v2")
      return json(Json::Value(Json::objectValue), response);
    if (path == "/darq/delegation/browser/v1/urls") return delegationUrls(request, response);
    if (path == "/darq/delegation/browser/v1/requests") return delegationStatus(request, response);
    return false;
  }

  // The external page of a delegation: visiting it signs the demo user in for that request.
  void visitExternal(const httplib::Request& request, httplib::Response& response) {
    const std::string id = request.get_param_value("delegated_request_id");
    {
      std::lock_guard<std::mutex> lock(mutex_);
      const auto found = delegations_.find(id);
      if (found == delegations_.end()) {
        response.status = 404;
        response.set_content(page("Unknown sign-in request", "<p>This sign-in request is not known.</p>"),
                             "text/html");
        return;
      }
      found->second = true;
    }
    response.set_content(page("Signed in", "<p>You are signed in as " + std::string(kDemoName) +
                                               ". You can go back to the installer.</p>"),
                         "text/html");
  }

 private:
  static constexpr const char* kDemoUser = "demo-user@DemoOrg";
  static constexpr const char* kDemoEmail = "demo.user@example.test";
  static constexpr const char* kDemoName = "Demo User";

  static std::string page(const std::string& title, const std::string& body) {
    return "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>" + htmlEscaped(title) +
           "</title><style>body{font-family:sans-serif;background:#f4f4f4;margin:0;padding:40px;}"
           "main{background:#fff;max-width:360px;margin:auto;padding:24px;border-radius:8px;}"
           "button{font-size:16px;padding:8px 24px;}</style></head><body><main><h1>" +
           htmlEscaped(title) + "</h1>" + body + "</main></body></html>";
  }

  // GET: the page with the demo user and "Sign in"; POST (the form): to redirect_uri with a code.
  // The installer's embedded sign-in names no redirect_uri: the page then returns to the
  // intercept address the installer watches. Its code buys a device token (grant "device").
  bool authorize(const httplib::Request& request, httplib::Response& response) {
    std::string redirect = request.get_param_value("redirect_uri");
    const std::string state = request.get_param_value("state");
    const bool toIntercept = redirect.empty();
    if (toIntercept) redirect = interceptFor(request);
    if (!isLoopbackUrl(redirect)) {
      response.status = 400;
      response.set_content(page("Sign-in failed", "<p>The address to return to is not on this machine.</p>"),
                           "text/html");
      return true;
    }
    if (request.method == "POST") {
      std::string location = redirect + (redirect.find('?') == std::string::npos ? "?" : "&") + "code=" + newCode();
      if (!state.empty()) location += "&state=" + httplib::detail::encode_query_param(state);
      response.set_redirect(location, 302);
      return true;
    }
    // The form carries the request's own values back; an absent redirect_uri stays absent.
    std::string fields;
    for (const char* name : {"redirect_uri", "state", "response_type", "client_id"}) {
      if (!request.has_param(name) || (toIntercept && std::string(name) == "redirect_uri")) continue;
      fields += "<input type=\"hidden\" name=\"" + std::string(name) + "\" value=\"" +
                htmlEscaped(request.get_param_value(name)) + "\">";
    }
    const std::string form =
        "<form method=\"post\" action=\"/keyrix/authorize/v3\">" + fields + "<p>" + std::string(kDemoName) +
        "<br>" + std::string(kDemoEmail) + "</p>"
        "<button type=\"submit\" id=\"signIn\" autofocus>Sign in</button></form>";
    response.set_content(page("Sign in", form), "text/html");
    return true;
  }

  // The intercept address set at start, else the one the installer takes below the common base
  // address (QEV_SERVICE_BASE_URL + "/intercept"): this server's own loopback origin.
  std::string interceptFor(const httplib::Request& request) const {
    if (!intercept_.empty()) return intercept_;
    return "http://127.0.0.1:" + std::to_string(request.local_port) + "/intercept/";
  }

 public:
  void setIntercept(const std::string& intercept) { intercept_ = intercept; }

 private:
  std::string jwt(const std::string& type, const httplib::Request& request) {
    Json::Value header(Json::objectValue);
    header["alg"] = "none";
    header["typ"] = "JWT";
    Json::Value claims(Json::objectValue);
    claims["id"] = "demo-" + type + "-" + std::to_string(++counter_);
    claims["type"] = type;
    claims["user_id"] = kDemoUser;
    claims["client_id"] = request.get_param_value("client_id");
    claims["device_id"] = request.get_param_value("device_id");
    claims["created_at"] = std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::system_clock::now().time_since_epoch())
                                              .count());
    claims["expires_in"] = "86400000";
    return base64(compactJson(header)) + "." + base64(compactJson(claims)) + ".demo";
  }

  bool token(const httplib::Request& request, httplib::Response& response) {
    const std::string grant = request.get_param_value("grant_type");
    std::lock_guard<std::mutex> lock(mutex_);
    const bool byCode = grant == "authorization_code" || grant == "bearer_authorization_code_device" ||
                        (grant == "device" && request.has_param("code"));
    if (byCode && codes_.erase(request.get_param_value("code")) == 0) {
      response.status = 400;
      response.set_content(R"({"error":"invalid_grant"})", "application/json");
      return true;
    }
    if (!byCode && grant == "device" && deviceTokens_.count(request.get_param_value("device_token")) == 0) {
      response.status = 400;
      response.set_content(R"({"error":"invalid_token"})", "application/json");
      return true;
    }
    if (!byCode && grant != "device") {
      response.status = 400;
      response.set_content(R"({"error":"unsupported_grant_type"})", "application/json");
      return true;
    }
    // The sign-in SDK reads the device token's claims as it stores it: JWT-shaped, as the access token.
    std::string deviceToken = request.get_param_value("device_token");
    if (byCode) {
      deviceToken = jwt("device_token", request);
      deviceTokens_.insert(deviceToken);
    }
    Json::Value answer = profile();
    answer["access_token"] = jwt("access_token", request);
    answer["device_token"] = deviceToken;
    answer["token_type"] = "bearer";
    answer["expires_in"] = Json::UInt64(86400000);
    return json(answer, response);
  }

  static Json::Value profile() {
    Json::Value p(Json::objectValue);
    p["userId"] = kDemoUser;
    p["authId"] = kDemoUser;
    p["email"] = kDemoEmail;
    p["first_name"] = "Demo";
    p["last_name"] = "User";
    p["displayName"] = kDemoName;
    p["countryCode"] = "US";
    p["account_type"] = "type1";
    Json::Value account(Json::objectValue);
    account["serviceLevel"] = "CS_LVL_1";
    account["serviceCode"] = "demo";
    p["serviceAccounts"].append(account);
    return p;
  }

  static bool organizations(httplib::Response& response) {
    Json::Value org(Json::objectValue);
    org["orgName"] = "Demo Organisation";
    org["orgRef"]["ident"] = "DEMO0RG1";
    org["orgRef"]["authSrc"] = "AdobeOrg";
    Json::Value list(Json::arrayValue);
    list.append(org);
    return json(list, response);
  }

  bool delegationUrls(const httplib::Request& request, httplib::Response& response) {
    const std::string redirect = request.get_param_value("redirect_uri");
    if (!isLoopbackUrl(redirect)) {
      response.status = 400;
      return true;
    }
    std::string id;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      id = "demo-request-" + std::to_string(++counter_);
      delegations_[id] = false;
    }
    // The server's own loopback address, whatever Host the request named.
    const std::string base = "http://127.0.0.1:" + std::to_string(request.local_port);
    Json::Value answer(Json::objectValue);
    answer["internal_url"] = redirect + (redirect.find('?') == std::string::npos ? "?" : "&") +
                             "delegated_request_id=" + id;
    answer["external_url"] = base + "/darq/delegation/browser/v1/external?delegated_request_id=" + id;
    return json(answer, response);
  }

  bool delegationStatus(const httplib::Request& request, httplib::Response& response) {
    const std::string id = request.get_param_value("delegated_request_id");
    Json::Value answer(Json::objectValue);
    answer["retry_interval"] = 1;
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = delegations_.find(id);
    if (found == delegations_.end()) {
      response.status = 404;
      return true;
    }
    if (found->second) {
      answer["status"] = "COMPLETE";
      const std::string code = "demo-code-" + std::to_string(++counter_);
      codes_.insert(code);
      answer["authorization_code"] = code;
      delegations_.erase(found);
    } else {
      answer["status"] = "PENDING";
    }
    return json(answer, response);
  }

  std::string newCode() {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string code = "demo-code-" + std::to_string(++counter_);
    codes_.insert(code);
    return code;
  }

  static bool json(const Json::Value& value, httplib::Response& response) {
    response.set_content(compactJson(value), "application/json");
    return true;
  }

  std::mutex mutex_;
  uint64_t counter_ = 0;
  std::set<std::string> codes_;
  std::set<std::string> deviceTokens_;  // issued for a code; each buys access tokens again
  std::map<std::string, bool> delegations_;  // request id -> external page visited
  std::string intercept_;  // set before the server starts
};

struct ScriptedReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// The scripted answers per path and the requests received, shared by the server threads.
class Script {
 public:
  void answer(const httplib::Request& request, httplib::Response& response) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      recorded_.append(record(request));
      const auto failing = failOnce_.find(request.path);
      if (failing != failOnce_.end()) {
        response.status = failing->second;
        failOnce_.erase(failing);
        return;
      }
      const auto found = replies_.find(request.path);
      if (found != replies_.end()) {
        send(found->second, response);
        return;
      }
    }
    if (!siteOn_ || !(site_.answer(request, response) || answerDemo(request, response))) response.status = 404;
  }

  // The demo world's other services, while nothing is scripted for them: the sign-in SDK's
  // feature flags (one release of the base client, with its entity tag; a fetch that names the
  // tag gets 304) and the questionnaire's answers (taken).
  static bool answerDemo(const httplib::Request& request, httplib::Response& response) {
    if (request.path == kFeatureFlagPath) {
      if (request.get_header_value("If-None-Match") == kDemoFlagsTag) {
        response.status = 304;
        return true;
      }
      Json::Value version(Json::objectValue);
      version["k"] = "FeatureFlagsVersion";
      version["v"] = base64("demo-1");
      Json::Value release(Json::objectValue);
      release["release_name"] = "demo";
      release["features"] = Json::Value(Json::arrayValue);
      release["meta"].append(version);
      Json::Value flags(Json::objectValue);
      flags["ttl"] = 86400;
      flags["clients"]["ZynBaseFeatureClient"]["releases"].append(release);
      response.set_header("Etag", kDemoFlagsTag);
      response.set_content(compactJson(flags), "application/json");
      return true;
    }
    if (request.method == "POST" && matchesScriptedPattern(kAnswersPattern, request.path)) {
      response.set_content("{}", "application/json");
      return true;
    }
    return false;
  }

  // Without the site the identity and delegation paths answer 404 until scripted.
  void setSignInSite(bool on) { siteOn_ = on; }

  SignInSite& site() { return site_; }

  // A control request's body: one JSON object.
  static bool parseScript(const std::string& text, Json::Value& script) {
    Json::CharReaderBuilder builder;
    std::string errors;
    std::istringstream in(text);
    return Json::parseFromStream(builder, in, &script, &errors) && script.isObject();
  }

  // Takes {"path", "status"}: the next request to that path fails with the status, once.
  bool setFailOnce(const std::string& text) {
    Json::Value script;
    if (!parseScript(text, script)) return false;
    const Json::Value& path = script["path"];
    const Json::Value& status = script["status"];
    if (!path.isString() || !isScriptedPath(path.asString()) || !status.isInt() || status.asInt() < 400 ||
        status.asInt() > 599)
      return false;
    std::lock_guard<std::mutex> lock(mutex_);
    failOnce_[path.asString()] = status.asInt();
    return true;
  }

  // Takes {"path"}: requests to it are held from now on (see holdWhileStalled).
  bool setStall(const std::string& text) {
    Json::Value script;
    if (!parseScript(text, script)) return false;
    const Json::Value& path = script["path"];
    if (!path.isString() || path.asString().empty() || path.asString()[0] != '/') return false;
    std::lock_guard<std::mutex> lock(mutex_);
    stalled_.insert(path.asString());
    return true;
  }

  // A request to a stalled path is recorded and held until the stall is taken back or the server
  // stops; false (at once) for any other request.
  bool holdWhileStalled(const httplib::Request& request) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!stalled_.count(request.path)) return false;
    recorded_.append(record(request));
    released_.wait(lock, [&] { return stopping_ || !stalled_.count(request.path); });
    return true;
  }

  // Lets every held request go, so that the server's threads can end.
  void stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    released_.notify_all();
  }

  // The ingest service: recorded with the body unpacked; 200 "{}" unless scripted otherwise.
  void answerIngest(const httplib::Request& request, httplib::Response& response) {
    std::lock_guard<std::mutex> lock(mutex_);
    Json::Value entry = record(request);
    if (equalsIgnoringCase(request.get_header_value("Content-Encoding"), "gzip")) entry["body"] = gunzipped(request.body);
    recorded_.append(entry);
    const auto found = replies_.find(kIngestPath);
    if (found == replies_.end()) {
      response.set_content("{}", "application/json");
      return;
    }
    if (found->second.status == kDropConnection) {
      dropConnection(request.remote_port);
      response.status = 500;  // never arrives
      return;
    }
    send(found->second, response);
  }

  // The CDN health check: recorded; 200 with an empty body unless scripted otherwise.
  void answerHealthCheck(const httplib::Request& request, httplib::Response& response) {
    std::lock_guard<std::mutex> lock(mutex_);
    recorded_.append(record(request));
    const auto found = replies_.find(kHealthCheckPath);
    if (found != replies_.end()) send(found->second, response);
  }

  // Takes {"path", "status", "headers", "body"}; false for a malformed script or an unknown path.
  bool setReply(const std::string& text) {
    Json::Value script;
    if (!parseScript(text, script)) return false;
    const Json::Value& path = script["path"];
    if (!path.isString() ||
        !(isScriptedPath(path.asString()) || path.asString() == kIngestPath || path.asString() == kHealthCheckPath))
      return false;
    ScriptedReply reply;
    if (script.isMember("status")) {
      if (!script["status"].isInt() || script["status"].asInt() < 100 || script["status"].asInt() > 999) return false;
      reply.status = script["status"].asInt();
    }
    if (script.isMember("body")) {
      if (!script["body"].isString()) return false;
      reply.body = script["body"].asString();
    }
    if (script.isMember("headers")) {
      if (!script["headers"].isArray()) return false;
      for (const Json::Value& header : script["headers"]) {
        if (!header.isArray() || header.size() != 2 || !header[0].isString() || !header[1].isString() ||
            header[0].asString().empty())
          return false;
        reply.headers.emplace_back(header[0].asString(), header[1].asString());
      }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    replies_[path.asString()] = std::move(reply);
    return true;
  }

  std::string requests() {
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    std::lock_guard<std::mutex> lock(mutex_);
    return Json::writeString(writer, recorded_);
  }

  void reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    replies_.clear();
    failOnce_.clear();
    stalled_.clear();
    released_.notify_all();
    recorded_ = Json::Value(Json::arrayValue);
  }

  static bool isScriptedPath(const std::string& path) {
    return std::any_of(std::begin(kScriptedPaths), std::end(kScriptedPaths),
                       [&path](const char* pattern) { return matchesScriptedPattern(pattern, path); });
  }

 private:
  // Sent as scripted; a scripted "Content-Type" takes the place of the default.
  static void send(const ScriptedReply& reply, httplib::Response& response) {
    response.status = reply.status;
    std::string type = "application/json";
    for (const auto& [name, value] : reply.headers) {
      if (equalsIgnoringCase(name, "Content-Type"))
        type = value;
      else
        response.set_header(name, value);
    }
    response.set_content(reply.body, type);
  }

  static Json::Value record(const httplib::Request& request) {
    Json::Value entry(Json::objectValue);
    entry["method"] = request.method;
    entry["path"] = request.path;
    const size_t mark = request.target.find('?');
    entry["query"] = mark == std::string::npos ? std::string() : request.target.substr(mark + 1);
    Json::Value headers(Json::arrayValue);
    for (const auto& [name, value] : request.headers) {
      // The server's own notes on the connection, not sent by the client.
      if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT") continue;
      Json::Value pair(Json::arrayValue);
      pair.append(name);
      pair.append(value);
      headers.append(pair);
    }
    entry["headers"] = headers;
    entry["body"] = request.body;
    return entry;
  }

  std::mutex mutex_;
  std::map<std::string, ScriptedReply> replies_;
  std::map<std::string, int> failOnce_;
  std::set<std::string> stalled_;
  std::condition_variable released_;
  bool stopping_ = false;
  Json::Value recorded_{Json::arrayValue};
  SignInSite site_;
  bool siteOn_ = true;
};

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parseOptions(argc, argv, options)) {
    std::fprintf(stderr, "usage: services --fixtures DIR [--port N] [--no-signin-site] [--intercept URL]\n");
    return 2;
  }
  // The server threads must not take the stop signals; the main thread waits for them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // It stops with the process that started it: a test halted midway (by a sanitizer's report)
  // leaves no server behind holding the test's output open.
  const pid_t parent = getppid();
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() != parent) return 0;
  // A dropped connection must not end the program when the library writes to it.
  signal(SIGPIPE, SIG_IGN);

  const fs::path folder = options.fixtures;
  httplib::Server server;
  server.Get("/core/v5/products/all", [folder](const httplib::Request& request, httplib::Response& response) {
    const std::string code = request.get_param_value("sapCode");
    serveFixture(folder, {isPlainName(code) ? "products-" + code + ".xml" : std::string(), "products.xml"},
                 "application/xml", response);
  });
  server.Get("/orvix-ffc-external/core/v3/features", [folder](const httplib::Request&, httplib::Response& response) {
    serveFixture(folder, {"features.xml"}, "application/xml", response);
  });
  server.Get("/orvix-ffc-external/core/v1/qev/params",
             [folder](const httplib::Request& request, httplib::Response& response) {
               const std::string guid = request.get_header_value("x-orvix-qev-guid");
               serveFixture(folder, {isPlainName(guid) ? "deeplink-" + guid + ".json" : std::string(), "deeplink.json"},
                            "application/json", response);
             });
  auto applications = [folder](const httplib::Request&, httplib::Response& response) {
    serveFixture(folder, {"applications.xml"}, "application/xml", response);
  };
  server.Get("/core/v1/applications", applications);
  server.Post("/core/v1/applications", applications);
  Script script;
  script.setSignInSite(options.signInSite);
  script.site().setIntercept(options.intercept);
  for (const char* path : kScriptedPaths) {
    auto answer = [&script](const httplib::Request& request, httplib::Response& response) {
      script.answer(request, response);
    };
    server.Get(scriptedRoute(path), answer);
    server.Post(scriptedRoute(path), answer);
  }
  server.Post(kIngestPath, [&script](const httplib::Request& request, httplib::Response& response) {
    script.answerIngest(request, response);
  });
  // The HTTP library answers HEAD through the GET routes (without the body).
  server.Get(kHealthCheckPath, [&script](const httplib::Request& request, httplib::Response& response) {
    script.answerHealthCheck(request, response);
  });
  // The sign-in intercept address below the common base (QEV_SERVICE_BASE_URL + "/intercept"):
  // an empty page, so a sign-in flow that ends there finishes its load.
  server.Get("/intercept(/.*)?", [](const httplib::Request&, httplib::Response& response) {
    response.set_content("<html><body></body></html>", "text/html");
  });
  server.Get("/darq/delegation/browser/v1/external", [&script](const httplib::Request& request,
                                                               httplib::Response& response) {
    script.site().visitExternal(request, response);
  });
  server.Post("/services-control/fail-once", [&script](const httplib::Request& request, httplib::Response& response) {
    response.status = script.setFailOnce(request.body) ? 204 : 400;
  });
  server.Post("/services-control/stall", [&script](const httplib::Request& request, httplib::Response& response) {
    response.status = script.setStall(request.body) ? 204 : 400;
  });
  server.Post("/services-control/reply", [&script](const httplib::Request& request, httplib::Response& response) {
    response.status = script.setReply(request.body) ? 204 : 400;
  });
  server.Get("/services-control/requests", [&script](const httplib::Request&, httplib::Response& response) {
    response.set_content(script.requests(), "application/json");
  });
  server.Post("/services-control/reset", [&script](const httplib::Request&, httplib::Response& response) {
    script.reset();
    response.status = 204;
  });
  if (fs::is_directory(folder / "cdn")) server.set_mount_point("/cdn", (folder / "cdn").string());
  // A body too large is refused once the headers are read, before any of it is: the connection
  // then closes, so what the client still sends is never taken in.
  server.set_pre_routing_handler([&script](const httplib::Request& request, httplib::Response& response) {
    // A stalled path answers only once it is let go, and then as a server that gave up.
    const int refusal = script.holdWhileStalled(request) ? 503 : bodyRefusal(request);
    if (refusal == 0) return httplib::Server::HandlerResponse::Unhandled;
    response.status = refusal;
    response.set_header("Connection", "close");
    return httplib::Server::HandlerResponse::Handled;
  });
  server.set_payload_max_length(kMaxBodyBytes);
  server.set_logger(logRequest);

  const int port = options.port == 0 ? server.bind_to_any_port("127.0.0.1") : options.port;
  if (port <= 0 || (options.port != 0 && !server.bind_to_port("127.0.0.1", port))) {
    std::fprintf(stderr, "services: cannot bind 127.0.0.1:%d\n", options.port);
    return 1;
  }
  std::thread listener([&server] { server.listen_after_bind(); });
  // The port goes out once the listener runs: a stop that came earlier would find no listener to
  // end, and the program would never exit.
  for (int i = 0; i < 5000 && !server.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::printf("%d\n", port);
  std::fflush(stdout);
  int signal = 0;
  sigwait(&stopSignals, &signal);
  script.stop();
  server.stop();
  listener.join();
  return 0;
}
