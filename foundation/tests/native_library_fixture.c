/* A small shared library that the dynamic-library tests load. */
int native_library_fixture_answer(void) { return 42; }
