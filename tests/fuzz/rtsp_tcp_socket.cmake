kivo_add_fuzz(rtsp_tcp_socket SOURCES rtsp_tcp_socket.cpp LIBS kivo_core)
