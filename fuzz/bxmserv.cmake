orva_fuzzer(NAME bxmserv SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_bxmserv.cpp LIBS bxmserv_core)
