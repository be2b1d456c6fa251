orva_fuzzer(NAME proplist SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_proplist.cpp LIBS orva_platform)
