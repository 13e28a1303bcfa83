#pragma once
// A shell's commands as a table of slots in dispatch order (the first that takes a line runs it), and their
// registration on a session. Each shell keeps its own table and Tab words.

#include <initializer_list>
#include <memory>
#include <vector>

#include "cli/ShellFramework.h"

namespace veltor::cli {

struct CommandSlot {
  const char* className;
  // Makes the slot's command for a session.
  std::unique_ptr<CHandlerBase> (*make)(Cmd_State*);
};

template <class T>
std::unique_ptr<CHandlerBase> MakeCommand(Cmd_State* s) {
  return std::make_unique<T>(s);
}

// The slots of the commands on a domain's contexts (connect context, info, create, delete context, show
// config, start, stop context and set config), which both shells register together in this order.
const std::vector<CommandSlot>& ContextCommandSlots();

// The parts one after the other: a shell's table around the shared runs.
std::vector<CommandSlot> JoinSlots(std::initializer_list<std::vector<CommandSlot>> parts);

// Builds and registers the command of every slot that has a maker, in order; slot 1 (the alias command) only
// when the session has a HOME for its file. The objects live in `owned`.
void RegisterSlots(Cmd_State& state, const std::vector<CommandSlot>& slots,
                   std::vector<std::unique_ptr<CHandlerBase>>& owned);

}  // namespace veltor::cli
