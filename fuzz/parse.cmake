orva_fuzzer(NAME parse SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_parse.cpp LIBS orva_options)
