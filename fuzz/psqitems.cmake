orva_fuzzer(NAME psqitems SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_psqitems.cpp LIBS orva_options)
