kivo_add_fuzz(compat_list SOURCES compat_list.cpp LIBS kivo_shell)
