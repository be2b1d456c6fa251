orva_fuzzer(NAME mxmatch SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_mxmatch.cpp LIBS orva_options orva_base)
