# VundKfg's telnet window against the running VundSrv program's console port.
add_executable(tst_telnetwindow ${CMAKE_CURRENT_LIST_DIR}/telnetwindow/tst_telnetwindow.cpp)
target_include_directories(tst_telnetwindow PRIVATE ${PROJECT_SOURCE_DIR}/configtool/tests)
target_link_libraries(tst_telnetwindow PRIVATE vund_ldaptest vundkfg_windows)
target_compile_definitions(tst_telnetwindow PRIVATE VUND_SCREENSHOT_DIR="${PROJECT_BINARY_DIR}/screenshots/vundkfg")
add_dependencies(tst_telnetwindow VundSrv)
vund_add_test(tst_telnetwindow)
set_tests_properties(tst_telnetwindow PROPERTIES LABELS "gui;e2e")
