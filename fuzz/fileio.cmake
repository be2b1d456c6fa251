orva_fuzzer(NAME fsparse SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_fsparse.cpp LIBS orva_fileio)
orva_fuzzer(NAME clusdisk SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_clusdisk.cpp LIBS orva_fileio)
