# lindrel-sim: the simulated I/O module. Its Modbus logic is the simcore
# library, which the tests use without starting the program. Its channels
# are the one file per system: POSIX (ptys, signalfd) or Windows (sockets and
# COM ports; no pseudo-terminals).
add_library(simcore STATIC
  ${CMAKE_CURRENT_LIST_DIR}/sim/ModbusSlave.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sim/SimEngine.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sim/SerialSettings.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sim/RtuLine.cpp)
target_include_directories(simcore PUBLIC ${CMAKE_CURRENT_LIST_DIR}/sim)
target_link_libraries(simcore PUBLIC common)

if(WIN32)
  add_executable(lindrel-sim
    ${CMAKE_CURRENT_LIST_DIR}/lindrel_sim.cpp
    ${CMAKE_CURRENT_LIST_DIR}/lindrel_sim_io_win32.cpp)
  target_link_libraries(lindrel-sim PRIVATE simcore ws2_32 winmm)
  mb_windows_program_resources(lindrel-sim DESCRIPTION "模拟I/O模块 (Modbus 从站)" PRODUCT "Lindrel")
else()
  add_executable(lindrel-sim
    ${CMAKE_CURRENT_LIST_DIR}/lindrel_sim.cpp
    ${CMAKE_CURRENT_LIST_DIR}/lindrel_sim_io.cpp)
  target_link_libraries(lindrel-sim PRIVATE simcore util)
endif()
