orva_fuzzer(NAME restartarea SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_restartarea.cpp LIBS orva_engine)
orva_fuzzer(NAME nqrloop SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_nqrloop.cpp LIBS orva_engine)
