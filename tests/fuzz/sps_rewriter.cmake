kivo_add_fuzz(sps_rewriter SOURCES sps_rewriter.cpp LIBS kivo_video)
