// The Java entries of marlo.softphone.core.CorvelJni, found by their exported names alone.
#include <jni.h>

#include <exception>

#include "corvel/jni/text.hpp"
#include "corvel/tunnel/boundary.hpp"
#include "corvel/tunnel/relay.hpp"
#include "corvel/tunnel/state.hpp"

using corvel::jni::goStr;
using corvel::jni::jerr;

extern "C" {

// Opens the SOCKS5 proxy and the forward, never the HTTP CONNECT proxy. An internal fault
// comes back as the error text "corvel: " and the fault's value.
JNIEXPORT jstring JNICALL Java_marlo_softphone_core_CorvelJni_start(
    JNIEnv* env, jobject /*self*/, jstring config, jstring address, jint mtu, jstring allowed,
    jint socksPort, jint forwardPort, jstring forwardTarget) {
    try {
        auto configText = goStr(env, config);
        auto addressText = goStr(env, address);
        auto allowedText = goStr(env, allowed);
        auto targetText = goStr(env, forwardTarget);
        auto error = corvel::tunnel::start(configText, addressText, mtu, allowedText, 0,
                                           socksPort, forwardPort, targetText);
        return jerr(env, error);
    } catch (...) {
        auto text = "corvel: " + corvel::tunnel::faultValue(std::current_exception());
        return jerr(env, corvel::Error{text});
    }
}

JNIEXPORT void JNICALL Java_marlo_softphone_core_CorvelJni_stop(JNIEnv* /*env*/,
                                                                jobject /*self*/) {
    corvel::tunnel::recoverConn([] { corvel::tunnel::stop(); });
}

}  // extern "C"
