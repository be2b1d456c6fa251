orva_fuzzer(NAME nextsched SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_nextsched.cpp LIBS orva_clc)
