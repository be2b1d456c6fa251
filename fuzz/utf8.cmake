orva_fuzzer(NAME utf8 SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_utf8.cpp LIBS orva_base)
