// dovra_elf: relocation patching for Ostrel section images and include-aware
// fingerprints of kernel sources.
//
// Threads: the library keeps no global state (but the list of temporaries
// that remove_temporaries() removes), so any calls may run at once on
// different threads as long as they do not share an object (an image, a
// Sha256, a VisitedSet) that one of them changes. A walk may start one helper
// thread of its own, which has ended when the walk returns. A moved-from
// object is empty and usable: a fresh Sha256, an empty VisitedSet.
#pragma once

#include <dovra_elf/file.hpp>
#include <dovra_elf/fingerprint.hpp>
#include <dovra_elf/relocation.hpp>
