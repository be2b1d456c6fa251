orva_fuzzer(NAME traceflags SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_traceflags.cpp LIBS orva_base)
