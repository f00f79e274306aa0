kivo_add_fuzz(rtsp_reply SOURCES rtsp_reply.cpp LIBS kivo_core)
