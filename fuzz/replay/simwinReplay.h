/* A C face of simwin's controls for the replays that the fuzz targets write: a finding's calls
   as a C program that runs without libFuzzer, on the finding's machine (SIMWIN_MACHINE). */
#ifndef KESTREL_FUZZ_SIMWIN_REPLAY_H
#define KESTREL_FUZZ_SIMWIN_REPLAY_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The next `count` calls of the Win32 function (after `skip` of them) fail with `error`,
   replacing what was armed for it. */
void simwinReplayFail(const char* function, uint32_t error, uint32_t count, uint32_t skip);
/* Nothing armed any more. */
void simwinReplayClearFailures(void);
/* The machine's kestrel devices by their place in interface order. */
void simwinReplayUnplug(unsigned device);
void simwinReplayPlug(unsigned device);
void simwinReplayScriptReply(unsigned device, int32_t status, uint32_t size);
void simwinReplayScriptFailure(unsigned device, uint32_t error);
/* What simwin holds open (handles, keys, device sets, threads, events, critical sections,
   pending requests), all together. */
unsigned long simwinReplayOpenObjects(void);

#ifdef __cplusplus
}
#endif

#endif
