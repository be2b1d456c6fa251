orva_fuzzer(NAME bxmserv_txn SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_bxmserv_txn.cpp LIBS bxmserv_core)
