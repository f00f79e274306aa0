kivo_add_fuzz(sdp_describe SOURCES sdp_describe.cpp LIBS kivo_core)
