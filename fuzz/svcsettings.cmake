orva_fuzzer(NAME svcsettings SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_svcsettings.cpp LIBS orva_service)
