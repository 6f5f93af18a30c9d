# End-to-end tests of VundSrv's LDAP listener with real clients: ldapsearch,
# python3-ldap3, openssl s_client and raw sockets.
if(TARGET vund_srvrunner AND TARGET qv_sample)
  add_library(vund_ldaptest STATIC
    ${CMAKE_CURRENT_LIST_DIR}/ldap/ldapsupport.h ${CMAKE_CURRENT_LIST_DIR}/ldap/ldapsupport.cpp)
  target_include_directories(vund_ldaptest PUBLIC ${CMAKE_CURRENT_LIST_DIR}/ldap)
  target_link_libraries(vund_ldaptest PUBLIC vund_srvrunner qv_sample Qt6::Core Qt6::Network Qt6::Sql Qt6::Test)

  file(GLOB _ldap_tests ${CMAKE_CURRENT_LIST_DIR}/ldap/tst_*.cpp)
  foreach(source ${_ldap_tests})
    get_filename_component(test ${source} NAME_WE)
    add_executable(${test} ${source})
    target_link_libraries(${test} PRIVATE vund_ldaptest)
    add_dependencies(${test} VundSrv)
    vund_add_test(${test})
  endforeach()
endif()
