orva_fuzzer(NAME dcrecon SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_dcrecon.cpp LIBS orva_engine)
