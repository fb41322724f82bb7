add_executable(lindrel-cli ${CMAKE_CURRENT_LIST_DIR}/lindrel_cli.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cli/CliOptions.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cli/CsvFile.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cli/CycleOutput.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cli/FieldInput.cpp)
target_include_directories(lindrel-cli PRIVATE ${CMAKE_CURRENT_LIST_DIR}/cli)
target_link_libraries(lindrel-cli PRIVATE modtest)
if(WIN32)
  target_link_libraries(lindrel-cli PRIVATE utf8main)
  mb_windows_program_resources(lindrel-cli DESCRIPTION "模块测试软件 (命令行扫描)" PRODUCT "Lindrel")
endif()
