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

# corvel_entry_program(<target> <sources...>)
# A test program that loads the tunnel library at run time and binds its entries by name
# (tests/support/c_entries.hpp). In the Windows build corvel.dll is copied beside the program,
# where LoadLibrary looks first.
function(corvel_entry_program target)
  add_executable(${target} ${ARGN})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
  if(WIN32)
    target_link_libraries(${target} PRIVATE ws2_32)
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:corvel> $<TARGET_FILE_DIR:${target}>)
  else()
    target_link_libraries(${target} PRIVATE ${CMAKE_DL_LIBS})
  endif()
  add_dependencies(${target} corvel)
endfunction()

# corvel_java_classes(<target> MAIN <class> SOURCES <files...> [CLASSES_VAR <var>])
# Compiles the Java sources (relative to the calling folder) together with the application's
# binding of the tunnel library, tests/support/java, into the folder classes/ of the calling
# folder's build tree, as part of the default build. <target> also builds the library. The
# folder's path goes to <var> in the caller.
function(corvel_java_classes target)
  cmake_parse_arguments(J "" "MAIN;CLASSES_VAR" "SOURCES" ${ARGN})
  find_program(JAVAC_PROGRAM javac REQUIRED)
  set(sources ${PROJECT_SOURCE_DIR}/tests/support/java/marlo/softphone/core/CorvelJni.java)
  foreach(source ${J_SOURCES})
    list(APPEND sources ${CMAKE_CURRENT_SOURCE_DIR}/${source})
  endforeach()
  set(classes ${CMAKE_CURRENT_BINARY_DIR}/classes)
  add_custom_command(
    OUTPUT ${classes}/${J_MAIN}.class
    COMMAND ${JAVAC_PROGRAM} -d ${classes} ${sources}
    DEPENDS ${sources}
    COMMENT "javac ${J_MAIN}")
  add_custom_target(${target} ALL DEPENDS ${classes}/${J_MAIN}.class corvel)
  if(J_CLASSES_VAR)
    set(${J_CLASSES_VAR} ${classes} PARENT_SCOPE)
  endif()
endfunction()

# corvel_java_test(<name> MAIN <class> SOURCES <files...> [TIMEOUT <seconds>])
# A Java test program in a real JVM against the fixture's peer: its main class is run inside
# tests/fixture/with-peer with the tunnel library's path as its one argument. Its classes are
# built by the target <name>_classes.
function(corvel_java_test name)
  cmake_parse_arguments(J "" "MAIN;TIMEOUT" "SOURCES" ${ARGN})
  find_program(JAVA_PROGRAM java REQUIRED)
  corvel_java_classes(${name}_classes MAIN ${J_MAIN} SOURCES ${J_SOURCES} CLASSES_VAR classes)
  if(NOT J_TIMEOUT)
    set(J_TIMEOUT 300)
  endif()
  corvel_test(${name}
    COMMAND ${PROJECT_SOURCE_DIR}/tests/fixture/with-peer
            ${JAVA_PROGRAM} -cp ${classes} ${J_MAIN} $<TARGET_FILE:corvel>
    LABELS java e2e
    TIMEOUT ${J_TIMEOUT})
endfunction()
