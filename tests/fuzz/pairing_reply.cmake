kivo_add_fuzz(pairing_reply SOURCES pairing_reply.cpp LIBS kivo_backend)
