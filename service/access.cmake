# The access table, the IP access check and the number translation: pure logic on
# rows that the database module hands over, so it is tested without a database.
add_library(vundaccess STATIC
  ${CMAKE_CURRENT_LIST_DIR}/acclocalkfg.h
  ${CMAKE_CURRENT_LIST_DIR}/acclocalkfg.cpp
  ${CMAKE_CURRENT_LIST_DIR}/numbertranslate.h
  ${CMAKE_CURRENT_LIST_DIR}/numbertranslate.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tracesink.h)
target_include_directories(vundaccess PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(vundaccess PUBLIC Qt6::Core)

foreach(test test_access_verify test_access_numbers test_access_join)
  add_executable(${test} ${CMAKE_CURRENT_LIST_DIR}/tests/access/${test}.cpp
                         ${CMAKE_CURRENT_LIST_DIR}/tests/access/collectingtrace.h)
  target_link_libraries(${test} PRIVATE vundaccess Qt6::Test)
  vund_add_test(${test})
endforeach()
target_link_libraries(test_access_join PRIVATE Qt6::Sql)
