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

inline const std::array<const CommandSpec*, 4> kCommands{&kFingerprintCommand, &kAlignCommand, &kPatchCommand,
                                                         &kLinkCommand};

}  // namespace dovra_elf_cli
