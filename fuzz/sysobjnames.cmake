orva_fuzzer(NAME sysobjnames SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_sysobjnames.cpp LIBS orva_sysstate)
