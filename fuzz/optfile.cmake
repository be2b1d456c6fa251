orva_fuzzer(NAME optfile SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_optfile.cpp LIBS orva_options)
