# The sample-data tool: a database set up by VundKfg's own set-up code and filled with
# the suite's person tables that the default SQL template reads.
add_library(qv_sample STATIC
  ${CMAKE_CURRENT_LIST_DIR}/sample/sampledata.cpp ${CMAKE_CURRENT_LIST_DIR}/sample/sampledata.h)
target_include_directories(qv_sample PUBLIC ${CMAKE_CURRENT_LIST_DIR}/sample)
target_link_libraries(qv_sample PUBLIC qv_configdb qv_db qv_core Qt6::Core Qt6::Sql)

add_executable(vund-sample ${CMAKE_CURRENT_LIST_DIR}/sample/main.cpp)
target_link_libraries(vund-sample PRIVATE qv_sample)
set_target_properties(vund-sample PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tools)

add_executable(tst_sampledata ${CMAKE_CURRENT_LIST_DIR}/sample/tests/tst_sampledata.cpp)
target_link_libraries(tst_sampledata PRIVATE qv_sample qv_dbtesting Qt6::Test)
vund_add_test(tst_sampledata)
target_compile_definitions(tst_sampledata PRIVATE VUND_SAMPLE_BIN="$<TARGET_FILE:vund-sample>")
add_dependencies(tst_sampledata vund-sample)
