# The flow sensor program qrv-sensor and its Linux modules.

add_library(sensor_os_linux STATIC ${CMAKE_CURRENT_LIST_DIR}/os_linux.cc)
target_include_directories(sensor_os_linux PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(sensor_os_linux PUBLIC sensor_spine)

# Capture-file mode: the file reader and its packet handler.
add_library(sensor_pcap_file STATIC ${CMAKE_CURRENT_LIST_DIR}/pcap_file.cc)
target_include_directories(sensor_pcap_file PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(sensor_pcap_file PUBLIC sensor_common)

add_executable(qrv-sensor ${CMAKE_CURRENT_LIST_DIR}/sensor_main.cc)
target_compile_definitions(qrv-sensor PRIVATE QRV_SENSOR_VERSION="${QRV_SENSOR_VERSION}")
target_link_libraries(qrv-sensor PRIVATE sensor_pcap_file sensor_common)

if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/tests/sensor/CMakeLists.txt)
  add_subdirectory(${CMAKE_CURRENT_LIST_DIR}/tests/sensor ${CMAKE_CURRENT_BINARY_DIR}/sensor_tests)
endif()
