orva_fuzzer(NAME backup SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_backup.cpp LIBS orva_platform)
