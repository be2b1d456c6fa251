orva_fuzzer(NAME rcheader SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_rcheader.cpp LIBS orva_engine)
