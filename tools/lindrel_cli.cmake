add_executable(lindrel-cli ${CMAKE_CURRENT_LIST_DIR}/lindrel_cli.cpp)
target_link_libraries(lindrel-cli PRIVATE modtest)
