orva_fuzzer(NAME cgwizard SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_cgwizard.cpp LIBS orva_comgui)
