# corvel_test(<name> COMMAND <target-or-program> [args...] LABELS <labels...>
#             [TIMEOUT <seconds>] [ENVIRONMENT <VAR=value...>] [SERIAL])
#
# Registers one CTest test. In the Windows build a target command runs under Wine through
# CMAKE_CROSSCOMPILING_EMULATOR, with the build tree's own Wine prefix, and the label
# `windows` is added.
function(corvel_test name)
  cmake_parse_arguments(T "SERIAL" "TIMEOUT" "COMMAND;LABELS;ENVIRONMENT" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set(labels ${T_LABELS})
  set(env ${T_ENVIRONMENT})
  if(WIN32)
    list(APPEND labels windows)
    list(APPEND env "WINEPREFIX=${CMAKE_BINARY_DIR}/wineprefix" "WINEDEBUG=-all")
  endif()
  list(REMOVE_DUPLICATES labels)
  add_test(NAME ${name} COMMAND ${T_COMMAND})
  set_tests_properties(${name} PROPERTIES LABELS "${labels}" TIMEOUT ${T_TIMEOUT})
  if(env)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "${env}")
  endif()
  if(T_SERIAL)
    set_tests_properties(${name} PROPERTIES RUN_SERIAL ON)
  endif()
endfunction()

# corvel_gtest(<target> SOURCES <files...> LIBS <libs...> LABELS <labels...> [TIMEOUT s])
# A GoogleTest program registered as one CTest test of the same name.
function(corvel_gtest target)
  cmake_parse_arguments(T "SERIAL" "TIMEOUT" "SOURCES;LIBS;LABELS;ENVIRONMENT" ${ARGN})
  add_executable(${target} ${T_SOURCES})
  target_link_libraries(${target} PRIVATE ${T_LIBS} GTest::gtest_main GTest::gmock)
  set(extra)
  if(T_SERIAL)
    set(extra SERIAL)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  corvel_test(${target} COMMAND ${target} LABELS ${T_LABELS} TIMEOUT ${T_TIMEOUT}
              ENVIRONMENT ${T_ENVIRONMENT} ${extra})
endfunction()
