# The native messaging host: halcyra-bridge, HalcyraVideoCallingBridge.exe on Windows (a console program:
# the browser talks to it on its standard input and output). It lives in the plug-in's install folder,
# beside the runtime it starts.
if (WIN32)
    set_target_properties (${name} PROPERTIES OUTPUT_NAME "HalcyraVideoCallingBridge")
else()
    set_target_properties (${name} PROPERTIES OUTPUT_NAME "halcyra-bridge")
endif()
target_link_libraries (${name} PRIVATE hy_native_messaging)
