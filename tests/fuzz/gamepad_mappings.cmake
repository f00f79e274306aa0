kivo_add_fuzz(gamepad_mappings SOURCES gamepad_mappings.cpp LIBS kivo_shell SDL2::SDL2)
