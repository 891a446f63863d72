# The sensor's export side: collector channels (UDP, TLS, file), the collector list, the
# dropped-flows table and the flow export.
if(NOT TARGET qrv_wire_proto)
  return()
endif()
find_package(OpenSSL 3 REQUIRED)

add_library(sensor_export STATIC
  ${CMAKE_CURRENT_LIST_DIR}/transport.cc
  ${CMAKE_CURRENT_LIST_DIR}/tls_channel.cc
  ${CMAKE_CURRENT_LIST_DIR}/collector.cc
  ${CMAKE_CURRENT_LIST_DIR}/dropped_flows.cc
  ${CMAKE_CURRENT_LIST_DIR}/../ovs/pb_export.cc)
target_include_directories(sensor_export PUBLIC ${CMAKE_CURRENT_LIST_DIR} ${CMAKE_CURRENT_LIST_DIR}/../ovs)
target_link_libraries(sensor_export PUBLIC sensor_common qrv_wire_proto OpenSSL::SSL OpenSSL::Crypto Threads::Threads)
if(DEFINED QRV_SENSOR_VERSION)
  target_compile_definitions(sensor_export PRIVATE QRV_SENSOR_VERSION="${QRV_SENSOR_VERSION}")
endif()

if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/tests/export/CMakeLists.txt)
  add_subdirectory(${CMAKE_CURRENT_LIST_DIR}/tests/export ${CMAKE_CURRENT_BINARY_DIR}/export_tests)
endif()
