# The supervisor: one program from one source file.
add_executable(qrv-engine ${CMAKE_CURRENT_LIST_DIR}/qrv_engine.cc)
target_link_libraries(qrv-engine PRIVATE Threads::Threads)
install(TARGETS qrv-engine RUNTIME DESTINATION .)

# The tests drive the real binary in a temporary working directory; the writer is a program
# for it to supervise that does not give up on a full non-blocking pipe.
# It runs under the supervisor's address-space limit, which leaves no room for a sanitizer's
# shadow memory: built without the sanitizer options.
add_executable(qrv_engine_test_writer ${CMAKE_CURRENT_LIST_DIR}/tests/engine/test_writer.cc)
set_target_properties(qrv_engine_test_writer PROPERTIES COMPILE_OPTIONS "-Wall;-Wextra" LINK_OPTIONS "")
qrv_test(qrv_engine_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/engine/engine_test.cc
  LABELS tsan)
target_compile_definitions(qrv_engine_test PRIVATE
  QRV_ENGINE_PATH="$<TARGET_FILE:qrv-engine>"
  QRV_ENGINE_TEST_WRITER="$<TARGET_FILE:qrv_engine_test_writer>")
add_dependencies(qrv_engine_test qrv-engine qrv_engine_test_writer)
