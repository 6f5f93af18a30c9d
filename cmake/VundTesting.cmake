# How a test is registered: every test program gets the same environment (headless Qt,
# no stray registry or settings from the machine) and the same time limit.
#
#   vund_add_test(NAME tst_x SOURCES tst_x.cpp ... [LIBS lib ...] [LABELS gui pg e2e]
#                 [ARGS ...] [SCREENSHOTS program] [ENVIRONMENT VAR=value ...])
# builds the test program and registers it; a missing source fails the configuration.
#   vund_add_test(NAME tst_x_variant PROGRAM tst_x [ARGS ...] [LABELS ...] [ENVIRONMENT ...])
# registers one more run of an existing test program, e.g. with other arguments in
# another environment.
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
  cmake_parse_arguments(PARSE_ARGV 0 T "" "NAME;PROGRAM;SCREENSHOTS"
                        "SOURCES;LIBS;LABELS;ARGS;ENVIRONMENT")
  set(usage "vund_add_test(NAME n SOURCES ... | PROGRAM p [LIBS ...] [LABELS ...] [ARGS ...] "
            "[SCREENSHOTS program] [ENVIRONMENT VAR=value ...])")
  if(NOT T_NAME OR T_UNPARSED_ARGUMENTS OR (T_SOURCES AND T_PROGRAM) OR NOT (T_SOURCES OR T_PROGRAM))
    message(FATAL_ERROR "${usage}: got ${ARGV}")
  endif()
  if(T_PROGRAM AND (T_LIBS OR T_SCREENSHOTS))
    message(FATAL_ERROR "${usage}: LIBS and SCREENSHOTS belong to the test that builds ${T_PROGRAM}")
  endif()

  if(T_SOURCES)
    add_executable(${T_NAME} ${T_SOURCES})
    target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} Qt6::Test)
    if(T_SCREENSHOTS)
      vund_screenshot_folder(${T_NAME} PRIVATE ${T_SCREENSHOTS})
    endif()
    set(program ${T_NAME})
  else()
    set(program ${T_PROGRAM})
  endif()

  add_test(NAME ${T_NAME} COMMAND ${program} ${T_ARGS})
  set(environment QT_QPA_PLATFORM=offscreen ${T_ENVIRONMENT})
  set_tests_properties(${T_NAME} PROPERTIES ENVIRONMENT "${environment}" TIMEOUT 600)
  if(T_LABELS)
    set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABELS}")
  endif()
endfunction()
