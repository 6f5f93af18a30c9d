# Robustness of the running VundSrv: malformed requests, many idle connections and
# running out of file descriptors, SIGKILL during logged searches. Loopback only;
# every wait is bounded.
if(TARGET vund_srvrunner AND TARGET qv_sample)
  # The benchmark's look-up client, for telephone look-ups on plain sockets.
  add_library(vund_robustsupport STATIC
    ${CMAKE_CURRENT_LIST_DIR}/robustness/robustsupport.h ${CMAKE_CURRENT_LIST_DIR}/robustness/robustsupport.cpp
    ${CMAKE_SOURCE_DIR}/bench/loadclient.h ${CMAKE_SOURCE_DIR}/bench/loadclient.cpp ${CMAKE_SOURCE_DIR}/bench/lookupwire.h)
  target_include_directories(vund_robustsupport PUBLIC ${CMAKE_CURRENT_LIST_DIR}/robustness ${CMAKE_SOURCE_DIR}/bench)
  find_package(Threads REQUIRED)
  target_link_libraries(vund_robustsupport PUBLIC vund_srvrunner qv_sample Qt6::Core Qt6::Network Qt6::Sql Qt6::Test Threads::Threads)

  foreach(test tst_malformed tst_connections tst_killrecovery)
    if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/robustness/${test}.cpp)
      add_executable(${test} ${CMAKE_CURRENT_LIST_DIR}/robustness/${test}.cpp)
      target_link_libraries(${test} PRIVATE vund_robustsupport)
      add_dependencies(${test} VundSrv)
      vund_add_test(${test})
    endif()
  endforeach()
endif()
