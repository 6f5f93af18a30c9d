# The LDAP codec: BER primitives, request decoding with filter and attribute
# rendering, key-value search decoding, response encoding, and the translation of
# a rendered filter into an SQL condition. Qt Core only, so tests and fuzz
# targets drive it without a service.
set(VUND_CODEC_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/Asn1util.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bytedump.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ldapbytes.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ldapfilter.cpp
  ${CMAKE_CURRENT_LIST_DIR}/zxLdapProz.cpp
  ${CMAKE_CURRENT_LIST_DIR}/zxLdapFilter.cpp
  ${CMAKE_CURRENT_LIST_DIR}/zxLdapVundtext.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ldap2sql.cpp
)

add_library(vundcodec STATIC ${VUND_CODEC_SOURCES})
target_include_directories(vundcodec PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(vundcodec PUBLIC Qt6::Core)
set_target_properties(vundcodec PROPERTIES AUTOMOC OFF AUTOUIC OFF AUTORCC OFF)

if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/tests/codec/CMakeLists.txt)
  add_subdirectory(${CMAKE_CURRENT_LIST_DIR}/tests/codec ${CMAKE_CURRENT_BINARY_DIR}/tests/codec)
endif()
if(VUND_FUZZ AND EXISTS ${CMAKE_CURRENT_LIST_DIR}/fuzz/CMakeLists.txt)
  add_subdirectory(${CMAKE_CURRENT_LIST_DIR}/fuzz ${CMAKE_CURRENT_BINARY_DIR}/fuzz)
endif()
