# Helpers shared by every module.

# qrv_proto_library(NAME ROOT <dir> PROTOS <files relative to ROOT> [DEPENDS <proto libs>] [IMPORT_DIRS <dirs>])
# Generates C++ from .proto files registered under their path relative to ROOT. NAME links a
# shared library, so every file registers with the descriptor pool at load and nothing is dropped
# by the linker. An executable with the property QRV_STATIC_PROTO set links the same objects
# whole instead, with protobuf's static library: no symbol of either is resolved at start. Both
# copies never meet in one program, as every consumer reaches them through NAME.
function(qrv_proto_library name)
  cmake_parse_arguments(P "" "ROOT" "PROTOS;DEPENDS;IMPORT_DIRS" ${ARGN})
  set(out_dir ${CMAKE_CURRENT_BINARY_DIR}/${name}_gen)
  file(MAKE_DIRECTORY ${out_dir})
  set(import_args -I${P_ROOT})
  foreach(dep ${P_DEPENDS})
    get_target_property(dep_root ${dep} QRV_PROTO_ROOT)
    list(APPEND import_args -I${dep_root})
  endforeach()
  foreach(dir ${P_IMPORT_DIRS})
    list(APPEND import_args -I${dir})
  endforeach()
  set(srcs)
  set(hdrs)
  foreach(proto ${P_PROTOS})
    string(REGEX REPLACE "\\.proto$" "" base ${proto})
    set(cc ${out_dir}/${base}.pb.cc)
    set(h ${out_dir}/${base}.pb.h)
    add_custom_command(
      OUTPUT ${cc} ${h}
      COMMAND protobuf::protoc ${import_args} --cpp_out=${out_dir} ${P_ROOT}/${proto}
      DEPENDS ${P_ROOT}/${proto} protobuf::protoc
      COMMENT "protoc ${proto}"
      VERBATIM)
    list(APPEND srcs ${cc})
    list(APPEND hdrs ${h})
  endforeach()
  # Generated code is not ours: keep its warnings out of the build log, and its debug info out
  # of the build time (it is most of the tree's compile time and never stepped through).
  set_source_files_properties(${srcs} PROPERTIES COMPILE_OPTIONS "-w;-g0")
  find_library(QRV_PROTOBUF_STATIC libprotobuf.a REQUIRED)
  find_package(ZLIB REQUIRED)
  add_library(${name}_objects OBJECT ${srcs} ${hdrs})
  target_include_directories(${name}_objects SYSTEM PUBLIC ${out_dir})
  target_link_libraries(${name}_objects PUBLIC protobuf::libprotobuf ${P_DEPENDS})
  add_library(${name}_shared SHARED $<TARGET_OBJECTS:${name}_objects>)
  set_target_properties(${name}_shared PROPERTIES OUTPUT_NAME ${name})
  target_link_libraries(${name}_shared PUBLIC protobuf::libprotobuf ${P_DEPENDS})
  add_library(${name}_static STATIC $<TARGET_OBJECTS:${name}_objects>)
  target_link_libraries(${name}_static PUBLIC ${QRV_PROTOBUF_STATIC} ZLIB::ZLIB ${P_DEPENDS} Threads::Threads)
  add_library(${name} INTERFACE)
  target_include_directories(${name} SYSTEM INTERFACE ${out_dir}
                             $<TARGET_PROPERTY:protobuf::libprotobuf,INTERFACE_INCLUDE_DIRECTORIES>)
  target_link_libraries(${name} INTERFACE ${P_DEPENDS}
    $<IF:$<BOOL:$<TARGET_PROPERTY:QRV_STATIC_PROTO>>,$<LINK_LIBRARY:WHOLE_ARCHIVE,${name}_static>,${name}_shared>)
  set_target_properties(${name} PROPERTIES QRV_PROTO_ROOT ${P_ROOT} QRV_PROTO_FILES "${P_PROTOS}")
endfunction()

# qrv_test(NAME SOURCES <files> LIBS <libs> [LABELS <labels>] [PROPERTIES <name value>...])
# One GoogleTest executable registered with CTest; PROPERTIES apply to each of its tests.
function(qrv_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS;PROPERTIES" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${T_LABELS}" ${T_PROPERTIES})
  if("tsan" IN_LIST T_LABELS)
    add_dependencies(tsan_tests ${name})
  endif()
endfunction()

# qrv_benchmark(NAME SOURCES <files> LIBS <libs>): built by default, run by hand.
function(qrv_benchmark name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT QRV_BENCH)
    return()
  endif()
  find_package(benchmark REQUIRED)
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark benchmark::benchmark_main Threads::Threads)
endfunction()

# qrv_fuzz_target(NAME SOURCES <files> LIBS <libs> [SECONDS n] [CORPUS <seed dir>])
# With QRV_FUZZ (clang) a libFuzzer binary run briefly as a test; otherwise not built. The seeds
# are read from CORPUS; what the run finds goes to a directory in the build tree.
function(qrv_fuzz_target name)
  cmake_parse_arguments(F "" "SECONDS;CORPUS" "SOURCES;LIBS" ${ARGN})
  if(NOT QRV_FUZZ)
    return()
  endif()
  if(NOT F_SECONDS)
    set(F_SECONDS 10)
  endif()
  add_executable(${name} ${F_SOURCES})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  add_dependencies(fuzz_targets ${name})
  set(corpus)
  if(F_CORPUS)
    set(corpus ${CMAKE_CURRENT_BINARY_DIR}/${name}_corpus ${F_CORPUS})
    file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/${name}_corpus)
  endif()
  add_test(NAME ${name} COMMAND ${name} -max_total_time=${F_SECONDS} -rss_limit_mb=2048 ${corpus})
  set_tests_properties(${name} PROPERTIES LABELS fuzz)
endfunction()

if(QRV_FUZZ AND NOT TARGET fuzz_targets)
  add_custom_target(fuzz_targets)
endif()
# The threaded tests alone, so that the ThreadSanitizer build compiles only what they need.
if(NOT TARGET tsan_tests)
  add_custom_target(tsan_tests)
endif()
include(GoogleTest)

# qrv_needs(<modules>): at the top of a module's CMakeLists.txt, the other modules it builds on. A
# subset in QRV_MODULES without one of them stops the configuration with a message, rather than
# the build later with a missing header or target.
function(qrv_needs)
  file(RELATIVE_PATH self ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  foreach(module ${ARGN})
    if(NOT module IN_LIST QRV_MODULES)
      message(FATAL_ERROR "QRV_MODULES has ${self} without ${module}, which it needs: add ${module}")
    endif()
  endforeach()
endfunction()

# qrv_add_subdirs(<dirs>): adds each listed subdirectory, in order.
function(qrv_add_subdirs)
  foreach(dir ${ARGN})
    add_subdirectory(${dir})
  endforeach()
endfunction()
