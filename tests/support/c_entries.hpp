// The tunnel library loaded and its entries bound by name, as its callers do: libcorvel.so by
// path through dlopen, corvel.dll by name or path through LoadLibrary. A library loaded here
// stays loaded for the rest of the process.
#pragma once

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

namespace corvel::testing {

#ifdef _WIN32
using Library = HMODULE;
#else
using Library = void*;
#endif

// Null, with the reason on standard error, when the library cannot be loaded.
inline Library loadLibrary(const char* path) {
#ifdef _WIN32
    Library lib = LoadLibraryA(path);
    if (!lib) std::fprintf(stderr, "LoadLibrary %s failed: %lu\n", path, GetLastError());
#else
    Library lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!lib) std::fprintf(stderr, "dlopen: %s\n", dlerror());
#endif
    return lib;
}

// The entry `name` as a function of type Fn; null, with the name on standard error, when the
// library does not export it.
template <class Fn>
Fn bindEntry(Library lib, const char* name) {
#ifdef _WIN32
    auto found = reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(lib, name)));
#else
    auto found = reinterpret_cast<Fn>(dlsym(lib, name));
#endif
    if (!found) std::fprintf(stderr, "missing export %s\n", name);
    return found;
}

// The five C entries. Error texts come back in blocks of the C runtime's heap: see take().
struct CEntries {
    char* (*start)(char* config, char* address, int mtu, char* allowed, int httpPort,
                   int forwardPort, char* forwardTarget);
    char* (*set)(char* config);
    long long (*handshake)();
    void (*bump)();
    void (*stop)();
};

// All five C entries of a loaded library; nothing when the library is null or lacks any.
inline std::optional<CEntries> bindCEntries(Library lib) {
    if (!lib) return std::nullopt;
    CEntries e{
        bindEntry<decltype(CEntries::start)>(lib, "CorvelStart"),
        bindEntry<decltype(CEntries::set)>(lib, "CorvelSet"),
        bindEntry<decltype(CEntries::handshake)>(lib, "CorvelHandshake"),
        bindEntry<decltype(CEntries::bump)>(lib, "CorvelBump"),
        bindEntry<decltype(CEntries::stop)>(lib, "CorvelStop"),
    };
    if (!e.start || !e.set || !e.handshake || !e.bump || !e.stop) return std::nullopt;
    return e;
}

// An error text from a C entry: its content, or "<null>" for success; the block is released
// with the C runtime's free, as the library's callers release it.
inline std::string take(char* text) {
    if (!text) return "<null>";
    std::string out(text);
    std::free(text);
    return out;
}

}  // namespace corvel::testing
