kivo_add_fuzz(rtp_video SOURCES rtp_video.cpp LIBS kivo_core)
