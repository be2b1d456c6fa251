orva_fuzzer(NAME sdb SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_sdb.cpp LIBS orva_fileio)
