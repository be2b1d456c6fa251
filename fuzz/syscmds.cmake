orva_fuzzer(NAME syscmds SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_syscmds.cpp LIBS orva_sysstate)
