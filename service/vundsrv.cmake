# VundSrv: all product logic in vundsrvlib, the program a thin main.
if(TARGET vundaccess AND TARGET vundcodec AND TARGET qv_certs AND TARGET qv_core AND TARGET qv_db AND TARGET qv_net
   AND TARGET qv_text)
  add_library(vundsrvlib STATIC
    ${CMAKE_CURRENT_LIST_DIR}/VundSrv.h ${CMAKE_CURRENT_LIST_DIR}/VundSrv.cpp
    ${CMAKE_CURRENT_LIST_DIR}/serviceapp.h ${CMAKE_CURRENT_LIST_DIR}/serviceapp.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ddbi.h ${CMAKE_CURRENT_LIST_DIR}/ddbi.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ddbiaccess.cpp ${CMAKE_CURRENT_LIST_DIR}/ddbitraffic.cpp
    ${CMAKE_CURRENT_LIST_DIR}/dlinktcp.h ${CMAKE_CURRENT_LIST_DIR}/dlinktcp.cpp
    ${CMAKE_CURRENT_LIST_DIR}/dlinkldap.h ${CMAKE_CURRENT_LIST_DIR}/dlinkldap.cpp
    ${CMAKE_CURRENT_LIST_DIR}/dlinkldapevents.cpp ${CMAKE_CURRENT_LIST_DIR}/dlinkldapsearch.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ldapconnection.h ${CMAKE_CURRENT_LIST_DIR}/ldapconnection.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ldapwire.h ${CMAKE_CURRENT_LIST_DIR}/ldapwire.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ldaptrace.h
    ${CMAKE_CURRENT_LIST_DIR}/AllgProz.h ${CMAKE_CURRENT_LIST_DIR}/AllgProz.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tracesink.h)
  target_include_directories(vundsrvlib PUBLIC ${CMAKE_CURRENT_LIST_DIR})
  target_link_libraries(vundsrvlib PUBLIC vundaccess vundcodec qv_certs qv_core qv_db qv_net qv_text
                        Qt6::Core Qt6::Network Qt6::Sql)

  add_executable(VundSrv ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
  target_link_libraries(VundSrv PRIVATE vundsrvlib)
  set_target_properties(VundSrv PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/service)

  foreach(tests srv ldap)
    if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/tests/${tests}/CMakeLists.txt)
      add_subdirectory(${CMAKE_CURRENT_LIST_DIR}/tests/${tests} ${CMAKE_CURRENT_BINARY_DIR}/tests/${tests})
    endif()
  endforeach()
  include(${CMAKE_CURRENT_LIST_DIR}/tests/traffic/CMakeLists.txt OPTIONAL)
endif()
