orva_fuzzer(NAME bxcparse SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_bxcparse.cpp LIBS orva_clc)
