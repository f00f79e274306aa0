kivo_add_fuzz(host_serverinfo SOURCES host_serverinfo.cpp LIBS kivo_backend)
