// The sync message decoders (DecodeMessage, every payload decoder, the
// peer-path gate). The entry point lives with the sync tests, which replay
// it on fixed inputs; this file builds the same one for libFuzzer.
#ifndef QB_FUZZER_BUILD
#define QB_FUZZER_BUILD
#endif
#include "tests/sync/message_fuzz.cpp"
