kivo_add_fuzz(rtsp_rudp_socket SOURCES rtsp_rudp_socket.cpp LIBS kivo_core)
