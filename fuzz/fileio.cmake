orva_fuzzer(NAME fsparse SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_fsparse.cpp LIBS orva_fileio)
