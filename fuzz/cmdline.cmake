orva_fuzzer(NAME cmdline SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_cmdline.cpp LIBS orva_platform)
if(ORVA_FUZZ)
  target_include_directories(fuzz_cmdline PRIVATE ${CMAKE_SOURCE_DIR}/platform/posix)
endif()
