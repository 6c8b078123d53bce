#include "corvel/jni/text.hpp"

#include <cstdlib>

#include "corvel/tunnel/boundary.hpp"
#include "corvel/tunnel/exit_action.hpp"

namespace corvel::jni {

const char* jstr(JNIEnv* env, jstring string) {
    if (!string) return nullptr;
    return env->GetStringUTFChars(string, nullptr);
}

void jrel(JNIEnv* env, jstring string, const char* chars) {
    if (!string || !chars) return;
    env->ReleaseStringUTFChars(string, chars);
}

jstring jnew(JNIEnv* env, const char* chars) { return env->NewStringUTF(chars); }

jstring jnull() { return nullptr; }

std::string goStr(JNIEnv* env, jstring string) {
    const char* chars = jstr(env, string);
    if (!chars) return {};
    tunnel::ExitAction release([&] { jrel(env, string, chars); });
    return std::string(chars);
}

jstring jerr(JNIEnv* env, const Status& error) {
    if (!error) return jnull();
    char* copy = tunnel::mallocText(error->message);
    tunnel::ExitAction release([&] { std::free(copy); });
    return jnew(env, copy);
}

}  // namespace corvel::jni
