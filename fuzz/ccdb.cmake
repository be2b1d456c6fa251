orva_fuzzer(NAME ccdb SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_ccdb.cpp LIBS orva_engine)
