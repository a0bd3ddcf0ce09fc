// What the library exports. A shared build hides every other symbol, so that
// only the declared API can be linked against and internals may change freely.
#pragma once

#define DOVRA_ELF_API __attribute__((visibility("default")))
