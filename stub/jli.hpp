// The functions of the Java runtime's launcher library (jli.dll) that the runtime stub calls,
// with the signatures of the runtime's published launcher interface (plain x64 convention).
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

using jboolean = unsigned char;
using jint = std::int32_t;

// One entry of the library's standard argument list.
struct StdArg {
  char* arg;
  jboolean has_wildcard;
};
static_assert(sizeof(StdArg) == 16, "argument records are 16 bytes, the text pointer first");

#ifdef JLI_EXPORTS
#define JLI_API __declspec(dllexport)
#else
#define JLI_API __declspec(dllimport)
#endif

JLI_API void JLI_InitArgProcessing(jboolean hasJavaArgs, jboolean disableArgFile);
JLI_API void* JLI_MemAlloc(std::size_t size);
JLI_API void JLI_CmdToArgs(char* cmdline);
JLI_API int JLI_GetStdArgc();
JLI_API StdArg* JLI_GetStdArgs();
JLI_API int JLI_Launch(int argc, char** argv, int jargc, const char** jargv, int appclassc,
                       const char** appclassv, const char* fullversion, const char* dotversion,
                       const char* pname, const char* lname, jboolean javaargs,
                       jboolean cpwildcard, jboolean javaw, jint ergo);
}
