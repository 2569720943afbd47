# The executable is called halcyra-wire (halcyra-wire.exe on Windows).
set_target_properties (${name} PROPERTIES OUTPUT_NAME halcyra-wire)
