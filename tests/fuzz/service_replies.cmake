kivo_add_fuzz(service_replies SOURCES service_replies.cpp LIBS kivo_service)
