orva_fuzzer(NAME lzw SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_lzw.cpp LIBS orva_engine)
