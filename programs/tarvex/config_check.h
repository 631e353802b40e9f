#pragma once
// "tarvex --check" ("-t"): the settings files read as start-up reads them,
// every problem printed on standard error, nothing started.

// 0 when nothing was found wrong (and nothing printed), 1 otherwise.
int RunConfigurationCheck();
