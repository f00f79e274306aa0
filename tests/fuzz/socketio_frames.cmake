kivo_add_fuzz(socketio_frames SOURCES socketio_frames.cpp LIBS kivo_service)
