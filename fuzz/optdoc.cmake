orva_fuzzer(NAME optdoc SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_optdoc.cpp LIBS orva_comgui)
