// Stand-in for launchctl: appends one line per call, "uid=<effective uid> <arguments>", to the
// file named by LAUNCHCTL_RECORD (standard output when unset) and succeeds. Loading an agent
// needs no more on Linux; the record lets callers check what was asked and as whom.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  std::string line = "uid=" + std::to_string(::geteuid());
  for (int i = 1; i < argc; ++i) line += std::string(" ") + argv[i];
  line += "\n";
  const char* record = std::getenv("LAUNCHCTL_RECORD");
  FILE* out = record && *record ? std::fopen(record, "a") : stdout;
  if (!out) return 1;
  std::fputs(line.c_str(), out);
  if (out != stdout) std::fclose(out);
  return 0;
}
