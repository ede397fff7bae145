// Stands in for an installed module whose library has been removed: it needs
// libtoneladder_vanished.so, which the system loader cannot find.
int toneladder_vanished_library();

extern "C" int toneladder_needs_the_vanished_library() { return toneladder_vanished_library(); }
