# End-to-end tests of VundSrv as a running program: console port, start and stop,
# remote mode, the systemd unit.
if(TARGET VundSrv AND TARGET qv_dbtesting AND TARGET qv_configdb)
  add_library(vund_srvrunner STATIC
    ${CMAKE_CURRENT_LIST_DIR}/console/vundsrvrunner.h
    ${CMAKE_CURRENT_LIST_DIR}/console/vundsrvrunner.cpp)
  target_include_directories(vund_srvrunner PUBLIC ${CMAKE_CURRENT_LIST_DIR}/console)
  target_link_libraries(vund_srvrunner PUBLIC qv_dbtesting qv_configdb qv_db qv_core Qt6::Core Qt6::Network Qt6::Test)
  target_compile_definitions(vund_srvrunner PRIVATE VUNDSRV_PROGRAM="$<TARGET_FILE:VundSrv>")

  foreach(test tst_console tst_serviceshell)
    add_executable(${test} ${CMAKE_CURRENT_LIST_DIR}/console/${test}.cpp)
    target_link_libraries(${test} PRIVATE vund_srvrunner)
    add_dependencies(${test} VundSrv)
    vund_add_test(${test})
  endforeach()
endif()
