kivo_add_fuzz(session_url SOURCES session_url.cpp LIBS kivo_backend kivo_core)
