orva_fuzzer(NAME optvalue SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_optvalue.cpp LIBS orva_options)
