// Stand-in for the optional view tester library: records the names it is handed.
#include <string>
#include <vector>

namespace {
std::vector<std::string>& calls() {
  static std::vector<std::string> list;
  return list;
}
}  // namespace

extern "C" {
void initializeTester(int argc, char**) { calls().push_back("initialize:" + std::to_string(argc)); }
void registerHTMLView(const char* name, void*) { calls().push_back(name); }
void finalizeTester() { calls().push_back("finalize"); }
// For the test: the calls so far, joined by ",".
const char* testerCalls() {
  static std::string joined;
  joined.clear();
  for (const std::string& c : calls()) joined += (joined.empty() ? "" : ",") + c;
  return joined.c_str();
}
}
