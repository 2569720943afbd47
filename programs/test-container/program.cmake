# The container hosts the real library and opens the example page by default.
target_link_libraries (test-container PRIVATE ole32 oleaut32 uuid)
target_link_options (test-container PRIVATE -municode)
if (TARGET npHalcyraVideoCalling)
    add_dependencies (test-container npHalcyraVideoCalling reference-runtime)
endif()
add_custom_command (TARGET test-container POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy_if_different "${CMAKE_SOURCE_DIR}/examples/call-ie.html"
            "$<TARGET_FILE_DIR:test-container>/call-ie.html")
