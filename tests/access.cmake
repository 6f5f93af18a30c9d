# End-to-end tests of who may ask VundSrv and what they get: the IP access check, the
# traffic log and the number translation, with python3-ldap3 clients.
# The runner library comes from console.cmake, which this folder includes later, so
# the tests are defined when the folder is done.
function(vund_access_e2e_tests)
  if(NOT (TARGET vund_srvrunner AND TARGET VundSrv))
    return()
  endif()
  set(dir ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/access)
  add_library(vund_accessservice STATIC ${dir}/accessservice.h ${dir}/accessservice.cpp)
  target_include_directories(vund_accessservice PUBLIC ${dir})
  target_link_libraries(vund_accessservice PUBLIC vund_srvrunner qv_db Qt6::Sql Qt6::Network)
  target_compile_definitions(vund_accessservice PRIVATE ACCESS_LDAPCLIENT="${dir}/ldapclient.py")
  foreach(test tst_access_service tst_traffic_service)
    add_executable(${test} ${dir}/${test}.cpp)
    target_link_libraries(${test} PRIVATE vund_accessservice Qt6::Test)
    add_dependencies(${test} VundSrv)
    vund_add_test(${test})
  endforeach()
endfunction()
cmake_language(DEFER CALL vund_access_e2e_tests)
