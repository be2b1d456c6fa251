orva_fuzzer(NAME repos SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_repos.cpp LIBS orva_base)
