orva_fuzzer(NAME keyring SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_keyring.cpp LIBS orva_platform)
