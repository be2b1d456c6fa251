orva_fuzzer(NAME vsverbs SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_vsverbs.cpp LIBS orva_vserver)
