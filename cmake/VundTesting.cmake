# How a test is registered: vund_add_test gives every test the same environment (headless
# Qt, plus what ENVIRONMENT adds) and the same time limit (TIMEOUT replaces it). Keeping
# the machine's own registry and settings away from a test is its fixture's work
# (testsupport, qv_dbtesting), not this function's.
#
#   vund_add_test(NAME tst_x SOURCES tst_x.cpp ... [LIBS lib ...] [LABELS gui pg e2e]
#                 [ARGS ...] [SCREENSHOTS program] [ENVIRONMENT VAR=value ...] [TIMEOUT s])
# builds the test program and registers it; a missing source fails the configuration.
#   vund_add_test(NAME tst_x_variant PROGRAM tst_x [ARGS ...] [LABELS ...] [ENVIRONMENT ...])
# registers one more run of an existing test program, e.g. with other arguments in
# another environment.
#   vund_add_test(NAME check COMMAND program-or-interpreter [ARGS ...] [LABELS ...] ...)
# registers a command that is not a test program of ours (a script, a benchmark's smoke
# run, a fuzzer under its driver script).
#
# SCREENSHOTS gives the program its screenshot folder (see vund_screenshot_folder);
# ENVIRONMENT adds variables to the test's environment.
include_guard(GLOBAL)

# VUND_SCREENSHOT_DIR, the folder <build>/screenshots/<program> where the tests of a
# program write the pictures of its windows, for `target` (a test program, or a
# fixture library that writes them itself).
function(vund_screenshot_folder target scope program)
  target_compile_definitions(${target} ${scope}
    VUND_SCREENSHOT_DIR="${PROJECT_BINARY_DIR}/screenshots/${program}")
endfunction()

function(vund_add_test)
  cmake_parse_arguments(PARSE_ARGV 0 T "" "NAME;PROGRAM;COMMAND;SCREENSHOTS;TIMEOUT"
                        "SOURCES;LIBS;LABELS;ARGS;ENVIRONMENT")
  set(usage "vund_add_test(NAME n SOURCES ... | PROGRAM p | COMMAND c [LIBS ...] [LABELS ...] [ARGS ...] "
            "[SCREENSHOTS program] [ENVIRONMENT VAR=value ...] [TIMEOUT s])")
  set(kinds 0)
  foreach(kind T_SOURCES T_PROGRAM T_COMMAND)
    if(${kind})
      math(EXPR kinds "${kinds} + 1")
    endif()
  endforeach()
  if(NOT T_NAME OR T_UNPARSED_ARGUMENTS OR NOT kinds EQUAL 1)
    message(FATAL_ERROR "${usage}: got ${ARGV}")
  endif()
  if(NOT T_SOURCES AND (T_LIBS OR T_SCREENSHOTS))
    message(FATAL_ERROR "${usage}: LIBS and SCREENSHOTS belong to a test that builds its program")
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 600)
  endif()

  if(T_SOURCES)
    add_executable(${T_NAME} ${T_SOURCES})
    target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} Qt6::Test)
    if(T_SCREENSHOTS)
      vund_screenshot_folder(${T_NAME} PRIVATE ${T_SCREENSHOTS})
    endif()
    set(program ${T_NAME})
  elseif(T_PROGRAM)
    set(program ${T_PROGRAM})
  else()
    set(program ${T_COMMAND})
  endif()

  add_test(NAME ${T_NAME} COMMAND ${program} ${T_ARGS})
  set(environment QT_QPA_PLATFORM=offscreen ${T_ENVIRONMENT})
  set_tests_properties(${T_NAME} PROPERTIES ENVIRONMENT "${environment}" TIMEOUT ${T_TIMEOUT})
  if(T_LABELS)
    set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABELS}")
  endif()
endfunction()
