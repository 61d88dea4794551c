// Stand-in for the system browser (`xdg-open URL`, `open URL`). Like the real launchers it
// returns at once (0: the address was taken) and a child of its own does the browsing:
// it fetches the address, follows redirects and, when the page holds a form (the local sign-in
// page's "Sign in"), submits the form's fields and follows on. It speaks to the loopback
// interface only: any other address, given or redirected to, is refused. A page over 4 MiB is
// not read to its end, and the browsing gives up after 60 s.
//
// BROWSER_STANDIN_REAL=1 hands the address to the machine's own browser instead (through
// /usr/bin/xdg-open) when a desktop is there (DISPLAY or WAYLAND_DISPLAY), for a person who
// walks the demo. BROWSER_STANDIN_LOG names a file that gets one line per page fetched;
// BROWSER_STANDIN_WAIT=1 browses in the foreground and exits 0 only when the last page loaded;
// BROWSER_STANDIN_RECORD names a file that gets how this program was started (its ids,
// session, terminal, folder, descriptors and environment) before anything else;
// BROWSER_STANDIN_PAUSE=N starts the background browsing N seconds late, as a person takes a
// moment to turn to the browser (the window walk pictures the screen that waits meanwhile).
#include <httplib.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>

#include "tools/standin_support/process_record.h"

namespace {

constexpr int kMaxHops = 10;
// What a person's browser would still show: a page larger than this is not read to its end,
// and the browsing as a whole (every hop, however slowly a server answers) ends in this time.
constexpr size_t kMaxPageBytes = 4u << 20;
constexpr std::chrono::seconds kMaxBrowsing{60};
constexpr const char* kRealOpener = "/usr/bin/xdg-open";

struct Url {
  std::string host;
  int port = 80;
  std::string target = "/";  // path and query
};

// Where needle starts in text at or after from, ignoring ASCII case; npos when nowhere.
size_t findNoCase(const std::string& text, const std::string& needle, size_t from = 0) {
  for (size_t at = from; at + needle.size() <= text.size(); ++at)
    if (strncasecmp(text.c_str() + at, needle.c_str(), needle.size()) == 0) return at;
  return std::string::npos;
}

bool startsNoCase(const std::string& text, size_t at, const std::string& prefix) {
  return text.size() - at >= prefix.size() && strncasecmp(text.c_str() + at, prefix.c_str(), prefix.size()) == 0;
}

// An http address on the loopback interface; false for anything else. (Parsed by hand: GCC
// warns inside <regex>.)
bool parseLoopbackUrl(const std::string& text, Url& url) {
  if (!startsNoCase(text, 0, "http://")) return false;
  size_t at = 7;
  url.host.clear();
  for (const char* host : {"127.0.0.1", "localhost", "[::1]"}) {
    if (startsNoCase(text, at, host)) {
      url.host = std::string(host) == "[::1]" ? "::1" : text.substr(at, std::strlen(host));
      at += std::strlen(host);
      break;
    }
  }
  if (url.host.empty()) return false;
  url.port = 80;
  if (at < text.size() && text[at] == ':') {
    size_t digits = 0;
    while (at + 1 + digits < text.size() && std::isdigit(static_cast<unsigned char>(text[at + 1 + digits]))) ++digits;
    if (digits == 0 || digits > 5) return false;
    url.port = std::atoi(text.substr(at + 1, digits).c_str());
    at += 1 + digits;
  }
  if (url.port <= 0 || url.port > 65535) return false;
  const size_t fragment = text.find('#', at);
  const std::string target = text.substr(at, fragment == std::string::npos ? std::string::npos : fragment - at);
  if (!target.empty() && target[0] != '/' && target[0] != '?') return false;
  for (char c : target)
    if (std::isspace(static_cast<unsigned char>(c))) return false;
  url.target = target.empty() ? "/" : target;
  if (url.target[0] == '?') url.target = "/" + url.target;
  return true;
}

std::string origin(const Url& url) {
  return "http://" + (url.host == "::1" ? std::string("[::1]") : url.host) + ":" + std::to_string(url.port);
}

// A Location or form action resolved against the page it came from.
std::string resolve(const Url& base, const std::string& reference) {
  if (reference.find("://") != std::string::npos) return reference;
  if (!reference.empty() && reference[0] == '/') return origin(base) + reference;
  std::string path = base.target.substr(0, base.target.find('?'));
  path = path.substr(0, path.rfind('/') + 1);
  return origin(base) + path + reference;
}

void note(const std::string& line) {
  std::fprintf(stderr, "browser: %s\n", line.c_str());
  if (const char* log = std::getenv("BROWSER_STANDIN_LOG")) std::ofstream(log, std::ios::app) << line << "\n";
}

// The value of the first `name="value"` in a tag (spaces around "=" allowed).
std::string attribute(const std::string& tag, const std::string& name) {
  for (size_t at = findNoCase(tag, name); at != std::string::npos; at = findNoCase(tag, name, at + 1)) {
    size_t i = at + name.size();
    while (i < tag.size() && std::isspace(static_cast<unsigned char>(tag[i]))) ++i;
    if (i >= tag.size() || tag[i] != '=') continue;
    ++i;
    while (i < tag.size() && std::isspace(static_cast<unsigned char>(tag[i]))) ++i;
    if (i >= tag.size() || tag[i] != '"') continue;
    const size_t end = tag.find('"', i + 1);
    if (end == std::string::npos) continue;
    return tag.substr(i + 1, end - i - 1);
  }
  return {};
}

// The next `<name ...>` tag at or after from (the name ends there); npos when none.
size_t findTag(const std::string& page, const std::string& name, size_t from, size_t& end) {
  for (size_t at = findNoCase(page, "<" + name, from); at != std::string::npos;
       at = findNoCase(page, "<" + name, at + 1)) {
    const size_t after = at + 1 + name.size();
    if (after < page.size() && (std::isalnum(static_cast<unsigned char>(page[after])) || page[after] == '_')) continue;
    end = page.find('>', after);
    if (end == std::string::npos) return std::string::npos;
    return at;
  }
  return std::string::npos;
}

std::string htmlUnescaped(std::string text) {
  static const std::pair<const char*, const char*> kEntities[] = {
      {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&amp;", "&"}};
  for (const auto& [entity, plain] : kEntities) {
    for (size_t at = text.find(entity); at != std::string::npos; at = text.find(entity, at + 1))
      text.replace(at, std::string(entity).size(), plain);
  }
  return text;
}

// The page's first form: its action, method and the named inputs' values as a form body.
bool firstForm(const std::string& page, std::string& action, std::string& method, std::string& body) {
  size_t tagEnd = 0;
  const size_t start = findTag(page, "form", 0, tagEnd);
  if (start == std::string::npos) return false;
  const size_t close = findNoCase(page, "</form>", tagEnd + 1);
  if (close == std::string::npos) return false;
  const std::string tag = page.substr(start, tagEnd - start + 1);
  action = htmlUnescaped(attribute(tag, "action"));
  method = attribute(tag, "method");
  const std::string inner = page.substr(tagEnd + 1, close - tagEnd - 1);
  size_t inputEnd = 0;
  for (size_t at = findTag(inner, "input", 0, inputEnd); at != std::string::npos;
       at = findTag(inner, "input", inputEnd + 1, inputEnd)) {
    const std::string input = inner.substr(at, inputEnd - at + 1);
    const std::string name = htmlUnescaped(attribute(input, "name"));
    if (name.empty()) continue;
    if (!body.empty()) body += "&";
    body += httplib::detail::encode_query_param(name) + "=" +
            httplib::detail::encode_query_param(htmlUnescaped(attribute(input, "value")));
  }
  return true;
}

// Browses from address: 0 when the last page answered 2xx, else 1.
int browse(std::string address) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + kMaxBrowsing;
  std::string method = "GET", body;
  bool submitted = false;
  for (int hop = 0; hop < kMaxHops; ++hop) {
    Url url;
    if (!parseLoopbackUrl(address, url)) {
      note("refused (not a loopback http address): " + address);
      return 1;
    }
    const auto left = std::chrono::duration_cast<std::chrono::seconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      note("out of time before " + address);
      return 1;
    }
    httplib::Client client(url.host, url.port);
    client.set_connection_timeout(std::min<time_t>(10, left));
    client.set_read_timeout(std::min<time_t>(30, left));
    client.set_write_timeout(std::min<time_t>(30, left));
    httplib::Request request;
    request.method = method;
    request.path = url.target;
    if (method == "POST") {
      request.body = body;
      request.set_header("Content-Type", "application/x-www-form-urlencoded");
    }
    std::string page;
    bool tooLarge = false, tooLate = false;
    request.content_receiver = [&](const char* data, size_t length, uint64_t, uint64_t announced) {
      tooLarge = announced > kMaxPageBytes || page.size() + length > kMaxPageBytes;
      tooLate = Clock::now() > deadline;
      if (tooLarge || tooLate) return false;
      page.append(data, length);
      return true;
    };
    httplib::Response response;
    httplib::Error error = httplib::Error::Success;
    if (!client.send(request, response, error)) {
      note(tooLarge ? "page too large (over " + std::to_string(kMaxPageBytes) + " bytes): " + address
           : tooLate ? "out of time reading " + address
                     : "no answer from " + address);
      return 1;
    }
    note(method + " " + address + " -> " + std::to_string(response.status));
    if (response.status >= 300 && response.status < 400 && response.has_header("Location")) {
      address = resolve(url, response.get_header_value("Location"));
      method = "GET";
      body.clear();
      continue;
    }
    if (response.status < 200 || response.status >= 300) return 1;
    std::string action, formMethod, formBody;
    if (submitted || !firstForm(page, action, formMethod, formBody)) return 0;
    // The sign-in page: press its button.
    submitted = true;
    address = resolve(url, action.empty() ? url.target : action);
    method = formMethod.empty() || strcasecmp(formMethod.c_str(), "get") == 0 ? "GET" : "POST";
    if (method == "GET") {
      address += (address.find('?') == std::string::npos ? "?" : "&") + formBody;
    } else {
      body = formBody;
    }
  }
  note("too many redirects");
  return 1;
}

bool wantsRealBrowser() {
  const char* real = std::getenv("BROWSER_STANDIN_REAL");
  const bool desktop = std::getenv("DISPLAY") || std::getenv("WAYLAND_DISPLAY");
  return real && std::string(real) == "1" && desktop && ::access(kRealOpener, X_OK) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* record = std::getenv("BROWSER_STANDIN_RECORD")) standin::recordProcess(record);
  if (argc != 2 || argv[1][0] == '-') {
    std::fprintf(stderr, "usage: %s URL\n", argv[0]);
    return 2;
  }
  const std::string address = argv[1];
  Url url;
  if (!parseLoopbackUrl(address, url)) {
    note("refused (not a loopback http address): " + address);
    return 1;
  }
  if (wantsRealBrowser()) {
    // The person's own browser; the address is still one of this machine's.
    char* const real[] = {const_cast<char*>(kRealOpener), const_cast<char*>(address.c_str()), nullptr};
    ::execv(kRealOpener, real);
    std::perror("browser: xdg-open");
    return 1;
  }
  if (std::getenv("BROWSER_STANDIN_WAIT")) return browse(address);
  // As a launcher does: the address is taken, the browsing goes on in the background.
  const pid_t child = ::fork();
  if (child < 0) return 1;
  if (child > 0) return 0;
  ::setsid();
  if (const char* pause = std::getenv("BROWSER_STANDIN_PAUSE")) ::sleep(static_cast<unsigned>(std::atoi(pause)));
  return browse(address);
}
