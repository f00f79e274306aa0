kivo_add_fuzz(control_messages SOURCES control_messages.cpp LIBS kivo_core)
