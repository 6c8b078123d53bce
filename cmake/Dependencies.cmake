# Third-party dependencies, all from Debian's packages.

# libgcrypt: the shared library natively, the static MinGW build for Windows.
add_library(corvel_gcrypt INTERFACE)
add_library(corvel::gcrypt ALIAS corvel_gcrypt)
if(WIN32)
  find_library(GCRYPT_STATIC NAMES libgcrypt.a REQUIRED)
  find_library(GPG_ERROR_STATIC NAMES libgpg-error.a REQUIRED)
  target_link_libraries(corvel_gcrypt INTERFACE ${GCRYPT_STATIC} ${GPG_ERROR_STATIC} ws2_32)
else()
  find_library(GCRYPT_LIB NAMES gcrypt REQUIRED)
  find_library(GPG_ERROR_LIB NAMES gpg-error REQUIRED)
  target_link_libraries(corvel_gcrypt INTERFACE ${GCRYPT_LIB} ${GPG_ERROR_LIB})
endif()

# GoogleTest, built from Debian's source copy for both targets.
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/_deps/googletest EXCLUDE_FROM_ALL)
if(NOT TARGET GTest::gtest_main)
  add_library(GTest::gtest ALIAS gtest)
  add_library(GTest::gtest_main ALIAS gtest_main)
  add_library(GTest::gmock ALIAS gmock)
endif()

# Threads: std::thread everywhere (winpthread, linked statically, on Windows).
set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)

# lwIP 2.1.3, compiled from Debian's source package into the build tree.
if(EXISTS "${CMAKE_CURRENT_LIST_DIR}/Lwip.cmake")
  include(Lwip)
endif()

# The Java Native Interface headers of OpenJDK 17.
if(EXISTS "${CMAKE_CURRENT_LIST_DIR}/Jni.cmake")
  include(Jni)
endif()
