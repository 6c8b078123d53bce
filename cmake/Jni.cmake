# The Java Native Interface headers of OpenJDK 17. The Windows build uses the same jni.h with
# a jni_md.h of our own for Win64 (jint 32-bit, jlong 64-bit, dllexport).
set(CORVEL_JDK_INCLUDE /usr/lib/jvm/java-17-openjdk-amd64/include)
if(NOT EXISTS "${CORVEL_JDK_INCLUDE}/jni.h")
  message(FATAL_ERROR "jni.h not found in ${CORVEL_JDK_INCLUDE} (package openjdk-17-jdk-headless)")
endif()

add_library(corvel_jni_headers INTERFACE)
if(WIN32)
  target_include_directories(corvel_jni_headers SYSTEM INTERFACE
    "${CMAKE_CURRENT_LIST_DIR}/jni-win64" "${CORVEL_JDK_INCLUDE}")
else()
  target_include_directories(corvel_jni_headers SYSTEM INTERFACE
    "${CORVEL_JDK_INCLUDE}" "${CORVEL_JDK_INCLUDE}/linux")
endif()
