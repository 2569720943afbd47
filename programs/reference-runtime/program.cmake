# The reference calling runtime: a stand-in for the media runtime that speaks the real protocol.
# Its file name is the one the plug-in looks for beside itself.
set_target_properties (${name} PROPERTIES OUTPUT_NAME "HalcyraVideoCalling")

if (WIN32)
    # BCryptGenRandom for the connection key; CommandLineToArgvW for the wide command line.
    target_link_libraries (${name} PRIVATE bcrypt shell32)
endif()
