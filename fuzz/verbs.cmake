orva_fuzzer(NAME verbs SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_verbs.cpp LIBS orva_comm)
