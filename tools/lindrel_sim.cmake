# lindrel-sim: the simulated I/O module. Its Modbus logic and its sessions with
# the masters (framing, delayed answers, the line's pacing, the connections)
# are the simcore library, free of system calls, which the tests drive on a
# made-up clock without starting the program. Its channels are the one front
# end per system: POSIX (ptys, signalfd, termios) or Windows (sockets and COM
# ports; no pseudo-terminals).
add_library(simcore STATIC
  ${CMAKE_CURRENT_LIST_DIR}/sim/ModbusSlave.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sim/SimEngine.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sim/SimSession.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sim/SerialSettings.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sim/RtuLine.cpp)
target_include_directories(simcore PUBLIC ${CMAKE_CURRENT_LIST_DIR}/sim)
target_link_libraries(simcore PUBLIC common)

if(WIN32)
  add_executable(lindrel-sim
    ${CMAKE_CURRENT_LIST_DIR}/lindrel_sim.cpp
    ${CMAKE_CURRENT_LIST_DIR}/lindrel_sim_io_win32.cpp)
  # WinApi.h: the system headers beside our clock's GetTickCount and Sleep.
  target_include_directories(lindrel-sim PRIVATE ${CMAKE_SOURCE_DIR}/platform/win32)
  target_link_libraries(lindrel-sim PRIVATE simcore platform ws2_32 winmm)
  mb_windows_program_resources(lindrel-sim DESCRIPTION "模拟I/O模块 (Modbus 从站)" PRODUCT "Lindrel")
else()
  # The line's termios, apart so that the tests can check it.
  add_library(simtermios STATIC ${CMAKE_CURRENT_LIST_DIR}/lindrel_sim_termios.cpp)
  target_include_directories(simtermios PUBLIC ${CMAKE_CURRENT_LIST_DIR})
  target_link_libraries(simtermios PUBLIC common)
  add_executable(lindrel-sim
    ${CMAKE_CURRENT_LIST_DIR}/lindrel_sim.cpp
    ${CMAKE_CURRENT_LIST_DIR}/lindrel_sim_io.cpp)
  target_link_libraries(lindrel-sim PRIVATE simcore simtermios platform util)
endif()
