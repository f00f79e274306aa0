kivo_add_fuzz(rudp_receive SOURCES rudp_receive.cpp LIBS kivo_core)
