# lwIP 2.1.3 from Debian's source package `lwip`, compiled into the build tree with our own
# options file and system layer (corvel/platform/netstack/lwip). The same configuration builds
# for Linux and for Windows, so that the native tests exercise what ships.
#
# The source is fetched once per machine with `apt-get source --download-only lwip` and
# unpacked with dpkg-source; every build tree of the machine shares that copy. Nothing of it
# is committed.

set(CORVEL_LWIP_VERSION 2.1.3)

if(NOT DEFINED CORVEL_LWIP_CACHE)
  execute_process(COMMAND sh -c "mkdir -p /var/cache/corvel && test -w /var/cache/corvel"
                  RESULT_VARIABLE _cache_rc OUTPUT_QUIET ERROR_QUIET)
  if(_cache_rc EQUAL 0)
    set(_default_cache /var/cache/corvel)
  endif()
endif()
if(NOT _default_cache)
  set(_default_cache "${CMAKE_BINARY_DIR}/_deps")
endif()
set(CORVEL_LWIP_CACHE "${_default_cache}" CACHE PATH "Where lwIP's source package is kept")

set(LWIP_DIR "${CORVEL_LWIP_CACHE}/lwip-${CORVEL_LWIP_VERSION}")

function(corvel_fetch_lwip)
  file(MAKE_DIRECTORY "${CORVEL_LWIP_CACHE}")
  # Several build trees may configure at once: one fetches, the others wait for it.
  file(LOCK "${CORVEL_LWIP_CACHE}/lwip.lock" GUARD FUNCTION TIMEOUT 600)
  if(EXISTS "${LWIP_DIR}/src/include/lwip/init.h")
    return()
  endif()
  set(work "${CORVEL_LWIP_CACHE}/lwip-download")
  file(REMOVE_RECURSE "${work}")
  file(MAKE_DIRECTORY "${work}")
  message(STATUS "lwIP: fetching Debian's source package lwip")
  execute_process(COMMAND apt-get source --download-only lwip
                  WORKING_DIRECTORY "${work}" RESULT_VARIABLE rc
                  OUTPUT_VARIABLE out ERROR_VARIABLE err)
  file(GLOB dsc "${work}/lwip_${CORVEL_LWIP_VERSION}*.dsc")
  if(NOT rc EQUAL 0 OR NOT dsc)
    message(FATAL_ERROR "lwIP: apt-get source --download-only lwip failed (is there a deb-src "
                        "entry? run scripts/bootstrap):\n${out}${err}")
  endif()
  list(GET dsc 0 dsc)
  execute_process(COMMAND dpkg-source -x "${dsc}" "${work}/tree"
                  WORKING_DIRECTORY "${work}" RESULT_VARIABLE rc
                  OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0 OR NOT EXISTS "${work}/tree/src/include/lwip/init.h")
    message(FATAL_ERROR "lwIP: dpkg-source -x ${dsc} failed:\n${out}${err}")
  endif()
  file(STRINGS "${work}/tree/src/include/lwip/init.h" ver
       REGEX "#define LWIP_VERSION_(MAJOR|MINOR|REVISION) ")
  string(REGEX REPLACE "[^0-9;]" "" ver "${ver}")
  string(REPLACE ";" "." ver "${ver}")
  if(NOT ver STREQUAL CORVEL_LWIP_VERSION)
    message(FATAL_ERROR "lwIP: the source package holds version ${ver}, "
                        "not ${CORVEL_LWIP_VERSION}")
  endif()
  file(RENAME "${work}/tree" "${LWIP_DIR}")
  file(REMOVE_RECURSE "${work}")
endfunction()

corvel_fetch_lwip()

include("${LWIP_DIR}/src/Filelists.cmake")

set(_lwip_port "${PROJECT_SOURCE_DIR}/corvel/platform/netstack/lwip")

# The core (IPv4, IPv6, TCP) and the tcpip thread; no sockets or netconn API.
add_library(corvel_lwip STATIC
  ${lwipcore_SRCS}
  ${lwipcore4_SRCS}
  ${lwipcore6_SRCS}
  ${LWIP_DIR}/src/api/tcpip.c
  ${_lwip_port}/sys_arch.cpp
  ${_lwip_port}/ack_sequence.cpp
  ${_lwip_port}/delayed_ack.cpp
)
target_include_directories(corvel_lwip SYSTEM PUBLIC
  "${_lwip_port}"
  "${LWIP_DIR}/src/include"
)
target_link_libraries(corvel_lwip PUBLIC Threads::Threads)
set_target_properties(corvel_lwip PROPERTIES C_STANDARD 99 POSITION_INDEPENDENT_CODE ON)
# lwIP's own sources are not ours to warn about.
set_source_files_properties(${lwipcore_SRCS} ${lwipcore4_SRCS} ${lwipcore6_SRCS}
  ${LWIP_DIR}/src/api/tcpip.c
  PROPERTIES COMPILE_OPTIONS "-w")
add_library(corvel::lwip ALIAS corvel_lwip)
