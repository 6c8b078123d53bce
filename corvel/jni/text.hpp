// Strings across the Java Native Interface: Java strings in their modified UTF-8 form, byte
// for byte, and error messages as new Java strings.
#pragma once

#include <jni.h>

#include <string>

#include "corvel/platform/result.hpp"

namespace corvel::jni {

// The environment's functions, reached only through these four.
const char* jstr(JNIEnv* env, jstring string);
void jrel(JNIEnv* env, jstring string, const char* chars);
jstring jnew(JNIEnv* env, const char* chars);
jstring jnull();

// The string's characters, or empty text for a null string or when the environment provides
// none.
std::string goStr(JNIEnv* env, jstring string);
// Null for no error, else a new Java string with the error's message.
jstring jerr(JNIEnv* env, const Status& error);

}  // namespace corvel::jni
