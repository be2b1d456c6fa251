orva_fuzzer(NAME mtprobe SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_mtprobe.cpp LIBS orva_mtprobe)
