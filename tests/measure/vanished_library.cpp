// A library the unloadable module needs, built where the system loader
// never looks for it.
int toneladder_vanished_library() { return 0; }
