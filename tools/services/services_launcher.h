// For SDK tests: runs the local services program from the build's tools folder on a free loopback
// port (plain POSIX, no installer code), scripts the answers of the identity, delegated sign-in
// and telemetry ingest services and reads back the requests they received. Stopped when the
// object goes.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <json/json.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace services_launch {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The telemetry ingest service's path, and the status that, scripted for it, closes the
// connection without an answer.
inline constexpr const char* kIngestPath = "/ingest";
inline constexpr int kDropConnection = 999;

// What a scripted path answers.
struct Reply {
  int status = 200;
  HeaderList headers;
  std::string body;
};

// One request as the services received it.
struct Recorded {
  std::string method;
  std::string path;
  std::string query;  // the raw text after "?", "" without one
  HeaderList headers;
  std::string body;

  // The first value of a header, its name matched without regard to case; "" when absent.
  std::string header(const std::string& name) const {
    for (const auto& [key, value] : headers)
      if (::strcasecmp(key.c_str(), name.c_str()) == 0) return value;
    return std::string();
  }
};

class ServicesLauncher {
 public:
  ServicesLauncher() = default;
  ServicesLauncher(const ServicesLauncher&) = delete;
  ServicesLauncher& operator=(const ServicesLauncher&) = delete;
  ~ServicesLauncher() { stop(); }

  // Starts the program below $TEST_BINARY_DIR with the committed fixtures and reads the port it
  // prints first; false when it cannot start. Without signInSite the identity and delegation
  // paths answer 404 until a test scripts them.
  bool start(bool signInSite = false) {
    const char* build = std::getenv("TEST_BINARY_DIR");
    if (!build || pid_ > 0) return false;
    const std::string program = std::string(build) + "/tools/bin/services";
    const std::string fixtures = std::string(build) + "/tools/services/fixtures";
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    std::vector<char*> argv = {const_cast<char*>(program.c_str()), const_cast<char*>("--fixtures"),
                               const_cast<char*>(fixtures.c_str())};
    if (!signInSite) argv.push_back(const_cast<char*>("--no-signin-site"));
    argv.push_back(nullptr);
    const int spawned = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (spawned != 0) {
      pid_ = -1;
      ::close(fds[0]);
      return false;
    }
    // The first line is the port; end of file means the program gave up.
    std::string line;
    char c = 0;
    ssize_t got = 0;
    while ((got = ::read(fds[0], &c, 1)) == 1 || (got < 0 && errno == EINTR))
      if (got == 1) {
        if (c == '\n') break;
        line += c;
      }
    ::close(fds[0]);
    port_ = std::atoi(line.c_str());
    if (port_ <= 0) stop();
    return port_ > 0;
  }

  // Stops the program and waits for it. Safe to repeat.
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    port_ = 0;
  }

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Scripts the answer of one of the services' paths; false when the program refused it.
  bool setReply(const std::string& path, const Reply& reply) {
    Json::Value script(Json::objectValue);
    script["path"] = path;
    script["status"] = reply.status;
    script["body"] = reply.body;
    Json::Value headers(Json::arrayValue);
    for (const auto& [name, value] : reply.headers) {
      Json::Value pair(Json::arrayValue);
      pair.append(name);
      pair.append(value);
      headers.append(pair);
    }
    script["headers"] = headers;
    return control("/services-control/reply", script);
  }

  // The requests the services received since the start or the last reset, oldest first.
  std::vector<Recorded> requests() const {
    std::vector<Recorded> out;
    std::string text;
    if (exchange("GET", "/services-control/requests", "", text) != 200) return out;
    Json::Value list;
    Json::CharReaderBuilder reader;
    std::string errors;
    std::istringstream in(text);
    if (!Json::parseFromStream(reader, in, &list, &errors) || !list.isArray()) return out;
    for (const Json::Value& entry : list) {
      Recorded request;
      request.method = entry["method"].asString();
      request.path = entry["path"].asString();
      request.query = entry["query"].asString();
      for (const Json::Value& header : entry["headers"])
        request.headers.emplace_back(header[0].asString(), header[1].asString());
      request.body = entry["body"].asString();
      out.push_back(std::move(request));
    }
    return out;
  }

  // The recorded requests to one path, oldest first.
  std::vector<Recorded> requestsTo(const std::string& path) const {
    std::vector<Recorded> out;
    for (Recorded& request : requests())
      if (request.path == path) out.push_back(std::move(request));
    return out;
  }

  // The next request to path answers status (400..599) with an empty body, once; then the path
  // answers as before (its scripted reply, or the sign-in site's answer).
  bool failOnce(const std::string& path, int status) {
    Json::Value script(Json::objectValue);
    script["path"] = path;
    script["status"] = status;
    return control("/services-control/fail-once", script);
  }

  // Every request to path is held without an answer, as by a server that took the connection
  // and never answers, until reset (or stop) lets it go.
  bool stall(const std::string& path) {
    Json::Value script(Json::objectValue);
    script["path"] = path;
    return control("/services-control/stall", script);
  }

  // Posts a script to a control path; true when it was taken.
  bool control(const std::string& target, const Json::Value& script) const {
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    std::string answer;
    return exchange("POST", target, Json::writeString(writer, script), answer) == 204;
  }

  // Forgets the scripted answers and the recorded requests.
  bool reset() {
    std::string answer;
    return exchange("POST", "/services-control/reset", "", answer) == 204;
  }

  // One HTTP/1.1 exchange with the program's control paths over loopback; the status, or -1.
  int exchange(const std::string& method, const std::string& target, const std::string& body,
               std::string& answer) const {
    if (port_ <= 0) return -1;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port_));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string text;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
      const std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                                  "Content-Type: application/json\r\nContent-Length: " +
                                  std::to_string(body.size()) + "\r\n\r\n" + body;
      size_t sent = 0;
      while (sent < request.size()) {
        const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
      char buffer[4096];
      ssize_t n = 0;
      while ((n = ::recv(fd, buffer, sizeof(buffer), 0)) != 0) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        text.append(buffer, static_cast<size_t>(n));
      }
    }
    ::close(fd);
    // "HTTP/1.1 NNN ..."; the program answers with a Content-Length body and closes.
    const size_t space = text.find(' ');
    const size_t split = text.find("\r\n\r\n");
    if (space == std::string::npos || split == std::string::npos) return -1;
    answer = text.substr(split + 4);
    return std::atoi(text.c_str() + space + 1);
  }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace services_launch
