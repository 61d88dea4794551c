// Stand-in for the system browser (`xdg-open URL`, `open URL`). Like the real launchers it
// returns at once (0: the address was taken) and a child of its own does the browsing:
// it fetches the address, follows redirects and, when the page holds a form (the local sign-in
// page's "Sign in"), submits the form's fields and follows on. It speaks to the loopback
// interface only: any other address, given or redirected to, is refused.
//
// BROWSER_STANDIN_REAL=1 hands the address to the machine's own browser instead (through
// /usr/bin/xdg-open) when a desktop is there (DISPLAY or WAYLAND_DISPLAY), for a person who
// walks the demo. BROWSER_STANDIN_LOG names a file that gets one line per page fetched;
// BROWSER_STANDIN_WAIT=1 browses in the foreground and exits 0 only when the last page loaded.
#include <httplib.h>
#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <string>

namespace {

constexpr int kMaxHops = 10;
constexpr const char* kRealOpener = "/usr/bin/xdg-open";

struct Url {
  std::string host;
  int port = 80;
  std::string target = "/";  // path and query
};

// An http address on the loopback interface; false for anything else.
bool parseLoopbackUrl(const std::string& text, Url& url) {
  static const std::regex kForm(R"(^http://(127\.0\.0\.1|localhost|\[::1\])(:([0-9]{1,5}))?([/?][^#\s]*)?(#.*)?$)",
                                std::regex::icase);
  std::smatch m;
  if (!std::regex_match(text, m, kForm)) return false;
  url.host = m[1].str() == "[::1]" ? "::1" : m[1].str();
  url.port = m[3].matched ? std::atoi(m[3].str().c_str()) : 80;
  if (url.port <= 0 || url.port > 65535) return false;
  url.target = m[4].matched ? m[4].str() : "/";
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

std::string attribute(const std::string& tag, const std::string& name) {
  const std::regex pattern(name + R"(\s*=\s*"([^"]*)\")", std::regex::icase);
  std::smatch m;
  return std::regex_search(tag, m, pattern) ? m[1].str() : std::string();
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
  std::smatch form;
  if (!std::regex_search(page, form, std::regex(R"(<form\b[^>]*>([\s\S]*?)</form>)", std::regex::icase)))
    return false;
  const std::string tag = form.str().substr(0, form.str().find('>') + 1);
  action = htmlUnescaped(attribute(tag, "action"));
  method = attribute(tag, "method");
  const std::string inner = form[1].str();
  const std::regex input(R"(<input\b[^>]*>)", std::regex::icase);
  for (auto it = std::sregex_iterator(inner.begin(), inner.end(), input); it != std::sregex_iterator(); ++it) {
    const std::string name = htmlUnescaped(attribute(it->str(), "name"));
    if (name.empty()) continue;
    if (!body.empty()) body += "&";
    body += httplib::detail::encode_query_param(name) + "=" +
            httplib::detail::encode_query_param(htmlUnescaped(attribute(it->str(), "value")));
  }
  return true;
}

// Browses from address: 0 when the last page answered 2xx, else 1.
int browse(std::string address) {
  std::string method = "GET", body;
  bool submitted = false;
  for (int hop = 0; hop < kMaxHops; ++hop) {
    Url url;
    if (!parseLoopbackUrl(address, url)) {
      note("refused (not a loopback http address): " + address);
      return 1;
    }
    httplib::Client client(url.host, url.port);
    client.set_connection_timeout(10);
    client.set_read_timeout(30);
    const httplib::Result result = method == "POST"
                                       ? client.Post(url.target, body, "application/x-www-form-urlencoded")
                                       : client.Get(url.target);
    if (!result) {
      note("no answer from " + address);
      return 1;
    }
    note(method + " " + address + " -> " + std::to_string(result->status));
    if (result->status >= 300 && result->status < 400 && result->has_header("Location")) {
      address = resolve(url, result->get_header_value("Location"));
      method = "GET";
      body.clear();
      continue;
    }
    if (result->status < 200 || result->status >= 300) return 1;
    std::string action, formMethod, formBody;
    if (submitted || !firstForm(result->body, action, formMethod, formBody)) return 0;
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
  return browse(address);
}
