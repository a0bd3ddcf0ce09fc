// The subcommands of dovra-elf, each described once; `run` returns the exit
// status or throws a Failure.
#pragma once

#include <array>

#include "arguments.hpp"

namespace dovra_elf_cli {

extern const CommandSpec kFingerprintCommand;
extern const CommandSpec kAlignCommand;
extern const CommandSpec kPatchCommand;
extern const CommandSpec kLinkCommand;
extern const CommandSpec kCompileCommand;
extern const CommandSpec kCacheCommand;

inline const std::array<const CommandSpec*, 6> kCommands{
    &kFingerprintCommand, &kAlignCommand, &kPatchCommand, &kLinkCommand, &kCompileCommand, &kCacheCommand};

}  // namespace dovra_elf_cli
