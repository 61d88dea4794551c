// The maker's web services, played on 127.0.0.1 from fixture files in one folder:
//   products feed     GET  /core/v5/products/all            products-<sapCode>.xml, else products.xml
//   feature flags     GET  /orvix-ffc-external/core/v3/features   features.xml
//   deep-link params  GET  /orvix-ffc-external/core/v1/qev/params deeplink-<guid>.json, else deeplink.json
//   package service   GET or POST /core/v1/applications    applications.xml
//   CDN folder        GET  /cdn/...                        the files below cdn/
//   CDN health check  HEAD or GET /OrvixESD/LUD/healthcheck  200 with an empty body until a reply
//                     is scripted for the path; recorded like the scripted paths
// A missing fixture answers 404.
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
// (tools/services/services_launcher.h wraps them). Usage: services --fixtures DIR [--port N]; port 0 (the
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
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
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
};

bool parseOptions(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--fixtures" && i + 1 < argc)
      options.fixtures = argv[++i];
    else if (arg == "--port" && i + 1 < argc)
      options.port = std::atoi(argv[++i]);
    else
      return false;
  }
  return !options.fixtures.empty() && fs::is_directory(options.fixtures) && options.port >= 0 && options.port < 65536;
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

bool equalsIgnoringCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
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

struct ScriptedReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// The scripted answers per path and the requests received, shared by the server threads.
class Script {
 public:
  void answer(const httplib::Request& request, httplib::Response& response) {
    std::lock_guard<std::mutex> lock(mutex_);
    recorded_.append(record(request));
    const auto found = replies_.find(request.path);
    if (found == replies_.end()) {
      response.status = 404;
      return;
    }
    send(found->second, response);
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
    Json::CharReaderBuilder builder;
    std::string errors;
    std::istringstream in(text);
    if (!Json::parseFromStream(builder, in, &script, &errors) || !script.isObject()) return false;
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
  Json::Value recorded_{Json::arrayValue};
};

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parseOptions(argc, argv, options)) {
    std::fprintf(stderr, "usage: services --fixtures DIR [--port N]\n");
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
  server.stop();
  listener.join();
  return 0;
}
