kivo_add_fuzz(stun_reply SOURCES stun_reply.cpp LIBS kivo_core)
