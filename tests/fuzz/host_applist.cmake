kivo_add_fuzz(host_applist SOURCES host_applist.cpp LIBS kivo_backend)
