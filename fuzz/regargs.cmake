orva_fuzzer(NAME regargs SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_regargs.cpp LIBS orva_sysstate)
