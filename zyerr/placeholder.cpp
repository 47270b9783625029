namespace zyerr { int placeholder(); int placeholder() { return 0; } }
