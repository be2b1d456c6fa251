orva_fuzzer(NAME uibundle SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_uibundle.cpp LIBS orva_platform)
