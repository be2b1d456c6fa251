orva_fuzzer(NAME ntblocks SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_ntblocks.cpp LIBS orva_fileio)
