# The sensor's spine: logging, configuration, hash tables, flow table and packet parsing.
# Build version of qrv-sensor (also stamped into the export's envelopes).
set(QRV_SENSOR_VERSION "1.0.0" CACHE STRING "Version string of qrv-sensor")

find_package(PkgConfig REQUIRED)
pkg_check_modules(PCAP REQUIRED IMPORTED_TARGET GLOBAL libpcap)

add_library(sensor_spine STATIC
  ${CMAKE_CURRENT_LIST_DIR}/sensor_log.cc
  ${CMAKE_CURRENT_LIST_DIR}/sensor_config.cc
  ${CMAKE_CURRENT_LIST_DIR}/hashtable.cc
  ${CMAKE_CURRENT_LIST_DIR}/flow_table.cc
  ${CMAKE_CURRENT_LIST_DIR}/packet_parse.cc)
target_include_directories(sensor_spine PUBLIC ${CMAKE_CURRENT_LIST_DIR})

# Stand-in for the CPU limiter until that module exists.
add_library(sensor_cpulimit_stub STATIC ${CMAKE_CURRENT_LIST_DIR}/cpulimit_stub.cc)
target_include_directories(sensor_cpulimit_stub PUBLIC ${CMAKE_CURRENT_LIST_DIR})

# The operating-system layer (sensor_os_linux) lives with the Linux modules; the export side
# provides the collector services that configuration keys and the entry call.
target_link_libraries(sensor_spine
  PUBLIC PkgConfig::PCAP Threads::Threads qrv_wire_proto sensor_os_linux sensor_cpulimit_stub
         sensor_export)

add_library(sensor_common INTERFACE)
target_link_libraries(sensor_common INTERFACE sensor_spine sensor_os_linux)

if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/tests/CMakeLists.txt)
  add_subdirectory(${CMAKE_CURRENT_LIST_DIR}/tests ${CMAKE_CURRENT_BINARY_DIR}/spine_tests)
endif()
