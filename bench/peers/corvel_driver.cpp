// Holds one tunnel of libcorvel.so open for the benchmarks while standard input stays open.
// The SOCKS5 port opens only through the Java entry, so this program hands that entry a JNI
// environment of its own with the three string functions it calls; no JVM is loaded, so the
// process's memory and CPU figures are the library's own.
//
// Usage: corvel_driver LIBRARY CONFIG_FILE ADDRESS ALLOWED socks|http PORT [HOST TARGET_PORT]
// With HOST and TARGET_PORT it times, from the start entry's call, one request for /whoami
// through the new proxy port and prints "first_byte_us=<n>" before "started".
// Prints "started" (or "start failed: <text>" and exits 1), then "stopped" after the input ends.
#include <dlfcn.h>
#include <jni.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "bench/peers/proxy_client.hpp"

namespace {

using CStart = char* (*)(char*, char*, int, char*, int, int, char*);
using JavaStart = jstring(JNICALL*)(JNIEnv*, jobject, jstring, jstring, jint, jstring, jint, jint,
                                     jstring);
using Stop = void (*)();

// A jstring here is a pointer to a NUL-terminated text that the environment owns.
const char* JNICALL getChars(JNIEnv*, jstring s, jboolean* copied) {
    if (copied) *copied = JNI_FALSE;
    return reinterpret_cast<const char*>(s);
}
void JNICALL releaseChars(JNIEnv*, jstring, const char*) {}
jstring JNICALL newString(JNIEnv*, const char* chars) {
    return reinterpret_cast<jstring>(strdup(chars));
}

jstring jtext(const std::string& s) { return reinterpret_cast<jstring>(const_cast<char*>(s.c_str())); }

// Calls the start entry of the given kind; empty on success, else the error text.
std::string startTunnel(void* library, const std::string& kind, std::string config,
                        std::string address, std::string allowed, int port) {
    std::string none;
    if (kind == "http") {
        auto start = reinterpret_cast<CStart>(dlsym(library, "CorvelStart"));
        if (!start) return "no CorvelStart";
        char* error = start(config.data(), address.data(), 1420, allowed.data(), port, 0,
                            none.data());
        if (!error) return {};
        std::string text = error;
        std::free(error);
        return text;
    }
    auto start = reinterpret_cast<JavaStart>(
        dlsym(library, "Java_marlo_softphone_core_CorvelJni_start"));
    if (!start) return "no Java start entry";
    static JNINativeInterface_ table{};
    table.GetStringUTFChars = getChars;
    table.ReleaseStringUTFChars = releaseChars;
    table.NewStringUTF = newString;
    JNIEnv env{};
    env.functions = &table;
    jstring error = start(&env, nullptr, jtext(config), jtext(address), 1420, jtext(allowed), port,
                          0, jtext(none));
    if (!error) return {};
    std::string text = reinterpret_cast<char*>(error);
    std::free(error);
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 7 && argc != 9) {
        std::fprintf(stderr, "usage: corvel_driver LIBRARY CONFIG_FILE ADDRESS ALLOWED "
                             "socks|http PORT [HOST TARGET_PORT]\n");
        return 2;
    }
    void* library = dlopen(argv[1], RTLD_NOW);
    std::ifstream file(argv[2], std::ios::binary);
    const std::string kind = argv[5];
    if (!library || !file || (kind != "socks" && kind != "http")) {
        std::fprintf(stderr, "cannot load %s, read %s or use kind %s\n", argv[1], argv[2],
                     argv[5]);
        return 2;
    }
    auto stop = reinterpret_cast<Stop>(dlsym(library, "CorvelStop"));
    std::stringstream text;
    text << file.rdbuf();
    const int port = std::atoi(argv[6]);

    const auto begin = std::chrono::steady_clock::now();
    auto error = startTunnel(library, kind, text.str(), argv[3], argv[4], port);
    if (!error.empty()) {
        std::printf("start failed: %s\n", error.c_str());
        return 1;
    }
    if (argc == 9) {
        bench::Target target{kind == "socks" ? bench::Mode::Socks : bench::Mode::Http,
                             "127.0.0.1", port, argv[7], std::atoi(argv[8])};
        auto probe = bench::firstByte(target, "/whoami");
        if (!probe.empty()) {
            std::printf("start failed: first byte: %s\n", probe.c_str());
            if (stop) stop();
            return 1;
        }
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
            std::chrono::steady_clock::now() - begin);
        std::printf("first_byte_us=%lld\n", static_cast<long long>(us.count()));
    }
    std::printf("started\n");
    std::fflush(stdout);
    char buf[256];
    while (read(0, buf, sizeof buf) > 0) {
    }
    if (stop) stop();
    std::printf("stopped\n");
    return 0;
}
