// The object that carries app/precompiled.h's precompiled form (app/CMakeLists.txt).
