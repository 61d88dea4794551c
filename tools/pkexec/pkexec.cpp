// Stand-in for pkexec, the rights prompt: "pkexec <program> [arguments]" runs the program
// when the rights are granted, with PKEXEC_UID naming the user who asked. PKEXEC_ANSWER picks
// the user's answer: "grant" (default), "refuse" (exit 127, as pkexec when not authorised) or
// "dismiss" (exit 126, as pkexec when its dialog is dismissed); a comma-separated list answers
// the prompts in turn (counted by the lines of PKEXEC_RECORD; the last answer repeats). With
// PKEXEC_RECORD set, every prompt appends "uid=<uid> <program> <arguments>" to that file. It
// grants no more rights than its caller has: on Linux the program runs as the caller, who is
// root in CI.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  if (argc < 2 || argv[1][0] != '/') {
    std::fprintf(stderr, "pkexec: an absolute program path is required\n");
    return 127;
  }
  const char* record = std::getenv("PKEXEC_RECORD");
  size_t earlier = 0;  // prompts before this one
  if (record && *record) {
    if (FILE* in = std::fopen(record, "r")) {
      for (int c; (c = std::fgetc(in)) != EOF;)
        if (c == '\n') ++earlier;
      std::fclose(in);
    }
    if (FILE* out = std::fopen(record, "a")) {
      std::string line = "uid=" + std::to_string(::getuid());
      for (int i = 1; i < argc; ++i) line += std::string(" ") + argv[i];
      std::fprintf(out, "%s\n", line.c_str());
      std::fclose(out);
    }
  }
  std::string answers = std::getenv("PKEXEC_ANSWER") ? std::getenv("PKEXEC_ANSWER") : "";
  std::string answer;
  for (size_t i = 0, start = 0;; ++i) {
    const size_t comma = answers.find(',', start);
    answer = answers.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (i == earlier || comma == std::string::npos) break;
    start = comma + 1;
  }
  if (answer == "dismiss") return 126;
  if (answer == "refuse") return 127;
  const std::string uid = std::to_string(::getuid());
  ::setenv("PKEXEC_UID", uid.c_str(), 1);
  ::execv(argv[1], argv + 1);
  std::perror("pkexec: exec");
  return 127;
}
