// Project code without line tables, for the canary that checks the thread
// checker's report filter counts it as the program's (tsancanaries.cpp):
// tests/support/CMakeLists.txt compiles this file with -g0.

void fillWithoutLineTable(char* bytes, int count);

void fillWithoutLineTable(char* bytes, int count)
{
    for (int i = 0; i < count; ++i) {
        bytes[i] = char('a' + i);
    }
}
