kivo_add_fuzz(host_snapshot SOURCES host_snapshot.cpp LIBS kivo_backend)
