/* A shared object for the driver-keeping tests: one entry point, built under
   two names (one a DRI driver's name). */
int kivo_test_module_entry(void);

int kivo_test_module_entry(void)
{
    return 42;
}
