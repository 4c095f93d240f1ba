// Stands for the embedded controller's SDK library in tests: loading it is
// what marks the embedded platform.
extern "C" int ksptest_marker() { return 1; }
