// An error text that the C runtime cannot allocate ends the process with exit code 2 and a
// fatal-error report, instead of returning null (which would read as success).
// Usage: malloc_failure_test <libcorvel.so> <fail_malloc.so>
#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// In the child: with malloc of 12 bytes failing, ask for the 11-byte "not running" text.
int child(const char* library) {
    void* lib = dlopen(library, RTLD_NOW);
    if (!lib) return 10;
    auto set = reinterpret_cast<char* (*)(char*)>(dlsym(lib, "CorvelSet"));
    auto arm = reinterpret_cast<void (*)(std::size_t)>(dlsym(RTLD_DEFAULT, "corvelArmMallocFailure"));
    if (!set || !arm) return 11;
    char* before = set(nullptr);
    if (!before || std::strcmp(before, "not running") != 0) return 12;
    std::free(before);
    arm(std::strlen("not running") + 1);
    char* text = set(nullptr);
    std::printf("returned %s\n", text ? text : "null");
    return 13;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--child") == 0) return child(argv[2]);
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <libcorvel.so> <fail_malloc.so>\n", argv[0]);
        return 2;
    }
    int err[2];
    if (pipe(err) != 0) return 2;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(err[1], 2);
        close(err[0]);
        close(err[1]);
        setenv("LD_PRELOAD", argv[2], 1);
        execl("/proc/self/exe", argv[0], "--child", argv[1], static_cast<char*>(nullptr));
        _exit(127);
    }
    close(err[1]);
    std::string stderrText;
    char buf[512];
    ssize_t n;
    while ((n = read(err[0], buf, sizeof buf)) > 0) stderrText.append(buf, static_cast<size_t>(n));
    close(err[0]);
    int status = 0;
    waitpid(pid, &status, 0);

    bool ok = true;
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (code != 2) {
        std::printf("FAIL exit code %d, expected 2\n", code);
        ok = false;
    }
    if (stderrText.rfind("fatal error: runtime: C malloc failed", 0) != 0) {
        std::printf("FAIL standard error: %s\n", stderrText.c_str());
        ok = false;
    }
    if (ok) std::printf("ok   a failed allocation of an error text ends the process with code 2\n");
    return ok ? 0 : 1;
}
