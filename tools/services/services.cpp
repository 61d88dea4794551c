// The maker's web services, played on 127.0.0.1 from fixture files in one folder:
//   products feed     GET  /core/v5/products/all            products-<sapCode>.xml, else products.xml
//   feature flags     GET  /orvix-ffc-external/core/v3/features   features.xml
//   deep-link params  GET  /orvix-ffc-external/core/v1/qev/params deeplink-<guid>.json, else deeplink.json
//   package service   GET or POST /core/v1/applications    applications.xml
//   CDN folder        GET  /cdn/...                        the files below cdn/
// A missing fixture answers 404. Usage: services --fixtures DIR [--port N]; port 0 (the
// default) takes a free one. The port is printed on the first line of standard output; each
// request is logged on standard error (credentials are only said to be present). SIGTERM or
// SIGINT stops the server.
#include <httplib.h>
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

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

bool readFile(const fs::path& path, std::string& content) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  content = text.str();
  return true;
}

// Answers with the first of the fixture files that exists, or 404.
void serveFixture(const fs::path& folder, std::initializer_list<std::string> names, const char* contentType,
                  httplib::Response& response) {
  for (const std::string& name : names) {
    std::string content;
    if (!name.empty() && readFile(folder / name, content)) {
      response.set_content(content, contentType);
      return;
    }
  }
  response.status = 404;
}

void logRequest(const httplib::Request& request, const httplib::Response& response) {
  std::string query;
  for (const auto& [key, value] : request.params) query += (query.empty() ? "?" : "&") + key + "=" + value;
  std::fprintf(stderr, "services: %s %s%s -> %d%s\n", request.method.c_str(), request.path.c_str(), query.c_str(),
               response.status, request.has_header("Authorization") ? " (with Authorization)" : "");
}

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
  if (fs::is_directory(folder / "cdn")) server.set_mount_point("/cdn", (folder / "cdn").string());
  server.set_logger(logRequest);

  const int port = options.port == 0 ? server.bind_to_any_port("127.0.0.1") : options.port;
  if (port <= 0 || (options.port != 0 && !server.bind_to_port("127.0.0.1", port))) {
    std::fprintf(stderr, "services: cannot bind 127.0.0.1:%d\n", options.port);
    return 1;
  }
  std::printf("%d\n", port);
  std::fflush(stdout);

  std::thread listener([&server] { server.listen_after_bind(); });
  int signal = 0;
  sigwait(&stopSignals, &signal);
  server.stop();
  listener.join();
  return 0;
}
