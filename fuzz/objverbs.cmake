orva_fuzzer(NAME objverbs SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_objverbs.cpp LIBS orva_comm)
