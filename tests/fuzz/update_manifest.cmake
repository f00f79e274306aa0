kivo_add_fuzz(update_manifest SOURCES update_manifest.cpp LIBS kivo_shell)
