// The two Java entries of corvel.dll, loaded by name and bound by name as the Java runtime
// does, against a JNI function table of our own: GetStringUTFChars, ReleaseStringUTFChars and
// NewStringUTF are filled, every other entry is a trap that names its index and ends the
// process, so any other call the entries make shows at once.
#include "tests/support/loopback.hpp"  // before windows.h

#include <jni.h>
#include <windows.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/c_entries.hpp"
#include "tests/support/checks.hpp"

namespace {

using namespace corvel::testing;

using StartFn = jstring(JNICALL*)(JNIEnv*, jobject, jstring, jstring, jint, jstring, jint, jint,
                                  jstring);
using StopFn = void(JNICALL*)(JNIEnv*, jobject);

constexpr std::size_t kEntries = sizeof(JNINativeInterface_) / sizeof(void*);
static_assert(offsetof(JNINativeInterface_, NewStringUTF) == 167 * sizeof(void*));
static_assert(offsetof(JNINativeInterface_, GetStringUTFChars) == 169 * sizeof(void*));
static_assert(offsetof(JNINativeInterface_, ReleaseStringUTFChars) == 170 * sizeof(void*));

template <std::size_t I>
void JNICALL trap() {
    std::printf("FAIL JNI function table entry %zu was called\n", I);
    std::fflush(stdout);
    ExitProcess(3);
}

template <std::size_t... I>
std::array<void*, kEntries> traps(std::index_sequence<I...>) {
    return {reinterpret_cast<void*>(&trap<I>)...};
}

struct FakeString : _jstring {
    explicit FakeString(std::string t) : text(std::move(t)) {}
    std::string text;
};

// What the entries asked of the environment in the current row.
struct Record {
    std::vector<std::string> got, released, made;
    bool charsUnavailable = false;
    bool makeFails = false;
    std::vector<std::unique_ptr<FakeString>> strings;
};
Record rec;

const char* JNICALL getChars(JNIEnv*, jstring s, jboolean* isCopy) {
    auto* fs = static_cast<FakeString*>(s);
    rec.got.push_back(fs->text);
    if (isCopy) *isCopy = JNI_FALSE;
    return rec.charsUnavailable ? nullptr : fs->text.c_str();
}

void JNICALL releaseChars(JNIEnv*, jstring s, const char* chars) {
    auto* fs = static_cast<FakeString*>(s);
    rec.released.push_back(chars == fs->text.c_str() ? fs->text : "<foreign pointer>");
}

jstring JNICALL newString(JNIEnv*, const char* chars) {
    rec.made.push_back(chars);
    if (rec.makeFails) return nullptr;
    rec.strings.push_back(std::make_unique<FakeString>(chars));
    return rec.strings.back().get();
}

jstring str(const char* text) {
    if (!text) return nullptr;
    rec.strings.push_back(std::make_unique<FakeString>(text));
    return rec.strings.back().get();
}

using Texts = std::vector<std::string>;

struct Row {
    const char* what;
    const char* config;
    const char* address;
    const char* allowed;
    const char* target;
    bool charsUnavailable;
    bool makeFails;
    const char* result;  // the error text, or nullptr for a null result
    Texts got, released;
    std::size_t made;
};

// The stop entry never touches its environment, so it must work without one: it stops the
// tunnel it meets and frees the lock for the next start. A start that waits for that lock
// would wait for ever, so the wait is bounded and ends the program.
void stopWithoutEnvironment(StartFn start, StopFn stop, JNIEnv& env) {
    rec = Record{};
    const int socksPort = freePort();
    auto startSocks = [&] {
        return start(&env, nullptr, nullptr, str("10.77.0.2"), 1420, nullptr, socksPort, 0, nullptr);
    };
    check("a tunnel with a SOCKS5 port starts", startSocks() == nullptr && answers(socksPort));
    stop(nullptr, nullptr);
    check("stop without an environment closes the running tunnel's listener", !answers(socksPort));
    auto again = std::async(std::launch::async, startSocks);
    if (again.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        check("a start after a stop without an environment returns", false);
        ExitProcess(1);
    }
    check("a start after a stop without an environment runs again",
          again.get() == nullptr && answers(socksPort));
    stop(&env, nullptr);
}

}  // namespace

int main() {
    WSADATA wsa;
    WSAStartup(MAKEWORD(2, 2), &wsa);
    Library lib = loadLibrary("corvel.dll");
    if (!lib) return 2;
    auto start = bindEntry<StartFn>(lib, "Java_marlo_softphone_core_CorvelJni_start");
    auto stop = bindEntry<StopFn>(lib, "Java_marlo_softphone_core_CorvelJni_stop");
    if (!start || !stop) return 2;

    auto slots = traps(std::make_index_sequence<kEntries>{});
    slots[167] = reinterpret_cast<void*>(&newString);
    slots[169] = reinterpret_cast<void*>(&getChars);
    slots[170] = reinterpret_cast<void*>(&releaseChars);
    JNIEnv env{};
    env.functions = reinterpret_cast<const JNINativeInterface_*>(slots.data());

    const Row rows[] = {
        {"empty config, null strings, no ports: success", nullptr, "10.77.0.2", nullptr, nullptr,
         false, false, nullptr, {"10.77.0.2"}, {"10.77.0.2"}, 0},
        {"null strings are empty, so the address is bad", nullptr, nullptr, nullptr, nullptr,
         false, false, "invalid IP address \"\"", {}, {}, 1},
        {"a bad address comes back as text", "", "not an address", "10.0.0.0/8", "1.2.3.4:5",
         false, false, "invalid IP address \"not an address\"", {"", "not an address", "10.0.0.0/8", "1.2.3.4:5"},
         {"", "not an address", "10.0.0.0/8", "1.2.3.4:5"}, 1},
        {"characters unavailable are empty, nothing released", "", "10.77.0.2", "", "",
         true, false, "invalid IP address \"\"", {"", "10.77.0.2", "", ""}, {}, 1},
        {"no string for the error text gives a null result", nullptr, "not an address", nullptr,
         nullptr, false, true, nullptr, {"not an address"}, {"not an address"}, 1},
    };
    for (const Row& row : rows) {
        rec = Record{};
        rec.charsUnavailable = row.charsUnavailable;
        rec.makeFails = row.makeFails;
        jstring result = start(&env, nullptr, str(row.config), str(row.address), 1420,
                               str(row.allowed), 0, 0, str(row.target));
        std::string what = row.what;
        std::string got = result ? static_cast<FakeString*>(result)->text : "<null>";
        if (!row.result) {
            check(what + ": null result (" + got + ")", result == nullptr);
        } else {
            check(what + ": the error text (" + got + ")", result != nullptr && got == row.result);
        }
        check(what + ": characters asked for exactly the non-null strings", rec.got == row.got);
        check(what + ": released exactly what was taken", rec.released == row.released);
        check(what + ": strings made", rec.made.size() == row.made);
        if (row.makeFails) {
            check(what + ": the text offered was the error",
                  rec.made == Texts{"invalid IP address \"not an address\""});
        }
        stop(&env, nullptr);
    }
    stopWithoutEnvironment(start, stop, env);

    return checksResult();
}
