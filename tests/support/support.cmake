# Helpers for tests that run programs: the libmodbus test module and the
# child-process harness. Included once from tests/CMakeLists.txt, after
# libmodbus is found; every test area may link testsupport and use
# $<TARGET_FILE:modbus-test-module>.
include_guard(GLOBAL)

add_executable(modbus-test-module ${CMAKE_CURRENT_LIST_DIR}/modbus_test_module.cpp)
target_link_libraries(modbus-test-module PRIVATE PkgConfig::MODBUS)

add_library(testsupport STATIC ${CMAKE_CURRENT_LIST_DIR}/ChildProcess.cpp)
target_include_directories(testsupport PUBLIC ${CMAKE_CURRENT_LIST_DIR})
