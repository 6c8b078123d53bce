// A stand-in for the Java runtime's launcher library (jli.dll), for tests of MarloDesk.exe.
// It splits the command line as the runtime does, records every call it receives to the file
// named by JLI_DOUBLE_RECORD (one "key=value ..." line per call, texts in hex), prints one line
// to standard output from JLI_Launch and returns the exit code given in JLI_DOUBLE_EXIT.
#define JLI_EXPORTS
#include "stub/jli.hpp"

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>
#include <vector>

namespace {

struct Block {
  const char* start;
  std::size_t size;
};

std::vector<Block> blocks;          // every block handed out, in order
std::deque<std::string> argTexts;   // stable storage behind the records
std::vector<StdArg> records;

void record(const std::string& line) {
  const char* path = std::getenv("JLI_DOUBLE_RECORD");
  if (!path) return;
  if (std::FILE* f = std::fopen(path, "ab")) {
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
  }
}

std::string hex(const char* text) {
  if (!text) return "null";
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
    out += digits[*p >> 4];
    out += digits[*p & 15];
  }
  return out;
}

// Which block handed out by JLI_MemAlloc holds the address: "block<N>+<offset>", or "foreign".
std::string whereIs(const void* address) {
  const char* p = static_cast<const char*>(address);
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    if (p >= blocks[i].start && p < blocks[i].start + blocks[i].size) {
      return "block" + std::to_string(i + 1) + "+" + std::to_string(p - blocks[i].start);
    }
  }
  return address ? "foreign" : "null";
}

void addArg(std::string text, bool wildcard) {
  argTexts.push_back(std::move(text));
  records.push_back(StdArg{argTexts.back().data(), wildcard});
}

bool blank(char c) { return c == ' ' || c == '\t'; }

// The program's path ends at the next quote when it starts with one, else at the first blank.
const char* splitProgram(const char* p) {
  std::string name;
  if (*p == '"') {
    for (++p; *p && *p != '"'; ++p) name += *p;
    if (*p == '"') ++p;
  } else {
    for (; *p && !blank(*p); ++p) name += *p;
  }
  addArg(name, false);
  return p;
}

// One further argument: 2n backslashes before a quote give n backslashes and toggle quoting,
// 2n+1 give n backslashes and a literal quote; other backslashes are literal.
const char* splitArg(const char* p) {
  std::string arg;
  bool quoted = false;
  bool wildcard = false;
  while (*p && (quoted || !blank(*p))) {
    if (*p == '\\') {
      std::size_t n = 0;
      while (p[n] == '\\') ++n;
      if (p[n] == '"') {
        arg.append(n / 2, '\\');
        if (n % 2) arg += '"';
        else quoted = !quoted;
        p += n + 1;
      } else {
        arg.append(n, '\\');
        p += n;
      }
    } else if (*p == '"') {
      quoted = !quoted;
      ++p;
    } else {
      if (*p == '*' && !quoted) wildcard = true;
      arg += *p++;
    }
  }
  addArg(arg, wildcard);
  return p;
}

}  // namespace

extern "C" {

void JLI_InitArgProcessing(jboolean hasJavaArgs, jboolean disableArgFile) {
  record("call=JLI_InitArgProcessing hasJavaArgs=" + std::to_string(hasJavaArgs) +
         " disableArgFile=" + std::to_string(disableArgFile));
}

void* JLI_MemAlloc(std::size_t size) {
  char* block = static_cast<char*>(std::malloc(size ? size : 1));
  blocks.push_back(Block{block, size});
  record("call=JLI_MemAlloc size=" + std::to_string(size) + " block=block" +
         std::to_string(blocks.size()));
  return block;
}

void JLI_CmdToArgs(char* cmdline) {
  record("call=JLI_CmdToArgs at=" + whereIs(cmdline) + " text=" + hex(cmdline));
  argTexts.clear();
  records.clear();
  const char* p = splitProgram(cmdline);
  for (;;) {
    while (blank(*p)) ++p;
    if (!*p) break;
    p = splitArg(p);
  }
}

int JLI_GetStdArgc() {
  record("call=JLI_GetStdArgc count=" + std::to_string(records.size()));
  return static_cast<int>(records.size());
}

StdArg* JLI_GetStdArgs() {
  record("call=JLI_GetStdArgs");
  return records.data();
}

int JLI_Launch(int argc, char** argv, int jargc, const char** jargv, int appclassc,
               const char** appclassv, const char* fullversion, const char* dotversion,
               const char* pname, const char* lname, jboolean javaargs, jboolean cpwildcard,
               jboolean javaw, jint ergo) {
  std::string line = "call=JLI_Launch argc=" + std::to_string(argc) + " argv=" + whereIs(argv) +
                     " jargc=" + std::to_string(jargc) + " jargv=" + whereIs(jargv) +
                     " appclassc=" + std::to_string(appclassc) +
                     " appclassv=" + whereIs(appclassv) + " fullversion=" + hex(fullversion) +
                     " dotversion=" + hex(dotversion) + " pname=" + hex(pname) +
                     " lname=" + hex(lname) + " javaargs=" + std::to_string(javaargs) +
                     " cpwildcard=" + std::to_string(cpwildcard) +
                     " javaw=" + std::to_string(javaw) + " ergo=" + std::to_string(ergo);
  record(line);
  for (int i = 0; argv && i <= argc; ++i) {
    // Whether the entry is the very text pointer of record i, or a copy or something else.
    bool same = i < static_cast<int>(records.size()) && argv[i] == records[i].arg;
    record("argv=" + std::to_string(i) + " text=" + hex(argv[i]) + " record=" + (same ? "1" : "0"));
  }
  std::printf("jli double: JLI_Launch with %d arguments\n", argc);
  std::fflush(stdout);
  const char* code = std::getenv("JLI_DOUBLE_EXIT");
  return code ? static_cast<int>(std::strtoll(code, nullptr, 0)) : 0;
}
}
