orva_fuzzer(NAME srvopt SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_srvopt.cpp LIBS orva_options)
