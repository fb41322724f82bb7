# lindrel-sim: the simulated I/O module. Its Modbus logic is the simcore
# library, which the tests use without starting the program. Its I/O is
# POSIX (ptys, signalfd): not built for Windows.
if(NOT WIN32)
add_library(simcore STATIC
  ${CMAKE_CURRENT_LIST_DIR}/sim/ModbusSlave.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sim/SimEngine.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sim/SerialSettings.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sim/RtuLine.cpp)
target_include_directories(simcore PUBLIC ${CMAKE_CURRENT_LIST_DIR}/sim)
target_link_libraries(simcore PUBLIC common)

add_executable(lindrel-sim
  ${CMAKE_CURRENT_LIST_DIR}/lindrel_sim.cpp
  ${CMAKE_CURRENT_LIST_DIR}/lindrel_sim_io.cpp)
target_link_libraries(lindrel-sim PRIVATE simcore util)
endif()
