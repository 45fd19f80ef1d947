# A small table of embedded files of the tests' own (tests/data/embedded_assets): the lookup and
# decompression tests must not depend on which front end the program embeds.
vlm_embed_assets(vlm_tests ${CMAKE_CURRENT_SOURCE_DIR}/data/embedded_assets TEST_ASSETS vlm_test)
