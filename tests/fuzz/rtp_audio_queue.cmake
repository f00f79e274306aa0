kivo_add_fuzz(rtp_audio_queue SOURCES rtp_audio_queue.cpp LIBS kivo_core)
